#include "recording/InterruptedClip.h"

#include "platform/fd/UniqueFd.h"
#include "platform/paths/ClipAttributes.h"
#include "recording/InterruptedClipIo.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <vector>

namespace zk::recording {

using namespace detail::io;

namespace {

constexpr uint32_t kPlaceholderSize = 0xFFFFFFFF;
// The index's key-frame flag (AVIIF_KEYFRAME).
constexpr uint32_t kIndexKeyFrame = 0x10;
// A stream header's fields, from the start of its data.
constexpr int kStrhHandler = 4;
constexpr int kStrhScale = 20;
constexpr int kStrhRate = 24;
constexpr int kStrhLength = 32;
constexpr int kStrhSampleSize = 44;
constexpr uint32_t kStrhMinBytes = 48;
// The main header's frame count, from the start of its data.
constexpr int kAvihTotalFrames = 16;
constexpr uint32_t kAvihMinBytes = 40;
// What a frame's bits are read for: a frame larger than this cannot be ours.
constexpr uint32_t kMaxFrameBytes = 64u << 20;
// The stream lists a clip may have: two-digit chunk tags.
constexpr size_t kMaxStreams = 100;

bool TagIs(const uint8_t* p, const char* tag)
{
    return std::memcmp(p, tag, 4) == 0;
}

uint32_t FourCcOf(const char* text)
{
    return uint32_t(uint8_t(text[0])) | uint32_t(uint8_t(text[1])) << 8
        | uint32_t(uint8_t(text[2])) << 16 | uint32_t(uint8_t(text[3])) << 24;
}

enum class KeyRule { Every, H264, Mpeg4 };

KeyRule KeyRuleOf(uint32_t compression)
{
    // Upper-cased: handlers come in either case.
    uint32_t upper = 0;
    for (int i = 0; i < 4; ++i) {
        uint8_t c = uint8_t(compression >> (8 * i));
        if (c >= 'a' && c <= 'z')
            c = uint8_t(c - 'a' + 'A');
        upper |= uint32_t(c) << (8 * i);
    }
    if (upper == FourCcOf("H264") || upper == FourCcOf("X264") || upper == FourCcOf("AVC1"))
        return KeyRule::H264;
    if (upper == FourCcOf("XVID") || upper == FourCcOf("DIVX") || upper == FourCcOf("DX50")
        || upper == FourCcOf("FMP4") || upper == FourCcOf("MP4V"))
        return KeyRule::Mpeg4;
    return KeyRule::Every; // Motion JPEG and other intra-only codecs
}

// Whether a frame is a key frame, as its encoder marked it: an H.264 frame
// holding an IDR slice, an MPEG-4 frame whose picture is intra-coded.
bool IsKeyFrame(KeyRule rule, const std::vector<uint8_t>& bits)
{
    if (rule == KeyRule::Every)
        return true;
    for (size_t i = 0; i + 3 < bits.size(); ++i) {
        if (bits[i] != 0 || bits[i + 1] != 0 || bits[i + 2] != 1)
            continue;
        const uint8_t code = bits[i + 3];
        if (rule == KeyRule::H264 && (code & 0x1F) == 5)
            return true;
        if (rule == KeyRule::Mpeg4 && code == 0xB6)
            return i + 4 < bits.size() && (bits[i + 4] >> 6) == 0;
    }
    return false;
}

struct AviStream {
    bool video = false;
    bool audio = false;
    KeyRule keys = KeyRule::Every;
    int64_t headerAt = -1; // the stream header's data
    uint32_t scale = 0;
    uint32_t rate = 0;
    uint32_t sampleSize = 0;
    uint32_t samplesPerSec = 0;
    uint16_t blockAlign = 0;
    uint16_t bitsPerSample = 0;
    // What the walk found.
    uint32_t chunks = 0;
    uint64_t bytes = 0;
    uint32_t largest = 0;
};

struct IndexEntry {
    uint8_t tag[4];
    uint32_t flags;
    uint32_t offset; // from the movie list's "movi"
    uint32_t size;
};

// Counts a chunk of `stream` found (or written) in the movie list and gives
// it its index entry.
void AddChunk(std::vector<IndexEntry>& index, AviStream& stream, const uint8_t* tag,
    uint32_t flags, uint32_t offset, uint32_t size)
{
    IndexEntry entry {};
    std::memcpy(entry.tag, tag, 4);
    entry.flags = flags;
    entry.offset = offset;
    entry.size = size;
    index.push_back(entry);
    ++stream.chunks;
    stream.bytes += size;
    stream.largest = std::max(stream.largest, size);
}

struct AviLayout {
    int64_t totalFramesAt = -1;
    int64_t movieList = -1; // where "movi" stands
    std::vector<AviStream> streams;
};

// Calls `visit(head, data, size)` for each whole chunk in [from, end): the
// 8-byte head, where its data starts and its size. False when a chunk's head
// cannot be read, a chunk runs past `end`, or `visit` says so.
template <typename Visit> bool WalkChunks(int fd, int64_t from, int64_t end, Visit&& visit)
{
    for (int64_t at = from; at + 8 <= end;) {
        uint8_t head[8];
        if (!ReadAt(fd, at, head, 8))
            return false;
        const uint32_t size = Le32(head + 4);
        const int64_t data = at + 8;
        if (data + int64_t(size) > end || !visit(static_cast<const uint8_t*>(head), data, size))
            return false;
        at = data + int64_t(size) + (size & 1);
    }
    return true;
}

// The stream list's header and format.
bool ReadStreamList(int fd, int64_t from, int64_t end, AviStream& stream)
{
    const bool walked
        = WalkChunks(fd, from, end, [&](const uint8_t* head, int64_t data, uint32_t size) {
              if (TagIs(head, "strh")) {
                  if (size < kStrhMinBytes)
                      return false;
                  uint8_t h[kStrhMinBytes];
                  if (!ReadAt(fd, data, h, sizeof h))
                      return false;
                  stream.video = TagIs(h, "vids");
                  stream.audio = TagIs(h, "auds");
                  stream.keys = KeyRuleOf(Le32(h + kStrhHandler));
                  stream.scale = Le32(h + kStrhScale);
                  stream.rate = Le32(h + kStrhRate);
                  stream.sampleSize = Le32(h + kStrhSampleSize);
                  stream.headerAt = data;
              } else if (TagIs(head, "strf") && stream.audio && size >= 16) {
                  uint8_t f[16];
                  if (!ReadAt(fd, data, f, sizeof f))
                      return false;
                  stream.samplesPerSec = Le32(f + 4);
                  stream.blockAlign = Le16(f + 12);
                  stream.bitsPerSample = Le16(f + 14);
              } else if (TagIs(head, "strf") && stream.video && size >= 20) {
                  uint8_t f[20];
                  if (!ReadAt(fd, data, f, sizeof f))
                      return false;
                  stream.keys = KeyRuleOf(Le32(f + 16));
              }
              return true;
          });
    return walked && stream.headerAt >= 0 && (stream.video || stream.audio)
        && (!stream.audio || stream.blockAlign > 0);
}

bool ReadHeaderList(int fd, int64_t from, int64_t end, AviLayout& layout)
{
    const bool walked
        = WalkChunks(fd, from, end, [&](const uint8_t* head, int64_t data, uint32_t size) {
              if (TagIs(head, "avih") && size >= kAvihMinBytes) {
                  layout.totalFramesAt = data + kAvihTotalFrames;
              } else if (TagIs(head, "LIST") && size >= 4) {
                  uint8_t type[4];
                  if (!ReadAt(fd, data, type, 4))
                      return false;
                  if (TagIs(type, "strl")) {
                      AviStream stream;
                      if (layout.streams.size() >= kMaxStreams
                          || !ReadStreamList(fd, data + 4, data + int64_t(size), stream))
                          return false;
                      layout.streams.push_back(stream);
                  }
              }
              return true;
          });
    return walked && layout.totalFramesAt >= 0 && !layout.streams.empty();
}

// The top-level chunks up to the movie list. Damaged when they are not ours.
bool ReadLayout(int fd, int64_t fileLength, AviLayout& layout)
{
    for (int64_t at = 12; at + 12 <= fileLength;) {
        uint8_t head[12];
        if (!ReadAt(fd, at, head, 12))
            return false;
        const uint32_t size = Le32(head + 4);
        if (TagIs(head, "LIST") && TagIs(head + 8, "movi")) {
            layout.movieList = at + 8;
            return layout.totalFramesAt >= 0;
        }
        const int64_t next = at + 8 + int64_t(size) + (size & 1);
        if (size == kPlaceholderSize || next > fileLength)
            return false;
        if (TagIs(head, "LIST") && TagIs(head + 8, "hdrl")
            && !ReadHeaderList(fd, at + 12, at + 8 + int64_t(size), layout))
            return false;
        at = next;
    }
    return false;
}

// The stream a chunk tag names ("00dc" video, "01wb" audio), or -1.
int StreamOfTag(const uint8_t* tag, const AviLayout& layout)
{
    if (tag[0] < '0' || tag[0] > '9' || tag[1] < '0' || tag[1] > '9')
        return -1;
    const size_t n = size_t(tag[0] - '0') * 10 + size_t(tag[1] - '0');
    if (n >= layout.streams.size())
        return -1;
    const AviStream& s = layout.streams[n];
    const bool videoTag = tag[2] == 'd' && (tag[3] == 'c' || tag[3] == 'b');
    const bool audioTag = tag[2] == 'w' && tag[3] == 'b';
    return (s.video && videoTag) || (s.audio && audioTag) ? int(n) : -1;
}

// Walks the movie list's chunks; gives where the whole ones end (with the pad
// byte of the last one, written or not).
int64_t WalkMovieList(int fd, int64_t fileLength, AviLayout& layout, std::vector<IndexEntry>& index)
{
    int64_t at = layout.movieList + 4;
    std::vector<uint8_t> bits;
    while (at + 8 <= fileLength) {
        uint8_t head[8];
        if (!ReadAt(fd, at, head, 8))
            break;
        const int n = StreamOfTag(head, layout);
        const uint32_t size = Le32(head + 4);
        if (n < 0 || size > kMaxFrameBytes || at + 8 + int64_t(size) > fileLength)
            break;
        AviStream& stream = layout.streams[size_t(n)];
        uint32_t flags = 0;
        if (stream.audio) {
            flags = kIndexKeyFrame;
        } else if (size > 0 && stream.keys == KeyRule::Every) {
            flags = kIndexKeyFrame;
        } else if (size > 0) {
            bits.resize(size);
            if (!ReadAt(fd, at + 8, bits.data(), size))
                break;
            flags = IsKeyFrame(stream.keys, bits) ? kIndexKeyFrame : 0;
        }
        AddChunk(index, stream, head, flags, uint32_t(at - layout.movieList), size);
        at += 8 + int64_t(size) + (size & 1);
    }
    return at;
}

// The silence the writer adds at its end: audio up to the video's length, in
// blocks of a fifth of a second.
bool PadAudio(int fd, int64_t& at, AviLayout& layout, std::vector<IndexEntry>& index)
{
    const auto video = std::find_if(
        layout.streams.begin(), layout.streams.end(), [](const AviStream& s) { return s.video; });
    const auto audio = std::find_if(
        layout.streams.begin(), layout.streams.end(), [](const AviStream& s) { return s.audio; });
    if (video == layout.streams.end() || audio == layout.streams.end() || video->rate == 0)
        return true;
    // The video's rate is the frame interval in microseconds over 1,000,000,
    // reduced.
    const uint64_t target = uint64_t(video->scale) * 1000000 / video->rate * audio->samplesPerSec
        * video->chunks / 1000000;
    const uint32_t blockFrames = std::max<uint32_t>(audio->samplesPerSec / 5, 1);
    const uint32_t bytes = blockFrames * audio->blockAlign;
    std::vector<uint8_t> chunk(8 + bytes + (bytes & 1), audio->bitsPerSample == 8 ? 0x80 : 0);
    const size_t n = size_t(audio - layout.streams.begin());
    const uint8_t tag[4] = {uint8_t('0' + n / 10), uint8_t('0' + n % 10), 'w', 'b'};
    std::memcpy(chunk.data(), tag, 4);
    PutLe32(chunk.data() + 4, bytes);
    if (bytes & 1)
        chunk.back() = 0;
    uint64_t position = audio->bytes / audio->blockAlign;
    while (position < target) {
        if (!WriteAt(fd, at, chunk.data(), chunk.size()))
            return false;
        AddChunk(index, *audio, tag, kIndexKeyFrame, uint32_t(at - layout.movieList), bytes);
        at += int64_t(chunk.size());
        position += blockFrames;
    }
    return true;
}

bool WriteIndexAndCounts(
    int fd, int64_t at, const AviLayout& layout, const std::vector<IndexEntry>& index)
{
    const int64_t movieEnd = at;
    std::vector<uint8_t> idx1(8 + 16 * index.size());
    std::memcpy(idx1.data(), "idx1", 4);
    PutLe32(idx1.data() + 4, uint32_t(16 * index.size()));
    uint8_t* p = idx1.data() + 8;
    for (const IndexEntry& e : index) {
        std::memcpy(p, e.tag, 4);
        PutLe32(p + 4, e.flags);
        PutLe32(p + 8, e.offset);
        PutLe32(p + 12, e.size);
        p += 16;
    }
    if (!WriteAt(fd, movieEnd, idx1.data(), idx1.size()))
        return false;
    const int64_t fileEnd = movieEnd + int64_t(idx1.size());
    uint32_t frames = 0;
    for (const AviStream& s : layout.streams) {
        if (s.video)
            frames = std::max(frames, s.chunks);
        // Length in samples: chunks, or bytes over the sample size; then the
        // suggested buffer, the largest chunk.
        uint8_t counts[8];
        PutLe32(counts, s.sampleSize == 0 ? s.chunks : uint32_t(s.bytes / s.sampleSize));
        PutLe32(counts + 4, s.largest);
        if (!WriteAt(fd, s.headerAt + kStrhLength, counts, sizeof counts))
            return false;
    }
    return WriteLe32At(fd, layout.totalFramesAt, frames)
        && WriteLe32At(fd, layout.movieList - 4, uint32_t(movieEnd - layout.movieList))
        && WriteLe32At(fd, 4, uint32_t(fileEnd - 8)) && ::ftruncate(fd, off_t(fileEnd)) == 0;
}

} // namespace

namespace detail {

ClipFinish FinishInterruptedAvi(int fd)
{
    struct stat st { };
    uint8_t start[12];
    if (::fstat(fd, &st) != 0 || !ReadAt(fd, 0, start, 12))
        return ClipFinish::Damaged;
    if (!TagIs(start, "RIFF") || !TagIs(start + 8, "AVI "))
        return ClipFinish::Damaged;
    if (Le32(start + 4) != kPlaceholderSize)
        return ClipFinish::Whole;
    const int64_t fileLength = int64_t(st.st_size);
    AviLayout layout;
    if (!ReadLayout(fd, fileLength, layout))
        return ClipFinish::Damaged;
    std::vector<IndexEntry> index;
    int64_t at = WalkMovieList(fd, fileLength, layout, index);
    const bool anyFrame = std::any_of(layout.streams.begin(), layout.streams.end(),
        [](const AviStream& s) { return s.video && s.chunks > 0; });
    if (!anyFrame)
        return ClipFinish::Damaged;
    // Cut after the last whole chunk; a missing pad byte comes back as 0.
    if (::ftruncate(fd, off_t(at)) != 0 || !PadAudio(fd, at, layout, index)
        || !WriteIndexAndCounts(fd, at, layout, index))
        return ClipFinish::Damaged;
    return ClipFinish::Finished;
}

} // namespace detail

bool IsFinishableClip(const QString& path)
{
    const QString type = path.right(4).toLower();
    return type == u".avi" || type == u".wmv";
}

ClipFinish FinishInterruptedClip(const QString& path)
{
    if (!IsFinishableClip(path))
        return ClipFinish::Whole;
    UniqueFd fd(::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        return errno == EACCES || errno == EPERM || errno == EROFS ? ClipFinish::Unwritable
                                                                   : ClipFinish::Busy;
    }
    // A writer still at work holds its lock; ours keeps writers and other
    // finishers out until the clip is whole.
    if (!LockForWriting(fd.get()))
        return ClipFinish::Busy;
    struct stat st { };
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return ClipFinish::Busy;
    const ClipFinish result = path.right(4).toLower() == u".avi"
        ? detail::FinishInterruptedAvi(fd.get())
        : detail::FinishInterruptedAsf(fd.get(), path);
    if (result == ClipFinish::Finished) {
        // The clip keeps the time of its last frame: its age and length in
        // the clip lists stay what they were.
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(fd.get(), times);
        ::fdatasync(fd.get());
    }
    return result;
}

} // namespace zk::recording
