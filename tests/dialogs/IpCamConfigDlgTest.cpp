// The network camera dialog offscreen in its own data root: the model list
// from the shipped make table, the model-change step with its defaults and
// RTSP port, the enabled states, and the OK rules on address, ports and
// texts.
#include "dialogs/CIpCamConfigDlg.h"

#include "dialogs/NumberEdits.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/TestPaths.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace zk::test {
namespace {

// Drives the network camera dialog through its real controls and reads the outcome back from the
// control texts and from the dialog's m_ fields. Open writes the stored settings into those fields
// and then runs OnInitDialog, so it has to come before any other helper. Choose and Type act as a
// user would, which makes the dialog's own model-change, key and focus handling run. OK then
// either ends with Accepted and the fields filled, or leaves the dialog unaccepted with its stored
// values. A further Open replaces the dialog, so control pointers taken earlier are dead from then
// on.
class IpCamConfigDlgGui : public ::testing::Test {
protected:
    // A dialog set up on `model` with the given paths (or on the shipped
    // table, or on none).
    void Open(int model, CIpCamConfigDlg::TypeListSource source = {})
    {
        // The new dialog is built before the assignment destroys the previous one.
        m_dialog = std::make_unique<CIpCamConfigDlg>(nullptr, std::move(source));
        // The fields must be set before OnInitDialog, which carries them into the controls. The
        // paths, format 3 and "a=1" differ from the model defaults expected below, so a test can
        // tell a kept setting from one that a model change filled in. The HTTP port is left at the
        // dialog's own value, which the port tests expect to be 80.
        m_dialog->m_model = model;
        m_dialog->m_videoPath = QStringLiteral("/custom.jpg");
        m_dialog->m_audioPath = QStringLiteral("/custom.wav");
        m_dialog->m_audioFormat = 3;
        m_dialog->m_params = QStringLiteral("a=1");
        m_dialog->m_user = QStringLiteral("admin");
        m_dialog->m_password = QStringLiteral("secret");
        m_dialog->m_rtspPort = 554;
        m_dialog->OnInitDialog();
    }
    // A control is found by its class and by its id in decimal as the object name, so asking for
    // the wrong class finds nothing. The check is an EXPECT because gtest's ASSERT macros cannot
    // be used in a function that returns a value.
    template <typename T> T* Control(int id)
    {
        T* control = m_dialog->findChild<T*>(QString::number(id));
        EXPECT_NE(control, nullptr) << id;
        return control;
    }
    QComboBox* Models() { return Control<QComboBox>(CIpCamConfigDlg::kModelId); }
    QString Text(int id) { return Control<QLineEdit>(id)->text(); }
    // The lookup goes by item data and not by row, since the two differ: model 135 sits in row 2.
    // Passing -1 finds the separator in row 5. Choosing the row that is already current emits no
    // change signal, so a test has to move to a different model to see the change step run.
    void Choose(int model)
    {
        const int index = Models()->findData(model);
        ASSERT_GE(index, 0) << model;
        Models()->setCurrentIndex(index);
    }
    // Sends real key events, because setText would bypass the filtering of typed characters that
    // the port tests rely on. Delete empties the box first, so an empty text leaves it empty. The
    // box must be enabled to take the keys.
    void Type(int id, const QString& text)
    {
        QLineEdit* edit = Control<QLineEdit>(id);
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Delete);
        QTest::keyClicks(edit, text);
    }
    bool OkEnabled() { return m_dialog->OkButton()->isEnabled(); }

    // Declared before the dialog and therefore destroyed after it, so the data root outlives the
    // dialog that runs in it.
    TempDataRoot m_root;
    std::unique_ptr<CIpCamConfigDlg> m_dialog;
};

