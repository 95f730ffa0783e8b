// The trim/export dialog offscreen in its own data root: name proposals, the
// Properties button, the controls while the worker runs, and the stored
// choices after a good run only.
#include "dialogs/CTrimExportDlg.h"

#include "app/RegistryHelpers.h"
#include "recording/ZkdFormat.h"
#include "tests/support/TempDataRoot.h"

#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <unistd.h>

namespace zk::test {
namespace {

// A small zkd clip: ten key frames 40 ms apart with made-up payloads.
void WriteZkd(const QString& path)
{
    zkd::BitmapInfoHeader video {};
    video.biSize = 40;
    video.biWidth = 160;
    video.biHeight = 120;
    video.biPlanes = 1;
    video.biBitCount = 24;
    video.biCompression = zkd::FourCc("MJPG");
    const auto block = zkd::EncodeBitmapInfoHeader(video);
    std::vector<uint8_t> bytes
        = zkd::EncodeClipStart(40000, std::nullopt, std::vector<uint8_t>(block.begin(), block.end()))
              .value();
    // EncodeRecord needs the clip's description, which is read back from the start just encoded.
    // The start must therefore be complete before the first record is made.
    const zkd::ZkdClipInfo clip = zkd::ParseZkdClip(bytes, int64_t(bytes.size())).clip.value();
    for (uint32_t i = 0; i < 10; ++i) {
        const std::vector<uint8_t> payload(300, uint8_t(i));
        // Every record is a key frame, and the first one is also marked as the start of the run.
        // The times go from 0 to 360.
        const auto header
            = zkd::EncodeRecord(clip, (i == 0 ? zkd::kFlagFirstOfRun : 0) | zkd::kFlagKeyFrame,
                i * 40, int64_t(payload.size()))
                  .value();
        bytes.insert(bytes.end(), header.begin(), header.end());
        bytes.insert(bytes.end(), payload.begin(), payload.end());
    }
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size()));
}

// The dialog names each control by its id as text. The type counts too: a control of another class
// is not found, while QWidget finds any kind. A missing control fails the test and gives null.
template <typename T> T* Control(QWidget* dialog, int id)
{
    T* control = dialog->findChild<T*>(QString::number(id));
    EXPECT_NE(control, nullptr) << id;
    return control;
}

// Holds the worker at its first write until released.
struct WriteGate {
    // Guards the three flags below, which the worker's write and the test's thread both use.
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;
    bool fail = false;

    // Has to be called before OnOK starts the job. Both lambdas keep a pointer to this gate, so it
    // must stay alive until the worker has made its last write.
    void Attach(CTrimExportDlg& dialog)
    {
        dialog.m_prepareJob = [this](trim::TrimExportJob& job) {
            job.SetWriteSeamForTesting([this](int fd, const uint8_t* bytes, size_t length) -> ssize_t {
                std::unique_lock lock(mutex);
                entered = true;
                changed.notify_all();
                // Waiting gives up the mutex, so Open can set the flags meanwhile. The gate stays
                // open afterwards, and later writes pass without stopping.
                changed.wait(lock, [&] { return open; });
                if (fail) {
                    // Acts like a write() on a full disk: the result is -1 and the reason is in
                    // errno.
                    errno = ENOSPC;
                    return -1;
                }
                return ::write(fd, bytes, length);
            });
        };
    }
    void WaitEntered()
    {
        std::unique_lock lock(mutex);
        // The condition also covers a worker that got there before this wait began. The time limit
        // turns a worker that never writes into a failed test instead of a hang.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return entered; }));
    }
    void Open(bool failWrites)
    {
        std::lock_guard lock(mutex);
        // Set under the same lock as the open flag, so a worker that finds the gate open also sees
        // whether its writes shall fail.
        fail = failWrites;
        open = true;
        changed.notify_all();
    }
};

// Calls the timer until the dialog ends (the worker ends quickly once let go).
int RunToEnd(CTrimExportDlg& dialog)
{
    // The timer is driven by hand because no event loop runs here. At 10 ms a round, 3000 rounds
    // end the wait after some 30 seconds if the worker never finishes.
    for (int i = 0; i < 3000 && dialog.IsRunning(); ++i) {
        dialog.OnTimer();
        if (dialog.IsRunning())
            usleep(10000);
    }
    QApplication::processEvents();
    return dialog.result();
}

class TrimExportDlg : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_clip = m_root.file(QStringLiteral("a.zkd"));
        WriteZkd(m_clip);
    }
    TempDataRoot m_root;
    QString m_clip;
};

TEST_F(TrimExportDlg, ProposesNamesAndPropertiesForWindowsMediaOnly)
{
    CTrimExportDlg dialog(m_root.registryPath());
    dialog.SetClip(m_clip, 2000, 8000);
    dialog.OnInitDialog();
    EXPECT_EQ(dialog.ProposedName(), m_root.file(QStringLiteral("a_1.avi")));
    EXPECT_EQ(Control<QLineEdit>(&dialog, CTrimExportDlg::kPathId)->text(), dialog.ProposedName());
    EXPECT_FALSE(dialog.PropertiesButton()->isEnabled());
    Control<QRadioButton>(&dialog, CTrimExportDlg::kWindowsMediaId)->click();
    EXPECT_EQ(dialog.ProposedName(), m_root.file(QStringLiteral("a_1.wmv")));
    EXPECT_TRUE(dialog.PropertiesButton()->isEnabled());

    // Names in use are skipped.
    QFile(m_root.file(QStringLiteral("a_1.avi"))).open(QIODevice::WriteOnly);
    // Changing the format makes a new proposal, which looks at the folder again: a_1.avi exists by
    // now, so the number goes up to 2.
    Control<QRadioButton>(&dialog, CTrimExportDlg::kAviId)->click();
    EXPECT_EQ(dialog.ProposedName(), m_root.file(QStringLiteral("a_2.avi")));
    EXPECT_FALSE(dialog.PropertiesButton()->isEnabled());

    // The end mark carries its kind; reversed marks cut out.
    dialog.SetClip(m_clip, 2000, 8000 | 0x20000000);
    EXPECT_FALSE(dialog.m_cutOut);
    EXPECT_EQ(dialog.m_last, 8000);
    // With the kind bit taken off, the end mark 2000 lies before the start mark 8000. That means
    // cutting out the part between them, and the two are stored in rising order.
    dialog.SetClip(m_clip, 8000, 2000 | 0x20000000);
    EXPECT_TRUE(dialog.m_cutOut);
    EXPECT_EQ(dialog.m_first, 2000);
    EXPECT_EQ(dialog.m_last, 8000);
}

