// The clips pane's file and folder commands: store, protect, archive, move,
// print, export, delete and mail the selected clips; change the shown folder,
// protect it, filter by camera and reverse the order.
#include "ui/ClipsPane.h"

#include "app/CommandMailslot.h"
#include "app/RegistryHelpers.h"
#include "app/ZorvKelmApp.h"
#include "platform/paths/ClipAttributes.h"
#include "platform/paths/FileOps.h"
#include "platform/paths/Trash.h"
#include "res/strings/StringTable.h"
#include "ui/ClipCommandRules.h"
#include "ui/ClipMail.h"
#include "ui/CopyProgressDlg.h"
#include "ui/MainFrame.h"
#include "ui/MessageBox.h"
#include "ui/WaitCursor.h"
#include "ui/controls/FontComboBox.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QPrintDialog>
#include <QPrinter>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>

using namespace zk::clipspane;
namespace rules = zk::clipcommands;

namespace {

constexpr unsigned kMoveTitle = 58674;
constexpr unsigned kExportManyTitle = 58598;
constexpr unsigned kGotoTitle = 58672;
constexpr unsigned kMailSubject = 58529;
constexpr unsigned kRecycleOne = 58650;
constexpr unsigned kDestroyOne = 58571;
constexpr unsigned kRecycleMany = 58666;
constexpr unsigned kDestroyMany = 58572;
constexpr unsigned kNotDeleted = 59000;
const QString kPrintDocument = QStringLiteral("Zorv Kelm Snapshot");

// Replaces each %d in the string with the count, so a text "%d clips" with count 3 becomes "3
// clips".
QString WithCount(unsigned id, int count)
{
    return zk::LoadString(id).replace(QStringLiteral("%d"), QString::number(count));
}

// Without a slash lastIndexOf gives -1, so mid(0) returns the whole text; a path that ends in a
// slash gives an empty name.
QString FileNameOf(const QString& path)
{
    return path.mid(path.lastIndexOf(u'/') + 1);
}

// Adds the slash only when it is missing, so "/" and "a.avi" give "/a.avi" instead of "//a.avi".
QString Joined(const QString& folder, const QString& name)
{
    return folder.endsWith(u'/') ? folder + name : folder + u'/' + name;
}

} // namespace

// Installs the default host hooks and dialogs. The lambdas that capture this must not outlive the
// pane. The console flag and the index pointer are read once here, so a later change in the
// application does not reach m_host.
void CClipsPane::FillCommandDefaults()
{
    CZorvKelmApp* app = ZkAppOrNull();
    m_host.console = app && app->consoleMode;
    m_host.postCommand = [](QStringView text) { return PostCommand(text); };
    m_host.index = app ? app->ClipIndex() : nullptr;
    m_dialogs.browseForFolder
        = [this](const QString& title, const QString& start) -> std::optional<QString> {
        QString chosen;
        // When boxes are not modal no picker opens, and the caller sees the same empty result as
        // after a cancel. The save and print dialogs below follow the same rule.
        if (!MessageBoxesAreModal() || !BrowseForFolder(this, chosen, title, start))
            return std::nullopt;
        return chosen;
    };
    m_dialogs.saveFile
        = [this](const QString& title, const QString& proposal, const QString& suffix,
              const QString& filter) -> std::optional<QString> {
        if (!MessageBoxesAreModal())
            return std::nullopt;
        QFileDialog dialog(this, title, QFileInfo(proposal).path(), filter);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setDefaultSuffix(suffix);
        dialog.selectFile(QFileInfo(proposal).fileName());
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
            return std::nullopt;
        return dialog.selectedFiles().front();
    };
    m_dialogs.print = [this](const std::function<void(QPrinter&)>& draw) {
        if (!MessageBoxesAreModal())
            return false;
        QPrinter printer;
        QPrintDialog dialog(&printer, this);
        if (dialog.exec() != QDialog::Accepted)
            return false;
        // The drawing has to happen inside this call, because the printer is a local that ends
        // with it.
        draw(printer);
        return true;
    };
    m_dialogs.askYesNo = [this](const QString& text) {
        auto* frame = dynamic_cast<CMainFrame*>(parentWidget());
        // Without a main frame as parent the answer is no, so Delete then leaves the clips alone.
        return frame && frame->AskYesNo(text);
    };
    m_dialogs.message = [](const QString& text, BoxIcon icon) { ZkMessageBox(text, icon); };
    m_dialogs.copyFile = [this](const QString& source, const QString& target) {
        // The error callback looks up m_dialogs.message when it is called, so a replaced message
        // hook also receives copy errors.
        CCopyProgressDlg dialog(source, target, this,
            [this](const QString& text) { m_dialogs.message(text, BoxIcon::Error); });
        return dialog.exec() == QDialog::Accepted;
    };
    m_dialogs.desktopFolder
        = [] { return QStandardPaths::writableLocation(QStandardPaths::DesktopLocation); };
}