TEST_F(IpCamConfigDlgGui, ListsTheShippedTableWithIdsAsItemData)
{
    Open(0);
    QComboBox* models = Models();
    // The table's 361 rows less the nine models that need a maker's viewer
    // control.
    ASSERT_EQ(models->count(), 352);
    // The rows are not in id order: id 135 stands in row 2 and id 5 in row 4. Row 5 is the
    // separator, whose data of -1 marks it as no model.
    const char* const first[] = {"JPEG requests", "MJPEG stream", "RTSP H.264/MPEG4",
        "RTSP HTTP-Tunneled", "WM/ASF stream", "------------------"};
    const int firstIds[] = {0, 1, 135, 201, 5, -1};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(models->itemText(i), QString::fromLatin1(first[i]));
        EXPECT_EQ(models->itemData(i).toInt(), firstIds[i]);
    }
    // With 352 rows the last index is 351, and its id of 358 again differs from the row.
    EXPECT_EQ(models->itemText(351), QStringLiteral("Zoneway ZW-NC536MW"));
    EXPECT_EQ(models->itemData(351).toInt(), 358);
    for (const int control : {10, 13, 20, 66, 125, 179, 184, 231, 241})
        EXPECT_EQ(models->findData(control), -1) << control;
    EXPECT_EQ(models->currentIndex(), 0);
    EXPECT_TRUE(OkEnabled());

    // The rows stored with a blank after their code.
    const struct {
        int model;
        const char* name;
    } blanks[] = {{332, "Allnet ALL2205"}, {333, "EasyN HS-696A-A102"}, {305, "SparkLan CAS-370"}};
    // Each id must still select its row despite the blank. An id that is not found would end on
    // the separator with OK disabled, as the next test shows.
    for (const auto& b : blanks) {
        Open(b.model);
        EXPECT_EQ(Models()->currentText(), QString::fromLatin1(b.name));
        EXPECT_TRUE(OkEnabled()) << b.model;
        // Opening only sets the enabled states: the stored paths stay.
        EXPECT_EQ(Text(CIpCamConfigDlg::kVideoPathId), QStringLiteral("/custom.jpg"));
    }
}

TEST_F(IpCamConfigDlgGui, ModelsNotInTheTableSelectTheSeparatorAndBlockOk)
{
    // Stored models that need a viewer control are not offered either.
    for (const int model : {53, 129, 400, -1, 10, 241}) {
        Open(model);
        // Row 5 is the separator, so an unknown model shows as no choice instead of falling back
        // to the first model.
        EXPECT_EQ(Models()->currentIndex(), 5) << model;
        // The field itself is reset on opening: a stored 400 reads -1 from here on, before
        // anything is confirmed.
        EXPECT_EQ(m_dialog->m_model, -1);
        EXPECT_FALSE(OkEnabled()) << model;
        EXPECT_EQ(Text(CIpCamConfigDlg::kVideoPathId), QStringLiteral("/custom.jpg"));
    }
    // Without the resource the list is empty and nothing can be confirmed.
    Open(0, [] { return QByteArray(); });
    EXPECT_EQ(Models()->count(), 0);
    EXPECT_EQ(Models()->currentIndex(), -1);
    EXPECT_FALSE(OkEnabled());
    // OnOK is called directly because a click on the disabled button would do nothing. The result
    // stays 0, which is QDialog::Rejected and also the value a dialog starts with.
    m_dialog->OnOK();
    EXPECT_EQ(m_dialog->result(), 0);
}

TEST_F(IpCamConfigDlgGui, ModelChangeSetsRtspPortAndClearsTypedParameters)
{
    // One dialog serves all the steps, so their order matters: model 54 expects 6002 only because
    // 76 set it just before, and 98 expects the 1600 left by 30. The port starts at 554, so the
    // first step shows a real change.
    Open(0);
    const struct {
        int model;
        int rtsp;
    } steps[] = {
        {76, 6002}, // "4XEM E104, video port 6002"
        {54, 6002}, // "DLink RTSP port": unchanged
        {30, 1600}, // "Veo Observer (video port 1600)"
        {98, 1600}, // "... Video Port 4321": capitals do not count
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.model);
        // Typed anew in each round, since the previous model change has emptied the box.
        Type(CIpCamConfigDlg::kParamsId, QStringLiteral("typed=1"));
        Choose(s.model);
        EXPECT_EQ(Text(CIpCamConfigDlg::kRtspPortId), QString::number(s.rtsp));
        // The field follows the model change at once, without waiting for OK.
        EXPECT_EQ(m_dialog->m_rtspPort, s.rtsp);
        EXPECT_EQ(Text(CIpCamConfigDlg::kParamsId), QString());
    }
}

