// The Advanced dialog of the Video page on a fake V4L2 card (proc amp
// profiles, the three choices, the device pages through a running camera or
// a private open), the Video Filters and Add Video Filter dialogs, and a
// filter's properties generated from its options.
#include "dialogs/CDSAdvanced.h"
#include "dialogs/CDevicePropertyFrame.h"
#include "dialogs/CVideoFiltersDlg.h"

#include "app/RegistryHelpers.h"
#include "camera/DeviceCaptureGraph.h"
#include "platform/media/V4l2CaptureDevice.h"
#include "res/strings/StringTable.h"
#include "tests/support/FakeV4l2Kernel.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/TestPaths.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QListWidget>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTimer>

#include <gtest/gtest.h>

#include <linux/videodev2.h>

#include <map>
#include <mutex>

namespace zk::test {
namespace {

using namespace zk::vfilters;

// Pictures are for looking at, not for comparing: the result of the save is not checked, so a
// folder that cannot be written does not fail a test. QWidget::grab renders a widget that was
// never shown, which lets tests take a picture without opening a window.
void Shot(QWidget* widget, const QString& name)
{
    const QString folder = BuildPath(QStringLiteral("test-output"));
    QDir().mkpath(folder);
    widget->grab().save(folder + u'/' + name + QStringLiteral(".png"));
}

// The dialogs name their controls by the decimal control id, so a control is looked up by that
// text and by its widget type. A miss is recorded as a failure with the id, and the caller gets
// null.
template <typename T> T* Child(QWidget* parent, int id)
{
    T* w = parent->findChild<T*>(QString::number(id));
    EXPECT_TRUE(w) << id;
    return w;
}

// Tests name filters by their place in the catalogue instead of spelling out ids. The index is not
// checked; the tests here go up to 7, so the catalogue needs at least eight entries.
QString IdAt(int index)
{
    return QLatin1String(Catalogue()[size_t(index)].id);
}

// With brightness the card has one control whose current value is 77, which the profile test
// expects to find in the store after a save. Without it the only control is the power line
// frequency, and the dialog then greys the profile list, Save and Load.
FakeV4l2Device Card(bool brightness)
{
    FakeV4l2Device d;
    d.card = "Grabber";
    d.formats = {
        FakeV4l2Format {V4L2_PIX_FMT_YUYV, {{640, 480}, {1280, 720}}, std::nullopt, false, 400000}};
    d.inputs = {{"Composite", V4L2_INPUT_TYPE_CAMERA, true}};
    if (brightness)
        d.controls = {{V4L2_CID_BRIGHTNESS, 0, 255, 1, 128, 77, 1, 0, {}, "Brightness"}};
    else
        d.controls = {{V4L2_CID_POWER_LINE_FREQUENCY, 0, 2, 1, 1, 1, V4L2_CTRL_TYPE_MENU, 0,
            {"Disabled", "50 Hz", "60 Hz"}, "Power Line Frequency"}};
    return d;
}

// Holds the fake kernel and everything the dialog's services read or record. The dialog works on
// m_entry, m_record and m_filters themselves, so a test can change the entry under an open dialog
// and read results from the record. The services capture the fixture, so a dialog must not outlive
// it.
class AdvancedDialog : public ::testing::Test {
protected:
    void AddCard(bool brightness) { m_kernel.AddDevice(Card(brightness)); }

    // Wraps the fake kernel's open and close to count the descriptors the dialog holds. The
    // original functions are copied before they are replaced, because the wrappers still have to
    // call them.
    std::shared_ptr<ICaptureDeviceProvider> Provider()
    {
        V4l2Io io = m_kernel.Io();
        auto open = io.open;
        auto close = io.close;
        io.open = [this, open](const QByteArray& path, int flags) {
            const int fd = open(path, flags);
            std::lock_guard lock(m_lock);
            // Adds 1 for a valid descriptor and 0 for a failed open, so a device that cannot be
            // opened leaves the count alone.
            m_openFds += fd >= 0;
            return fd;
        };
        // The count goes down under the lock, but the lock is released before the kernel's own
        // close is called.
        io.close = [this, close](int fd) {
            {
                std::lock_guard lock(m_lock);
                --m_openFds;
            }
            return close(fd);
        };
        return std::make_shared<V4l2CaptureProvider>(io);
    }
    // Zero after a click means the dialog closed what it opened. Devices opened through a provider
    // built straight on m_kernel.Io() are not counted.
    int OpenFds()
    {
        std::lock_guard lock(m_lock);
        return m_openFds;
    }

