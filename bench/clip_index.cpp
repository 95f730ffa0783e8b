// The clip index and clip thumbnails, each against a bare loop over the same
// files in the same run:
// - the index built as the storage rescan builds it (BeginClipScan, one
//   statx per file for the rescan's facts, AddClip with facts, EndClipScan)
//   over 10,000 small clip files in 10 camera folders, against readdir and
//   one stat per file; first build (target at most 2x) and rescan of the
//   unchanged tree (at most 1.5x). Then the same with each clip's attribute
//   word read as the rescan reads it (GetClipAttributes), against a bare loop
//   that makes the same reads besides its stat (getxattr, then an open of the
//   sidecar's name), to the same targets. With the longest AddClip / EndClipScan
//   call (an upper bound of the lock hold) and the time to list all
//   positions through GetClipPath;
// - LoadThumbnail of 100 entries (zkd H.264 720p, JPEG 1080p, MP4 720p)
//   against a bare decode of the same first pictures (TurboJPEG scaled
//   decode; libavformat + libavcodec decode of the first key frame; the zkd's
//   first video record decoded from the file): at most 1.3x.

#include "BenchSupport.h"

#include "platform/clock/FileTime.h"
#include "platform/media/Bitmap.h"
#include "platform/paths/ClipAttributes.h"
#include "platform/sync/Sync.h"
#include "recording/ClipEntry.h"
#include "recording/ClipIndex.h"
#include "recording/MovieFile.h"
#include "recording/ZkdReader.h"
#include "recording/ZkdSource.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <turbojpeg.h>

#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

using namespace zk;
using zk::bench::Seconds;

namespace {

// Folders are numbered from 0, and MakeTree and WalkTree both run to this count, so they agree on
// which folders exist. With 1000 clips each, the tree holds 10 x 1000 = 10,000 files.
constexpr int kCameras = 10;
const int kClipsPerCamera = zk::bench::Scaled(1000, 100);
// Write time of clip 0 of camera 0, in seconds as utimensat takes them; MakeTree counts back from
// here, so it is the newest in the tree.
constexpr int64_t kBaseSeconds = 1780315200;
const int kRounds = zk::bench::Scaled(5, 1);
const int kThumbnails = zk::bench::Scaled(100, 6);

// Whether the rescan reads each clip's attribute word (a stat, a getxattr and
// a look for the sidecar, in platform/paths).
bool g_readAttributes = true;

// Clip i gets entry i % 4, so clip 5 is an avi. Only the extension differs: MakeTree writes the
// same 16 bytes into every file.
const char* const kTypes[] = {"zkd", "avi", "mp4", "jpg"};

QString CameraFolder(const QString& root, int camera)
{
    return root + QStringLiteral("/cam%1").arg(camera);
}

// Stops with false at the first folder or file it cannot make. The root must exist already and the
// camera folders must not, since mkdir fails on a name that is taken.
bool MakeTree(const QString& root)
{
    for (int c = 0; c < kCameras; ++c) {
        const QString folder = CameraFolder(root, c);
        if (mkdir(QFile::encodeName(folder).constData(), 0700) != 0)
            return false;
        for (int i = 0; i < kClipsPerCamera; ++i) {
            // The number is padded to five digits: clip 7 of camera 3 becomes cam3/3-00007.jpg.
            const QByteArray path = QFile::encodeName(folder
                + QStringLiteral("/%1-%2.%3")
                      .arg(c)
                      .arg(i, 5, 10, QLatin1Char('0'))
                      .arg(QLatin1String(kTypes[i % 4])));
            const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0 || ::write(fd, "0123456789abcdef", 16) != 16)
                return false;
            ::close(fd);
            // Each clip is a minute older than the one before it, and the camera number shifts it
            // by a further second. Clip 2 of camera 3 lies 123 seconds before the base. With fewer
            // than 60 cameras no two files share a time.
            const int64_t t = kBaseSeconds - int64_t(i) * 60 - c;
            const timespec times[2] = {{time_t(t), 0}, {time_t(t), 0}};
            // Set after the write, which would otherwise move the modification time to the
            // present.
            utimensat(AT_FDCWD, path.constData(), times, 0);
        }
    }
    return true;
}