// --- the selection ---

std::vector<CClipEntry*> CClipsPane::SelectionLocked()
{
    // The pointers refer to the scan's own entries, so use them only while the queue mutex is
    // held. Hidden entries are left out, which keeps a clip that HandOver has already passed on
    // from being taken a second time.
    std::vector<CClipEntry*> selection;
    for (auto it = m_scan->entries.rbegin(); it != m_scan->entries.rend(); ++it) {
        if ((*it)->selected && !(*it)->hidden)
            selection.push_back(*it);
    }
    return selection;
}

// Copies the paths under the lock so that callers can open dialogs and move files without holding
// the queue mutex. The order is that of SelectionLocked, last entry first.
QStringList CClipsPane::SelectedPaths()
{
    QStringList paths;
    std::lock_guard lock(m_scan->QueueMutex());
    for (const CClipEntry* entry : SelectionLocked())
        paths << entry->path;
    return paths;
}

// Acts only when the viewer shows this very clip; the comparison ignores case. Callers run it
// before they move the clip or hand it over.
void CClipsPane::CloseViewerFor(const QString& path)
{
    if (!m_host.viewerPath || !m_host.showViewer)
        return;
    const std::optional<QString> shown = m_host.viewerPath();
    if (shown && shown->compare(path, Qt::CaseInsensitive) == 0)
        m_host.showViewer(std::nullopt);
}

// The root of the current view without its sub-folder. MoveToFolder starts its picker here, and
// GotoFolder also measures the chosen folder against it.
QString CClipsPane::RootFolder()
{
    const ClipStorageFolders folders = m_scan->Folders();
    return m_scan->CurrentView().showStorage ? folders.storageFolder : folders.newFolder;
}

// The result says whether the id is a file command, not whether anything happened: an empty
// selection or a cancelled dialog still returns true.
bool CClipsPane::RunFileCommand(unsigned id)
{
    switch (id) {
    case kCmdStore:
        Store();
        return true;
    case kCmdProtect:
        ToggleAttribute(zk::FILE_ATTRIBUTE_READONLY);
        return true;
    case kCmdArchive:
        ToggleAttribute(zk::FILE_ATTRIBUTE_ARCHIVE);
        return true;
    case kCmdMoveToFolder:
        MoveToFolder();
        return true;
    case kCmdPrint:
        PrintSnapshots();
        return true;
    case kCmdExportCopy:
    case kCmdExportMove:
        Export(id == kCmdExportMove);
        return true;
    case kCmdRecycle:
    case kCmdDestroy:
        Delete(id);
        return true;
    case kCmdMail:
        Mail();
        return true;
    default:
        return false;
    }
}