    // The lambdas read the fixture's members when they are called, not when they are made, so a
    // test may change m_running, m_profile or m_onFrame after the dialog exists. Within the
    // fixture the plain name Services is this method, hence the qualified type name.
    CDSAdvanced::Services Services()
    {
        CDSAdvanced::Services s;
        s.providers = {Provider()};
        // Whichever camera is asked for, m_running alone decides the answer. No value tells the
        // dialog that it has to open the device itself.
        s.runningCamera = [this](int) -> std::optional<CDSAdvanced::RunningCamera> {
            if (!m_running)
                return std::nullopt;
            CDSAdvanced::RunningCamera r;
            r.command = [this](unsigned id) { m_commands.push_back(id); };
            // 800 x 600 is not among the card's formats, so finding it in the record shows that
            // the size came from the running camera and not from the device.
            r.frameSize = [] { return QSize(800, 600); };
            r.interval = [] { return 666666; };
            // Lends the device; the fixture keeps ownership.
            r.device = [this] { return m_runningDevice.get(); };
            return r;
        };
        s.procAmpSettings = [this] {
            ProcAmpSettings p;
            // Key and name are joined with '|' into one map key, as in "Motion\1|VPA_Bright". A
            // value that was never written reads as the caller's fallback, which is how an empty
            // profile looks.
            p.read = [this](const QString& key, const QString& name, int32_t fallback) {
                const auto it = m_store.find(key + u'|' + name);
                return it == m_store.end() ? fallback : it->second;
            };
            p.write = [this](const QString& key, const QString& name, int32_t value) {
                if (!m_failWrites)
                    m_store[key + u'|' + name] = value;
            };
            return p;
        };
        s.currentProfile = [this] { return m_profile; };
        s.message = [this](const QString& text) { m_messages << text; };
        // Takes the place of the modal property frame: it notes the page, runs the test's hook
        // while the device is in hand, and returns at once, so a click does not block.
        s.frame = [this](QWidget* owner, DevicePage page, ICaptureDevice& device) {
            m_pages.push_back(page);
            if (m_onFrame)
                m_onFrame(owner, page, device);
        };
        return s;
    }

    // Each call sets the entry back to /dev/video0, so a test that wants a device that fails to
    // open must change the path after this call. The default camera of -1 stands for no existing
    // camera.
    std::unique_ptr<CDSAdvanced> Make(int camera = -1)
    {
        m_entry.camera = camera;
        m_entry.friendlyName = QStringLiteral("Grabber");
        m_entry.devicePath = QStringLiteral("/dev/video0");
        return std::make_unique<CDSAdvanced>(
            m_entry, m_record, nullptr, QStringLiteral("Door"), m_filters, nullptr, Services());
    }

    // Reads the first control of the first device under the kernel's lock. That is the brightness
    // only if the card was made with it.
    int32_t Brightness()
    {
        return m_kernel.Locked([&] { return m_kernel.Device(0).controls[0].value; });
    }