TEST_F(IpCamConfigDlgGui, ModelChangeAppliesTheModelsDefaults)
{
    // The steps build on each other in a single dialog. Model 8 moves the format from the stored 3
    // to 7, 47 replaces only the video path, 152 empties the audio path but keeps format 7, and 5
    // brings format 1.
    Open(0);
    auto* format = Control<QComboBox>(CIpCamConfigDlg::kAudioFormatId);
    const struct {
        int model;
        const char* video;
        const char* audio;
        int format;
    } steps[] = {
        {8, "/mjpg/video.mjpg", "/axis-cgi/audio/receive.cgi", 7},
        // 47 keeps the audio path and format of 8.
        {47, "/image.cgi?id=guest&passwd=plume&mode=http", "/axis-cgi/audio/receive.cgi", 7},
        {152, "{543DAD91-B0F3-4561-B860-D22F935674EF}", "", 7},
        {5, "/img/video.asf", "", 1},
        {-1, "/jpg/image.jpg", "", 1},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.model);
        // The last step chooses -1, the separator. It still fills in a video path, but OK goes off
        // because no model is chosen.
        Choose(s.model);
        EXPECT_EQ(m_dialog->m_model, s.model);
        EXPECT_EQ(Text(CIpCamConfigDlg::kVideoPathId), QString::fromLatin1(s.video));
        EXPECT_EQ(Text(CIpCamConfigDlg::kAudioPathId), QString::fromLatin1(s.audio));
        EXPECT_EQ(format->currentIndex(), s.format);
        // The rows of the format box follow the order of AudioFormats(), so the index serves for
        // both.
        EXPECT_EQ(format->currentText(), CIpCamConfigDlg::AudioFormats()[s.format]);
        EXPECT_EQ(OkEnabled(), s.model >= 0);
    }
    // Eight formats make 7, the value expected for model 8, the last valid index.
    EXPECT_EQ(CIpCamConfigDlg::AudioFormats().size(), 8);
}

TEST_F(IpCamConfigDlgGui, PathsAndAudioFormatAreTypedOnlyForGenericModels)
{
    Open(0);
    for (const int model : {0, 1, 5, 135, 201, 314, 329, 8, 76, 152, 360}) {
        SCOPED_TRACE(model);
        Choose(model);
        // These seven ids are the generic models, whose paths the user has to supply. The other
        // four in the list are makers' models with fixed paths, while the parameters box stays
        // open for all eleven.
        const bool byHand = model == 0 || model == 1 || model == 5 || model == 135 || model == 201
            || model == 314 || model == 329;
        EXPECT_EQ(Control<QLineEdit>(CIpCamConfigDlg::kVideoPathId)->isEnabled(), byHand);
        EXPECT_EQ(Control<QLineEdit>(CIpCamConfigDlg::kAudioPathId)->isEnabled(), byHand);
        EXPECT_EQ(Control<QComboBox>(CIpCamConfigDlg::kAudioFormatId)->isEnabled(), byHand);
        EXPECT_TRUE(Control<QLineEdit>(CIpCamConfigDlg::kParamsId)->isEnabled());
    }
    // Reopened on a maker's model: the stored paths stay, disabled.
    Open(8);
    // Choosing model 8 by hand would have put "/mjpg/video.mjpg" here. Opening on it is not a
    // model change, so the stored path wins.
    EXPECT_EQ(Text(CIpCamConfigDlg::kVideoPathId), QStringLiteral("/custom.jpg"));
    EXPECT_EQ(Text(CIpCamConfigDlg::kAudioPathId), QStringLiteral("/custom.wav"));
    EXPECT_EQ(Text(CIpCamConfigDlg::kParamsId), QStringLiteral("a=1"));
    // Still the stored 3, not the 7 that a change to model 8 sets.
    EXPECT_EQ(Control<QComboBox>(CIpCamConfigDlg::kAudioFormatId)->currentIndex(), 3);
    EXPECT_FALSE(Control<QLineEdit>(CIpCamConfigDlg::kVideoPathId)->isEnabled());
}

