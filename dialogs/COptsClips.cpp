#include "dialogs/COptsClips.h"

#include "app/ClipsPaneAccess.h"
#include "app/RegistryHelpers.h"
#include "dialogs/CameraPage.h"
#include "dialogs/DataExchange.h"
#include "dialogs/EditParsing.h"
#include "dialogs/NumberEdits.h"
#include "platform/paths/Paths.h"
#include "platform/registry/Registry.h"
#include "ui/MainFrame.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include <algorithm>

using zk::pages::Named;

namespace {

const QString kClips = QStringLiteral("clips");
const QString kFtpServers = QStringLiteral("server\\ftp");
constexpr int kMaxListed = 16;
constexpr int kMaxNameChars = 100;
constexpr int kSpinStepMb = 100;

} // namespace

// A size in MB shown in GB; its spin steps the held value by 100 MB without
// reading the text.
class CGigabyteEdit : public CRangeEdit {
public:
    explicit CGigabyteEdit(QWidget* parent)
        : CRangeEdit(COptsClips::kMinMb, COptsClips::kMaxMb, parent)
    {
    }

protected:
    int Parse(const QString& text) const override { return ParseGigabytes(text, Value()); }
    QString Format(int value) const override { return FormatGigabytes(value); }
    bool StepReadsText() const override { return false; }
};

QString FormatGigabytes(int megabytes)
{
    return QStringLiteral("%1.%2").arg(megabytes / 1000).arg((megabytes % 1000) / 100);
}

int ParseGigabytes(const QString& text, int current)
{
    return ParseScaledNumber(text, current, 1000, COptsClips::kMinMb, COptsClips::kMaxMb);
}

ClipsPageHooks ClipsPageHooks::WithDefaults() const
{
    ClipsPageHooks h = *this;
    if (!h.chooseFolder) {
        h.chooseFolder = [](QWidget* parent, QString& folder, const QString& title) {
            return BrowseForFolder(parent, folder, title);
        };
    }
    if (!h.reloadFolders) {
        h.reloadFolders = [] {
            if (IClipsPane* pane = GetClipsPane())
                pane->ReloadFolders();
        };
    }
    return h;
}

COptsClips::COptsClips(ClipsPageHooks hooks)
    : CAppPropertyPage(
        kDialogId, QStringLiteral("Clips and archiving"), QStringLiteral("::/Clips.htm#OPTIONS"))
    , m_hooks(hooks.WithDefaults())
{
    setObjectName(QStringLiteral("COptsClips"));
}