// Every file of every camera folder, by readdir.
template <typename Each> void WalkTree(const QString& root, Each each)
{
    // A folder that cannot be opened is passed over without a word, so the callback simply sees
    // fewer files.
    for (int c = 0; c < kCameras; ++c) {
        const QString folder = CameraFolder(root, c);
        DIR* dir = opendir(QFile::encodeName(folder).constData());
        if (!dir)
            continue;
        while (const dirent* e = readdir(dir)) {
            // Passes over "." and ".." and also hidden names, which covers sidecars of the form
            // ".name.zkattr"; they are not clips.
            if (e->d_name[0] == '.')
                continue;
            // The name lives in readdir's own storage and may be overwritten by the next call, so
            // a callback must use or copy it before it returns.
            each(folder, e->d_name);
        }
        closedir(dir);
    }
}

// The reference: readdir and one stat per file; with the attribute word
// also the reads GetClipAttributes makes for a clip that has none (the
// extended attribute, then an open of the sidecar's name).
double BareScan(const QString& root, uint64_t& checksum)
{
    const auto begin = bench::Clock::now();
    WalkTree(root, [&](const QString& folder, const char* name) {
        const QByteArray path = QFile::encodeName(folder) + '/' + name;
        struct stat status { };
        // Adding up size and time makes use of every stat result. The caller's sum runs on over
        // all rounds and is printed in the end.
        if (::stat(path.constData(), &status) == 0)
            checksum += uint64_t(status.st_size) + uint64_t(status.st_mtime);
        if (g_readAttributes) {
            uint8_t word[4];
            // Any failure leads on to the sidecar, whether the attribute is absent or the file
            // system keeps none. A clip that has the attribute costs no open.
            if (::getxattr(path.constData(), kClipAttributesXattr, word, sizeof word) < 0) {
                const QByteArray sidecar = QFile::encodeName(folder) + "/." + name + ".zkattr";
                const int fd = ::open(sidecar.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
                if (fd >= 0)
                    ::close(fd);
            }
        }
    });
    return Seconds(begin);
}

// The seconds cover the whole scan, with the walk and the reads of each file's facts. The longest
// call covers AddClip and EndClipScan alone.
struct ScanResult {
    double seconds = 0;
    double longestCall = 0;
};

// The rescan: Begin, facts from one statx and the attribute word, AddClip, End.
ScanResult IndexScan(ClipIndex& index, const QString& root)
{
    // Called twice on one index, this measures a first build and then a rescan. BeginClipScan must
    // come before the first AddClip and EndClipScan after the last, as the pair encloses one pass
    // over the tree.
    ScanResult result;
    const auto begin = bench::Clock::now();
    index.BeginClipScan();
    WalkTree(root, [&](const QString& folder, const char* name) {
        const QString path = folder + u'/' + QFile::decodeName(name);
        const auto times = ReadFileTimes(path);
        // A file whose times cannot be read is left out of the index, and the scan goes on with
        // the next one.
        if (!times)
            return;
        // A clip for which no attribute word comes back counts as normal, the same value that is
        // used when the words are not read at all.
        const uint32_t attributes = g_readAttributes
            ? GetClipAttributes(path).value_or(FILE_ATTRIBUTE_NORMAL)
            : FILE_ATTRIBUTE_NORMAL;
        // The clock for the single call starts only after the file's facts are in hand, so slow
        // file reads raise the total but not the longest call.
        const auto call = bench::Clock::now();
        index.AddClip(path, ClipScanFacts {true, times->sizeBytes, attributes, times});
        result.longestCall = std::max(result.longestCall, Seconds(call));
    });
    const auto end = bench::Clock::now();
    index.EndClipScan();
    // Closing the scan competes for the same maximum as the single AddClip calls, because it may
    // be the longest of them.
    result.longestCall = std::max(result.longestCall, Seconds(end));
    result.seconds = Seconds(begin);
    return result;
}

// Runs the whole comparison once, on a tree of its own. The flag is set first, since BareScan and
// IndexScan both read it and must do the same kind of work for the ratio to mean anything.
void BenchIndex(bool readAttributes)
{
    g_readAttributes = readAttributes;
    QTemporaryDir dir;
    const QString root = dir.path() + QStringLiteral("/New");
    // MakeTree makes only the camera folders, so their parent has to be there first.
    mkdir(QFile::encodeName(root).constData(), 0700);
    if (!MakeTree(root)) {
        std::fprintf(stderr, "cannot make the clip tree\n");
        return;
    }
    uint64_t checksum = 0;
    // The best times start far above any real one, so the first round always replaces them.
    double bareBest = 1e9;
    double firstBest = 1e9;
    double rescanBest = 1e9;
    double longest = 0;
    double listBest = 1e9;
    size_t listed = 0;
    for (int round = 0; round < kRounds; ++round) {
        bareBest = std::min(bareBest, BareScan(root, checksum));
        Semaphore lock;
        // A new index each round makes the first IndexScan a build from empty. The second runs on
        // the same index over files nobody has touched, which makes it the unchanged rescan.
        ClipIndex index(lock, [root] { return root; });
        const ScanResult first = IndexScan(index, root);
        const ScanResult again = IndexScan(index, root);
        firstBest = std::min(firstBest, first.seconds);
        rescanBest = std::min(rescanBest, again.seconds);
        // Here the worst call of all rounds is kept, not the best, because the figure is meant as
        // an upper bound.
        longest = std::max({longest, first.longestCall, again.longestCall});
        const auto begin = bench::Clock::now();
        QString path;
        FILETIME time = 0;
        size_t i = 0;
        // Positions are asked for from 0 upwards until one is refused, so i ends as the number of
        // clips listed.
        while (index.GetClipPath(i, path, time))
            ++i;
        listBest = std::min(listBest, Seconds(begin));
        listed = i;
    }
    const int files = kCameras * kClipsPerCamera;
    std::printf("clip index over %d files, %s (best of %d, checksum %llu)\n", files,
        readAttributes ? "facts with the attribute word" : "facts from the statx alone", kRounds,
        static_cast<unsigned long long>(checksum % 997));
    // Per clip the time is divided by the number of files made: 20 ms over 10,000 files prints as
    // 2.00 us.
    std::printf("  %-19s %8.2f ms  (%.2f us per clip)\n",
        readAttributes ? "readdir + stat + attribute reads:" : "readdir + stat:", bareBest * 1e3,
        bareBest * 1e6 / files);
    // Both sides of a ratio are the best of their rounds, and these need not come from the same
    // round.
    std::printf("  first build:        %8.2f ms  ratio %.2f (target <= 2.0)\n", firstBest * 1e3,
        firstBest / bareBest);
    std::printf("  rescan, unchanged:  %8.2f ms  ratio %.2f (target <= 1.5)\n", rescanBest * 1e3,
        rescanBest / bareBest);
    std::printf(
        "  longest AddClip/EndClipScan call (bounds the lock hold): %.3f ms\n", longest * 1e3);
    std::printf("  GetClipPath over all %zu positions: %.2f ms (%.2f x readdir + stat)\n", listed,
        listBest * 1e3, listBest / bareBest);
}

// --- Thumbnails ---

class NoPeers final : public ClipWriterPeers {
public:
    // The path of a finished clip is dropped, so writing the test clip reaches no index.
    void AddClip(const QString&) override { }
    // With no pane and no codec to offer, the writer has to manage alone; WriteZkd asks it for
    // H264.
    IClipsPane* ClipsPane() override { return nullptr; }
    CXvidCodec* Xvid() override { return nullptr; }
};

// Writes ten 1280 x 720 pictures through the program's own clip writer. True means that the file
// holds something, not that it decodes; the count of thumbnails made shows that.
bool WriteZkd(const QString& path)
{
    NoPeers peers;
    CMovieFile movie(peers);
    const BITMAPINFOHEADER format = MakeRgb32Header(1280, 720);
    if (movie.OpenWrite(
            33333, 33333, path, &format, nullptr, {}, QStringLiteral("H264"), 80, 0, 0x80, 30)
        != S_OK)
        return false;
    std::vector<uint8_t> frame(size_t(1280) * 720 * 4);
    for (int i = 0; i < 10; ++i) {
        // One row is 5120 bytes, so p / 4 % 1280 is the column, p / 5120 the row and p % 4 the
        // byte within the pixel. In picture 0, p = 5125 is column 1, row 1, byte 1 and gives 1 + 3
        // + 50 = 54; in picture 1 it gives 61. Sums above 255 wrap.
        for (size_t p = 0; p < frame.size(); ++p)
            frame[p] = uint8_t((p / 4 % 1280) + (p / 5120) * 3 + i * 7 + p % 4 * 50);
        movie.AddVideoFrame(frame.data(), uint32_t(i * 33));
    }
    // The clip is closed before its size is looked at, so the test sees the finished file.
    movie.Close(false);
    return QFile(path).size() > 0;
}

// The first video record's payload position and length, found once.
struct Record {
    // A record left at zero length means that no video record was found.
    int64_t position = 0;
    uint32_t length = 0;
};

Record FirstVideoRecord(const QString& path)
{
    zkd::ZkdFileSource source;
    if (source.Open(path) != 0)
        return {};
    // Only the start of the file is read for parsing. The buffer is then cut to the bytes that
    // arrived, so a short file is not parsed past its end; the parser gets the full length
    // separately.
    std::vector<uint8_t> head(size_t(zkd::kMinFileBytes) + 4096);
    head.resize(source.ReadAt(0, head));
    const auto clip = zkd::ParseZkdClip(head, source.Length()).clip;
    if (!clip)
        return {};
    zkd::ZkdRecordIterator it(*clip, source, clip->firstRecord);
    zkd::ZkdRecord record;
    // Any step other than a record ends the search, whether the clip is over or cannot be read
    // further, and the empty result is returned.
    while (it.Next(record) == zkd::ZkdRecordIterator::Step::Record) {
        if (zkd::IsSearchVideo(record.header.flags))
            return {record.PayloadPosition(), record.header.length};
    }
    return {};
}

// Feeds packets until the first picture comes out and returns whether one did. The packets stay
// the caller's to free. Without parameters the decoder must find its setup in the packets
// themselves, as with a zkd record.
bool DecodeOne(const AVCodec* codec, const AVCodecParameters* parameters,
    const std::vector<AVPacket*>& packets)
{
    AVCodecContext* context = avcodec_alloc_context3(codec);
    if (parameters)
        avcodec_parameters_to_context(context, parameters);
    // With one thread the decoder does not hold pictures back for frame threading, so the first
    // one comes out as early as it can.
    context->thread_count = 1;
    bool got = false;
    AVFrame* frame = av_frame_alloc();
    if (avcodec_open2(context, codec, nullptr) == 0) {
        for (AVPacket* packet : packets) {
            avcodec_send_packet(context, packet);
            // A failure here usually means that the decoder wants more input, so the loop goes on
            // to the next packet.
            if (avcodec_receive_frame(context, frame) == 0) {
                got = true;
                break;
            }
        }
        if (!got) {
            // The null packet starts draining: a decoder that held its picture back for reordering
            // gives it out now. This matters most when there is just one packet.
            avcodec_send_packet(context, nullptr);
            got = avcodec_receive_frame(context, frame) == 0;
        }
    }
    av_frame_free(&frame);
    avcodec_free_context(&context);
    return got;
}

// libavformat + libavcodec: the first key frame of the file.
bool BareMovie(const QString& path)
{
    AVFormatContext* format = nullptr;
    // On failure avformat_open_input frees the context itself, so there is nothing to close.
    if (avformat_open_input(&format, QFile::encodeName(path).constData(), nullptr, nullptr) != 0)
        return false;
    bool got = false;
    if (avformat_find_stream_info(format, nullptr) >= 0) {
        const int stream = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (stream >= 0) {
            const AVCodecParameters* parameters = format->streams[stream]->codecpar;
            std::vector<AVPacket*> packets;
            AVPacket* packet = av_packet_alloc();
            // At most eight video packets are gathered; packets of other streams do not count
            // towards that.
            while (packets.size() < 8 && av_read_frame(format, packet) == 0) {
                if (packet->stream_index == stream) {
                    packets.push_back(packet);
                    // The filled packet now belongs to the list, so reading continues into a new
                    // one. A packet of another stream is only emptied and used again.
                    packet = av_packet_alloc();
                } else {
                    av_packet_unref(packet);
                }
            }
            // One packet is always left over that never went into the list.
            av_packet_free(&packet);
            got = DecodeOne(avcodec_find_decoder(parameters->codec_id), parameters, packets);
            for (AVPacket*& p : packets)
                av_packet_free(&p);
        }
    }
    // Closed last, because the codec parameters passed to DecodeOne belong to this context.
    avformat_close_input(&format);
    return got;
}

// The zkd's first video record read from the file and decoded.
bool BareZkd(const QString& path, const Record& record)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(record.position))
        return false;
    const QByteArray payload = file.read(record.length);
    AVPacket* packet = av_packet_alloc();
    // Sized by the bytes really read. av_new_packet also adds the zeroed padding that libavcodec
    // decoders may read beyond the data, which the byte array does not promise.
    av_new_packet(packet, int(payload.size()));
    std::copy(payload.begin(), payload.end(), packet->data);
    const bool got = DecodeOne(avcodec_find_decoder(AV_CODEC_ID_H264), nullptr, {packet});
    av_packet_free(&packet);
    return got;
}

