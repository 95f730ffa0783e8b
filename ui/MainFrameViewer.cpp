// What the clip viewer reaches of the program through the main window: the
// status-bar prompt, the close timer, the clips pane, full screen, boxes,
// the snapshot's save dialog, the print dialog and the clip index.
#include "ui/MainFrame.h"

#include "app/RegistryHelpers.h"
#include "app/ZorvKelmApp.h"
#include "ui/MessageBox.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QPrintDialog>
#include <QPrinter>

namespace {

const QString kWindowMetrics = QStringLiteral("WindowMetrics");

} // namespace

// Fills the viewer's callbacks. Most capture the frame itself, so the viewer must not call them
// once the frame is gone.
void CMainFrame::InstallViewerServices()
{
    ClipViewerServices& viewer = m_wndClipViewer.Services();
    viewer.registryRoot = m_app.m_registryRoot;
    viewer.addClip = [this](const QString& path) { return m_app.AddClip(path); };
    viewer.setPrompt = [this](unsigned id) { SetPrompt(id); };
    // Only starts a timer, so the call returns to the viewer before the close is handled.
    viewer.requestClose = [this] { SetTimer(kCloseViewerTimerId, 50); };
    viewer.focusClipsPane = [this] { m_wndClipsPane.setFocus(); };
    viewer.panesMinimized = [this] { return m_wndClipsPane.m_bMinimized; };
    viewer.fullScreenChanged = [this](bool fullScreen) {
        // With "Maximized" stored as non-zero the window state is left alone. OnSize runs in both
        // cases, so the panes are laid out anew even when the window keeps its size.
        if (GetRegDword(m_app.m_registryRoot, kWindowMetrics, QStringLiteral("Maximized"), 0)
            == 0) {
            if (fullScreen)
                showMaximized();
            else
                showNormal();
        }
        OnSize(-1, 0, 0);
    };
    viewer.message = [](const QString& text) { ZkMessageBox(text, BoxIcon::Exclamation); };
    viewer.askYesNo = [this](const QString& text) { return AskYesNo(text); };
    // Gives nothing when no dialog can be shown or the user cancels. The dialog opens in the
    // proposal's folder with its file name filled in.
    viewer.askSnapshotPath = [this](const QString& proposal) -> std::optional<QString> {
        if (!MessageBoxesAreModal())
            return std::nullopt;
        QFileDialog dialog(this, QStringLiteral("Save snapshot"), QFileInfo(proposal).path(),
            QStringLiteral("JPEG files (*.jpg)"));
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        // Added to a name typed without a suffix: "yard" becomes "yard.jpg".
        dialog.setDefaultSuffix(QStringLiteral("jpg"));
        dialog.selectFile(QFileInfo(proposal).fileName());
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
            return std::nullopt;
        return dialog.selectedFiles().front();
    };
    // False means that no dialog could be shown or that it was cancelled; `print` has then not
    // been called.
    viewer.print = [](const std::function<bool(QPagedPaintDevice&)>& print) {
        if (!MessageBoxesAreModal())
            return false;
        QPrinter printer;
        QPrintDialog dialog(&printer);
        if (dialog.exec() != QDialog::Accepted)
            return false;
        // The name has to be set before `print` starts painting, as it goes out with the print
        // job.
        printer.setDocName(QStringLiteral("Zorv Kelm Snapshot"));
        print(printer);
        return true;
    };
    // Without an installed dialog the menu entry stays disabled.
    viewer.trimExportDialog = nullptr;
    // Presence is tested once, here, but the factory is fetched again for each call. One installed
    // later is noticed only if this method runs again.
    if (InstalledTrimExportDialogFactory()) {
        viewer.trimExportDialog = [this] {
            return InstalledTrimExportDialogFactory()(m_app.m_registryRoot, this);
        };
    }
}
