// The shared status block: its start state, texts, requests and camera slots,
// and its byte layout as an outside reader sees it.
#include "app/SharedStatusBlock.h"

#include "tests/support/HandOffTurns.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/TestPaths.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <vector>

using zk::test::TempDataRoot;

namespace {

// Gives a raw byte view of an object, so that the tests can check fixed offsets and padding
// without going through the field names. The bytes are unsigned, so 0xFF compares as 255 and not
// as -1.
const unsigned char* Bytes(const void* p)
{
    return static_cast<const unsigned char*>(p);
}

// make_unique value-initialises the block, and the tests that skip ResetSharedStatusBlock rely on
// that: they expect no request to be pending and the slots to be free from the start.
std::unique_ptr<SharedStatusBlock> NewBlock()
{
    return std::make_unique<SharedStatusBlock>();
}

TEST(SharedStatusBlock, ResetGivesTheOwnersStartState)
{
    auto block = NewBlock();
    // The 0xCC fill makes a byte that the reset forgets show up; on memory that is already zero it
    // would pass unseen.
    std::memset(block.get(), 0xCC, sizeof *block);
    ResetSharedStatusBlock(*block);

    // Every byte is zero but "paused" (406) and the wanted camera (16, -1).
    for (size_t i = 0; i < sizeof *block; ++i) {
        // The wanted camera is -1 in four bytes, so offsets 16 to 19 each hold 0xFF. A new field
        // with a start value other than zero needs its own case here.
        unsigned expected = 0;
        if (i == 406)
            expected = 1;
        else if (i >= 16 && i < 20)
            expected = 0xFF;
        // ASSERT stops at the first wrong offset instead of reporting every byte behind it.
        ASSERT_EQ(Bytes(block.get())[i], expected) << "offset " << i;
    }
    EXPECT_FALSE(IsOwnerReady(*block));
}

// Each case writes a text into a field of 100 UTF-16 units. At most 99 are stored, as the last one
// is kept for the terminator, and the result says whether the whole text fitted.
TEST(SharedStatusBlock, TextsStayInsideTheirField)
{
    // The clef needs a surrogate pair, which a cut must not split. After 98 letters it would take
    // units 99 and 100, so it is dropped whole and 98 units stay. After 97 letters it ends at unit
    // 99 and just fits.
    const QString clef = QStringLiteral("\U0001D11E"); // one character, two UTF-16 units
    struct Case {
        const char* what;
        QString written;
        QString stored;
        bool fits;
    } cases[] = {
        {"empty", QString(), QString(), true},
        {"short", QStringLiteral("Check Port/User/Password"),
            QStringLiteral("Check Port/User/Password"), true},
        {"99 characters", QString(99, u'a'), QString(99, u'a'), true},
        {"100 characters", QString(100, u'b'), QString(99, u'b'), false},
        {"long", QString(300, u'c'), QString(99, u'c'), false},
        {"pair across the limit", QString(98, u'd') + clef, QString(98, u'd'), false},
        {"pair before the limit", QString(97, u'e') + clef, QString(97, u'e') + clef, true},
    };
    auto block = NewBlock();
    CameraStatus& slot = block->cameras[2];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Old content other than zero shows whether the write clears the rest of the field, and
        // the two fields set next show whether it strays outside the text.
        std::memset(slot.errorText, 0xEE, sizeof slot.errorText);
        slot.errorCode = -1;
        slot.frameTimeCounter = 0xA5A5A5A5;

        EXPECT_EQ(WriteStatusText(slot.errorText, c.written), c.fits);
        EXPECT_EQ(ReadStatusText(slot.errorText), c.stored);
        // Starts at the terminator and runs to the end of the field: after "short" each unit
        // behind the 24 letters must be zero, so nothing of a longer earlier text stays in the
        // shared memory.
        for (size_t i = size_t(c.stored.size()); i < std::size(slot.errorText); ++i)
            ASSERT_EQ(slot.errorText[i], 0) << "character " << i;
        EXPECT_EQ(slot.errorCode, -1);
        EXPECT_EQ(slot.frameTimeCounter, 0xA5A5A5A5u);
    }

