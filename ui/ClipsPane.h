#pragma once
// CClipsPane: the clips list beside the live view (window 58462). A 24-pixel
// header with the fold button, below it a band with the folder combo box and
// the storage and sort buttons, and under y = 60 the list of the shown
// folder's clips, painted with DrawClipEntry, with a skinned scroll bar and
// its zoom buttons. Mouse and keys move a caret and a selection; Enter or a
// double-click opens a clip in the clip viewer. The pane folds to its header.
//
// It owns the clip storage manager (CClipStorage, whose threads start with
// the pane outside a console, as does the FTP backup thread, CClipFtpBackup)
// and the folder scan (CClipFolderScan, whose
// thread starts outside service mode); both share the storage manager's
// queue mutex, which guards the list, the caret and the anchor.
//
// Threading: GUI thread only, except the IClipsPane members, ReloadFolders,
// DropThumbnail and ThreadsStopped.

#include "app/AppUi.h"
#include "app/ClipIndexAccess.h"
#include "app/ClipsPaneAccess.h"
#include "platform/ui/WindowTimers.h"
#include "recording/ClipFolderScan.h"
#include "recording/ClipFtpBackup.h"
#include "recording/ClipStorage.h"
#include "res/menus/MenuTables.h"
#include "ui/ClipsPaneLogic.h"
#include "ui/controls/ControlMessages.h"
#include "ui/controls/SkinButton.h"
#include "ui/controls/SkinScrollBar.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class CFontComboBox;
class QMenu;
class QPrinter;