TEST_F(IpCamConfigDlgGui, OkStoresAddressPortsAndTexts)
{
    // In the first row the blanks and the scheme are dropped, the case of the host is kept, and
    // the 8081 after the colon wins over the 80 in the box. In the second the scheme is recognised
    // in capitals, and port 0 gives way to the 81 in the box. In the third the emptied boxes fall
    // back to 80 and 554.
    const struct {
        const char* address;
        const char* http;
        const char* rtsp;
        const char* storedAddress;
        int storedHttp;
        int storedRtsp;
    } cases[] = {
        {" http://Cam.Local:8081 ", "80", "554", "Cam.Local", 8081, 554},
        {"HTTP://x:0", "81", "554", "x", 81, 554},
        // Ports out of range are refused (OkRefusesPortsOutOfRange).
        // An emptied port box keeps its port.
        {"cam", "", "", "cam", 80, 554},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        // Model 1 is generic, so the video path box is enabled and takes the typed text.
        Open(1);
        Type(CIpCamConfigDlg::kAddressId, QString::fromLatin1(c.address));
        Type(CIpCamConfigDlg::kHttpPortId, QString::fromLatin1(c.http));
        Type(CIpCamConfigDlg::kRtspPortId, QString::fromLatin1(c.rtsp));
        Type(CIpCamConfigDlg::kVideoPathId, QStringLiteral("  /video.mjpg "));
        Type(CIpCamConfigDlg::kUserId, QStringLiteral(" view "));
        m_dialog->OkButton()->click();
        EXPECT_EQ(m_dialog->result(), QDialog::Accepted);
        EXPECT_EQ(m_dialog->m_address, QString::fromLatin1(c.storedAddress));
        EXPECT_EQ(m_dialog->m_httpPort, c.storedHttp);
        EXPECT_EQ(m_dialog->m_rtspPort, c.storedRtsp);
        // The video path loses its outer blanks, but the user name below keeps them, as they could
        // be part of the name.
        EXPECT_EQ(m_dialog->m_videoPath, QStringLiteral("/video.mjpg"));
        EXPECT_EQ(m_dialog->m_user, QStringLiteral(" view "));
        EXPECT_EQ(m_dialog->m_model, 1);
    }
}

TEST_F(IpCamConfigDlgGui, OkRefusesAnEmptyAddress)
{
    for (const char* address : {"", "   "}) {
        SCOPED_TRACE(address);
        Open(1);
        // Shown first, because the checks below need a visible dialog that can stay open.
        m_dialog->show();
        Type(CIpCamConfigDlg::kAddressId, QString::fromLatin1(address));
        m_dialog->OkButton()->click();
        EXPECT_NE(m_dialog->result(), QDialog::Accepted);
        EXPECT_TRUE(m_dialog->isVisible());
        // The focus goes to the box that has to be corrected. focusWidget answers for this dialog
        // even when its window is not the active one.
        EXPECT_EQ(m_dialog->focusWidget(), Control<QLineEdit>(CIpCamConfigDlg::kAddressId));
    }
}