    // A field the other process filled without a terminator is read up to
    // its end, not into the next field ("AA" as UTF-16).
    std::fill(std::begin(slot.errorText), std::end(slot.errorText), u'f');
    slot.frameTimeCounter = 0x00410041;
    // All 100 units come back. A reader that only looked for a terminator would go on into the
    // counter and return 102 or more.
    EXPECT_EQ(ReadStatusText(slot.errorText), QString(100, u'f'));
}

// A request is one byte that is 1 while pending. Taking it reports it and clears it in one call,
// so a second take finds nothing. The offsets are written out as numbers because another process
// finds the bytes by position.
TEST(SharedStatusBlock, RequestsAreTakenOnce)
{
    struct Case {
        const char* what;
        size_t offset;
        // Function objects let one loop drive requests of different shapes; the open file pair is
        // wrapped in lambdas to supply a path and to turn the optional result into a bool.
        std::function<void(SharedStatusBlock&)> post;
        std::function<bool(SharedStatusBlock&)> take;
    } cases[] = {
        {"bring to front", 409, PostBringToFront, TakeBringToFront},
        {"close", 416, PostClose, TakeClose},
        {"open file", 418, [](SharedStatusBlock& b) { PostOpenFile(b, u"/srv/a.zkd"); },
            [](SharedStatusBlock& b) { return TakeOpenFile(b).has_value(); }},
    };
    auto block = NewBlock();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(c.take(*block));
        c.post(*block);
        EXPECT_EQ(Bytes(block.get())[c.offset], 1);
        // Posting again while the request is pending does not queue a second one: the single take
        // below clears both.
        c.post(*block);
        EXPECT_TRUE(c.take(*block));
        EXPECT_EQ(Bytes(block.get())[c.offset], 0);
        EXPECT_FALSE(c.take(*block));
    }

    // The ready flag is byte 0 of the block, and SetOwnerReady moves it both ways.
    SetOwnerReady(*block, true);
    EXPECT_EQ(Bytes(block.get())[0], 1);
    EXPECT_TRUE(IsOwnerReady(*block));
    SetOwnerReady(*block, false);
    EXPECT_FALSE(IsOwnerReady(*block));
}

TEST(SharedStatusBlock, OpenFileRequestCarriesItsPath)
{
    auto block = NewBlock();
    EXPECT_TRUE(PostOpenFile(*block, u"/srv/zorvkelm/New/Gate/long-clip-name.zkd"));
    // The second post comes before the first is taken, so it replaces the path. It is also
    // shorter, so a tail left over from the longer path would show in the next comparison.
    EXPECT_TRUE(PostOpenFile(*block, u"/srv/b.zkd"));
    // The result is an optional; an empty one compares unequal to the text, so a lost request
    // fails here too.
    EXPECT_EQ(TakeOpenFile(*block), QStringLiteral("/srv/b.zkd"));
    EXPECT_FALSE(TakeOpenFile(*block).has_value());

    // A start without a file name leaves the path empty and asks nothing.
    EXPECT_FALSE(PostOpenFile(*block, u""));
    EXPECT_EQ(block->openFileRequest, 0);
    // The stored text must be empty as well, although the posts above filled this field.
    EXPECT_EQ(ReadStatusText(block->openFilePath), QString());
    EXPECT_FALSE(TakeOpenFile(*block).has_value());
}

