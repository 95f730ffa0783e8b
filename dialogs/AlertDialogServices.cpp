#include "dialogs/AlertDialogServices.h"

#include "platform/media/SoundPlayer.h"
#include "ui/MainFrame.h"
#include "ui/MessageBox.h"

#include <QCoreApplication>
#include <QFileDialog>

#include <memory>

std::optional<QString> PickOpenFile(QWidget* owner, const QString& title, const QString& folder,
    const QString& filter, const QString& suffix)
{
    QFileDialog dialog(owner, title, folder, filter);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setDefaultSuffix(suffix);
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
        qAddPostRoutine([] { TestPlayer().reset(); });
    }
    return player->Play(-1, path);
}

} // namespace

AlertDialogServices AlertDialogServices::WithDefaults() const
{
    AlertDialogServices s = *this;
    if (!s.pickFile)
        s.pickFile = PickOpenFile;
    if (!s.help)
        s.help = [](const QString& topic) { OpenHelpTopic(topic); };
    if (!s.message)
        s.message = [](const QString& text) { ZkMessageBox(text); };
    if (!s.playSound)
        s.playSound = PlayTestSound;
    return s;
}

int SoundErrorNumber(zk::HRESULT result)
{
    const uint32_t code = uint32_t(result);
    if ((code & 0xFFFF0000u) == 0x80070000u && (code & 0xFFFFu) != 0)
        return int(code & 0xFFFFu);
    return 2;
}
