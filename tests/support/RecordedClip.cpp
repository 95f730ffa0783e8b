/*
 * Turns a recorded clip back into the picture numbers seen in it, and compares these with the
 * numbers a camera logged as sent. CheckedStamps gets the joined H.264 payloads from
 * ReadRecordedClip, writes them to a temporary file, runs ffprobe and ffmpeg on it and reads one
 * number from each grey frame. SentStamps cuts the logged numbers to the same 16 bits, so that
 * ExpectEverySentPicture can compare the two lists entry by entry. Trouble is reported as a gtest
 * failure while the helpers still return, with empty or partial results.
 */
#include "tests/support/RecordedClip.h"

#include "recording/ZkdFormat.h"
#include "recording/ZkdReader.h"
#include "recording/ZkdSource.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <span>

namespace zk::test {

namespace {

constexpr int kStampBits = 16;
constexpr int kStampBlock = 32;
// Numbers wrap at 16 bits: 65537 & 65535 leaves 1.
constexpr int kStampMask = (1 << kStampBits) - 1;

} // namespace

ClipFile ReadClipFile(const QString& path)
{
    ClipFile out;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "cannot read " << path.toStdString();
        return out;
    }
    out.bytes = file.readAll();
    const std::span<const uint8_t> data = out.Data();
    zk::zkd::ZkdParseResult parsed = zk::zkd::ParseZkdClip(data, int64_t(data.size()));
    if (!parsed.clip)
        ADD_FAILURE() << path.toStdString() << " is not a clip the reader takes";
    out.clip = std::move(parsed.clip);
    return out;
}

RecordedClip ReadRecordedClip(const QString& path)
{
    RecordedClip out;
    const ClipFile file = ReadClipFile(path);
    if (!file.clip)
        return out;
    const QByteArray& bytes = file.bytes;
    const std::span<const uint8_t> data = file.Data();
    out.width = file.clip->Width();
    out.height = file.clip->AbsHeight();
    zk::zkd::ZkdMemorySource source(data);
    zk::zkd::ZkdRecordIterator it(*file.clip, source, file.clip->firstRecord);
    zk::zkd::ZkdRecord record;
    zk::zkd::ZkdRecordIterator::Step step;
    while ((step = it.Next(record)) == zk::zkd::ZkdRecordIterator::Step::Record) {
        // Audio is left out of both lists, so videoTimes keeps one entry for each payload joined;
        // CheckedStamps relies on that count.
        if (record.header.flags & zk::zkd::kFlagAudio)
            continue;
        out.videoTimes.push_back(record.header.time);
        // The payload position counts from the start of the file, so it indexes the whole byte
        // array.
        out.h264.append(
            bytes.constData() + record.PayloadPosition(), qsizetype(record.header.length));
    }
    // Every record follows the one before: no resynchronising.
    EXPECT_EQ(step, zk::zkd::ZkdRecordIterator::Step::End) << path.toStdString();
    // Bytes left over after the last record fail here, even when the iterator reports a normal
    // end.
    EXPECT_EQ(it.Position(), int64_t(data.size())) << path.toStdString();
    return out;
}

QByteArray RunTool(const QString& program, const QStringList& args, QByteArray* errors)
{
    QProcess tool;
    tool.start(program, args);
    // The wait is two minutes; it also fails at once when the program could not be started.
    if (!tool.waitForFinished(120000)) {
        tool.kill();
        // Reaps the killed child, so that QProcess is not destroyed while it still runs.
        tool.waitForFinished();
        ADD_FAILURE() << program.toStdString() << " did not end";
        return {};
    }
    if (errors)
        *errors = tool.readAllStandardError();
    return tool.readAllStandardOutput();
}

int StampOf(const uint8_t* grey, int width)
{
    int number = 0;
    for (int bit = 0; bit < kStampBits; ++bit) {
        // Samples the middle of each block, away from edges that compression blurs. At width 640,
        // bit 2 is read at 16 * 640 + 2 * 32 + 16 = 10320. The last bit sits at column 496 of row
        // 16, so the picture needs at least 497 columns and 17 rows.
        if (grey[(kStampBlock / 2) * width + bit * kStampBlock + kStampBlock / 2] > 128)
            number |= 1 << bit;
    }
    return number;
}