// A poster that waits for the request to clear hands every path over whole,
// however its length changes.
TEST(SharedStatusBlock, OpenFileHandoffBetweenThreads)
{
    constexpr int kPosts = 10000;
    // The path length rises and drops with i, and the number makes each path unique. For i = 36 it
    // has 45 characters, for i = 37 only 9 ("/clips/37"), so a mix of two paths cannot equal the
    // expected one.
    auto path = [](int i) {
        return QStringLiteral("/clips/") + QString(i % 37, u'x') + QString::number(i);
    };
    auto block = NewBlock();
    zk::test::HandOffTurns turns;
    std::thread poster([&] {
        // The poster looks at the request byte directly, since TakeOpenFile would consume the
        // request it is waiting on.
        std::atomic_ref<uint8_t> request(block->openFileRequest);
        for (int i = 0; i < kPosts; ++i) {
            for (int idle = 1;; ++idle) {
                // The turn is noted before the request is checked, and Idle gets that earlier
                // note. A Pass that falls between the check and the wait can then be told from no
                // change at all.
                const uint32_t seen = turns.Seen();
                // Acquire keeps the writes of the next path from moving ahead of this check, so
                // the poster does not overwrite a path before it has seen the request cleared.
                if (request.load(std::memory_order_acquire) == 0)
                    break;
                turns.Idle(seen, idle);
            }
            PostOpenFile(*block, path(i));
            turns.Pass();
        }
    });
    int taken = 0;
    // Mismatches are counted and checked once at the end, which gives one failure instead of up to
    // 10000.
    int wrong = 0;
    int idle = 0;
    while (taken < kPosts) {
        // Checks again at once a few dozen times before it sleeps, so that a
        // path written after its request byte is likely to be caught half-way.
        const uint32_t seen = turns.Seen();
        // The poster waits for the clear before each post, so paths arrive in order and the number
        // taken so far is also the index of the path expected now.
        if (std::optional<QString> p = TakeOpenFile(*block)) {
            turns.Pass();
            idle = 0;
            if (*p != path(taken))
                ++wrong;
            ++taken;
        } else {
            turns.Idle(seen, ++idle);
        }
    }
    // The thread uses this function's locals by reference, so it has to end before they go out of
    // scope.
    poster.join();
    EXPECT_EQ(wrong, 0);
}

// A claim takes the lowest free slot and fills in its in-use mark, index and creation time. The
// name is left to the caller, and a slot can be found by name only while it is in use.
TEST(SharedStatusBlock, SlotsAreClaimedInOrderAndReleasedZeroed)
{
    auto block = NewBlock();
    for (int i = 0; i < kCameraSlotCount; ++i) {
        CameraStatus* slot = ClaimCameraSlot(*block, 1700000000 + i);
        ASSERT_EQ(slot, &block->cameras[i]);
        EXPECT_EQ(slot->inUse, 1u);
        EXPECT_EQ(slot->slotIndex, i);
        EXPECT_EQ(slot->creationTime, 1700000000 + i);
    }
    EXPECT_EQ(ClaimCameraSlot(*block, 1), nullptr) << "the 65th camera has no slot";

    CameraStatus& gate = block->cameras[5];
    // The names are written after the claims because a claim clears the slot's text.
    WriteStatusText(gate.name, u"Gate");
    WriteStatusText(block->cameras[9].name, u"Yard");
    gate.framesProcessed = 77;
    gate.alertActivity[4] = 1;
    EXPECT_EQ(FindCameraSlot(*block, u"Gate"), &gate);
    EXPECT_EQ(FindCameraSlot(*block, u"Yard"), &block->cameras[9]);
    // The whole name has to match; a leading part of it is not enough.
    EXPECT_EQ(FindCameraSlot(*block, u"Gat"), nullptr);

    ReleaseCameraSlot(gate);
    // Release clears the in-use mark and the slot index along with the rest, so the slot counts as
    // free and keeps nothing of its last camera.
    for (size_t i = 0; i < sizeof gate; ++i)
        ASSERT_EQ(Bytes(&gate)[i], 0) << "offset " << i;
    EXPECT_EQ(FindCameraSlot(*block, u"Gate"), nullptr);

    // A free slot that still shows a name (left by a careless writer) is not
    // found, and a new claim starts it from zero.
    WriteStatusText(gate.name, u"Ghost");
    gate.motionTriggers = 3;
    EXPECT_EQ(FindCameraSlot(*block, u"Ghost"), nullptr);
    // Slot 5 is the only free one, so the claim must return it again, with its own index and the
    // new time.
    EXPECT_EQ(ClaimCameraSlot(*block, 42), &gate);
    EXPECT_EQ(gate.slotIndex, 5);
    EXPECT_EQ(gate.creationTime, 42);
    EXPECT_EQ(ReadStatusText(gate.name), QString());
    EXPECT_EQ(gate.motionTriggers, 0u);
    EXPECT_EQ(block->cameras[9].slotIndex, 9) << "other slots are left alone";
}