void COptsClips::CreateControls()
{
    const auto check = [this](int id, const char* text) {
        return Named(new QCheckBox(QString::fromUtf8(text), this), id);
    };
    const auto button
        = [this](int id) { return Named(new QPushButton(QStringLiteral("..."), this), id); };
    const auto daysEdit = [this](int id, int spinId, CSpinButton** spin) {
        QLineEdit* edit = Named(new QLineEdit(this), id);
        edit->setValidator(
            new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edit));
        edit->setFixedWidth(60);
        // The spin works within its range, whatever was typed.
        *spin = Named(new CSpinButton(
                          [edit](int delta) {
                              const int typed = ParseDigits(edit->text(), kMinDays, 0, 1000000000);
                              const int next = std::clamp(typed, kMinDays, kMaxDays) + delta;
                              edit->setText(QString::number(std::clamp(next, kMinDays, kMaxDays)));
                          },
                          this),
            spinId);
        return edit;
    };
    const auto sizeEdit = [this](int id, int spinId, CSpinButton** spin) {
        auto* edit = Named(new CGigabyteEdit(this), id);
        edit->setFixedWidth(60);
        *spin = Named(
            new CSpinButton([edit](int delta) { edit->Step(delta * kSpinStepMb); }, this), spinId);
        return edit;
    };

    m_pathEdit = Named(new QLineEdit(this), kPathId);
    m_pathEdit->setReadOnly(true);
    m_pathBrowse = button(kPathBrowseId);
    m_archiveEdit = Named(new QLineEdit(this), kArchiveId);
    m_archiveEdit->setReadOnly(true);
    m_archiveBrowse = button(kArchiveBrowseId);
    m_doArchiveCheck = check(kDoArchiveId, "Move clips to storage after");
    m_archDaysEdit = daysEdit(kArchDaysId, kArchDaysSpinId, &m_archDaysSpin);
    m_archMbEdit = sizeEdit(kArchMbId, kArchMbSpinId, &m_archMbSpin);
    m_doRecycleCheck = check(kDoRecycleId, "Delete clips from storage after");
    m_recyDaysEdit = daysEdit(kRecyDaysId, kRecyDaysSpinId, &m_recyDaysSpin);
    m_recyMbEdit = sizeEdit(kRecyMbId, kRecyMbSpinId, &m_recyMbSpin);
    m_useBinCheck = check(kUseBinId, "Send deleted clips to the Trash");
    m_ftpBackupCheck = check(kFtpBackupId, "Use FTP to backup clips to the Internet");
    m_ftpServerList = Named(new QComboBox(this), kFtpServerId);
    m_ftpFolderEdit = Named(new QLineEdit(this), kFtpFolderId);
    m_ftpDeleteList = Named(new QComboBox(this), kFtpDeleteId);
    m_ftpDeleteList->addItems(
        {QStringLiteral("Leave file as-is"), QStringLiteral("Move file to storage"),
            QStringLiteral("Move file to the Trash"), QStringLiteral("Delete file")});

    auto* folders = new QGroupBox(QStringLiteral("Folders"), this);
    auto* folderGrid = new QGridLayout(folders);
    folderGrid->addWidget(new QLabel(QStringLiteral("New clips"), this), 0, 0);
    folderGrid->addWidget(m_pathEdit, 0, 1);
    folderGrid->addWidget(m_pathBrowse, 0, 2);
    folderGrid->addWidget(new QLabel(QStringLiteral("Stored clips"), this), 1, 0);
    folderGrid->addWidget(m_archiveEdit, 1, 1);
    folderGrid->addWidget(m_archiveBrowse, 1, 2);

    auto* store = new QGroupBox(QStringLiteral("Auto store/delete"), this);
    auto* storeGrid = new QGridLayout(store);
    const auto row = [this, storeGrid](int r, QCheckBox* c, QLineEdit* days, CSpinButton* daysSpin,
                         QLineEdit* size, CSpinButton* sizeSpin) {
        storeGrid->addWidget(c, r, 0);
        storeGrid->addWidget(days, r, 1);
        storeGrid->addWidget(daysSpin, r, 2);
        storeGrid->addWidget(
            new QLabel(QStringLiteral("days, or in order to limit folder to"), this), r, 3);
        storeGrid->addWidget(size, r, 4);
        storeGrid->addWidget(sizeSpin, r, 5);
        storeGrid->addWidget(new QLabel(QStringLiteral("GB"), this), r, 6);
    };
    row(0, m_doArchiveCheck, m_archDaysEdit, m_archDaysSpin, m_archMbEdit, m_archMbSpin);
    row(1, m_doRecycleCheck, m_recyDaysEdit, m_recyDaysSpin, m_recyMbEdit, m_recyMbSpin);
    storeGrid->addWidget(m_useBinCheck, 2, 0, 1, 7);

    auto* web = new QGroupBox(QStringLiteral("Web archival"), this);
    auto* webGrid = new QGridLayout(web);
    webGrid->addWidget(m_ftpBackupCheck, 0, 0, 1, 4);
    webGrid->addWidget(new QLabel(QStringLiteral("Server"), this), 1, 0);
    webGrid->addWidget(m_ftpServerList, 1, 1);
    webGrid->addWidget(new QLabel(QStringLiteral("Folder"), this), 1, 2);
    webGrid->addWidget(m_ftpFolderEdit, 1, 3);
    webGrid->addWidget(new QLabel(QStringLiteral("After upload"), this), 2, 0);
    webGrid->addWidget(m_ftpDeleteList, 2, 1);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(folders);
    layout->addWidget(store);
    layout->addWidget(web);
    layout->addStretch(1);

    for (QCheckBox* c : {m_doArchiveCheck, m_doRecycleCheck, m_ftpBackupCheck})
        connect(c, &QCheckBox::clicked, this, [this] { ApplyRules(); });
    connect(m_pathBrowse, &QPushButton::clicked, this, [this] {
        QString folder;
        if (m_hooks.chooseFolder(this, folder, QStringLiteral("New clips folder"))) {
            m_path = folder;
            m_pathEdit->setText(folder);
        }
    });
    connect(m_archiveBrowse, &QPushButton::clicked, this, [this] {
        QString folder;
        if (m_hooks.chooseFolder(this, folder, QStringLiteral("Archived clips folder"))) {
            m_archive = folder;
            m_archiveEdit->setText(folder);
        }
    });
}

void COptsClips::DoDataExchange(CDataExchange& dx)
{
    DDX_Text(dx, m_pathEdit, m_path);
    DDX_Text(dx, m_archiveEdit, m_archive);
    DDX_Check(dx, m_doArchiveCheck, m_doArchive);
    DDX_Text(dx, m_archDaysEdit, m_archDays);
    DDX_Check(dx, m_doRecycleCheck, m_doRecycle);
    DDX_Text(dx, m_recyDaysEdit, m_recyDays);
    DDX_Check(dx, m_useBinCheck, m_useBin);
    DDX_Check(dx, m_ftpBackupCheck, m_ftpBackup);
    DDX_Text(dx, m_ftpFolderEdit, m_ftpFolder);
    DDX_CBIndex(dx, m_ftpDeleteList, m_ftpDelete);
    if (dx.m_bSaveAndValidate && !dx.Failed()) {
        // What the focus loss would take, for text typed just before; a text
        // that shows the held value keeps it.
        for (CGigabyteEdit* edit : {m_archMbEdit, m_recyMbEdit}) {
            if (edit->text() != FormatGigabytes(edit->Value()))
                edit->ParseText();
        }
        m_archMb = m_archMbEdit->Value();
        m_recyMb = m_recyMbEdit->Value();
        m_ftpServer = m_ftpServerList->currentText();
    }
}