class CClipsPane : public QWidget,
                   public ICommandTarget,
                   public IClipsPane,
                   public zk::TimerTarget {
public:
    static constexpr int kControlId = 58462;
    static constexpr int kScrollBarId = 101;
    static constexpr int kHeaderBitmap = 191;
    // The close glyph the clip viewer's close button also uses.
    static constexpr int kCloseBitmap = 194;
    static constexpr int kRestoreBitmap = 197;
    static constexpr int kStorageBitmap = 240;
    static constexpr int kSortOldestBitmap = 1146;
    static constexpr int kSortNewestBitmap = 147;
    static constexpr unsigned kEmptyListText = 58595;
    static constexpr unsigned kFoldedPrompt = 58497;
    static constexpr unsigned kOpenPrompt = 58480;

    // What the pane asks of the main frame; Create fills it from the parent
    // when it is the main frame. Tests replace any of it.
    struct Host {
        std::function<void(const std::optional<QString>& path)> showViewer;
        std::function<std::optional<QString>()> viewerPath; // none: the viewer is closed
        std::function<void()> layOutFrame;
        std::function<void(unsigned id)> sendFrameCommand;
        std::function<bool(const QString& lowerName)> matchesCamera;
        // A console hands store, recycle and destroy to the owner instance.
        bool console = false;
        std::function<bool(QStringView text)> postCommand;
        // The clip index the moves keep up to date (none: not kept).
        IClipIndex* index = nullptr;
    };

    // The dialogs and boxes the commands open; tests answer them.
    struct Dialogs {
        // The folder picker: the chosen folder, or none when cancelled.
        std::function<std::optional<QString>(const QString& title, const QString& start)>
            browseForFolder;
        // The export's save dialog, from a proposed path, the default suffix
        // and the name filter; none when cancelled.
        std::function<std::optional<QString>(const QString& title, const QString& proposal,
            const QString& suffix, const QString& filter)>
            saveFile;
        // The print dialog: false when cancelled; else `draw` is called with
        // the chosen printer.
        std::function<bool(const std::function<void(QPrinter& printer)>& draw)> print;
        std::function<bool(const QString& text)> askYesNo;
        std::function<void(const QString& text, BoxIcon icon)> message;
        // The copy progress dialog: true when it ended with OK.
        std::function<bool(const QString& source, const QString& target)> copyFile;
        // Where the single-clip export's save dialog starts.
        std::function<QString()> desktopFolder;
    };

    CClipsPane();
    ~CClipsPane() override;

    // IClipsPane, any thread.
    void QueueFileCommand(const QString& path, uint32_t commandId) override;
    void RequestStoragePass(const QString& reason) override;
    void QueueFtpBackup(const QString& path) override;
    void RemoveFtpBackup(const QString& path) override;
    void RenameFtpBackup(const QString& oldPath, const QString& newPath) override;
    bool IsInNewFolder(const QString& path) override;

    // Creation as a child of the main window: reads the settings, creates the
    // controls and starts the threads (none without an application object).
    bool Create(QWidget* parent);

    // Called at shutdown: tells the threads to stop and is true once they
    // have ended (they are then freed and the list emptied).
    bool ThreadsStopped();

    // Reads the clip folders and the backup switch again; the scan starts
    // over. Any thread.
    void ReloadFolders() override;
    // The next refresh makes a new thumbnail for the clip. Any thread.
    void DropThumbnail(const QString& path);

    CClipStorage* Storage() { return m_storage.get(); }
    CClipFolderScan& Scan() { return *m_scan; }
    Host& PaneHost() { return m_host; }
    Dialogs& PaneDialogs() { return m_dialogs; }

    bool OnCommand(unsigned id, QWidget* control) override;
    // Selects every clip of the shown folder and repaints.
    void SelectAll();
    int SelectAllCalls() const { return m_nSelectAllCalls; }

    // Lays the pane out (WM_SIZE).
    void Relayout();
    // Folds or unfolds the pane and has the frame lay out again.
    void ToggleFolded();
    void OnVScroll(int code);
    void OnTimer(unsigned id) override;
    // The entry at a client point (-1: none).
    int HitTest(QPoint point);
    // The context menu as it would open now.
    std::unique_ptr<QMenu> MakeContextMenu();
    zk::menus::MenuItem ContextMenuState();

    int TopIndex() const { return m_nTopIndex; }
    int Rows() const { return zk::clipspane::Rows(height(), m_nStampHeight); }
    CSkinScrollBar& ScrollBar() { return m_scrollBar; }
    CFontComboBox* FolderCombo() const { return m_folderCombo; }
    bool MenuOpen() const { return m_bMenuOpen; }

    // Saved by the main frame when it closes (when m_bSettingsChanged).
    bool m_bSettingsChanged = false;
    bool m_bMinimized = false;
    unsigned m_nSortFolder = 1;
    unsigned m_nStampHeight = 100; // itemHeight, 25 to 100

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    static ClipStorageFolders ReadFolders();
    void ReadSettings();
    void CreateControls();
    void FillHost();
    void ApplyCombo(const zk::clipscan::FolderCombo& combo);
    void PaintHeader(QPainter& painter);
    void PaintList(QPainter& painter);
    // Under the queue mutex: the caret state of the entries, and back.
    zk::clipspane::Caret TakeCaret();
    void PutCaret(const zk::clipspane::Caret& caret);
    void SetTopIndex(int top);
    void EnsureCaretVisible();
    void OpenCaretEntry();
    void Zoom(bool in);
    void FillCommandDefaults();

    // The commands (ClipsPaneCommands.cpp).
    bool RunFileCommand(unsigned id);
    bool RunFolderCommand(unsigned id);
    // The selected, shown entries from the last to the first; under the
    // queue mutex.
    std::vector<CClipEntry*> SelectionLocked();
    QStringList SelectedPaths();
    void CloseViewerFor(const QString& path);
    void HandOver(CClipEntry* entry, const QString& verb, uint32_t commandId);
    void Store();
    void ToggleAttribute(uint32_t bit);
    void MoveToFolder();
    void PrintSnapshots();
    void PrintSnapshot(const QString& path);
    void Export(bool move);
    bool ExportOne(const QString& source, const QString& target, bool move);
    void Delete(unsigned id);
    void Mail();
    void ShowFolder(bool showStorage, const QString& subFolder);
    void GotoFolder();
    void ChooseComboFolder();
    void ProtectFolder();
    void SetCameraFilter(int filter);
    void SetSortOrder(int order);
    QString RootFolder();
    bool ForwardToFrame(unsigned id);
    int VisibleCount();

    int m_nSelectAllCalls = 0;
    int m_nTopIndex = 0;
    bool m_bMenuOpen = false;
    bool m_bEnsureVisiblePending = false;
    bool m_bForwarding = false;
    Host m_host;
    Dialogs m_dialogs;
    CSkinScrollBar m_scrollBar;
    CSkinButton m_btnClose, m_btnRestore, m_btnStorage, m_btnSort;
    CFontComboBox* m_folderCombo = nullptr;
    std::unique_ptr<CClipStorage> m_storage;
    std::unique_ptr<CClipFtpBackup> m_ftpBackup;
    std::unique_ptr<CClipFolderScan> m_scan;
};