bool CClipsPane::RunFolderCommand(unsigned id)
{
    switch (id) {
    case kCmdGotoFolder:
        GotoFolder();
        return true;
    case kCmdFolderCombo:
        ChooseComboFolder();
        return true;
    case kCmdViewStorage: {
        const CClipFolderScan::View view = m_scan->CurrentView();
        // Swaps the root but keeps the sub-folder, so the same sub-folder name is then looked up
        // under the other root.
        ShowFolder(!view.showStorage, view.subFolder);
        return true;
    }
    case kCmdProtectFolder:
        ProtectFolder();
        return true;
    case kCmdAllCameras:
    case kCmdSelectedCameras:
        // The difference of the ids is the filter value, 0 for all cameras and 1 for the selected
        // ones, so the two ids must stay consecutive. The sort commands below depend on their ids
        // in the same way.
        SetCameraFilter(int(id - kCmdAllCameras));
        return true;
    case kCmdSortOldest:
    case kCmdSortNewest:
        SetSortOrder(int(id - kCmdSortOldest));
        return true;
    case kCmdSort:
        SetSortOrder(m_scan->SortOrder() == 0 ? 1 : 0);
        return true;
    default:
        return false;
    }
}

// --- store, protect, archive ---

void CClipsPane::HandOver(CClipEntry* entry, const QString& verb, uint32_t commandId)
{
    // Call with the queue mutex held, since the entry is changed here. A console posts a text to
    // the owner instance; otherwise the command goes into this pane's own queue.
    if (m_host.console) {
        // Only a text the mailslot takes is sent; the entry stays shown
        // otherwise, as nothing will happen to it.
        const std::optional<QString> text = rules::ConsoleCommandText(verb, entry->path);
        if (!text || !m_host.postCommand || !m_host.postCommand(*text))
            return;
    } else {
        QueueFileCommand(entry->path, commandId);
    }
    // The entry stays in the list and is only marked, so SelectionLocked skips it from now on.
    entry->hidden = true;
}

void CClipsPane::Store()
{
    {
        WaitCursor wait;
        std::lock_guard lock(m_scan->QueueMutex());
        for (CClipEntry* entry : SelectionLocked()) {
            CloseViewerFor(entry->path);
            HandOver(entry, QStringLiteral("store"), ID_CLIP_STORE);
        }
    }
    // Hidden entries shorten the shown list, so the layout is redone instead of only repainting.
    Relayout();
}

void CClipsPane::ToggleAttribute(uint32_t bit)
{
    const bool archive = bit == zk::FILE_ATTRIBUTE_ARCHIVE;
    {
        std::lock_guard lock(m_scan->QueueMutex());
        // The selection runs from last to first, so back() is the topmost selected clip. If that
        // one is protected and two below it are not, set is false and all three are to end up
        // unprotected.
        const std::vector<CClipEntry*> selection = SelectionLocked();
        if (selection.empty())
            return;
        // All end up opposite to the first selected in display order.
        const bool set = (selection.back()->attributes & bit) == 0;
        for (CClipEntry* entry : selection) {
            if (archive)
                CloseViewerFor(entry->path);
            // The word is read afresh from the file because the entry's copy may be stale. A clip
            // whose word cannot be read or written is skipped and the others still go on.
            const std::optional<uint32_t> word = zk::GetClipAttributes(entry->path);
            if (!word)
                continue;
            // "Normal" stands only for a word without other bits.
            uint32_t changed = (*word & ~(bit | zk::FILE_ATTRIBUTE_NORMAL)) | (set ? bit : 0);
            // A word that held only the toggled bit is 0 once that bit is cleared, and is then
            // written as "normal".
            if (changed == 0)
                changed = zk::FILE_ATTRIBUTE_NORMAL;
            if (!zk::SetClipAttributes(entry->path, changed))
                continue;
            // The entry follows only after the file took the change, so the painted state does not
            // run ahead of the disk.
            entry->attributes = (entry->attributes & ~bit) | (set ? bit : 0);
            // The archive bit and the backup queue change together: setting the bit queues the
            // clip, clearing it takes the clip out again.
            if (archive && set)
                QueueFtpBackup(entry->path);
            else if (archive)
                RemoveFtpBackup(entry->path);
        }
    }
    update();
}

// --- move ---