    FakeV4l2Kernel m_kernel;
    std::mutex m_lock;
    // Guarded by m_lock; changed by the wrappers in Provider().
    int m_openFds = 0;
    CaptureDeviceEntry m_entry;
    CameraVideoSettings m_record;
    QStringList m_filters;
    bool m_running = false;
    // Declared after m_kernel and so destroyed before it, which keeps the fake kernel there while
    // the device closes.
    std::unique_ptr<ICaptureDevice> m_runningDevice;
    std::vector<unsigned> m_commands;
    // Stands in for the stored settings, with "key|name" as the map key.
    std::map<QString, int32_t> m_store;
    bool m_failWrites = false;
    int m_profile = 0;
    QStringList m_messages;
    std::vector<DevicePage> m_pages;
    // Optional hook run by the frame service, for checks and changes while a page is up.
    std::function<void(QWidget*, DevicePage, ICaptureDevice&)> m_onFrame;
};

TEST_F(AdvancedDialog, ProcAmpProfilesSaveAndLoad)
{
    AddCard(false);
    {
        auto d = Make();
        for (const int id : {CDSAdvanced::kProfileId, CDSAdvanced::kSaveId, CDSAdvanced::kLoadId})
            EXPECT_FALSE(Child<QWidget>(d.get(), id)->isEnabled()) << id;
        EXPECT_EQ(Child<QComboBox>(d.get(), CDSAdvanced::kProfileId)->currentText(), "1");
    }
    // The controls are exchanged after the first dialog is gone, and a second dialog is made to
    // look at the card afresh.
    m_kernel.Device(0).controls = Card(true).controls;
    m_profile = 3;
    auto d = Make();
    for (const int id : {CDSAdvanced::kProfileId, CDSAdvanced::kSaveId, CDSAdvanced::kLoadId})
        EXPECT_TRUE(Child<QWidget>(d.get(), id)->isEnabled()) << id;
    auto* profile = Child<QComboBox>(d.get(), CDSAdvanced::kProfileId);
    EXPECT_EQ(profile->currentText(), "3");
    Shot(d.get(), QStringLiteral("AdvancedDialog"));
    // The dialog has to open the card to learn whether it has such controls; it must not keep it
    // open afterwards.
    EXPECT_EQ(OpenFds(), 0);

    // Nothing saved in profile 2 yet.
    profile->setCurrentIndex(1);
    Child<QPushButton>(d.get(), CDSAdvanced::kLoadId)->click();
    ASSERT_EQ(m_messages.size(), 1);
    EXPECT_EQ(m_messages[0], QStringLiteral("Nothing saved or could not load profile 2"));
    // The table text keeps its %d, while the message shown above has the profile number filled in.
    EXPECT_EQ(LoadString(CDSAdvanced::kIdsLoadFailed),
        QStringLiteral("Nothing saved or could not load profile %d"));

    Child<QPushButton>(d.get(), CDSAdvanced::kSaveId)->click();
    // The stored key counts from 0 where the list counts from 1: profile 2 is index 1 and goes to
    // "Motion\1". The plain "Motion" key must stay untouched.
    EXPECT_EQ(m_store.at(QStringLiteral("Motion\\1|VPA_Bright")), 77);
    EXPECT_EQ(m_store.at(QStringLiteral("Motion\\1|VPA_Bright_Flags")), 2);
    EXPECT_EQ(m_store.count(QStringLiteral("Motion|VPA_Bright")), 0u);
    // Moves the device away from 77, since otherwise the load below could do nothing and still
    // pass.
    m_kernel.Locked([&] { return m_kernel.Device(0).controls[0].value = 10; });
    Child<QPushButton>(d.get(), CDSAdvanced::kLoadId)->click();
    EXPECT_EQ(Brightness(), 77);
    // A load that works shows no message, so the count stays at the one from the empty profile.
    EXPECT_EQ(m_messages.size(), 1);
    EXPECT_EQ(OpenFds(), 0);

    // A device that cannot be opened: the general failure.
    m_entry.devicePath = QStringLiteral("/dev/video9");
    Child<QPushButton>(d.get(), CDSAdvanced::kSaveId)->click();
    ASSERT_EQ(m_messages.size(), 2);
    // 80004005 is the hexadecimal form of E_FAIL.
    EXPECT_EQ(m_messages[1], QStringLiteral("Failed: 80004005"));
}

TEST_F(AdvancedDialog, ChoicesRoundTripIntoTheRecord)
{
    AddCard(true);
    // The record stores the position in this list, not the text, so the order is part of the
    // stored format: 19 must read as SECAM_L1 and 20 as PAL_N_COMBO. Putting a text in the middle
    // would change the meaning of records already stored.
    const QStringList standards = {"Default", "NTSC_M", "NTSC_M_J", "NTSC_433", "PAL_B", "PAL_D",
        "PAL_G", "PAL_H", "PAL_I", "PAL_M", "PAL_N", "PAL_60", "SECAM_B", "SECAM_D", "SECAM_G",
        "SECAM_H", "SECAM_K", "SECAM_K1", "SECAM_L", "SECAM_L1", "PAL_N_COMBO"};
    m_record.vidStd = 19;
    m_record.yuv = 1;
    auto d = Make();
    auto* standard = Child<QComboBox>(d.get(), CDSAdvanced::kStandardId);
    QStringList texts;
    for (int i = 0; i < standard->count(); ++i)
        texts << standard->itemText(i);
    EXPECT_EQ(texts, standards);
    EXPECT_EQ(standard->currentText(), "SECAM_L1");
    EXPECT_TRUE(Child<QCheckBox>(d.get(), CDSAdvanced::kYuvId)->isChecked());
    EXPECT_FALSE(Child<QCheckBox>(d.get(), CDSAdvanced::kPreviewId)->isChecked());
    // No separate preview output on Linux: the choice is greyed and says why.
    auto* preview = Child<QCheckBox>(d.get(), CDSAdvanced::kPreviewId);
    EXPECT_FALSE(preview->isEnabled());
    EXPECT_TRUE(preview->toolTip().contains(QStringLiteral("no separate preview output")))
        << preview->toolTip().toStdString();
    Child<QCheckBox>(d.get(), CDSAdvanced::kYuvId)->setChecked(false);
    // click() does nothing on a disabled button, so the record's preview must still be 0 after
    // OnOK. setChecked, as used for the YUV box, would change even a greyed one.
    preview->click();
    standard->setCurrentIndex(20);
    d->OnOK();
    EXPECT_EQ(m_record.yuv, 0);
    EXPECT_EQ(m_record.preview, 0);
    EXPECT_EQ(m_record.vidStd, 20);

    // A value stored elsewhere is shown and kept as it is.
    m_record.preview = 1;
    auto kept = Make();
    EXPECT_TRUE(Child<QCheckBox>(kept.get(), CDSAdvanced::kPreviewId)->isChecked());
    kept->OnOK();
    EXPECT_EQ(m_record.preview, 1);
}

TEST_F(AdvancedDialog, DevicePagesThroughTheRunningCameraOrAPrivateOpen)
{
    AddCard(true);
    // A running camera has the device: its window shows the pages.
    m_running = true;
    {
        // This provider uses the kernel's plain functions, so the running camera's own descriptor
        // stays out of m_openFds. The zero checked below then shows that the dialog opened nothing
        // of its own.
        V4l2CaptureProvider provider(m_kernel.Io());
        m_runningDevice = provider.Open(provider.Enumerate().at(0));
    }
    auto d = Make(0);
    EXPECT_TRUE(Child<QWidget>(d.get(), CDSAdvanced::kSaveId)->isEnabled());
    Child<QPushButton>(d.get(), CDSAdvanced::kDriverId)->click();
    Child<QPushButton>(d.get(), CDSAdvanced::kFormatId)->click();
    // The clicks become commands to the camera's window, in click order, and the frame service is
    // not called. The record then takes the size and interval that the running camera reports.
    EXPECT_EQ(m_commands, (std::vector<unsigned> {58628, 58629}));
    EXPECT_EQ(m_record.xres, 800);
    EXPECT_EQ(m_record.yres, 600);
    EXPECT_EQ(m_record.interval, 666666);
    EXPECT_TRUE(m_pages.empty());
    EXPECT_EQ(OpenFds(), 0);
    m_runningDevice.reset();

    // Not running: the device is opened for the page and closed after it.
    m_running = false;
    d = Make(0);
    m_onFrame = [this](QWidget*, DevicePage page, ICaptureDevice& device) {
        // The private open must still be in force while the page is up, and there must be just
        // one.
        EXPECT_EQ(OpenFds(), 1);
        if (page == DevicePage::Format) {
            // The page changes the format on the device itself; the dialog then has to read it
            // back into the record, which the three checks after the click show.
            CaptureFormat f {V4L2_PIX_FMT_YUYV, 1280, 720, 333333};
            EXPECT_TRUE(device.SetFormat(f));
        }
    };
    Child<QPushButton>(d.get(), CDSAdvanced::kFormatId)->click();
    EXPECT_EQ(m_record.xres, 1280);
    EXPECT_EQ(m_record.yres, 720);
    EXPECT_EQ(m_record.interval, 333333);
    EXPECT_EQ(OpenFds(), 0);

    // The real frame lists the card's controls; moving brightness sets it.
    CDSAdvanced::Services s = Services();
    // Without a frame service the dialog brings up its own modal property frame.
    s.frame = nullptr;
    auto real = std::make_unique<CDSAdvanced>(
        m_entry, m_record, nullptr, QStringLiteral("Door"), m_filters, nullptr, std::move(s));
    bool shown = false;
    // The click below does not return until the frame closes, so the work on the frame is queued
    // beforehand and runs inside the frame's own event loop. An ASSERT here leaves just the
    // lambda; the shown flag tells the test that the frame was reached.
    QTimer::singleShot(0, [&] {
        auto* frame = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        ASSERT_TRUE(frame);
        shown = true;
        // The frame names each slider by the decimal V4L2 control id.
        auto* slider = frame->findChild<QSlider*>(QString::number(V4L2_CID_BRIGHTNESS));
        ASSERT_TRUE(slider);
        EXPECT_EQ(OpenFds(), 1);
        slider->setValue(200);
        Shot(frame, QStringLiteral("AdvancedDriverFrame"));
        frame->accept();
    });
    Child<QPushButton>(real.get(), CDSAdvanced::kDriverId)->click();
    EXPECT_TRUE(shown);
    EXPECT_EQ(Brightness(), 200);
    EXPECT_EQ(OpenFds(), 0);

    // A device that cannot be opened: nothing, no message.
    m_entry.devicePath = QStringLiteral("/dev/video7");
    m_pages.clear();
    // The dialog made earlier reads the changed path from m_entry. In contrast to Save, a failed
    // open here is silent, and the record keeps the 1280 from the last page.
    Child<QPushButton>(d.get(), CDSAdvanced::kDriverId)->click();
    Child<QPushButton>(d.get(), CDSAdvanced::kFormatId)->click();
    EXPECT_TRUE(m_pages.empty());
    EXPECT_TRUE(m_messages.isEmpty());
    EXPECT_EQ(m_record.xres, 1280);
}

TEST_F(AdvancedDialog, EffectFiltersReplaceThePageListOnOk)
{
    AddCard(true);
    m_filters = {IdAt(0)};
    CDSAdvanced::Services s = Services();
    bool accept = false;
    // Adds a filter whether or not it reports acceptance. The first call returns false, so its
    // addition must be dropped; the second must again start from one filter, giving two and not
    // three. The dialog therefore has to hand out a copy of the page's list.
    s.filters = [&](QWidget*, CCameraWnd*, QStringList& list) {
        list << IdAt(1);
        return accept;
    };
    CDSAdvanced d(m_entry, m_record, nullptr, QStringLiteral("Door"), m_filters, nullptr, s);
    Child<QPushButton>(&d, CDSAdvanced::kFiltersId)->click();
    EXPECT_EQ(m_filters, QStringList {IdAt(0)});
    accept = true;
    Child<QPushButton>(&d, CDSAdvanced::kFiltersId)->click();
    EXPECT_EQ(m_filters, (QStringList {IdAt(0), IdAt(1)}));
}

// ---------------------------------------------------------------------------
// Video Filters

QStringList Lines(QListWidget* list)
{
    QStringList lines;
    for (int i = 0; i < list->count(); ++i)
        lines << list->item(i)->text();
    return lines;
}

// The states come in the order up, down, remove, properties, which is how the expected rows below
// are to be read.
std::vector<bool> MoveStates(QWidget* d)
{
    std::vector<bool> states;
    for (const int id : {CVideoFiltersDlg::kMoveUpId, CVideoFiltersDlg::kMoveDownId,
             CVideoFiltersDlg::kRemoveId, CVideoFiltersDlg::kPropertiesId})
        states.push_back(Child<QPushButton>(d, id)->isEnabled());
    return states;
}

TEST(VideoFiltersDialog, OrderButtonsAndUnknownIds)
{
    // An id the catalogue does not have is shown as the id itself, and it keeps its place and can
    // be moved past or removed like the others.
    const QString unknown = QStringLiteral("{58C1FE30-DD8E-11D3-9057-000000000000}");
    const QStringList caller = {IdAt(0), IdAt(1), IdAt(3), unknown};
    CVideoFiltersDlg d(nullptr, caller);
    QListWidget* list = d.List();
    EXPECT_EQ(list->objectName(), "1092");
    EXPECT_EQ(Lines(list),
        (QStringList {Catalogue()[0].name, Catalogue()[1].name, Catalogue()[3].name, unknown}));
    EXPECT_EQ(MoveStates(&d), (std::vector<bool> {false, false, false, false}));
    Shot(&d, QStringLiteral("VideoFiltersDialog"));

    list->setCurrentRow(1);
    // Without a camera (a camera being added) no properties.
    EXPECT_EQ(MoveStates(&d), (std::vector<bool> {true, true, true, false}));
    d.OnMoveUp();
    EXPECT_EQ(d.Filters(), (QStringList {IdAt(1), IdAt(0), IdAt(3), unknown}));
    // A move clears the selection and so greys the buttons; each further step has to select a row
    // again.
    EXPECT_TRUE(list->selectedItems().isEmpty());
    EXPECT_EQ(MoveStates(&d), (std::vector<bool> {false, false, false, false}));
    list->setCurrentRow(3);
    // The last row cannot go down, and row 0 below cannot go up.
    EXPECT_EQ(MoveStates(&d), (std::vector<bool> {true, false, true, false}));
    list->setCurrentRow(0);
    EXPECT_EQ(MoveStates(&d), (std::vector<bool> {false, true, true, false}));
    d.OnMoveDown();
    EXPECT_EQ(d.Filters(), (QStringList {IdAt(0), IdAt(1), IdAt(3), unknown}));
    list->setCurrentRow(3);
    d.OnRemove();
    EXPECT_EQ(d.Filters(), (QStringList {IdAt(0), IdAt(1), IdAt(3)}));
    EXPECT_EQ(list->count(), 3);
    EXPECT_TRUE(list->selectedItems().isEmpty());
    // The caller's list is the caller's until it takes the dialog's.
    EXPECT_EQ(caller.size(), 4);
}

TEST(VideoFiltersDialog, AddOffersTheCatalogueMinusTheListSortedByName)
{
    // One id is in lower case, so leaving out filters already in the list must not depend on case.
    const QStringList current = {IdAt(2), IdAt(5).toLower()};
    CAddVideoFilterDlg add(current);
    EXPECT_FALSE(add.OkButton()->isEnabled());
    const QStringList lines = Lines(add.List());
    QStringList sorted = lines;
    std::sort(sorted.begin(), sorted.end(),
        [](const QString& a, const QString& b) { return QString::localeAwareCompare(a, b) < 0; });
    EXPECT_EQ(lines, sorted);
    ASSERT_EQ(lines.size(), int(Catalogue().size()) - 2);
    ASSERT_EQ(add.Candidates().size(), lines.size());
    for (int i = 0; i < lines.size(); ++i) {
        // The candidates run parallel to the rows shown: the id at place i must belong to the name
        // in row i, because the choice is taken by row.
        const CatalogueEntry* e = FindEntry(add.Candidates()[i]);
        ASSERT_TRUE(e);
        EXPECT_EQ(lines[i], QLatin1String(e->name));
        EXPECT_FALSE(current.contains(add.Candidates()[i], Qt::CaseInsensitive));
    }
    Shot(&add, QStringLiteral("AddVideoFilterDialog"));
    add.List()->setCurrentRow(2);
    EXPECT_TRUE(add.OkButton()->isEnabled());
    add.OkButton()->click();
    EXPECT_EQ(add.result(), QDialog::Accepted);
    EXPECT_EQ(add.m_chosen, add.Candidates()[2]);

    // Through the list dialog: appended at the end.
    CVideoFiltersDlg::Services s;
    // Answers in place of the modal Add dialog and checks that it is given the current list.
    s.add = [&](QWidget*, const QStringList& list) {
        EXPECT_EQ(list, current);
        return IdAt(7);
    };
    CVideoFiltersDlg d(nullptr, current, nullptr, s);
    d.OnAdd();
    // The ids already there keep their spelling, lower case included.
    EXPECT_EQ(d.Filters(), (QStringList {IdAt(2), IdAt(5).toLower(), IdAt(7)}));
}

TEST(VideoFilterProperties, ControlsFollowTheOptionsAndApplyPostsChanges)
{
    const CatalogueEntry& eq = *FindEntry(QStringLiteral("{7B475540-63C5-5E9E-998C-101DC1147F10}"));
    const CatalogueEntry& edges
        = *FindEntry(QStringLiteral("{9BAE8828-E645-5685-97E5-1CEE8B32B4D7}"));
    std::vector<Options> applied;
    CVideoFilterPropsDlg d(eq, {{QStringLiteral("brightness"), QStringLiteral("9")}},
        [&](const Options& changed) { applied.push_back(changed); });
    auto* brightness = d.findChild<QDoubleSpinBox*>(QStringLiteral("brightness"));
    ASSERT_TRUE(brightness);
    EXPECT_DOUBLE_EQ(brightness->minimum(), -1.0);
    EXPECT_DOUBLE_EQ(brightness->maximum(), 1.0);
    EXPECT_DOUBLE_EQ(brightness->value(), 1.0); // stored 9, clamped
    EXPECT_DOUBLE_EQ(d.findChild<QDoubleSpinBox*>(QStringLiteral("contrast"))->value(), 1.0);
    Shot(&d, QStringLiteral("VideoFilterProperties"));
    // Nothing was edited, so nothing is posted, although the box shows 1 where 9 was stored.
    d.Apply();
    EXPECT_TRUE(applied.empty());
    brightness->setValue(0.25);
    d.Buttons()->button(QDialogButtonBox::Apply)->click();
    ASSERT_EQ(applied.size(), 1u);
    // Just the option that changed is posted, as text; contrast is left out.
    EXPECT_EQ(applied[0], (Options {{QStringLiteral("brightness"), QStringLiteral("0.25")}}));

    // The kind of option picks the control: a combo box for named choices, a check box for a
    // switch, a spin box for a whole number. With no stored options the default is shown, here
    // "wires".
    CVideoFilterPropsDlg e(edges, {}, nullptr);
    auto* mode = e.findChild<QComboBox*>(QStringLiteral("mode"));
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->count(), 3);
    EXPECT_EQ(mode->currentText(), "wires");
    const CatalogueEntry& balance
        = *FindEntry(QStringLiteral("{51E3B007-AF4A-5358-84AA-F816EC819275}"));
    CVideoFilterPropsDlg b(balance, {{QStringLiteral("pl"), QStringLiteral("1")}}, nullptr);
    auto* pl = b.findChild<QCheckBox*>(QStringLiteral("pl"));
    ASSERT_TRUE(pl);
    EXPECT_TRUE(pl->isChecked());
    const CatalogueEntry& blur
        = *FindEntry(QStringLiteral("{049A172C-9614-5929-B8C6-AA8BCCF95617}"));
    CVideoFilterPropsDlg g(blur, {}, nullptr);
    auto* steps = g.findChild<QSpinBox*>(QStringLiteral("steps"));
    ASSERT_TRUE(steps);
    EXPECT_EQ(steps->maximum(), 6);
}

TEST(VideoFilterProperties, ChangesAreStoredAndReachTheLastRunningInstance)
{
    // Has to live to the end of the test, which writes to and reads from the registry.
    TempDataRoot root;
    const QString key = QStringLiteral("Cameras\\Door");
    const QString eq = QStringLiteral("{7B475540-63C5-5E9E-998C-101DC1147F10}");
    const QString hflip = IdAt(0);
    constexpr int w = 32, h = 16;
    // The same filter stands at places 0 and 2, so the result tells which one was reached: the
    // post below must return 2. The flip between them does not alter a uniform picture.
    auto chain = std::make_shared<VideoFilterChain>(
        std::vector<VideoFilterChain::Link> {{eq, {}}, {hflip, {}}, {eq, {}}}, nullptr);
    // Four bytes per pixel, 32 x 16 x 4 = 2048, all set to 60.
    std::vector<uint8_t> picture(size_t(w * h * 4), 60);
    ASSERT_TRUE(chain->Process(picture.data(), long(picture.size()), w, h));
    const uint8_t before = picture[0];

    // The id is passed in lower case but must be stored under the catalogue's spelling, since the
    // reads below use that one.
    EXPECT_EQ(StoreAndPostFilterOptions(kRegistryRoot, key, eq.toLower(), chain,
                  {{QStringLiteral("brightness"), QStringLiteral("0.5")}}),
        2);
    // Process works in place, so the picture is filled again to start from the same values as the
    // first run.
    std::fill(picture.begin(), picture.end(), 60);
    ASSERT_TRUE(chain->Process(picture.data(), long(picture.size()), w, h));
    EXPECT_GT(picture[0], before + 60);
    EXPECT_EQ(ReadVideoFilterOptions(kRegistryRoot, key, eq),
        (Options {{QStringLiteral("brightness"), QStringLiteral("0.5")}}));
    EXPECT_EQ(GetRegString(kRegistryRoot, key + QStringLiteral("\\VFilterOptions\\") + eq,
                  QStringLiteral("brightness"), QString()),
        QStringLiteral("0.5"));

    // Not running, or not a catalogue id: stored only, or not at all.
    EXPECT_EQ(StoreAndPostFilterOptions(kRegistryRoot, key, IdAt(4), chain,
                  {{QStringLiteral("h"), QStringLiteral("90")}}),
        -1);
    // This filter is in the catalogue but not in the chain: -1 says that no instance was reached,
    // yet the option is stored.
    EXPECT_EQ(ReadVideoFilterOptions(kRegistryRoot, key, IdAt(4)).size(), 1u);
    const QString foreign = QStringLiteral("{58C1FE30-DD8E-11D3-9057-000000000000}");
    EXPECT_EQ(StoreAndPostFilterOptions(kRegistryRoot, key, foreign, nullptr,
                  {{QStringLiteral("h"), QStringLiteral("90")}}),
        -1);
    EXPECT_TRUE(ReadVideoFilterOptions(kRegistryRoot, key, foreign).empty());
    // ExistingOnly opens the key without creating it, so the fallback "none" shows that nothing
    // was stored for the foreign id.
    EXPECT_EQ(GetRegString(kRegistryRoot, key + QStringLiteral("\\VFilterOptions\\") + foreign,
                  QStringLiteral("h"), QStringLiteral("none"), KeyOpen::ExistingOnly),
        QStringLiteral("none"));
}

} // namespace
} // namespace zk::test
