/*
 * Fills in the program's own version of each service an alert dialog was not given. WithDefaults
 * copies the struct and sets the empty members to the functions here or to small lambdas;
 * shellOpen is passed on as it came. The sound test shares one player across dialogs.
 * ClearAppLastReply and AppLastReply work on one field of the application object under the same
 * semaphore, and do without the application when there is none.
 */
#include "dialogs/AlertDialogServices.h"

#include "app/ProgramMessenger.h"
#include "app/SipLines.h"
#include "app/ZorvKelmApp.h"
#include "camera/CameraWnd.h"
#include "dialogs/CRecordMessageDlg.h"
#include "platform/clock/Clock.h"
#include "platform/media/SoundPlayer.h"
#include "platform/telephony/Telephony.h"
#include "ui/MainFrame.h"
#include "ui/MessageBox.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QImage>

#include <memory>

std::optional<QString> PickOpenFile(QWidget* owner, const QString& title, const QString& folder,
    const QString& filter, const QString& suffix)
{
    QFileDialog dialog(owner, title, folder, filter);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setDefaultSuffix(suffix);
    // The list is checked as well as the result, because constFirst must not be called on an empty
    // list.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().constFirst();
}

namespace {

// One player for every sound test of the program: a second test replaces the
// sound, and closing the dialog does not cut it. It lives until the
// application object ends.
std::unique_ptr<zk::CSoundPlayer>& TestPlayer()
{
    static std::unique_ptr<zk::CSoundPlayer> player;
    return player;
}

zk::HRESULT PlayTestSound(const QString& path)
{
    std::unique_ptr<zk::CSoundPlayer>& player = TestPlayer();
    if (!player) {
        player = std::make_unique<zk::CSoundPlayer>();
        // Post routines run while the application object is being destroyed. Without this the
        // static player would live on until static destruction, after Qt's application has gone.
        qAddPostRoutine([] { TestPlayer().reset(); });
    }
    return player->Play(-1, path);
}

// The options sheet of the main window at its e-mail servers page.
void ShowMailServerOptions(QWidget*)
{
    // With no application, or a main window of another type, the pointer is null and nothing is
    // shown.
    CZorvKelmApp* app = ZkAppOrNull();
    if (auto* frame = app ? dynamic_cast<CMainFrame*>(app->m_pMainWnd) : nullptr)
        frame->ShowOptions(8);
}

std::optional<QString> RecordMessage(QWidget* owner)
{
    CRecordMessageDlg dialog(owner);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return dialog.FileName();
}

void ClearAppLastReply()
{
    if (CZorvKelmApp* app = ZkAppOrNull()) {
        zk::SemaphoreGuard guard(app->m_tapiReplySemaphore, 1000);
        app->m_lastTapiReply = 0;
    }
}

} // namespace

int32_t AppLastReply()
{
    CZorvKelmApp* app = ZkAppOrNull();
    if (!app)
        return 0;
    zk::SemaphoreGuard guard(app->m_tapiReplySemaphore, 1000);
    return app->m_lastTapiReply;
}

AlertDialogServices AlertDialogServices::WithDefaults() const
{
    // Works on a copy, so the caller's own struct keeps its empty members.
    AlertDialogServices s = *this;
    if (!s.pickFile)
        s.pickFile = PickOpenFile;
    if (!s.help)
        s.help = [](const QString& topic) { OpenHelpTopic(topic); };
    if (!s.message)
        s.message = [](const QString& text) { ZkMessageBox(text); };
    if (!s.playSound)
        s.playSound = PlayTestSound;
    if (!s.showMailServers)
        s.showMailServers = ShowMailServerOptions;
    if (!s.runModal)
        s.runModal = [](QDialog& dialog) { return dialog.exec(); };
    if (!s.recordMessage)
        s.recordMessage = RecordMessage;
    if (!s.telephony)
        s.telephony = ProgramTelephony;
    if (!s.clearLastReply)
        s.clearLastReply = ClearAppLastReply;
    if (!s.lastReply)
        s.lastReply = AppLastReply;
    if (!s.messenger)
        s.messenger = ProgramMessenger;
    if (!s.clock)
        s.clock = &zk::SystemClock();
    if (!s.cameraImage)
        s.cameraImage = [](CCameraWnd& camera) { return camera.GetCurrentImage(); };
    if (!s.outputDevices)
        s.outputDevices = [] { return zk::EnumerateOutputDevices(); };
    return s;
}

int SoundErrorNumber(zk::HRESULT result)
{
    // Failure results are negative as signed numbers, so the masks are applied to the unsigned
    // form. 0x80070005 gives 5; 0x80004005 has another upper half and gives 2, as does 0x80070000,
    // whose low half holds no error.
    const uint32_t code = uint32_t(result);
    if ((code & 0xFFFF0000u) == 0x80070000u && (code & 0xFFFFu) != 0)
        return int(code & 0xFFFFu);
    return 2;
}