void CClipsPane::MoveToFolder()
{
    const QStringList paths = SelectedPaths();
    if (paths.isEmpty() || !m_dialogs.browseForFolder)
        return;
    const std::optional<QString> folder
        = m_dialogs.browseForFolder(zk::LoadString(kMoveTitle), RootFolder());
    if (!folder)
        return;
    WaitCursor wait;
    // The first clip that is being written or cannot be moved ends the loop. Clips moved before it
    // stay in the target folder, and the remaining ones are not tried.
    for (const QString& source : paths) {
        CloseViewerFor(source);
        const QString target = Joined(*folder, FileNameOf(source));
        // Read before the move, because afterwards nothing is left at the source path; the word is
        // then put on the target.
        const std::optional<uint32_t> word = zk::GetClipAttributes(source);
        // A clip still being written stays where its writer expects it.
        if (zk::IsOpenForWriting(source) || !zk::MoveFileReplace(source, target))
            break;
        if (word)
            zk::SetClipAttributes(target, *word);
        RenameFtpBackup(source, target);
        // The index follows only clips in the new folder. A move within it renames the clip, a
        // move out removes it, a move in adds it, and a move between two other folders changes
        // nothing.
        const bool fromNew = IsInNewFolder(source), toNew = IsInNewFolder(target);
        if (!m_host.index)
            continue;
        if (fromNew && toNew)
            m_host.index->RenameClip(source, target);
        else if (fromNew)
            m_host.index->RemoveClip(source);
        else if (toNew)
            m_host.index->AddClip(target);
    }
}

// --- print ---

void CClipsPane::PrintSnapshots()
{
    // The paths are gathered under the lock and printed after it is released, since a print dialog
    // opens for each snapshot and may stay open for long. Selected clips that are not images are
    // passed over.
    QStringList snapshots;
    {
        std::lock_guard lock(m_scan->QueueMutex());
        for (const CClipEntry* entry : SelectionLocked())
            if (entry->isImage)
                snapshots << entry->path;
    }
    for (const QString& path : snapshots)
        PrintSnapshot(path);
}

void CClipsPane::PrintSnapshot(const QString& path)
{
    const QImage picture(path);
    // A picture that cannot be loaded is null and is skipped without a message.
    if (picture.isNull() || picture.width() == 0 || picture.height() == 0 || !m_dialogs.print)
        return;
    m_dialogs.print([&](QPrinter& printer) {
        // Doubles both sides, so 640 x 480 becomes 1280 x 960. PrintFit receives the doubled size,
        // not that of the file.
        const QImage bitmap = picture.scaled(picture.size() * 2);
        printer.setDocName(kPrintDocument);
        QPainter painter;
        if (!painter.begin(&printer)) {
            // A printer that cannot begin has no error code of its own.
            m_dialogs.message(
                QStringLiteral("Unable to CreatePrinterDC: %1").arg(0), BoxIcon::Information);
            return;
        }
        // The page is measured in device pixels, the unit in which the painter draws the fitted
        // rectangle.
        const QRectF page = printer.pageRect(QPrinter::DevicePixel);
        const QRect fit = rules::PrintFit(int(page.width()), int(page.height()),
            printer.logicalDpiX(), printer.logicalDpiY(), bitmap.width(), bitmap.height());
        painter.drawImage(fit, bitmap);
        painter.end();
    });
}

// --- export ---