// Four threads make 16 claims each, 64 in all, which is exactly the number of slots. If two
// threads got the same slot, or one got none, fewer than 64 distinct pointers would remain.
TEST(SharedStatusBlock, ThreadsClaimingAtOnceGetDistinctSlots)
{
    auto block = NewBlock();
    constexpr int kThreads = 4;
    // Each thread appends to its own list, so the block is the only thing the threads change
    // together and the lists need no lock.
    std::vector<CameraStatus*> claimed[kThreads];
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop changes it while earlier threads
        // may still be running.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCameraSlotCount / kThreads; ++i)
                claimed[t].push_back(ClaimCameraSlot(*block, t));
        });
    }
    for (std::thread& t : threads)
        t.join();
    std::set<CameraStatus*> distinct;
    for (const auto& list : claimed)
        distinct.insert(list.begin(), list.end());
    // A failed claim gives nullptr, which must not count as a slot.
    distinct.erase(nullptr);
    EXPECT_EQ(distinct.size(), size_t(kCameraSlotCount));
    EXPECT_EQ(ClaimCameraSlot(*block, 0), nullptr);
}

// Google Test builds a new fixture for each test, so the root exists before the body maps anything
// and outlives the mappings that the body holds as locals.
class SharedStatusBlockMapping : public ::testing::Test {
protected:
    TempDataRoot root;
};

TEST_F(SharedStatusBlockMapping, ConsoleMapsTheOwnersBlock)
{
    // The console does not create the block: until an owner has mapped it, the call fails with
    // "file not found".
    EXPECT_EQ(MapSharedStatusBlock(StatusBlockRole::Console).error(), zk::ERROR_FILE_NOT_FOUND);
    // StatusBlockOf accepts a failed mapping and answers nullptr, so callers can check just the
    // block pointer.
    EXPECT_EQ(StatusBlockOf(MapSharedStatusBlock(StatusBlockRole::Console)), nullptr);

    zk::SharedMemory owner = MapSharedStatusBlock(StatusBlockRole::Owner);
    ASSERT_TRUE(owner.isValid());
    EXPECT_FALSE(owner.isPrivate());
    EXPECT_EQ(owner.size(), kSharedStatusBlockSize);
    EXPECT_TRUE(owner.name().startsWith(QLatin1String("/ZorvKelmFileMap.")));
    SharedStatusBlock* ownerBlock = StatusBlockOf(owner);
    ASSERT_NE(ownerBlock, nullptr);
    // The reset has to come before the ready flag is set, because it zeroes that flag too.
    ResetSharedStatusBlock(*ownerBlock);
    SetOwnerReady(*ownerBlock, true);

    // A second mapping in the same process plays the console. What is written through one pointer
    // must be seen through the other, and the lines below check this in both directions.
    zk::SharedMemory console = MapSharedStatusBlock(StatusBlockRole::Console);
    SharedStatusBlock* consoleBlock = StatusBlockOf(console);
    ASSERT_NE(consoleBlock, nullptr);
    EXPECT_TRUE(IsOwnerReady(*consoleBlock));
    // These two are the start values that ResetSharedStatusBlock gives, seen from the other side.
    EXPECT_EQ(LoadShared(consoleBlock->paused), 1);
    EXPECT_EQ(LoadShared(consoleBlock->wantedCamera), kAllCamerasWanted);
    PostBringToFront(*ownerBlock);
    EXPECT_TRUE(TakeBringToFront(*consoleBlock));
    StoreShared(consoleBlock->consoleHeartbeat, 123456u);
    EXPECT_EQ(LoadShared(ownerBlock->consoleHeartbeat), 123456u);
}

