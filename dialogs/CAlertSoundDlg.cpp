/*
 * Edits the sound alert's file and times and stores them under the given key on OK. The
 * constructor loads the settings into the controls; the members then stay as read until OK takes
 * the controls into them, except that browsing sets the path at once. Test works from the path
 * edit alone, so it can play a file that has not been saved yet and ignores the loop and break
 * settings.
 */
#include "dialogs/CAlertSoundDlg.h"

#include "platform/media/SoundPlayer.h"
#include "platform/paths/Paths.h"
#include "remote/AltThread.h"
#include "res/strings/StringTable.h"

#include <QCheckBox>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

CAlertSoundDlg::CAlertSoundDlg(
    const QString& keyPath, QWidget* parent, AlertDialogServices services)
    : CAlertDialogBase(keyPath, parent, std::move(services), QString::fromLatin1(kHelpTopic))
{
    setObjectName(Name(kDialogId));
    setWindowTitle(QStringLiteral("Configure Sound Alert"));
    CreateControls();

    m_path = ReadString("sound_path", DefaultAlertSoundPath());
    m_loop = int(ReadDword("sound_loop", 1));
    m_break = int(ReadDword("sound_break", 1));
    // Tenths of a second: the default 20 loops the sound for 2.0 seconds.
    m_loopTime = int(ReadDword("sound_looptime", 20));
    m_breakTime = int(ReadDword("sound_breaktime", 10));

    m_pathEdit->setText(m_path);
    m_loopCheck->setChecked(m_loop != 0);
    m_breakCheck->setChecked(m_break != 0);
    // The first focus loss of both edits clamps and shows the stored times.
    m_loopEdit->Load(m_loopTime);
    // A stored loop time of 500 exceeds kLoopRange and comes out of the edit as 200, or 20.0
    // seconds; m_loopTime itself still holds 500 until TakeControls.
    m_loopEdit->ParseText();
    m_breakEdit->Load(m_breakTime);
    m_breakEdit->ParseText();
    // Called by hand because the box is connected through clicked, which setChecked does not emit.
    OnLoop();
    EnableBreak();
}

void CAlertSoundDlg::CreateControls()
{
    QPushButton* browse = AddPathEdit(kPathId, kBrowseId);
    auto* fileGroup = new QGroupBox(QStringLiteral("Choose a sound (.wav) file"), this);
    auto* fileRow = new QHBoxLayout(fileGroup);
    fileRow->addWidget(m_pathEdit, 1);
    fileRow->addWidget(browse);

    auto* timer = new QGroupBox(QStringLiteral("Timer"), this);
    auto* timerLayout = new QVBoxLayout(timer);
    auto* loopRow = new QHBoxLayout;
    m_loopCheck = new QCheckBox(QStringLiteral("Loop this sound for"), this);
    m_loopCheck->setObjectName(Name(kLoopId));
    loopRow->addWidget(m_loopCheck);
    m_loopEdit = AddTimeEdit(loopRow, kLoopTimeId, kLoopSpinId, kLoopRange);
    loopRow->addWidget(new QLabel(QStringLiteral("sec."), this));
    loopRow->addStretch(1);
    timerLayout->addLayout(loopRow);
    timerLayout->addLayout(BreakRow(QStringLiteral("min. between alerts")));

    LayOut(fileGroup, timer, kTestId);

    connect(browse, &QPushButton::clicked, this, [this] { OnBrowse(); });
    connect(m_loopCheck, &QCheckBox::clicked, this, [this] { OnLoop(); });
}

void CAlertSoundDlg::TakeControls()
{
    // Enter can press OK while a time edit still has the focus, so both texts are parsed before
    // their values are read.
    m_loopEdit->ParseText();
    m_breakEdit->ParseText();
    m_path = m_pathEdit->text();
    m_loop = m_loopCheck->isChecked() ? 1 : 0;
    m_break = m_breakCheck->isChecked() ? 1 : 0;
    // The times are taken even while their boxes are unchecked, so checking a box later brings
    // back the last time.
    m_loopTime = m_loopEdit->Value();
    m_breakTime = m_breakEdit->Value();
}

void CAlertSoundDlg::OnLoop()
{
    const bool on = m_loopCheck->isChecked();
    m_loopEdit->setEnabled(on);
    m_loopEdit->Buddy()->setEnabled(on);
}

void CAlertSoundDlg::OnBrowse()
{
    // The picker opens in the default sound's folder, whatever path the edit holds; without a
    // choice the edit stays untouched.
    const std::optional<QString> chosen = m_services.pickFile(this, zk::LoadString(kIdsTitle),
        QFileInfo(DefaultAlertSoundPath()).path(), zk::LoadString(kIdsFilter),
        QStringLiteral("wav"));
    if (!chosen)
        return;
    m_path = *chosen;
    m_pathEdit->setText(m_path);
}

void CAlertSoundDlg::OnTest()
{
    // The alert thread maps the stored path the same way, so the test plays
    // what an alert would play.
    const QString path = zk::MapWindowsPath(m_pathEdit->text());
    // Starting from the missing-file code sends an empty path, a folder or a missing file to the
    // error message without calling the player.
    zk::HRESULT result = zk::kSoundFileMissing;
    if (QFileInfo(path).isFile())
        result = m_services.playSound(path);
    if (result != zk::S_OK)
        m_services.message(
            zk::LoadString(kIdsSoundError)
                .replace(QStringLiteral("%d"), QString::number(SoundErrorNumber(result))));
}

void CAlertSoundDlg::OnOK()
{
    TakeControls();
    WriteDword("sound_loop", zk::DWORD(m_loop));
    WriteDword("sound_break", zk::DWORD(m_break));
    WriteDword("sound_looptime", zk::DWORD(m_loopTime));
    WriteDword("sound_breaktime", zk::DWORD(m_breakTime));
    WriteString("sound_path", m_path);
    accept();
}
