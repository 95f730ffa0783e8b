#pragma once
// Helpers for the clip writer tests: peers that record what the writer tells
// the program, a gate that holds the writer thread at its first record, test
// frames and a reader of finished clips through our zkd reader.

#include "app/ClipsPaneAccess.h"
#include "recording/MovieFile.h"
#include "recording/ZkdReader.h"
#include "recording/ZkdSource.h"
#include "tests/support/TestLoops.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

namespace zk::test {

class FakeClipsPane final : public IClipsPane {
public:
    void QueueFtpBackup(const QString& path) override
    {
        std::lock_guard lock(m_mutex);
        m_backups.push_back(path);
    }
    bool IsInNewFolder(const QString& path) override { return IsInNewClipsFolder(path); }
    std::vector<QString> Backups()
    {
        std::lock_guard lock(m_mutex);
        return m_backups;
    }

private:
    std::mutex m_mutex;
    std::vector<QString> m_backups;
};

class FakePeers final : public ClipWriterPeers {
public:
    void AddClip(const QString& path) override
    {
        std::lock_guard lock(m_mutex);
        m_added.push_back(path);
    }
    IClipsPane* ClipsPane() override { return &pane; }
    CXvidCodec* Xvid() override { return xvid; }

    size_t AddClipCalls(const QString& path)
    {
        std::lock_guard lock(m_mutex);
        return size_t(std::count(m_added.begin(), m_added.end(), path));
    }

    FakeClipsPane pane;
    CXvidCodec* xvid = nullptr;

private:
    std::mutex m_mutex;
    std::vector<QString> m_added;
};

// What the writer thread took from the queue, in order.
struct TakenNode {
    bool audio;
    int32_t position;
    uint32_t time;
};

// Holds the writer thread at its first record until Open (when `hold`), and
// records every node it takes.
class WriterGate {
public:
    explicit WriterGate(bool hold = true)
        : m_open(!hold)
    {
    }

    void Attach(CMovieFile& movie)
    {
        movie.SetWriteHookForTesting([this](const recording::ClipQueueNode& node) {
            std::unique_lock lock(m_mutex);
            m_taken.push_back({node.audio != 0, node.position, node.time});
            m_entered = true;
            m_changed.notify_all();
            m_changed.wait(lock, [&] { return m_open; });
        });
    }
    void WaitEntered()
    {
        std::unique_lock lock(m_mutex);
        ASSERT_TRUE(m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_entered; }));
    }
    void Open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    std::vector<TakenNode> Taken()
    {
        std::lock_guard lock(m_mutex);
        return m_taken;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open;
    bool m_entered = false;
    std::vector<TakenNode> m_taken;
};

struct ReadRecord {
    uint32_t flags = 0;
    uint32_t time = 0;
    std::vector<uint8_t> payload;
};

struct ReadClipResult {
    zkd::ZkdClipInfo clip {};
    std::vector<ReadRecord> records;
    bool parsed = false;
    bool endedCleanly = false; // no stray bytes after the last record
};

// Every whole record of the clip, in file order, through our zkd reader.
inline ReadClipResult ReadClip(const QString& path)
{
    ReadClipResult result;
    zkd::ZkdFileSource source;
    if (source.Open(path) != 0)
        return result;
    std::vector<uint8_t> start(size_t(zkd::kMinFileBytes) + 1024);
    start.resize(source.ReadAt(0, start));
    auto parsed = zkd::ParseZkdClip(start, source.Length());
    if (!parsed.clip)
        return result;
    result.clip = *parsed.clip;
    result.parsed = true;
    zkd::ZkdRecordIterator it(result.clip, source, result.clip.firstRecord);
    zkd::ZkdRecord record;
    for (;;) {
        const auto step = it.Next(record);
        if (step != zkd::ZkdRecordIterator::Step::Record) {
            result.endedCleanly = it.Position() == source.RefreshLength();
            break;
        }
        ReadRecord r;
        r.flags = record.header.flags;
        r.time = record.header.time;
        r.payload.resize(record.header.length);
        if (!it.ReadPayload(record, r.payload))
            break;
        result.records.push_back(std::move(r));
    }
    return result;
}

// The payloads of the video records, one after the other.
inline std::vector<uint8_t> VideoPayloads(const ReadClipResult& clip)
{
    std::vector<uint8_t> out;
    for (const auto& r : clip.records) {
        if (zkd::IsStreamVideo(r.flags))
            out.insert(out.end(), r.payload.begin(), r.payload.end());
    }
    return out;
}

} // namespace zk::test