std::vector<int> CheckedStamps(const QString& clipPath)
{
    const RecordedClip clip = ReadRecordedClip(clipPath);
    EXPECT_TRUE(std::is_sorted(clip.videoTimes.begin(), clip.videoTimes.end()));
    QTemporaryDir work;
    const QString stream = work.filePath(QStringLiteral("video.h264"));
    QFile out(stream);
    if (!out.open(QIODevice::WriteOnly)) {
        ADD_FAILURE() << "cannot write " << stream.toStdString();
        return {};
    }
    out.write(clip.h264);
    // Closing flushes the buffered bytes; the tools open the file by name and would otherwise miss
    // its end.
    out.close();
    const QStringList input {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-f"),
        QStringLiteral("h264")};
    const QByteArray probe = RunTool(QStringLiteral("ffprobe"),
        input
            + QStringList {QStringLiteral("-count_frames"), QStringLiteral("-select_streams"),
                QStringLiteral("v:0"), QStringLiteral("-show_entries"),
                QStringLiteral("stream=width,height,nb_read_frames"), QStringLiteral("-of"),
                QStringLiteral("csv=p=0"), stream});
    EXPECT_EQ(probe.trimmed().toStdString(),
        QStringLiteral("%1,%2,%3")
            .arg(clip.width)
            .arg(clip.height)
            .arg(clip.videoTimes.size())
            .toStdString());
    QByteArray errors;
    const QByteArray grey = RunTool(QStringLiteral("ffmpeg"),
        input
            + QStringList {QStringLiteral("-i"), stream, QStringLiteral("-f"),
                QStringLiteral("rawvideo"), QStringLiteral("-pix_fmt"), QStringLiteral("gray"),
                QStringLiteral("-")},
        &errors);
    EXPECT_EQ(errors.toStdString(), "");
    std::vector<int> stamps;
    const qsizetype frame = qsizetype(clip.width) * clip.height;
    // Raw grey video is one byte a pixel with no headers, so 640 x 480 pictures start every 307200
    // bytes. A clip that could not be read has size 0, and without the test for it the loop would
    // never advance.
    for (qsizetype at = 0; frame > 0 && at + frame <= grey.size(); at += frame)
        stamps.push_back(
            StampOf(reinterpret_cast<const uint8_t*>(grey.constData() + at), clip.width));
    EXPECT_EQ(stamps.size(), clip.videoTimes.size());
    return stamps;
}

std::vector<int> SentStamps(const QString& sentLogPath)
{
    QFile file(sentLogPath);
    if (!file.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "cannot read " << sentLogPath.toStdString();
        return {};
    }
    std::vector<int> sent;
    for (const QByteArray& line : file.readAll().split('\n')) {
        bool ok = false;
        // The empty piece after the last newline fails the conversion and is skipped.
        const int number = line.split(' ').value(0).toInt(&ok);
        // Once each, should two connections have been sent a picture.
        if (ok && (sent.empty() || (number & kStampMask) != sent.back()))
            sent.push_back(number & kStampMask);
    }
    return sent;
}

void ExpectEverySentPicture(const std::vector<int>& stamps, const std::vector<int>& sent)
{
    if (stamps.empty())
        return;
    const auto first = std::find(sent.begin(), sent.end(), stamps.front());
    ASSERT_NE(first, sent.end()) << "picture " << stamps.front() << " was never sent";
    // With 5, 6, 8 sent, stamps 6, 8 start at index 1 and pass; 6, 6, 8 fail at the second 6,
    // where 8 is due.
    const size_t from = size_t(first - sent.begin());
    for (size_t i = 0; i < stamps.size(); ++i) {
        ASSERT_LT(from + i, sent.size()) << "picture " << stamps[i] << " after the last sent";
        ASSERT_EQ(stamps[i], sent[from + i])
            << "picture " << i << " of " << stamps.size()
            << " (the one before: " << (i > 0 ? stamps[i - 1] : -1) << ")";
    }
}

} // namespace zk::test