bool CClipsPane::ExportOne(const QString& source, const QString& target, bool move)
{
    // Returns true once the clip is at the target. A move within one file system is a rename;
    // otherwise the clip is copied, and a move then deletes the source.
    const QString folder = QFileInfo(target).absolutePath();
    if (move && zk::SameFileSystem(source, folder)) {
        const bool held = zk::IsOpenForWriting(source);
        if (!held && zk::RenameClipFile(source, target))
            return true;
        // The rename must be the last call before errno is read. A held clip skips the rename, so
        // held is tested first and errno is not consulted for it. EXDEV means that the rename
        // crossed file systems after all, and the copy below takes over.
        if (held || errno != EXDEV) {
            // Reported for one clip as for several: the export did not happen.
            m_dialogs.message(zk::LoadString(CCopyProgressDlg::kCopyFailed), BoxIcon::Error);
            return false;
        }
    }
    // A failed or cancelled copy returns before the delete, so the source is kept.
    if (!m_dialogs.copyFile || !m_dialogs.copyFile(source, target))
        return false;
    // If the source is being written by now it is left in place, and the export still counts as
    // done.
    if (move && !zk::IsOpenForWriting(source))
        zk::DeleteClipFile(source);
    return true;
}

void CClipsPane::Export(bool move)
{
    const QStringList paths = SelectedPaths();
    if (paths.isEmpty())
        return;
    // One clip gets a save dialog in which its name can be changed; several clips share one chosen
    // folder and keep their names.
    if (paths.size() == 1) {
        const QString& source = paths.front();
        const QString name = FileNameOf(source);
        const QString proposal
            = Joined(m_dialogs.desktopFolder ? m_dialogs.desktopFolder() : QString(), name);
        const QString filter
            = rules::DialogNameFilter(zk::LoadString(rules::ExportFilterId(source)));
        const std::optional<QString> target = m_dialogs.saveFile
            ? m_dialogs.saveFile(
                zk::LoadString(rules::kExportClipTitle), proposal, QFileInfo(name).suffix(), filter)
            : std::nullopt;
        if (target)
            ExportOne(source, *target, move);
        return;
    }
    if (!m_dialogs.browseForFolder)
        return;
    const std::optional<QString> folder
        = m_dialogs.browseForFolder(zk::LoadString(kExportManyTitle), QString());
    if (!folder)
        return;
    WaitCursor wait;
    // Unlike in MoveToFolder, a clip that fails does not stop the rest, because the result is not
    // looked at.
    for (const QString& source : paths)
        ExportOne(source, Joined(*folder, FileNameOf(source)), move);
}

// --- delete ---

void CClipsPane::Delete(unsigned id)
{
    const bool recycle = id == kCmdRecycle;
    int count = 0;
    {
        // The lock covers only the count and is released before the question, so the scan is not
        // held up while the user decides. The selection is therefore taken again after the answer
        // and may differ from the number asked about.
        std::lock_guard lock(m_scan->QueueMutex());
        count = int(SelectionLocked().size());
    }
    if (count == 0)
        return;
    const QString question = count == 1 ? zk::LoadString(recycle ? kRecycleOne : kDestroyOne)
                                        : WithCount(recycle ? kRecycleMany : kDestroyMany, count);
    if (!m_dialogs.askYesNo || !m_dialogs.askYesNo(question))
        return;
    int notDeleted = 0;
    {
        std::lock_guard lock(m_scan->QueueMutex());
        for (CClipEntry* entry : SelectionLocked()) {
            CloseViewerFor(entry->path);
            const std::optional<uint32_t> word = zk::GetClipAttributes(entry->path);
            // A protected clip or one being written is counted and stays in the list. If the
            // attributes cannot be read, only the writing test can hold the clip back.
            if ((word && (*word & zk::FILE_ATTRIBUTE_READONLY))
                || zk::IsOpenForWriting(entry->path)) {
                ++notDeleted;
                continue;
            }
            // A console moves the clip to the trash itself before it posts the command; a clip
            // that could not be moved is counted and not handed over.
            if (m_host.console && recycle && !zk::MoveToTrash(entry->path)) {
                ++notDeleted;
                continue;
            }
            HandOver(entry, recycle ? QStringLiteral("recycle") : QStringLiteral("destroy"), id);
        }
    }
    // Shown after the lock is released, so an open box does not block the threads that share the
    // queue mutex.
    if (notDeleted > 0)
        m_dialogs.message(WithCount(kNotDeleted, notDeleted), BoxIcon::Information);
    Relayout();
}