TEST_F(TrimExportDlg, PropertiesStoreTheExportValuesOnOk)
{
    CTrimExportDlg dialog(m_root.registryPath());
    dialog.SetClip(m_clip, 0, 10000);
    dialog.OnInitDialog();
    int seenBitRate = 0;
    bool accept = false;
    // Stands in for the format dialog: it edits the values in place and returns whether OK was
    // chosen. The accept flag is captured by reference, so the second call answers differently.
    dialog.m_runWmFormat = [&](WmFormatValues& values) {
        seenBitRate = values.videoBitRate;
        values.videoBitRate = 393216;
        values.audioOffset = -250;
        return accept;
    };
    dialog.OnProperties();
    EXPECT_EQ(seenBitRate, 196608);
    const QString key = QStringLiteral("Clips\\Export");
    // The fallback 1 coming back shows that nothing was stored, though the values had been changed
    // before the refusal.
    EXPECT_EQ(GetRegDword(m_root.registryPath(), key, QStringLiteral("wm_vbitrate"), 1), 1u);
    accept = true;
    dialog.OnProperties();
    EXPECT_EQ(GetRegDword(m_root.registryPath(), key, QStringLiteral("wm_vbitrate"), 1), 393216u);
    // The registry value is an unsigned 32-bit number: -250 is kept as 4294967046 and has to be
    // cast back.
    EXPECT_EQ(int32_t(GetRegDword(m_root.registryPath(), key, QStringLiteral("wm_aoffset"), 1)), -250);
    // The callback never touched this value, so OK stores the whole set and not just what was
    // changed.
    EXPECT_EQ(GetRegDword(m_root.registryPath(), key, QStringLiteral("wm_keyframes"), 1), 8u);
}

TEST_F(TrimExportDlg, RunsTheExportAndStoresTheChoicesAfterSuccessOnly)
{
    const QString defaults = QStringLiteral("Defaults");
    // The good run must come last. All cases share one data root, so its output file and stored
    // choices would spoil the checks that the other two leave nothing behind.
    struct Case {
        bool fail;
        bool cancel;
    } cases[] = {{true, false}, {false, true}, {false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fail ? "fail" : c.cancel ? "cancel" : "good");
        CTrimExportDlg dialog(m_root.registryPath());
        std::vector<QString> messages;
        dialog.m_message = [&](const QString& text) { messages.push_back(text); };
        WriteGate gate;
        gate.Attach(dialog);
        dialog.SetClip(m_clip, 0, 10000 | 0x20000000);
        dialog.OnInitDialog();
        Control<QRadioButton>(&dialog, CTrimExportDlg::kNewFileId)->click();
        const QString out = m_root.file(QStringLiteral("out.avi"));
        Control<QLineEdit>(&dialog, CTrimExportDlg::kPathId)->setText(out);
        dialog.OnOK();
        // From here the worker is held at its first write, so the checks below can't race with the
        // end of the export.
        gate.WaitEntered();
        // Nothing but Cancel while the worker runs.
        EXPECT_TRUE(dialog.IsRunning());
        EXPECT_FALSE(dialog.OkButton()->isEnabled());
        EXPECT_FALSE(dialog.PropertiesButton()->isEnabled());
        for (int id : {CTrimExportDlg::kBrowseId, CTrimExportDlg::kAviId,
                 CTrimExportDlg::kWindowsMediaId, CTrimExportDlg::kReplaceId,
                 CTrimExportDlg::kNewFileId})
            EXPECT_FALSE(Control<QWidget>(&dialog, id)->isEnabled()) << id;
        EXPECT_TRUE(dialog.CancelButton()->isEnabled());
        if (c.cancel) {
            // Cancelling only asks the worker to stop; the dialog goes on until the worker has
            // ended, and the button is disabled meanwhile.
            dialog.OnCancel();
            EXPECT_FALSE(dialog.CancelButton()->isEnabled());
        }
        // Needed after a cancel too, as the worker is still held inside its write and can't end
        // before it is let go.
        gate.Open(c.fail);
        const int result = RunToEnd(dialog);
        const bool good = !c.fail && !c.cancel;
        EXPECT_EQ(result, good ? QDialog::Accepted : QDialog::Rejected);
        // The worker had already reached its first write in all three cases, so a failed or
        // cancelled run must also leave no partial file.
        EXPECT_EQ(QFile::exists(out), good);
        EXPECT_EQ(messages.size(), c.fail ? 1u : 0u);
        // 7 is the fallback and shows that nothing was stored. A good run stores 1 for the new
        // file and 0 for AVI.
        EXPECT_EQ(GetRegDword(m_root.registryPath(), defaults, QStringLiteral("TrimReplace"), 7),
            good ? 1u : 7u);
        EXPECT_EQ(GetRegDword(m_root.registryPath(), defaults, QStringLiteral("TrimFormat"), 7),
            good ? 0u : 7u);
    }
}

} // namespace
} // namespace zk::test