bool COptsClips::OnInitDialog()
{
    const auto dword = [](const char* name, int fallback) {
        return int(GetRegDword(kRegistryRoot, kClips, QString::fromLatin1(name),
            zk::DWORD(fallback), KeyOpen::ExistingOnly));
    };
    const auto text = [](const char* name, const QString& fallback) {
        return GetRegString(
            kRegistryRoot, kClips, QString::fromLatin1(name), fallback, KeyOpen::ExistingOnly);
    };
    m_useBin = dword("usebin", 0);
    m_doArchive = dword("doarchive", 1);
    m_doRecycle = dword("dorecycle", 1);
    m_path = text("path", zk::MapWindowsPath(u"c:\\ZorvKelm\\New"));
    m_archive = text("archive", zk::MapWindowsPath(u"c:\\ZorvKelm\\Storage"));
    m_archMb = dword("archmb", 1000);
    m_recyMb = dword("recymb", 2000);
    m_archDays = dword("archdays", 7);
    m_recyDays = dword("recydays", 14);
    m_ftpBackup = dword("ftpbackup", 0);
    m_ftpServer = text("ftpserver", QString());
    m_ftpFolder = text("ftpfolder", QString());
    m_ftpDelete = dword("ftpdelete", 0);

    CAppPropertyPage::OnInitDialog();
    m_archMbEdit->SetValue(m_archMb);
    m_recyMbEdit->SetValue(m_recyMb);
    m_archMb = m_archMbEdit->Value();
    m_recyMb = m_recyMbEdit->Value();
    ApplyRules();
    return true;
}

void COptsClips::ApplyRules()
{
    zk::pages::SetEnabled({m_archDaysEdit, m_archDaysSpin, m_archMbEdit, m_archMbSpin},
        m_doArchiveCheck->isChecked());
    zk::pages::SetEnabled(
        {m_recyDaysEdit, m_recyDaysSpin, m_recyMbEdit, m_recyMbSpin, m_useBinCheck},
        m_doRecycleCheck->isChecked());
    zk::pages::SetEnabled(
        {m_ftpServerList, m_ftpFolderEdit, m_ftpDeleteList}, m_ftpBackupCheck->isChecked());
}

void COptsClips::FillFtpServers()
{
    m_ftpServerList->clear();
    QStringList names;
    zk::UniqueHKEY key(OpenAppSubKey(kRegistryRoot, kFtpServers, KeyOpen::ExistingOnly));
    if (key) {
        QString name;
        for (zk::DWORD index = 0; index < zk::DWORD(kMaxListed); ++index) {
            if (zk::RegEnumKeyEx(key.get(), index, &name) != zk::ERROR_SUCCESS
                || name.size() >= kMaxNameChars)
                break;
            names << name;
        }
    }
    std::sort(names.begin(), names.end(),
        [](const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
    m_ftpServerList->addItems(names);
    int selected = 0;
    for (int i = 0; i < names.size(); ++i) {
        if (names[i].compare(m_ftpServer, Qt::CaseInsensitive) == 0) {
            selected = i;
            break;
        }
    }
    m_ftpServerList->setCurrentIndex(names.isEmpty() ? -1 : selected);
}

bool COptsClips::OnSetActive()
{
    FillFtpServers();
    return CAppPropertyPage::OnSetActive();
}

void COptsClips::OnOK()
{
    m_ftpServer = m_ftpServerList->currentText();
    m_ftpDelete = std::max(m_ftpDeleteList->currentIndex(), 0);
    m_archMb = m_archMbEdit->Value();
    m_recyMb = m_recyMbEdit->Value();
    const auto dword = [](const char* name, int value) {
        SetRegDword(kRegistryRoot, kClips, QString::fromLatin1(name), zk::DWORD(value));
    };
    const auto text = [](const char* name, const QString& value) {
        SetRegString(kRegistryRoot, kClips, value, QString::fromLatin1(name));
    };
    dword("usebin", m_useBin);
    dword("doarchive", m_doArchive);
    dword("dorecycle", m_doRecycle);
    text("path", m_path);
    text("archive", m_archive);
    dword("archmb", m_archMb);
    dword("recymb", m_recyMb);
    dword("archdays", m_archDays);
    dword("recydays", m_recyDays);
    dword("ftpbackup", m_ftpBackup);
    dword("ftpdelete", m_ftpDelete);
    text("ftpserver", m_ftpServer);
    text("ftpfolder", m_ftpFolder);
    m_hooks.reloadFolders();
}
