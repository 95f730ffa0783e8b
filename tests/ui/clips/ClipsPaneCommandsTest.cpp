// The clips pane's commands on real New and Storage folders in a data root of
// the test's own: the pane offscreen, its entries put into the list directly
// (no scan thread runs without an application object), its dialogs answered
// by the test.
#include "app/CommandMailslot.h"
#include "app/RegistryHelpers.h"
#include "platform/ipc/Mailslot.h"
#include "platform/media/Bitmap.h"
#include "platform/paths/ClipAttributes.h"
#include "platform/paths/FileOps.h"
#include "res/strings/StringTable.h"
#include "tests/recording/MovieFileTestSupport.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/WaitUntil.h"
#include "ui/ClipsPane.h"
#include "ui/CopyProgressDlg.h"
#include "ui/controls/FontComboBox.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPrinter>
#include <QProcess>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zk;
using namespace zk::clipspane;

namespace clips_pane_commands_cases {
namespace {

// A file that cannot be opened reads as "<missing>", so a comparison with expected contents fails
// visibly and an absent file is not mistaken for an empty one.
QByteArray Read(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Creates the parent folders first, so a test can name a file in a folder that does not exist yet,
// and truncates, so old contents never show behind shorter new ones. The ASSERT leaves only this
// helper: the calling test goes on with the failure recorded.
void Write(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}

// The index calls the moves make.
class RecordingIndex final : public IClipIndex {
public:
    // The scan facts are dropped and only the path is kept. Returning true tells the caller that
    // the index took the change.
    bool AddClip(const QString& path, const std::optional<ClipScanFacts>&) override
    {
        calls << QStringLiteral("add ") + path;
        return true;
    }
    bool RemoveClip(const QString& path) override
    {
        calls << QStringLiteral("remove ") + path;
        return true;
    }
    bool RenameClip(const QString& oldPath, const QString& newPath) override
    {
        calls << QStringLiteral("rename %1 %2").arg(oldPath, newPath);
        return true;
    }
    // The lookups answer "nothing found" and the scan calls do nothing, so only the three changing
    // calls leave a trace in the list.
    bool GetClipPath(size_t, QString&, FILETIME&) override { return false; }
    void BeginClipScan() override { }
    void EndClipScan() override { }
    void VisitClips(ClipIndexOrder, const std::function<bool(const IndexedClipView&)>&) override { }
    size_t FindClipByName(const QString&) const override { return 0; }
    size_t FindClipByTime(FILETIME) const override { return 0; }

    // One line per call, in call order, so a single comparison checks which calls were made, with
    // which paths and in which sequence.
    QStringList calls;
};

// Fixture that drives the pane through its command ids. Clips() fills the list, Run() sends a
// command, and the host and dialog hooks write into members that the test then checks. Results are
// read from four places: the files on disk, the list entries, the storage's command queue and the
// recorded texts.
class ClipsPaneCommands : public ::testing::Test {
protected:
    ClipsPaneCommands()
    {
        QDir().mkpath(newDir);
        QDir().mkpath(storeDir);
        SetRegString(kRegistryRoot, QStringLiteral("clips"), newDir, QStringLiteral("path"));
        SetRegString(kRegistryRoot, QStringLiteral("clips"), storeDir, QStringLiteral("archive"));
        // With the backup switched on, the archive command is expected to feed the storage's
        // backup queue as well as set the attribute.
        SetRegDword(kRegistryRoot, QStringLiteral("clips"), QStringLiteral("ftpbackup"), 1);
        m_parent.resize(400, 600);
        m_pane.Create(&m_parent);
        m_pane.setGeometry(0, 0, 290, 510);
        CClipsPane::Host& host = m_pane.PaneHost();
        // This hook and the next share one member: a test sets it to pretend that a clip is open,
        // and a command that closes the viewer leaves it empty.
        host.showViewer = [this](const std::optional<QString>& path) { viewer = path; };
        host.viewerPath = [this] { return viewer; };
        host.index = &index;
        // The real posting function is used, so a test that creates the command mailslot receives
        // exactly what the pane sends.
        host.postCommand = [](QStringView text) { return PostCommand(text); };
        CClipsPane::Dialogs& d = m_pane.PaneDialogs();
        // Logs the title and start folder joined by '@' and returns the test's choice. While
        // chosenFolder is unset the pane gets an empty optional, that is, no folder.
        d.browseForFolder = [this](const QString& title, const QString& start) {
            asked << title + u'@' + start;
            return chosenFolder;
        };
        d.saveFile = [this](const QString& title, const QString& proposal, const QString& suffix,
                         const QString& filter) {
            asked << QStringList {title, proposal, suffix, filter}.join(u'|');
            return chosenFile;
        };
        d.askYesNo = [this](const QString& text) {
            asked << text;
            return answerYes;
        };
        d.message = [this](const QString& text, BoxIcon) { shown << text; };
        d.desktopFolder = [this] { return root.file(QStringLiteral("Desktop")); };
        // The pane's own dialog, its messages recorded.
        d.copyFile = [this](const QString& source, const QString& target) {
            // Counting here lets the export tests tell a plain rename, which never reaches this
            // hook, from a copy with progress.
            ++copies;
            CCopyProgressDlg dialog(
                source, target, &m_pane, [this](const QString& text) { shown << text; });
            dialog.setUpdatesEnabled(false); // not painted (see ClipDialogsTest.cpp)
            return dialog.exec() == QDialog::Accepted;
        };
    }
    ~ClipsPaneCommands() override
    {
        // The faults and the forced sidecar are set through free functions, not through this
        // object, so they are reset here for the next test in the same process.
        detail::ClearFileOpsFaults();
        detail::ForceClipAttributeSidecar(false);
    }

    // Clip files in display order, the listed ones selected.
    void Clips(const QStringList& paths, std::initializer_list<int> selected)
    {
        // The list is shared with the scan and is changed only under its queue mutex, here as in
        // ClearClips().
        std::lock_guard lock(m_pane.Scan().QueueMutex());
        for (int i = 0; i < paths.size(); ++i) {
            // A file the test has already written keeps its contents and attributes; only missing
            // ones are created. Tests that need special contents or attributes on an entry
            // therefore write the file before this call.
            if (!QFile::exists(paths[i]))
                Write(paths[i], "clip " + paths[i].toUtf8());
            auto* e = new CClipEntry();
            e->path = paths[i];
            e->name = e->title = QFileInfo(paths[i]).fileName();
            // A fixed size that is not the file's own, so no test may rely on it matching the
            // disk.
            e->size = 100;
            // The word is read once, now. A later change to the file's attributes does not reach
            // the entry unless a command updates it.
            e->attributes = EntryWord(paths[i]);
            e->isImage = paths[i].endsWith(QStringLiteral(".jpg"));
            e->selected = std::find(selected.begin(), selected.end(), i) != selected.end();
            // Entries are appended, so At(i) matches the i-th path only when the list was empty
            // before. A test that fills the list twice calls ClearClips() in between.
            m_pane.Scan().entries.push_back(e);
        }
    }
    void ClearClips()
    {
        // The list holds plain pointers, so the entries are deleted before the list is emptied;
        // clearing alone would leak them.
        std::lock_guard lock(m_pane.Scan().QueueMutex());
        for (CClipEntry* e : m_pane.Scan().entries)
            delete e;
        m_pane.Scan().entries.clear();
    }
    static uint32_t EntryWord(const QString& path)
    {
        // Keeps only the read-only and archive bits, so FILE_ATTRIBUTE_NORMAL and unreadable
        // attributes both give 0.
        return GetClipAttributes(path).value_or(0)
            & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE);
    }
    // Takes no lock and checks no range: i must be below the number of entries put in by Clips().
    CClipEntry& At(int i) { return *m_pane.Scan().entries[size_t(i)]; }
    QString New(const QString& rel) const { return newDir + u'/' + rel; }
    QString Store(const QString& rel) const { return storeDir + u'/' + rel; }
    QStringList Queued()
    {
        // Each queued command becomes its id and bare file name, such as "32818 c.zkd", in queue
        // order, so one list comparison covers ids, files and order.
        QStringList out;
        for (const CClipStorage::FileCommand& c : m_pane.Storage()->FileCommands())
            out << QStringLiteral("%1 %2").arg(c.id).arg(QFileInfo(c.path).fileName());
        return out;
    }
    bool Run(unsigned id) { return m_pane.OnCommand(id, nullptr); }

    // The root comes first because the environment value and both folder paths below are built
    // from it during construction. Moving it down would make them use an unconstructed object.
    test::TempDataRoot root;
    test::ScopedEnv dataHome {"XDG_DATA_HOME", root.file(QStringLiteral("xdg"))};
    QString newDir = root.file(QStringLiteral("New"));
    QString storeDir = root.file(QStringLiteral("Storage"));
    // Must stay before the pane. Members are destroyed in reverse order, so the pane detaches from
    // its parent first; the other way round, the parent would delete a child that is a member and
    // not on the heap.
    QWidget m_parent;
    CClipsPane m_pane;
    RecordingIndex index;
    std::optional<QString> viewer;
    std::optional<QString> chosenFolder, chosenFile;
    bool answerYes = true;
    QStringList asked, shown;
    int copies = 0;
};

// --- store ---

TEST_F(ClipsPaneCommands, StoreQueuesInReverseOrderAndHides)
{
    // The fourth clip is left unselected to show that it is neither queued nor hidden.
    Clips({New("a.zkd"), New("b.zkd"), New("c.zkd"), New("d.zkd")}, {0, 1, 2});
    viewer = New("b.zkd");
    EXPECT_TRUE(Run(kCmdStore));
    EXPECT_EQ(Queued(), (QStringList {"32818 c.zkd", "32818 b.zkd", "32818 a.zkd"}));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(At(i).hidden, i < 3) << i;
    // The viewer was showing b.zkd, one of the stored clips, so storing has to close it.
    EXPECT_FALSE(viewer);
}

TEST_F(ClipsPaneCommands, AConsoleSendsStoreToTheOwnerAndQueuesNothing)
{
    // Creating the mailslot makes the test the owner that the console's messages are sent to. It
    // must exist before the command runs.
    MailslotCreateResult owner = Mailslot::Create(kCommandMailslotName);
    ASSERT_EQ(owner.status, MailslotCreateStatus::Created);
    m_pane.PaneHost().console = true;
    // "store:" + the path + terminator reach 1,022 bytes.
    const int chars = kMaxCommandBytes / 2 - 1 - 6;
    // Builds a path of exactly the wanted length. With 1,022 bytes that is 1022 / 2 - 1 - 6 = 504
    // characters. Folders of 100 characters are added until at most 200 are left, and the 5 held
    // back are the last slash and ".zkd". No single name passes 204 characters, which stays below
    // the usual 255-byte limit for file names.
    QString tooLong = newDir;
    while (chars - tooLong.size() - 5 > 200)
        tooLong += u'/' + QString(100, u'x');
    tooLong += u'/' + QString(chars - tooLong.size() - 5, u'y') + ".zkd";
    ASSERT_EQ((QStringLiteral("store:") + tooLong).size() * 2 + 2, kMaxCommandBytes);
    Clips({New("a.zkd"), New("b.zkd"), tooLong, New("c.zkd")}, {0, 1, 2, 3});
    Run(kCmdStore);
    QStringList sent;
    // Reads until the mailslot is empty, so an unexpected extra message would show up in the
    // comparison too.
    while (const std::optional<QByteArray> message = owner.mailslot.Read()) {
        const MailslotCommand command = ParseMailslotCommand(*message);
        sent << command.verb + u':' + QFileInfo(command.argument).fileName();
    }
    // The message that fills the limit exactly is not sent, yet the clips on both sides of it
    // still are, last one first.
    EXPECT_EQ(sent, (QStringList {"store:c.zkd", "store:b.zkd", "store:a.zkd"}));
    EXPECT_TRUE(Queued().isEmpty());
    EXPECT_FALSE(At(2).hidden); // nothing was sent for it
}

// --- protect and archive ---

class ClipsPaneAttributes : public ClipsPaneCommands,
                            public ::testing::WithParamInterface<bool> { };

TEST_P(ClipsPaneAttributes, ProtectTurnsAllOppositeToTheReference)
{
    // The parameter chooses where the attribute word is kept: false leaves the default storage,
    // true forces the sidecar file.
    detail::ForceClipAttributeSidecar(GetParam());
    Write(New("a.zkd"), "a");
    // Set before Clips() reads the word, so the first entry starts protected and the other two do
    // not. The mixed selection shows that the command gives all clips one common state and does
    // not flip each on its own.
    ASSERT_TRUE(SetClipAttributes(New("a.zkd"), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE));
    Clips({New("a.zkd"), New("b.zkd"), New("c.zkd")}, {0, 1, 2});
    Run(kCmdProtect);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(GetClipAttributes(At(i).path).value_or(0) & FILE_ATTRIBUTE_READONLY, 0u) << i;
        EXPECT_EQ(At(i).attributes & FILE_ATTRIBUTE_READONLY, 0u) << i;
    }
    EXPECT_EQ(GetClipAttributes(New("a.zkd")), FILE_ATTRIBUTE_ARCHIVE); // the rest stays
    Run(kCmdProtect);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(EntryWord(At(i).path) & FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_READONLY) << i;
    // The sidecar appears only when it was forced; otherwise the word must have been kept without
    // an extra file beside the clip.
    EXPECT_EQ(QFileInfo::exists(New(".a.zkd.zkattr")), GetParam());
    // The mode never changes: only the word protects.
    EXPECT_TRUE(QFileInfo(New("b.zkd")).permissions() & QFile::WriteOwner);
}

TEST_P(ClipsPaneAttributes, ArchiveTogglesTheBitAndTheBackupQueue)
{
    detail::ForceClipAttributeSidecar(GetParam());
    Clips({New("a.zkd"), New("b.zkd")}, {0, 1});
    viewer = New("a.zkd");
    Run(kCmdArchive);
    EXPECT_FALSE(viewer);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(GetClipAttributes(At(i).path), FILE_ATTRIBUTE_ARCHIVE) << i;
        EXPECT_EQ(At(i).attributes, FILE_ATTRIBUTE_ARCHIVE) << i;
    }
    // The clips enter the backup queue last one first, the same order in which the store command
    // queues them.
    EXPECT_EQ(m_pane.Storage()->FtpBackupQueue(), (QStringList {New("b.zkd"), New("a.zkd")}));
    Run(kCmdArchive);
    // Once the last bit is cleared, the attributes read back as FILE_ATTRIBUTE_NORMAL and not as
    // 0.
    EXPECT_EQ(GetClipAttributes(New("a.zkd")), FILE_ATTRIBUTE_NORMAL);
    EXPECT_TRUE(m_pane.Storage()->FtpBackupQueue().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(XattrAndSidecar, ClipsPaneAttributes, ::testing::Bool());

// --- move ---

class ClipsPaneMove : public ClipsPaneCommands, public ::testing::WithParamInterface<bool> { };

TEST_P(ClipsPaneMove, MovesKeepTheIndexTheQueueTimesAndWord)
{
    // With the fault on, a rename acts as if the target were on another file system, so the same
    // expectations also cover the path that copies and then deletes. That path has to carry over
    // times and attributes itself, while a rename keeps them anyway.
    detail::SetFileOpsFaults({.forceCrossDevice = GetParam()});
    const QString keep = root.file(QStringLiteral("keep"));
    QDir().mkpath(keep);
    Write(New("a.zkd"), "a");
    ASSERT_TRUE(SetClipAttributes(New("a.zkd"), FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY));
    const timespec when {1'500'000'000, 5};
    const timespec times[2] = {when, when};
    ASSERT_EQ(utimensat(AT_FDCWD, QFile::encodeName(New("a.zkd")).constData(), times, 0), 0);
    // Queued under the old path, so the check after the move shows that the queue entry follows
    // the clip.
    m_pane.Storage()->QueueFtpBackup(New("a.zkd"));
    Clips({New("a.zkd")}, {0});
    chosenFolder = keep;
    Run(kCmdMoveToFolder);
    EXPECT_EQ(asked, QStringList {LoadString(58674) + u'@' + newDir});
    const QString moved = keep + QStringLiteral("/a.zkd");
    EXPECT_EQ(Read(moved), "a");
    EXPECT_FALSE(QFile::exists(New("a.zkd")));
    EXPECT_EQ(GetClipAttributes(moved), FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY);
    struct stat st { };
    ASSERT_EQ(::stat(QFile::encodeName(moved).constData(), &st), 0);
    // Only whole seconds are compared; the 5 nanoseconds set above are not checked.
    EXPECT_EQ(st.st_mtim.tv_sec, when.tv_sec);
    EXPECT_EQ(m_pane.Storage()->FtpBackupQueue(), QStringList {moved});

    // Into New/old, and from Storage into New.
    QDir().mkpath(New("old"));
    ClearClips();
    Clips({New("b.zkd")}, {0});
    chosenFolder = New("old");
    Run(kCmdMoveToFolder);
    ClearClips();
    Clips({Store("c.zkd")}, {0});
    chosenFolder = newDir;
    Run(kCmdMoveToFolder);
    // The index covers New only. Leaving it gives a remove, moving within it a rename, and
    // arriving from Storage an add.
    EXPECT_EQ(index.calls,
        (QStringList {QStringLiteral("remove ") + New("a.zkd"),
            QStringLiteral("rename %1 %2").arg(New("b.zkd"), New("old/b.zkd")),
            QStringLiteral("add ") + New("c.zkd")}));
    EXPECT_TRUE(QFile::exists(New("old/b.zkd")) && QFile::exists(New("c.zkd")));
}

TEST_P(ClipsPaneMove, AClipBeingRecordedStopsTheRemainingMoves)
{
    detail::SetFileOpsFaults({.forceCrossDevice = GetParam()});
    // A real writer records b, the middle one.
    test::FakePeers peers;
    CMovieFile movie(peers);
    const BITMAPINFOHEADER format = MakeRgb32Header(64, 48);
    const std::vector<uint8_t> frame = test::TestFrame(64, 48, 1);
    ASSERT_EQ(movie.OpenWrite(100000, 100000, New("b.zkd"), &format, nullptr, {},
                  QStringLiteral("MJPG"), 70, 0, 0x80, 30),
        S_OK);
    for (uint32_t i = 0; i < 5; ++i)
        ASSERT_EQ(movie.AddVideoFrame(frame.data(), i * 100), S_OK);
    // The frames reach the file some time after AddVideoFrame returns. Waiting for five readable
    // records makes sure the recording is really under way when the move is tried.
    ASSERT_TRUE(test::WaitUntil([&] { return test::ReadClip(New("b.zkd")).records.size() >= 5; }));
    Clips({New("a.zkd"), New("b.zkd"), New("c.zkd")}, {0, 1, 2});
    chosenFolder = storeDir;
    // Moves run from the last clip to the first: c goes through, b is refused because it is being
    // written, and a is never tried.
    Run(kCmdMoveToFolder);
    EXPECT_TRUE(QFile::exists(Store("c.zkd"))); // moved first
    EXPECT_TRUE(QFile::exists(New("a.zkd"))); // after the refused one
    EXPECT_FALSE(QFile::exists(Store("b.zkd")));

    // The recording goes on where it is and ends whole.
    for (uint32_t i = 5; i < 10; ++i)
        ASSERT_EQ(movie.AddVideoFrame(frame.data(), i * 100), S_OK);
    EXPECT_EQ(movie.Close(false), S_OK);
    const test::ReadClipResult clip = test::ReadClip(New("b.zkd"));
    EXPECT_TRUE(clip.parsed && clip.endedCleanly);
    // Five frames before the refused move and five after it: none was lost.
    EXPECT_EQ(clip.records.size(), 10u);
}

INSTANTIATE_TEST_SUITE_P(RenameAndAcross, ClipsPaneMove, ::testing::Bool());

// --- export ---

TEST_F(ClipsPaneCommands, ExportOneClipRenamesOrCopiesAcrossFileSystems)
{
    Clips({New("a.zkd")}, {0});
    chosenFile = root.file(QStringLiteral("out/a.zkd"));
    QDir().mkpath(root.file(QStringLiteral("out")));
    Run(kCmdExportMove);
    // The proposed name joins the desktop folder from the hook with the clip's own file name.
    EXPECT_EQ(asked.front(),
        QStringList({LoadString(58532), root.file(QStringLiteral("Desktop/a.zkd")), "zkd",
                        "Zorv Kelm Video Files (*.zkd)"})
            .join(u'|'));
    // Source and target lie on the same file system, so a rename is enough and no progress dialog
    // is opened.
    EXPECT_EQ(copies, 0);
    EXPECT_TRUE(QFile::exists(*chosenFile));
    EXPECT_FALSE(QFile::exists(New("a.zkd")));

    // Another file system: copied with progress, then the source deleted.
    Write(New("a.zkd"), QByteArray(3 << 20, 'm'));
    // A real second file system is preferred for the test. Where /dev/shm is on the same one as
    // the clip, the forced fault stands in for it.
    const bool shmDiffers = !SameFileSystem(New("a.zkd"), QStringLiteral("/dev/shm"));
    QString other = root.file(QStringLiteral("out/b.zkd"));
    if (shmDiffers)
        other = QStringLiteral("/dev/shm/zk-export-%1.zkd").arg(::getpid());
    else
        detail::SetFileOpsFaults({.forceCrossDevice = true});
    chosenFile = other;
    Run(kCmdExportMove);
    EXPECT_EQ(copies, 1);
    EXPECT_EQ(Read(other), QByteArray(3 << 20, 'm'));
    EXPECT_FALSE(QFile::exists(New("a.zkd")));
    // The target may lie in /dev/shm, outside the test's data root, so it is removed by hand.
    QFile::remove(other);
}

TEST_F(ClipsPaneCommands, ACancelledExportKeepsSourceAndTarget)
{
    Clips({New("a.zkd")}, {0});
    const QString target = root.file(QStringLiteral("out/a.zkd"));
    Write(target, "existing");
    // Replaces the few bytes written by Clips() with 40 MiB, enough for the copy to be cancelled
    // well before its end.
    Write(New("a.zkd"), QByteArray(40 << 20, 'n'));
    detail::SetFileOpsFaults({.forceCrossDevice = true});
    // Cancel once a quarter is copied.
    m_pane.PaneDialogs().copyFile = [this](const QString& source, const QString& to) {
        ++copies;
        CCopyProgressDlg dialog(source, to);
        dialog.setUpdatesEnabled(false);
        // The hook receives the number of bytes copied so far and cancels past 10 MiB, a quarter
        // of the 40.
        detail::SetFileOpsFaults({.onCopied = [&dialog](uint64_t n) {
            if (n > (10u << 20))
                dialog.Cancel();
        }});
        return dialog.exec() == QDialog::Accepted;
    };
    // A move to another folder of the same file system still goes through
    // the copy once the rename says EXDEV.
    chosenFile = target;
    Run(kCmdExportMove);
    EXPECT_EQ(copies, 1);
    // The target existed before the export. Its old contents must survive, so a partial copy may
    // not have been written over it.
    EXPECT_EQ(Read(target), "existing");
    EXPECT_EQ(QFileInfo(New("a.zkd")).size(), 40 << 20);
    // Hidden files are listed too, which shows that the cancelled copy left no temporary file
    // beside the target.
    EXPECT_EQ(QDir(root.file(QStringLiteral("out"))).entryList(QDir::Files | QDir::Hidden),
        QStringList {QStringLiteral("a.zkd")});
}

TEST_F(ClipsPaneCommands, ARefusedRenameShowsTheCopyFailure)
{
    Clips({New("a.zkd"), New("b.jpg")}, {0, 1});
    const QString out = root.file(QStringLiteral("out"));
    QDir().mkpath(out + QStringLiteral("/a.zkd")); // a folder where the clip would go
    chosenFolder = out;
    Run(kCmdExportMove);
    EXPECT_EQ(asked, QStringList {LoadString(58598) + u'@'});
    // Exactly one message, for a.zkd alone; the snapshot still arrives although the other item
    // failed.
    EXPECT_EQ(shown, QStringList {LoadString(CCopyProgressDlg::kCopyFailed)});
    EXPECT_TRUE(QFile::exists(New("a.zkd")));
    EXPECT_TRUE(QFile::exists(out + QStringLiteral("/b.jpg")));
    // A copy leaves the sources.
    QDir(out + QStringLiteral("/a.zkd")).removeRecursively();
    Run(kCmdExportCopy);
    EXPECT_TRUE(QFile::exists(New("a.zkd")) && QFile::exists(out + QStringLiteral("/a.zkd")));
}

// --- delete ---

TEST_F(ClipsPaneCommands, DeleteAsksThenQueuesWhatItMay)
{
    Clips({New("a.zkd"), New("b.zkd"), New("c.zkd")}, {1});
    // Both delete commands are refused first, to show that each asks its own question for a single
    // clip and that nothing is queued without a yes.
    answerYes = false;
    Run(kCmdRecycle);
    Run(kCmdDestroy);
    EXPECT_EQ(asked, (QStringList {LoadString(58650), LoadString(58571)}));
    EXPECT_TRUE(Queued().isEmpty());

    At(0).selected = true;
    asked.clear();
    Run(kCmdDestroy);
    // With more than one clip selected, the question names the count.
    EXPECT_EQ(asked,
        QStringList {QStringLiteral("Are you sure that you want to permanently delete 2 clips?")});

    answerYes = true;
    // Set after the entries were filled, so the list still holds the old word. The refusal has to
    // come from the file's current attributes.
    ASSERT_TRUE(SetClipAttributes(New("a.zkd"), FILE_ATTRIBUTE_READONLY));
    Run(kCmdRecycle);
    EXPECT_EQ(Queued(), QStringList {"32803 b.zkd"});
    EXPECT_EQ(shown,
        QStringList {QStringLiteral("Could not delete 1 item(s); may be protected or in use")});
    EXPECT_TRUE(At(1).hidden);
    EXPECT_FALSE(At(0).hidden);

    // A clip being written counts as not deleted.
    const int writer = ::open(QFile::encodeName(New("c.zkd")).constData(), O_WRONLY);
    // The lock marks the clip as being written. It goes away when the descriptor is closed, so the
    // command has to run before that.
    ASSERT_TRUE(LockForWriting(writer));
    At(0).selected = false;
    At(2).selected = true;
    shown.clear();
    Run(kCmdDestroy);
    ::close(writer);
    // Still only the entry from the earlier delete; the locked clip added nothing.
    EXPECT_EQ(Queued(), QStringList {"32803 b.zkd"});
    EXPECT_EQ(shown,
        QStringList {QStringLiteral("Could not delete 1 item(s); may be protected or in use")});
}

TEST_F(ClipsPaneCommands, AConsoleRecyclesIntoTheTrashThenTellsTheOwner)
{
    MailslotCreateResult owner = Mailslot::Create(kCommandMailslotName);
    ASSERT_EQ(owner.status, MailslotCreateStatus::Created);
    m_pane.PaneHost().console = true;
    Clips({New("a.zkd")}, {0});
    Run(kCmdRecycle);
    // The console moves the file itself before it tells the owner, so nothing is left for its own
    // queue to do.
    EXPECT_FALSE(QFile::exists(New("a.zkd")));
    const std::optional<QByteArray> message = owner.mailslot.Read();
    ASSERT_TRUE(message);
    EXPECT_EQ(*message, EncodeCommand(QStringLiteral("recycle:") + New("a.zkd")));
    EXPECT_TRUE(Queued().isEmpty());
    QProcess list;
    // The tool inherits XDG_DATA_HOME, which the fixture points into the data root, so it lists
    // the test's own trash and not the user's.
    list.start(QStringLiteral("trash-list"), {});
    ASSERT_TRUE(list.waitForFinished(30000));
    EXPECT_TRUE(QString::fromUtf8(list.readAllStandardOutput()).contains(New("a.zkd")));
}

// --- folders and order ---

TEST_F(ClipsPaneCommands, FolderCommandsChooseTheShownFolder)
{
    QDir().mkpath(New("cam1/old"));
    chosenFolder = New("cam1");
    Run(kCmdGotoFolder);
    EXPECT_EQ(m_pane.Scan().CurrentView().subFolder, QStringLiteral("/cam1"));
    EXPECT_EQ(asked, QStringList {LoadString(58672) + u'@' + newDir});
    // The data root lies above New and not inside it, so this choice is ignored and the subfolder
    // stays as it was.
    chosenFolder = root.path();
    Run(kCmdGotoFolder);
    EXPECT_EQ(m_pane.Scan().CurrentView().subFolder, QStringLiteral("/cam1"));

    m_pane.FolderCombo()->addItems({"..", "New/cam1", "New/cam1/old"});
    m_pane.FolderCombo()->setCurrentIndex(2);
    Run(kCmdFolderCombo);
    EXPECT_EQ(m_pane.Scan().CurrentView().subFolder, QStringLiteral("/cam1/old"));
    // The ".." entry goes up one level from the current view, here from /cam1/old to /cam1.
    m_pane.FolderCombo()->setCurrentIndex(0);
    Run(kCmdFolderCombo);
    EXPECT_EQ(m_pane.Scan().CurrentView().subFolder, QStringLiteral("/cam1"));

    const uint32_t generation = m_pane.Scan().ScanGeneration();
    Run(kCmdViewStorage);
    EXPECT_TRUE(m_pane.Scan().CurrentView().showStorage);
    // The subfolder is kept when the view switches to Storage, even though no cam1 folder was
    // created there.
    EXPECT_EQ(m_pane.Scan().CurrentView().subFolder, QStringLiteral("/cam1"));
    // A higher generation shows that switching the view started a new scan.
    EXPECT_GT(m_pane.Scan().ScanGeneration(), generation);

    Run(kCmdSelectedCameras);
    EXPECT_EQ(m_pane.Scan().CameraFilter(), 1);
    EXPECT_EQ(
        GetRegDword(kRegistryRoot, QStringLiteral("clips"), QStringLiteral("showcams"), 7), 1u);
    Run(kCmdAllCameras);
    // The default of 7 is neither valid result, so a value that was never written cannot pass for
    // the expected 0.
    EXPECT_EQ(
        GetRegDword(kRegistryRoot, QStringLiteral("clips"), QStringLiteral("showcams"), 7), 0u);
}

TEST_F(ClipsPaneCommands, SortReversesTheListAndTheCaret)
{
    QStringList paths;
    for (int i = 0; i < 10; ++i)
        paths << New(QStringLiteral("c%1.zkd").arg(i));
    Clips(paths, {});
    // With ten entries, reversing moves index i to 9 - i: 2 becomes 7 and 7 becomes 2. Focus and
    // anchor thus stay on the same clips, and reversing again restores them.
    m_pane.Scan().focusIndex = 2;
    m_pane.Scan().anchorIndex = 7;
    ASSERT_EQ(m_pane.Scan().SortOrder(), 1);
    Run(kCmdSortNewest); // already
    EXPECT_EQ(m_pane.Scan().focusIndex, 2);
    Run(kCmdSort);
    EXPECT_EQ(m_pane.Scan().SortOrder(), 0);
    EXPECT_EQ(m_pane.m_nSortFolder, 0u);
    EXPECT_EQ(m_pane.Scan().focusIndex, 7);
    EXPECT_EQ(m_pane.Scan().anchorIndex, 2);
    EXPECT_EQ(At(0).path, paths.back());
    Run(kCmdSortNewest);
    EXPECT_EQ(At(0).path, paths.front());
    EXPECT_EQ(m_pane.Scan().focusIndex, 2);
}

TEST_F(ClipsPaneCommands, ProtectingTheFolderLeavesItWritable)
{
    QDir().mkpath(New("cam1"));
    m_pane.Scan().SetView({false, QStringLiteral("/cam1")});
    // Taken before the command, since the protection must live in the attribute word alone and
    // leave the folder's permissions as they were.
    const QFile::Permissions mode = QFileInfo(New("cam1")).permissions();
    Run(kCmdProtectFolder);
    EXPECT_EQ(GetClipAttributes(New("cam1")).value_or(0) & FILE_ATTRIBUTE_READONLY,
        FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(QFileInfo(New("cam1")).permissions(), mode);
    // A camera still records into it.
    EXPECT_GE(::open(QFile::encodeName(New("cam1/new.zkd")).constData(),
                  O_WRONLY | O_CREAT | O_CLOEXEC, 0644),
        0);
    EXPECT_EQ(m_pane.ContextMenuState().Find(kCmdProtectFolder)->checked, true);
    Run(kCmdProtectFolder);
    EXPECT_EQ(GetClipAttributes(New("cam1")).value_or(0) & FILE_ATTRIBUTE_READONLY, 0u);
}

// --- print ---

// pdfinfo's or pdfimages' report of a file.
QString Tool(const QString& program, const QStringList& arguments)
{
    QProcess p;
    p.start(program, arguments);
    // A program that is missing or runs longer than 30 seconds gives an empty report, which then
    // fails the caller's checks.
    if (!p.waitForFinished(30000))
        return {};
    return QString::fromUtf8(p.readAllStandardOutput());
}

TEST_F(ClipsPaneCommands, PrintsEachSnapshotOnAPageFittedAndCentred)
{
    // Large enough that pdfimages' whole pixels per inch are within 1 %.
    QImage wide(1600, 1200, QImage::Format_RGB32);
    wide.fill(Qt::red);
    wide.save(New("wide.jpg"), "JPG");
    QImage tall(500, 1500, QImage::Format_RGB32);
    tall.fill(Qt::blue);
    tall.save(New("tall.jpg"), "JPG");
    // The video clip in the middle of the selection has no picture to print, so two documents are
    // expected from three clips.
    Clips({New("tall.jpg"), New("a.zkd"), New("wide.jpg")}, {0, 1, 2});
    QStringList pdfs;
    QList<QRectF> pages;
    // Stands in for the print dialog: each call draws into a PDF file of its own, numbered by how
    // many came before, and notes the page size in inches for the later check.
    m_pane.PaneDialogs().print = [&](const std::function<void(QPrinter&)>& draw) {
        QPrinter printer(QPrinter::HighResolution);
        printer.setOutputFormat(QPrinter::PdfFormat);
        pdfs << root.file(QStringLiteral("p%1.pdf").arg(pdfs.size()));
        printer.setOutputFileName(pdfs.back());
        pages << printer.pageRect(QPrinter::Inch);
        draw(printer);
        return true;
    };
    Run(kCmdPrint);
    ASSERT_EQ(pdfs.size(), 2);
    // The expected sizes are twice the snapshot's: 1600 x 1200 becomes 3200 x 2400, and 500 x 1500
    // becomes 1000 x 3000. The wide picture is limited by the page's width, the tall one by its
    // height.
    const struct {
        int w2, h2;
        bool fillsWidth;
    } want[] = {{3200, 2400, true}, {1000, 3000, false}}; // wide (last) first
    for (int i = 0; i < 2; ++i) {
        const QString info = Tool(QStringLiteral("pdfinfo"), {pdfs[i]});
        EXPECT_TRUE(
            info.contains(QRegularExpression(QStringLiteral("Title:\\s+Zorv Kelm Snapshot"))))
            << info.toStdString();
        EXPECT_TRUE(info.contains(QRegularExpression(QStringLiteral("Pages:\\s+1\\b"))));
        // "page num type width height color comp bpc enc interp object ID x-ppi y-ppi ..."
        const QStringList lines
            = Tool(QStringLiteral("pdfimages"), {"-list", pdfs[i]}).split(u'\n');
        // The report starts with a column line and a dashed line, so the first picture is on the
        // third.
        ASSERT_GE(lines.size(), 3);
        const QStringList f = lines[2].simplified().split(u' ');
        ASSERT_GE(f.size(), 14);
        EXPECT_EQ(f[3].toInt(), want[i].w2);
        EXPECT_EQ(f[4].toInt(), want[i].h2);
        // The picture spans the page's width (or height): its pixels per inch
        // are its size over the page's.
        const double ppi
            = want[i].fillsWidth ? want[i].w2 / pages[i].width() : want[i].h2 / pages[i].height();
        // The object id takes two fields, which puts the horizontal resolution in field 12 and the
        // vertical one in 13. On a page 8 inches wide, for example, 3200 pixels would give 400 per
        // inch.
        EXPECT_NEAR(f[want[i].fillsWidth ? 12 : 13].toDouble(), ppi, ppi * 0.01)
            << lines[2].toStdString() << " page " << pages[i].width() << "x" << pages[i].height();
    }

    // A printer that cannot begin.
    m_pane.PaneDialogs().print = [&](const std::function<void(QPrinter&)>& draw) {
        QPrinter printer;
        printer.setOutputFormat(QPrinter::PdfFormat);
        // The folder does not exist, so the printer cannot open its output and drawing cannot
        // begin.
        printer.setOutputFileName(root.file(QStringLiteral("missing/dir/x.pdf")));
        draw(printer);
        return true;
    };
    // Only the wide snapshot stays selected, so a single message is expected.
    At(0).selected = false;
    Run(kCmdPrint);
    EXPECT_EQ(shown, QStringList {QStringLiteral("Unable to CreatePrinterDC: 0")});
}

// --- mail ---

TEST_F(ClipsPaneCommands, MailAttachesTheSelectionInReverseOrder)
{
    const QString bin = root.file(QStringLiteral("bin"));
    // The stub logs each argument on a line of its own and then exits with 4, so one run checks
    // both the command line and the failure message.
    Write(bin + QStringLiteral("/xdg-email"),
        "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >>\"$STUB_LOG\"; done\nexit 4\n");
    QFile::setPermissions(bin + QStringLiteral("/xdg-email"), QFile::ReadOwner | QFile::ExeOwner);
    // The stub is the only program on the search path. It still runs, because its shell is named
    // by a full path and printf is built into that shell.
    test::ScopedEnv path {"PATH", bin};
    test::ScopedEnv log {"STUB_LOG", root.file(QStringLiteral("args"))};
    Clips({New("a.zkd"), New("b.zkd")}, {0, 1});
    Run(kCmdMail);
    EXPECT_EQ(
        QString::fromUtf8(Read(root.file(QStringLiteral("args")))).split(u'\n', Qt::SkipEmptyParts),
        (QStringList {"--subject", "Clips", "--attach", New("b.zkd"), "--attach", New("a.zkd")}));
    // The clips were passed on correctly, yet the exit code alone makes the pane report a failure,
    // with the code in the text.
    EXPECT_EQ(shown,
        QStringList {QStringLiteral("The desktop's mail program (xdg-email) did not take the "
                                    "clips: the mail program failed (exit code 4).")});
}

} // namespace

} // namespace clips_pane_commands_cases