// Writes fields through the accessors and has an outside reader with its own
// table of offsets (tests/app/status_block_reader.py) read them back.
class SharedStatusBlockIntegration : public SharedStatusBlockMapping {
protected:
    // The reader's JSON output for the slots asked for; empty on failure.
    QJsonObject RunReader(const QString& shmName, const QStringList& slotIndexes)
    {
        const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
        const QString script = zk::test::SourcePath(QStringLiteral("tests/app/status_block_reader.py"));
        // A missing Python or script counts as a failure, not as a skipped test. ADD_FAILURE is
        // used because the ASSERT macros work only in functions that return void.
        if (python.isEmpty() || !QFileInfo::exists(script)) {
            ADD_FAILURE() << "needs python3 and " << script.toStdString();
            return {};
        }
        QProcess reader;
        reader.start(python, QStringList {script, shmName} + slotIndexes);
        // The wait also returns false if the program could not be started. The exit code means
        // something only after a normal exit, so the exit status is checked first.
        if (!reader.waitForFinished(30000) || reader.exitStatus() != QProcess::NormalExit
            || reader.exitCode() != 0) {
            ADD_FAILURE() << "reader failed: " << reader.readAllStandardError().toStdString();
            return {};
        }
        // Output that is not valid JSON gives an empty object, which the caller treats like the
        // other failures.
        return QJsonDocument::fromJson(reader.readAllStandardOutput()).object();
    }
};

// Comparable text for a JSON value, readable in a failure message.
std::string Text(const QJsonValue& value)
{
    if (value.isArray())
        return QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact).toStdString();
    // The quotes keep the string "1" apart from the number 1.
    if (value.isString())
        return '"' + value.toString().toStdString() + '"';
    // 17 significant digits are enough to tell any two doubles apart. Whole numbers of 32 bits
    // stay exact, so 0xF1000008 reads 4043309064.
    if (value.isDouble())
        return QString::number(value.toDouble(), 'g', 17).toStdString();
    // Other types show their type number. A key the reader did not deliver is Undefined and gives
    // "<128>", so it cannot match an expected number, string or array.
    return "<" + std::to_string(int(value.type())) + ">";
}

// Tells whether a value is what zeroed memory reads as: 0 for a number, no characters for a text,
// and nothing but zeros for an array.
bool IsZero(const QJsonValue& value)
{
    if (value.isArray()) {
        for (const QJsonValue& v : value.toArray()) {
            if (v.toDouble() != 0)
                return false;
        }
        return true;
    }
    return value.isString() ? value.toString().isEmpty() : value.toDouble() == 0;
}