// TurboJPEG: header and a decode scaled by 1/8.
bool BareJpeg(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = file.readAll();
    tjhandle handle = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colours = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.constData());
    bool ok = tjDecompressHeader3(handle, data, static_cast<unsigned long>(bytes.size()), &width,
                  &height, &subsampling, &colours)
        == 0;
    if (ok) {
        const tjscalingfactor eighth {1, 8};
        // TJSCALED rounds up, as the decoder does. 1920 x 1080 becomes 240 x 135, so the buffer
        // takes 240 x 135 x 4 = 129,600 bytes.
        const int w = TJSCALED(width, eighth);
        const int h = TJSCALED(height, eighth);
        std::vector<uint8_t> pixels(size_t(w) * size_t(h) * 4);
        ok = tjDecompress2(handle, data, static_cast<unsigned long>(bytes.size()), pixels.data(), w,
                 w * 4, h, TJPF_BGRX, 0)
            == 0;
    }
    tjDestroy(handle);
    return ok;
}

void BenchThumbnails()
{
    QTemporaryDir dir;
    const QString zkd = dir.filePath(QStringLiteral("clip.zkd"));
    const QString jpg = dir.filePath(QStringLiteral("snap.jpg"));
    const QString mp4 = dir.filePath(QStringLiteral("clip.mp4"));
    if (!WriteZkd(zkd)
        || !bench::Ffmpeg(
            {"-f", "lavfi", "-i", "testsrc2=size=1920x1080", "-frames:v", "1", "-q:v", "3", jpg})
        || !bench::Ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30", "-frames:v", "60",
            "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", "30", mp4})) {
        std::fprintf(stderr, "cannot make the thumbnail clips\n");
        return;
    }
    // Looked up before any clock starts, so the bare zkd side pays only for opening, seeking,
    // reading and decoding.
    const Record record = FirstVideoRecord(zkd);
    // The order must match the names below and the type numbers tested in the bare loop.
    const QString paths[] = {zkd, jpg, mp4};
    const char* names[] = {"zkd H.264 720p", "JPEG 1080p", "MP4 H.264 720p"};
    double oursTotal = 0;
    double bareTotal = 0;
    std::printf("thumbnails (%d per type, best of %d rounds)\n", kThumbnails / 3 + 1, 3);
    for (int type = 0; type < 3; ++type) {
        // 100 / 3 + 1 = 34 pictures of each type, 102 in all. The heading above prints the same
        // expression, so change both together.
        const int count = kThumbnails / 3 + 1;
        double oursBest = 1e9;
        double bareBest = 1e9;
        int made = 0;
        for (int round = 0; round < 3; ++round) {
            auto begin = bench::Clock::now();
            // Reset each round, so the printed count is that of the last round and can be held
            // against count.
            made = 0;
            for (int i = 0; i < count; ++i) {
                // A new entry for each pass, so nothing an earlier entry keeps can shorten the
                // work.
                CClipEntry entry;
                entry.path = paths[type];
                made += entry.LoadThumbnail() ? 1 : 0;
            }
            oursBest = std::min(oursBest, Seconds(begin));
            begin = bench::Clock::now();
            for (int i = 0; i < count; ++i) {
                if (type == 0)
                    BareZkd(zkd, record);
                else if (type == 1)
                    BareJpeg(jpg);
                else
                    BareMovie(mp4);
            }
            bareBest = std::min(bareBest, Seconds(begin));
        }
        // The totals add times, not ratios, so slow types weigh more. If two types took 20 and 2
        // ms against 10 and 2 ms, this gives 22 / 12 = 1.83, not the mean of 1.5.
        oursTotal += oursBest;
        bareTotal += bareBest;
        std::printf("  %-16s LoadThumbnail %7.2f ms, bare decode %7.2f ms per picture: ratio %.2f "
                    "(%d/%d made)\n",
            names[type], oursBest * 1e3 / count, bareBest * 1e3 / count, oursBest / bareBest, made,
            count);
    }
    std::printf("  all types: ratio %.2f (target <= 1.3)\n", oursTotal / bareTotal);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    av_log_set_level(AV_LOG_ERROR);
    // Recognised only as the first argument; it leaves out the thumbnails, while the index is
    // measured both ways in either case.
    const bool indexOnly = argc > 1 && qstrcmp(argv[1], "--index") == 0;
    BenchIndex(false);
    BenchIndex(true);
    if (!indexOnly)
        BenchThumbnails();
    return 0;
}