// --- mail ---

void CClipsPane::Mail()
{
    ClipMailMessage message;
    message.subject = zk::LoadString(kMailSubject);
    message.attachments = SelectedPaths();
    // Nothing selected means no message is built for sending.
    if (message.attachments.isEmpty())
        return;
    SendClipByMapi(
        message, [this](const QString& text) { m_dialogs.message(text, BoxIcon::Exclamation); });
}

// --- folders and order ---

void CClipsPane::ShowFolder(bool showStorage, const QString& subFolder)
{
    // The view must be set before the reload, because the reload starts the scan over and the scan
    // should find the new view.
    m_scan->SetView({showStorage, subFolder});
    ReloadFolders();
}

void CClipsPane::GotoFolder()
{
    if (!m_dialogs.browseForFolder)
        return;
    // The same root serves as the picker's start and as the base of the comparison, even if the
    // folders change while the picker is open.
    const QString root = RootFolder();
    const std::optional<QString> chosen
        = m_dialogs.browseForFolder(zk::LoadString(kGotoTitle), root);
    if (!chosen)
        return;
    // A folder outside the shown root names no sub-folder of it.
    if (const std::optional<QString> sub = rules::GotoSubFolder(root, *chosen))
        ShowFolder(m_scan->CurrentView().showStorage, *sub);
}

void CClipsPane::ChooseComboFolder()
{
    if (!m_folderCombo)
        return;
    const CClipFolderScan::View view = m_scan->CurrentView();
    const std::optional<QString> sub
        = rules::ComboSubFolder(m_folderCombo->currentText(), view.subFolder);
    // Choosing the folder that is already shown does not start the scan over.
    if (sub && *sub != view.subFolder)
        ShowFolder(view.showStorage, *sub);
}

void CClipsPane::ProtectFolder()
{
    const CClipFolderScan::View view = m_scan->CurrentView();
    // The exclusive or flips the read-only bit on each call and keeps the other bits. A folder
    // whose word cannot be read is left as it is.
    const QString folder
        = zk::clipscan::ShownFolder(m_scan->Folders(), view.showStorage, view.subFolder);
    // Only the folder's attribute word changes: its mode stays, so the
    // cameras recording into it keep writing.
    if (const std::optional<uint32_t> word = zk::GetClipAttributes(folder))
        zk::SetClipAttributes(folder, *word ^ zk::FILE_ATTRIBUTE_READONLY);
}

void CClipsPane::SetCameraFilter(int filter)
{
    m_scan->SetCameraFilter(filter);
    // The filter is stored at once, whereas SetSortOrder only raises m_bSettingsChanged.
    SetRegDword(
        kRegistryRoot, QStringLiteral("clips"), QStringLiteral("showcams"), uint32_t(filter));
    ReloadFolders();
}

void CClipsPane::SetSortOrder(int order)
{
    // Needed because the list is reversed in place: running again with the same order would turn
    // it back while the setting stayed.
    if (order == m_scan->SortOrder())
        return;
    m_scan->SetSortOrder(order);
    m_nSortFolder = unsigned(order);
    m_bSettingsChanged = true;
    m_btnSort.SetBitmap(order == 0 ? kSortOldestBitmap : kSortNewestBitmap);
    {
        std::lock_guard lock(m_scan->QueueMutex());
        // The list and both indexes change under one lock, so no other holder of the mutex sees a
        // reversed list with old positions. Of 5 entries, the one at index 1 lands at index 3.
        std::reverse(m_scan->entries.begin(), m_scan->entries.end());
        const int count = int(m_scan->entries.size());
        m_scan->focusIndex = rules::ReversedIndex(m_scan->focusIndex, count);
        m_scan->anchorIndex = rules::ReversedIndex(m_scan->anchorIndex, count);
    }
    m_bEnsureVisiblePending = true;
    // The caret's clip has moved to the mirrored place in the list, which may lie outside the rows
    // now in view.
    EnsureCaretVisible();
    update();
}