// A port typed in either box, or after the address's ":", is taken when it
// is one a camera can have; any other is refused with a message, the dialog
// stays open on the box with the port as typed (not clamped on the way, not
// even when the box loses the focus), and nothing is taken.
TEST_F(IpCamConfigDlgGui, OkRefusesPortsOutOfRange)
{
    // Both sides of each limit are tried: 0 and 65536 are refused, 1 and 65535 are taken.
    // 99999999999 does not fit a 32-bit int, so it must be refused and not wrap into some valid
    // port. "8o8o" leaves 88, and "rtsp" leaves an empty box, which keeps 554.
    const struct {
        int id;
        const char* typed;
        std::optional<int> stored; // none: refused
    } cases[] = {
        {CIpCamConfigDlg::kHttpPortId, "0", std::nullopt},
        {CIpCamConfigDlg::kHttpPortId, "1", 1},
        {CIpCamConfigDlg::kHttpPortId, "65535", 65535},
        {CIpCamConfigDlg::kHttpPortId, "65536", std::nullopt},
        {CIpCamConfigDlg::kHttpPortId, "99999", std::nullopt},
        {CIpCamConfigDlg::kHttpPortId, "99999999999", std::nullopt},
        // Letters are not taken as typed.
        {CIpCamConfigDlg::kHttpPortId, "8o8o", 88},
        {CIpCamConfigDlg::kRtspPortId, "0", std::nullopt},
        {CIpCamConfigDlg::kRtspPortId, "1", 1},
        {CIpCamConfigDlg::kRtspPortId, "65535", 65535},
        {CIpCamConfigDlg::kRtspPortId, "65536", std::nullopt},
        {CIpCamConfigDlg::kRtspPortId, "99999", std::nullopt},
        {CIpCamConfigDlg::kRtspPortId, "rtsp", 554},
        // After the address: 0 and text leave the HTTP box's port.
        {CIpCamConfigDlg::kAddressId, "cam:0", 80},
        {CIpCamConfigDlg::kAddressId, "cam:1", 1},
        {CIpCamConfigDlg::kAddressId, "cam:65535", 65535},
        {CIpCamConfigDlg::kAddressId, "cam:65536", std::nullopt},
        {CIpCamConfigDlg::kAddressId, "http://cam:99999/", std::nullopt},
        {CIpCamConfigDlg::kAddressId, "cam:port", 80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        Open(1);
        m_dialog->show();
        m_dialog->activateWindow();
        // Focus events reach the boxes only in an active window, and the check that leaving a box
        // does not alter its port depends on them.
        ASSERT_TRUE(QTest::qWaitForWindowActive(m_dialog.get()));
        QLineEdit* edit = Control<QLineEdit>(c.id);
        // The port cases need a valid address, or OK would stop at that box first. The address
        // cases type their own.
        if (c.id != CIpCamConfigDlg::kAddressId)
            Type(CIpCamConfigDlg::kAddressId, QStringLiteral("cam"));
        edit->setFocus();
        Type(c.id, QString::fromLatin1(c.typed));
        // Moves the focus away from the tested box, the moment at which a box might clamp its
        // value.
        Control<QLineEdit>(CIpCamConfigDlg::kUserId)->setFocus();
        // Read before OK, so the checks below can tell a change on losing the focus from one made
        // by OK.
        const QString shown = edit->text();
        // The refusal message is read from stderr, so the capture has to start before the click.
        // It is ended in every round, as gtest allows only one capture of a stream at a time.
        testing::internal::CaptureStderr();
        m_dialog->OkButton()->click();
        const QString said = QString::fromStdString(testing::internal::GetCapturedStderr());
        // A port typed after the address ends up in the HTTP field, so address cases are read from
        // there.
        const int stored
            = c.id == CIpCamConfigDlg::kRtspPortId ? m_dialog->m_rtspPort : m_dialog->m_httpPort;
        if (c.stored) {
            EXPECT_EQ(m_dialog->result(), QDialog::Accepted);
            EXPECT_EQ(stored, *c.stored);
            EXPECT_EQ(m_dialog->m_address, QStringLiteral("cam"));
            continue;
        }
        EXPECT_NE(m_dialog->result(), QDialog::Accepted);
        EXPECT_TRUE(m_dialog->isVisible());
        EXPECT_EQ(shown, QString::fromLatin1(c.typed));
        EXPECT_EQ(edit->text(), QString::fromLatin1(c.typed));
        EXPECT_EQ(m_dialog->focusWidget(), edit);
        // A refusal stores nothing: the fields still hold 554 from Open and the default 80.
        EXPECT_EQ(stored, c.id == CIpCamConfigDlg::kRtspPortId ? 554 : 80);
        // A port after the address has its own message, different from the one for the two port
        // boxes.
        EXPECT_TRUE(said.contains(c.id == CIpCamConfigDlg::kAddressId
                ? CIpCamConfigDlg::kAddressPortRangeText
                : CIpCamConfigDlg::kPortRangeText))
            << said.toStdString();
        m_dialog->hide();
    }
}

TEST_F(IpCamConfigDlgGui, TextLimitsSpinsAndTheMaskedPassword)
{
    Open(1);
    const struct {
        int id;
        int limit;
    } limits[] = {
        {CIpCamConfigDlg::kUserId, 40},
        {CIpCamConfigDlg::kPasswordId, 20},
        {CIpCamConfigDlg::kVideoPathId, 128},
        {CIpCamConfigDlg::kParamsId, 100},
    };
    for (const auto& l : limits) {
        SCOPED_TRACE(l.id);
        QLineEdit* edit = Control<QLineEdit>(l.id);
        EXPECT_EQ(edit->maxLength(), l.limit);
        // Five characters too many are typed, for example 45 for the user name, and the box must
        // stop at 40.
        Type(l.id, QString(l.limit + 5, u'x'));
        EXPECT_EQ(edit->text().size(), l.limit);
    }
    auto* password = Control<QLineEdit>(CIpCamConfigDlg::kPasswordId);
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
    Type(CIpCamConfigDlg::kPasswordId, QStringLiteral("p&ss #1"));
    // An ASSERT, since the next line reads the first character and needs the text not to be empty.
    ASSERT_EQ(password->displayText().size(), 7);
    // The masking character depends on the style, so the test only asks that all seven are the
    // same.
    EXPECT_EQ(password->displayText(), QString(7, password->displayText().at(0)));
    EXPECT_NE(password->displayText(), QStringLiteral("p&ss #1"));

    // The spins step within 1 to 65535.
    auto* http = Control<CDigitsEdit>(CIpCamConfigDlg::kHttpPortId);
    ASSERT_NE(Control<CSpinButton>(CIpCamConfigDlg::kHttpSpinId), nullptr);
    ASSERT_NE(Control<CSpinButton>(CIpCamConfigDlg::kRtspSpinId), nullptr);
    Type(CIpCamConfigDlg::kHttpPortId, QStringLiteral("65535"));
    // Stepping up from 65535 stays there, neither passing the limit nor wrapping to 1. The step
    // down from 1 below is the same at the other end.
    http->Step(+1);
    EXPECT_EQ(http->Value(), 65535);
    Type(CIpCamConfigDlg::kHttpPortId, QStringLiteral("1"));
    http->Step(-1);
    EXPECT_EQ(http->Value(), 1);
    // Letters are not taken.
    Type(CIpCamConfigDlg::kHttpPortId, QStringLiteral("8a0"));
    EXPECT_EQ(http->text(), QStringLiteral("80"));
}

// The dialog on a generic, an RTSP and a maker's model as pictures in the
// build's test-output folder.
TEST_F(IpCamConfigDlgGui, Screenshots)
{
    const QString folder = BuildPath(QStringLiteral("test-output"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const std::pair<int, const char*> models[] = {{1, "generic"}, {135, "rtsp"}, {8, "maker"}};
    for (const auto& [model, name] : models) {
        // Opened on model 0 and then switched, so the picture shows the chosen model's defaults.
        // Opening directly on the model would show the "/custom" paths.
        Open(0);
        Type(CIpCamConfigDlg::kAddressId, QStringLiteral("192.168.1.20"));
        Type(CIpCamConfigDlg::kPasswordId, QStringLiteral("secret"));
        Choose(model);
        m_dialog->show();
        // Lets pending layout and paint events run before the picture is taken.
        QApplication::processEvents();
        const QString path
            = QStringLiteral("%1/ipcam-dialog-%2.png").arg(folder, QString::fromLatin1(name));
        EXPECT_TRUE(m_dialog->grab().save(path)) << path.toStdString();
        m_dialog->hide();
    }
}

} // namespace
} // namespace zk::test