TEST_F(SharedStatusBlockIntegration, OutsideReaderFindsEveryFieldAtItsOffset)
{
    zk::SharedMemory owner = MapSharedStatusBlock(StatusBlockRole::Owner);
    SharedStatusBlock* block = StatusBlockOf(owner);
    ASSERT_NE(block, nullptr);
    // The reader is a separate process and reaches the block by its name, so the memory has to be
    // shared for the rest of the test to mean anything.
    ASSERT_FALSE(owner.isPrivate());
    SharedStatusBlock& b = *block;

    // The accented letter and the surrogate pair check that the reader decodes UTF-16, not just
    // ASCII.
    const QString path = QStringLiteral("/srv/clips/G\u00e4te \U0001D11E.zkd");
    // Numbers carry their offset where they can, so a misplaced field shows
    // where it landed.
    struct Field {
        const char* key;
        // The write is stored and run later, once the slots are claimed; a claim zeroes its slot
        // and would wipe earlier values.
        std::function<void()> write;
        QJsonValue expected;
    };
    // Values start with 0x11 and end in the offset: logCount at 0x14 holds 0x11000014. A byte
    // field has room for the low part only, so "paused" at 406 (0x196) holds 0x96. The heartbeat
    // has its top bit set, so reading it as signed would turn it negative. Its LL suffix makes it
    // a 64-bit signed number, as QJsonValue has no unsigned constructor. PostOpenFile writes both
    // the request and its path, so "openFilePath" has no write of its own.
    const std::vector<Field> header = {
        {"ownerReady", [&] { SetOwnerReady(b, true); }, 1},
        {"consoleAttached", [&] { StoreShared(b.consoleAttached, 0x11000004u); }, 0x11000004},
        {"consoleHeartbeat", [&] { StoreShared(b.consoleHeartbeat, 0xF1000008u); }, 0xF1000008LL},
        {"consoleVisible", [&] { StoreShared(b.consoleVisible, uint8_t(12)); }, 12},
        {"wantedCamera", [&] { StoreShared(b.wantedCamera, kAllCamerasWanted); }, -1},
        {"logCount", [&] { StoreShared(b.logCount, 0x11000014u); }, 0x11000014},
        {"logAlertCount", [&] { AddShared(b.logAlertCount, 0x11000018u); }, 0x11000018},
        {"ftpBackupRunning", [&] { StoreShared(b.ftpBackupRunning, uint8_t(0x94)); }, 0x94},
        {"remoteActive", [&] { StoreShared(b.remoteActive, uint8_t(0x95)); }, 0x95},
        {"paused", [&] { StoreShared(b.paused, uint8_t(0x96)); }, 0x96},
        {"anyMotion", [&] { StoreShared(b.anyMotion, uint8_t(0x97)); }, 0x97},
        {"remoteActivePainted", [&] { StoreShared(b.remoteActivePainted, uint8_t(0x98)); }, 0x98},
        {"bringToFront", [&] { PostBringToFront(b); }, 1},
        {"wakeRequest", [&] { StoreShared(b.wakeRequest, 0x1100019Cu); }, 0x1100019C},
        {"closeRequest", [&] { PostClose(b); }, 1},
        {"updateDownloading", [&] { StoreShared(b.updateDownloading, uint8_t(0xA1)); }, 0xA1},
        {"openFileRequest", [&] { PostOpenFile(b, path); }, 1},
        {"openFilePath", [] {}, path},
        {"goTimeMs", [&] { StoreShared(b.goTimeMs, 0x110001A4u); }, 0x110001A4},
        {"clipsDiskFreeKb", [&] { StoreShared(b.clipsDiskFreeKb, 0x110003B0u); }, 0x110003B0},
        {"clipsDiskTotalKb", [&] { StoreShared(b.clipsDiskTotalKb, 0x110003B4u); }, 0x110003B4},
        {"updateBytesReceived", [&] { StoreShared(b.updateBytesReceived, 0x110003B8u); },
            0x110003B8},
        {"updateBytesTotal", [&] { StoreShared(b.updateBytesTotal, 0x110003BCu); }, 0x110003BC},
    };

    std::vector<CameraStatus*> claimed;
    // The creation time needs more than 32 bits, so a field read or stored too narrow would lose
    // its upper part.
    for (int i = 0; i < 4; ++i)
        claimed.push_back(ClaimCameraSlot(b, 0x123456789LL));
    // The fields go into slot 3, not slot 0, so that a wrong slot size or start in either layout
    // shifts what is read.
    ASSERT_EQ(claimed[3], &b.cameras[3]);
    // Slot 1 is used and then given back, to check from outside that a release leaves only zeros.
    ReleaseCameraSlot(*claimed[1]);
    CameraStatus& s = *claimed[3];

    // The first entry is at offset 556 (0x22C) of the slot and each takes four bytes, so entry 0
    // holds 0x2200022C and entry 1 holds 0x22000230.
    auto frameTime = [](int i) { return uint32_t(0x22000000 + 556 + 4 * i); };
    // The upper 16 bits hold 640 + i and the lower 16 bits 480 + i, so each entry differs from its
    // neighbours in both halves. Entry 0 is 41943520.
    auto captureSize = [](int i) { return uint32_t((640 + i) * 65536 + 480 + i); };
    QJsonArray frameTimes;
    for (int i = 0; i < kFrameTimeRingSize; ++i)
        frameTimes.append(qint64(frameTime(i)));
    QJsonArray captureSizes;
    for (int i = 0; i < kCaptureSizeCount; ++i)
        captureSizes.append(qint64(captureSize(i)));
    // Slot values start with 0x22, which tells them from header values that land in the wrong
    // place. The first three entries write nothing because the claim has already filled them in.
    // 0.625 is exact in binary, so it survives the trip through JSON text unchanged.
    const std::vector<Field> slot = {
        {"inUse", [] {}, 1},
        {"slotIndex", [] {}, 3},
        {"creationTime", [] {}, 0x123456789LL},
        {"scheduleProfile", [&] { StoreShared(s.scheduleProfile, 0x22000008u); }, 0x22000008},
        {"lastSentTick", [&] { StoreShared(s.lastSentTick, 0xF200000Cu); }, 0xF200000CLL},
        {"name", [&] { WriteStatusText(s.name, u"G\u00e4te \U0001D11E"); },
            QStringLiteral("G\u00e4te \U0001D11E")},
        {"pendingRequest", [&] { StoreShared(s.pendingRequest, int32_t(778)); }, 778},
        {"framesProcessed",
            [&] {
                StoreShared(s.framesProcessed, 0x22000100u);
                // Adding 0x1C to 0x22000100 gives 0x2200011C, so the value is right only if
                // AddShared adds to the stored count and does not replace it.
                AddShared(s.framesProcessed, 0x1Cu);
            },
            0x2200011C},
        {"motionValue", [&] { StoreShared(s.motionValue, 0.625); }, 0.625},
        {"motionTriggers", [&] { StoreShared(s.motionTriggers, 0x22000128u); }, 0x22000128},
        {"clipsRecorded", [&] { StoreShared(s.clipsRecorded, 0x2200012Cu); }, 0x2200012C},
        {"imagesPosted", [&] { StoreShared(s.imagesPosted, 0x22000130u); }, 0x22000130},
        {"webFramesSent", [&] { StoreShared(s.webFramesSent, 0x22000134u); }, 0x22000134},
        {"smsSent", [&] { StoreShared(s.smsSent, 0x22000138u); }, 0x22000138},
        {"programsRun", [&] { StoreShared(s.programsRun, 0x2200013Cu); }, 0x2200013C},
        {"soundsPlayed", [&] { StoreShared(s.soundsPlayed, 0x22000140u); }, 0x22000140},
        {"callsMade", [&] { StoreShared(s.callsMade, 0x22000144u); }, 0x22000144},
        {"emailsSent", [&] { StoreShared(s.emailsSent, 0x22000148u); }, 0x22000148},
        {"watchdogEvents", [&] { StoreShared(s.watchdogEvents, 0x2200014Cu); }, 0x2200014C},
        {"wantedWhileMinimised", [&] { StoreShared(s.wantedWhileMinimised, uint8_t(0x50)); }, 0x50},
        {"selected", [&] { StoreShared(s.selected, uint8_t(0x51)); }, 0x51},
        {"manualRecording", [&] { StoreShared(s.manualRecording, uint8_t(0x52)); }, 0x52},
        {"recording", [&] { StoreShared(s.recording, uint8_t(0x53)); }, 0x53},
        {"motion", [&] { StoreShared(s.motion, uint8_t(0x54)); }, 0x54},
        {"triggered", [&] { StoreShared(s.triggered, uint8_t(0x55)); }, 0x55},
        {"bringToFront", [&] { StoreShared(s.bringToFront, uint8_t(0x56)); }, 0x56},
        {"liveAudio", [&] { StoreShared(s.liveAudio, uint8_t(0x57)); }, 0x57},
        {"captureStartStep", [&] { StoreShared(s.captureStartStep, 0x22000158u); }, 0x22000158},
        {"errorCode", [&] { StoreShared(s.errorCode, int32_t(zk::E_FAIL)); }, zk::E_FAIL},
        {"errorText", [&] { WriteStatusText(s.errorText, u"Check Port/User/Password"); },
            QStringLiteral("Check Port/User/Password")},
        {"frameTimeCounter", [&] { StoreShared(s.frameTimeCounter, 0x22000228u); }, 0x22000228},
        {"frameTimes",
            [&] {
                for (int i = 0; i < kFrameTimeRingSize; ++i)
                    StoreShared(s.frameTimes[i], frameTime(i));
            },
            frameTimes},
        {"clipPath", [&] { WriteStatusText(s.clipPath, u"/srv/New/Gate/clip.zkd"); },
            QStringLiteral("/srv/New/Gate/clip.zkd")},
        {"captureWidth", [&] { StoreShared(s.captureWidth, 0x22000524u); }, 0x22000524},
        {"captureHeight", [&] { StoreShared(s.captureHeight, 0x22000528u); }, 0x22000528},
        {"captureIntervalHns", [&] { StoreShared(s.captureIntervalHns, 2000000u); }, 2000000},
        {"captureSizes",
            [&] {
                for (int i = 0; i < kCaptureSizeCount; ++i)
                    StoreShared(s.captureSizes[i], captureSize(i));
            },
            captureSizes},
        {"captureInput", [&] { WriteStatusText(s.captureInput, u"Composite"); },
            QStringLiteral("Composite")},
        {"postingActivity", [&] { StoreShared(s.postingActivity, uint8_t(0xB8)); }, 0xB8},
        {"alertActivity",
            [&] {
                // Each indicator is one byte, so the values rise by one per entry, from 0xB9 to
                // 0xBD.
                for (int i = 0; i < kAlertIndicatorCount; ++i)
                    StoreShared(s.alertActivity[i], uint8_t(0xB9 + i));
            },
            QJsonArray {0xB9, 0xBA, 0xBB, 0xBC, 0xBD}},
    };
    // All the writes are done before the reader starts, so a field that overlaps another shows as
    // a wrong value in one of them.
    for (const Field& f : header)
        f.write();
    for (const Field& f : slot)
        f.write();

    // Asks for the released slot 1, the filled slot 3 and the last slot, 63, which was never
    // claimed.
    const QJsonObject out
        = RunReader(owner.name(), {QStringLiteral("1"), QStringLiteral("3"), QStringLiteral("63")});
    ASSERT_FALSE(out.isEmpty());

    const QJsonObject readHeader = out[QLatin1String("header")].toObject();
    // Equal counts catch a header field that the reader knows but the table above lacks; the loop
    // below finds only the opposite case.
    EXPECT_EQ(size_t(readHeader.size()), header.size()) << "every header field is written";
    for (const Field& f : header)
        EXPECT_EQ(Text(readHeader[QLatin1String(f.key)]), Text(f.expected)) << f.key;

    const QJsonObject readSlots = out[QLatin1String("slots")].toObject();
    const QJsonObject slot3 = readSlots[QLatin1String("3")].toObject();
    for (const Field& f : slot)
        EXPECT_EQ(Text(slot3[QLatin1String(f.key)]), Text(f.expected)) << f.key;

    // The released slot and one never claimed read as all zero.
    for (const char* index : {"1", "63"}) {
        const QJsonObject empty = readSlots[QLatin1String(index)].toObject();
        // A slot absent from the output would give an empty object, and the loop over its fields
        // would then pass without checking anything.
        ASSERT_FALSE(empty.isEmpty()) << index;
        for (auto it = empty.begin(); it != empty.end(); ++it)
            EXPECT_TRUE(IsZero(it.value())) << "slot " << index << " " << it.key().toStdString();
    }
    // Comparing with "[]" demands that the list is there and empty; a missing key would read as
    // "<128>" and fail.
    EXPECT_EQ(Text(out[QLatin1String("reservedNonZero")]), "[]")
        << "a field landed in reserved bytes";
}

} // namespace
