// An FTP server entry made on the options sheet's FTP servers page (driven
// offscreen in the test process on the program's store) and chosen on the
// Clips and archiving page serves the real program twice over: the clip
// backup uploads a clip of New, and the camera's image posting sends its
// pictures, both to pyftpdlib on the FTP port.
#include "app/RegistryHelpers.h"
#include "dialogs/COptions.h"
#include "dialogs/COptsClips.h"
#include "dialogs/COptsFTP.h"
#include "platform/paths/ClipAttributes.h"
#include "tests/peers/FtpServer.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/WaitUntil.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

namespace zk::test::ftp_servers_page_cases {
namespace {

const QString kWebCam = QStringLiteral("Cameras\\cam\\WebCam");

class ProgramFtpServersPageIntegration : public ProgramFixture {
protected:
    // Add on the FTP servers page, the values typed, OK; then the Clips and
    // archiving page backs clips up to it; the sheet's OK.
    void MakeEntryOnThePages(const QString& password)
    {
        COptsFTP* ftp = nullptr;
        COptsClips* clips = nullptr;
        ClipsPageHooks clipHooks;
        clipHooks.reloadFolders = [] {};
        COptions sheet(COptions::kFtpTab, nullptr,
            [&](int tab, const COptions::PageInfo&) -> CAppPropertyPage* {
                if (tab == COptions::kFtpTab)
                    return ftp = new COptsFTP({}, {}, [] { return QStringList(); });
                if (tab == COptions::kClipsTab)
                    return clips = new COptsClips(clipHooks);
                return nullptr;
            });
        sheet.CreateSheet();
        ASSERT_TRUE(ftp);
        bool ran = false;
        QTimer::singleShot(0, qApp, [&] {
            auto* d = dynamic_cast<CFtpServerDlg*>(QApplication::activeModalWidget());
            if (!d)
                return;
            ran = true;
            const auto type = [d](int id, const QString& text) {
                d->findChild<QLineEdit*>(QString::number(id))->setText(text);
            };
            type(CFtpServerDlg::kDescriptionId, QStringLiteral("Web up"));
            type(CFtpServerDlg::kServerId, QStringLiteral("127.0.0.1"));
            type(CFtpServerDlg::kFolderId, QStringLiteral("/web"));
            type(CFtpServerDlg::kLoginId, QStringLiteral("u"));
            type(CFtpServerDlg::kPasswordId, password);
            d->OkButton()->click();
            if (d->isVisible())
                d->reject();
        });
        ftp->findChild<QPushButton*>(QString::number(COptsEntryList::kAddId))->click();
        ASSERT_TRUE(ran);

        ASSERT_TRUE(sheet.SetActivePage(COptions::kClipsTab));
        ASSERT_TRUE(clips);
        clips->findChild<QCheckBox*>(QString::number(COptsClips::kFtpBackupId))->click();
        auto* list = clips->findChild<QComboBox*>(QString::number(COptsClips::kFtpServerId));
        ASSERT_EQ(list->currentText(), QStringLiteral("Web up"));
        clips->findChild<QLineEdit*>(QString::number(COptsClips::kFtpFolderId))
            ->setText(QStringLiteral("clips"));
        sheet.OnOK();
    }
};

TEST_F(ProgramFtpServersPageIntegration, AnEntryMadeOnThePageServesClipBackupAndImagePosting)
{
    // Entries have no port: the server must be on the FTP port itself.
    const QString ftpRoot = m_root.file(QStringLiteral("ftp"));
    QDir().mkpath(ftpRoot + QStringLiteral("/web/clips"));
    QDir().mkpath(ftpRoot + QStringLiteral("/web/cams"));
    const QString password = QStringLiteral("p@:/w#rd");
    FtpServer server(ftpRoot, m_root.file(QStringLiteral("ftp.log")),
        {{QStringLiteral("u"), password, QStringLiteral("elradfmw")}}, 0, 21);
    if (!server.Start())
        GTEST_SKIP() << "port 21 on loopback is not available";

    MakeEntryOnThePages(password);
    ASSERT_EQ(GetRegString(
                  kRegistryRoot, QStringLiteral("clips"), QStringLiteral("ftpserver"), QString()),
        QStringLiteral("Web up"));

    const QString clip = m_root.file(QStringLiteral("New/cam1/a.zkd"));
    QDir().mkpath(m_root.file(QStringLiteral("New/cam1")));
    QFile file(clip);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(50000, 'z'));
    file.close();
    ASSERT_TRUE(SetClipAttributes(clip, FILE_ATTRIBUTE_ARCHIVE));

    // The camera posts every second to the same entry (as its Post page
    // would store it).
    ASSERT_TRUE(AddRedOverBlueCamera(QStringLiteral("cam")));
    for (const auto& [name, value] : std::vector<std::pair<const char*, DWORD>> {
             {"enable", 1}, {"timed", 1}, {"rate", 1}, {"usetimer", 0}, {"target_ftp", 1}})
        SetRegDword(kRegistryRoot, kWebCam, QString::fromLatin1(name), value);
    SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("gogreen"), 0);
    SetRegDword(kRegistryRoot, QStringLiteral("Cameras\\cam"), QStringLiteral("xres"), 320);
    SetRegDword(kRegistryRoot, QStringLiteral("Cameras\\cam"), QStringLiteral("yres"), 240);
    SetRegString(kRegistryRoot, kWebCam, QStringLiteral("Web up"), QStringLiteral("ftpserver"));
    SetRegString(kRegistryRoot, kWebCam, QStringLiteral("cams"), QStringLiteral("ftpfolder"));

    Start();
    const QString backedUp = ftpRoot + QStringLiteral("/web/clips/a.zkd");
    const QString posted = ftpRoot + QStringLiteral("/web/cams/cam.jpg");
    EXPECT_TRUE(
        WaitUntil([&] { return QFileInfo::exists(backedUp) && QFileInfo::exists(posted); }, 60000))
        << server.Wire({QStringLiteral("CWD"), QStringLiteral("STOR")}).join(u',').toStdString();
    const ProgramResult end = Terminate(40000);
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
    EXPECT_EQ(QFileInfo(backedUp).size(), 50000);
    // The entry's missing switches were shown on and stored so: temporary
    // names, then the rename.
    EXPECT_FALSE(server.Wire({QStringLiteral("RNTO")}).filter(QStringLiteral("a.zkd")).isEmpty());
    EXPECT_FALSE(end.errorOutput.contains(password));
    EXPECT_FALSE(LogText().contains(password));
}

} // namespace
} // namespace zk::test::ftp_servers_page_cases
