// The Audio page and the Record Message dialog on a private PulseAudio
// server whose pipe input "zk_in" is fed a 440 Hz tone: the page lists the
// input by its description and stores its name and path; on a camera whose
// audio runs on that input the gain slider sets the input's volume and the
// meter follows the camera's level; the dialog records the input into a WAV
// file it saves where it is told (moved, or copied), plays it in a loop on
// the default output, deletes it on Cancel and stays open when it cannot
// save.
#include "app/AudioDevices.h"
#include "camera/CamThread.h"
#include "dialogs/CCamAudio.h"
#include "dialogs/CCameraProps.h"
#include "dialogs/CRecordMessageDlg.h"
#include "tests/camera/CameraFixture.h"
#include "tests/dialogs/SheetTestSupport.h"
#include "tests/peers/PulseServerSuite.h"
#include "tests/support/TestPaths.h"
#include "tests/support/ToneFrequency.h"
#include "tests/support/WaitUntil.h"
#include "ui/controls/TextProgressCtrl.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTemporaryDir>
#include <QThread>

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace zk::test {
namespace {

const QString kKey = QStringLiteral("Cameras\\cam");
const QString kInput = QString::fromLatin1(PulseServer::kInputDescription);

QString RunTool(const QString& program, const QStringList& arguments)
{
    QProcess p;
    p.start(program, arguments);
    p.waitForFinished(10000);
    return QString::fromLocal8Bit(p.readAllStandardOutput());
}

// Lets the GUI run for `ms`.
void Spin(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QApplication::processEvents();
        QThread::msleep(5);
    }
}

// The loud stretches of 44100 Hz stereo s16, as the count of bursts
// separated by at least `gapMs` of quiet, and the end of the last loud
// sample in ms (-1 for silence).
struct Bursts {
    int count = 0;
    int lastLoudMs = -1;
};
Bursts CountBursts(const QByteArray& pcm, int gapMs = 150, int threshold = 500)
{
    const auto* s = reinterpret_cast<const int16_t*>(pcm.constData());
    const qsizetype frames = pcm.size() / 4;
    const qsizetype gap = qsizetype(gapMs) * 44100 / 1000;
    Bursts b;
    qsizetype lastLoud = -1;
    for (qsizetype i = 0; i < frames; ++i) {
        if (std::abs(s[2 * i]) > threshold || std::abs(s[2 * i + 1]) > threshold) {
            if (lastLoud < 0 || i - lastLoud > gap)
                ++b.count;
            lastLoud = i;
        }
    }
    if (lastLoud >= 0)
        b.lastLoudMs = int(lastLoud * 1000 / 44100);
    return b;
}

class AudioPagePulse : public zk::test::PulseServerSuiteOf<CameraFixture> {
protected:
    void SetUp() override
    {
        PulseServerSuiteOf::SetUp();
        if (IsSkipped())
            return;
        RunTool(QStringLiteral("pactl"),
            {QStringLiteral("set-source-volume"), QStringLiteral("zk_in"), QStringLiteral("100%")});
        QDir().mkpath(m_root.file(QStringLiteral("Sounds")));
        // A reader that keeps the input running: a suspended pipe input
        // would hand the next stream the backlog of its pipe at once.
        m_keepAlive = std::make_unique<zk::PcmCapture>();
        ASSERT_TRUE(m_keepAlive->Open(QStringLiteral("zk_in"), zk::PcmFormat {8000, 1, 16}, 1600,
            [](std::span<const uint8_t>) {}));
        QThread::msleep(300);
    }
    ~AudioPagePulse() override
    {
        m_sheet.reset();
        StopStandIn();
        m_keepAlive.reset();
    }

    void OpenSheet(CCameraWnd* camera)
    {
        m_request = CameraSheetRequest();
        m_request.camera = camera;
        m_request.keyName = m_request.newName = QStringLiteral("cam");
        m_request.shortName = QStringLiteral("Cam1");
        CCameraProps::Services services;
        services.cameraCommand = [](unsigned) {};
        m_sheet = std::make_unique<CCameraProps>(m_request, CCameraProps::PageFactory(), services);
        m_page = static_cast<CCamAudio*>(m_sheet->Page(CCameraProps::kAudioPage));
        m_sheet->CreateSheet();
        ASSERT_TRUE(m_sheet->SetActivePage(CCameraProps::kAudioPage));
    }
    template <typename T> T* Control(QWidget* parent, int id)
    {
        T* control = parent->findChild<T*>(QString::number(id));
        EXPECT_NE(control, nullptr) << id;
        return control;
    }
    static void Choose(QComboBox* combo, const QString& text)
    {
        const int index = combo->findText(text, Qt::MatchExactly);
        ASSERT_GE(index, 0) << text.toStdString();
        combo->setCurrentIndex(index);
        emit combo->activated(index);
    }

    // What the camera thread does with the camera's sound for the level:
    // each block's level into the peak meter, the peak into the camera. The
    // camera's test clock follows the real one, so the blocks fall due.
    void StartStandIn(CCameraWnd& camera)
    {
        m_standInRun = true;
        m_standIn = std::thread([this, &camera] {
            AGCB& queue = camera.Engine()->audioQueue;
            AudioPeakMeter meter;
            QElapsedTimer clock;
            clock.start();
            const uint64_t start = m_clock.NowMs();
            meter.Reset(start);
            while (m_standInRun) {
                const uint64_t now = start + uint64_t(clock.elapsed());
                if (now > m_clock.NowMs())
                    m_clock.Advance(now - m_clock.NowMs());
                AudioBlock block;
                while (queue.Pop(&block)) {
                    meter.Add(AudioBlockLevel(block.data, block.length, 16), m_clock.NowMs());
                    camera.m_audioPeakLevel = meter.Peak();
                    queue.Pop(nullptr);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    void StopStandIn()
    {
        m_standInRun = false;
        if (m_standIn.joinable())
            m_standIn.join();
    }

    // The capture devices with the index of "zk_in".
    int InputIndex(const CAudioDeviceManager& devices)
    {
        for (size_t i = 0; i < devices.CaptureDevices().size(); ++i) {
            if (devices.CaptureDevices()[i]->Info().name == QStringLiteral("zk_in"))
                return int(i);
        }
        return -1;
    }

    // A Record Message dialog that saves to `target`, with `move` in place
    // of the file system's rename when given.
    std::unique_ptr<CRecordMessageDlg> Recorder(CAudioDeviceManager& devices, const QString& target,
        std::function<bool(const QString&, const QString&)> move = {})
    {
        RecordMessageServices services;
        services.pickSaveFile
            = [this, target](QWidget*, const QString& title, const QString& folder,
                  const QString& filter, const QString& suffix) -> std::optional<QString> {
            m_pickedTitle = title;
            m_pickedFolder = folder;
            m_pickedFilter = filter;
            m_pickedSuffix = suffix;
            return target;
        };
        services.move = std::move(move);
        auto dialog = std::make_unique<CRecordMessageDlg>(nullptr, &devices, services);
        dialog->show();
        return dialog;
    }
    // Records `ms` of the input fed `toneMs` of the tone, in format
    // `format`, then stops.
    void RecordTone(CRecordMessageDlg& dialog, int device, int format, int ms, int toneMs)
    {
        Choose(Control<QComboBox>(&dialog, CRecordMessageDlg::kDeviceId),
            Control<QComboBox>(&dialog, CRecordMessageDlg::kDeviceId)->itemText(device));
        Control<QComboBox>(&dialog, CRecordMessageDlg::kFormatId)->setCurrentIndex(format);
        Control<QPushButton>(&dialog, CRecordMessageDlg::kRecordId)->click();
        ASSERT_TRUE(dialog.Recording());
        s_pulse->feed(PulseServer::Tone(440, toneMs, 12000));
        Spin(ms);
    }

    CameraSheetRequest m_request;
    std::unique_ptr<CCameraProps> m_sheet;
    CCamAudio* m_page = nullptr;
    std::unique_ptr<zk::PcmCapture> m_keepAlive;
    std::thread m_standIn;
    std::atomic<bool> m_standInRun {false};
    QString m_pickedTitle, m_pickedFolder, m_pickedFilter, m_pickedSuffix;
};

TEST_F(AudioPagePulse, ThePageListsTheInputByItsDescriptionAndStoresItsNameAndPath)
{
    SetRegDword(kRegistryRoot, kKey, QStringLiteral("audio"), 1);
    SetRegDword(kRegistryRoot, kKey, QStringLiteral("audio_type"), 1);
    OpenSheet(nullptr);
    auto* devices = Control<QComboBox>(m_page, CCamAudio::kDeviceId);
    ASSERT_GE(devices->findText(kInput), 0);
    Choose(devices, kInput);
    // Its own spec (8 kHz mono 16-bit) leads the formats.
    EXPECT_EQ(Control<QComboBox>(m_page, CCamAudio::kFormatId)->itemText(0),
        QStringLiteral(" 8.000 kHz, 16-bit mono"));
    EXPECT_EQ(Control<QComboBox>(m_page, CCamAudio::kFormatId)->currentText(),
        QStringLiteral(" 8.000 kHz, 16-bit mono"));
    WhenModal([this] { m_sheet->OkButton()->click(); });
    EXPECT_EQ(m_sheet->exec(), kSheetIdOk);
    EXPECT_EQ(StoredString(kKey, "audio_name"), kInput);
    EXPECT_EQ(StoredString(kKey, "audio_path"), QStringLiteral("zk_in"));
}

TEST_F(AudioPagePulse, OnARunningCameraTheGainSetsTheInputAndTheMeterFollowsItsLevel)
{
    for (const auto& [name, value] :
        std::map<QString, DWORD> {{QStringLiteral("audio"), 1}, {QStringLiteral("audio_type"), 1},
            {QStringLiteral("audio_trigger"), 1}, {QStringLiteral("audio_sense"), 10000}})
        SetRegDword(kRegistryRoot, kKey, name, value);
    SetRegString(kRegistryRoot, kKey, kInput, QStringLiteral("audio_name"));
    CCameraWnd* camera = MakeCamera(QStringLiteral("cam"));
    CCameraEngine& engine = *camera->Engine();
    WAVEFORMATEX format {};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = 1;
    format.nSamplesPerSec = 8000;
    format.wBitsPerSample = 16;
    format = WithDerivedSizes(format);
    engine.audioQueue.Reset(&format);
    ASSERT_EQ(engine.audioSource.Start(QStringLiteral("Cam1"), QStringLiteral("zk_in"), kInput,
                  QStringLiteral("Microphone"), 0.5, engine.audioQueue),
        S_OK);
    StartStandIn(*camera);

    OpenSheet(camera);
    auto* gain = Control<QSlider>(m_page, CCamAudio::kGainId);
    ASSERT_TRUE(gain->isEnabled());
    gain->setValue(3000);
    EXPECT_TRUE(RunTool(
        QStringLiteral("pactl"), {QStringLiteral("get-source-volume"), QStringLiteral("zk_in")})
                    .contains(QStringLiteral(" 30%")))
        << RunTool(QStringLiteral("pactl"),
               {QStringLiteral("get-source-volume"), QStringLiteral("zk_in")})
               .toStdString();
    gain->setValue(10000);

    auto* meter = Control<CTextProgressCtrl>(m_page, CCamAudio::kMeterId);
    ASSERT_TRUE(m_page->MeterTimerRunning());
    // Quiet input first.
    ASSERT_TRUE(WaitUntil(
        [&] {
            QApplication::processEvents();
            return camera->m_audioPeakLevel.load() < 100;
        },
        5000));
    Spin(400);
    EXPECT_LT(meter->GetPos(), 5);
    QElapsedTimer fed;
    s_pulse->feed(PulseServer::Tone(440, 2000, 12000));
    fed.start();
    while (meter->GetPos() < 100 && fed.elapsed() < 3000) {
        QApplication::processEvents();
        QThread::msleep(5);
    }
    EXPECT_LT(fed.elapsed(), 400) << "the meter rose only after " << fed.elapsed() << " ms";
    // The formula over the camera's level, at two sensitivities.
    auto* sense = Control<QSlider>(m_page, CCamAudio::kSenseId);
    for (int sensitivity : {10000, 25000}) {
        sense->setValue(sensitivity);
        const uint32_t before = camera->m_audioPeakLevel.load();
        m_page->OnTimer(CCamAudio::kMeterTimerId);
        const uint32_t after = camera->m_audioPeakLevel.load();
        const int low = zk::audiopage::LevelMeterPosition(std::min(before, after), sensitivity);
        const int high = zk::audiopage::LevelMeterPosition(std::max(before, after), sensitivity);
        EXPECT_GE(meter->GetPos(), low) << sensitivity;
        EXPECT_LE(meter->GetPos(), high) << sensitivity;
        EXPECT_GT(meter->GetPos(), 100) << sensitivity;
    }
    // Trigger off: empty and stopped while the tone goes on.
    Control<QCheckBox>(m_page, CCamAudio::kTriggerId)->click();
    EXPECT_FALSE(m_page->MeterTimerRunning());
    Spin(400);
    EXPECT_EQ(meter->GetPos(), 0);

    m_sheet.reset();
    StopStandIn();
    engine.audioSource.Stop();
}

TEST_F(AudioPagePulse, RecordMessageSavesTwoSecondsOfTheInputAndTheChoices)
{
    CAudioDeviceManager devices;
    devices.Enumerate();
    const int device = InputIndex(devices);
    ASSERT_GE(device, 0);
    const QString target = m_root.file(QStringLiteral("Sounds/message.wav"));
    auto dialog = Recorder(devices, target);
    const QString temporary = dialog->FileName();
    EXPECT_TRUE(temporary.startsWith(m_root.path())) << temporary.toStdString();
    auto* ok = Control<QPushButton>(dialog.get(), 1);
    EXPECT_FALSE(ok->isEnabled());
    EXPECT_FALSE(Control<QPushButton>(dialog.get(), CRecordMessageDlg::kPlayId)->isEnabled());
    EXPECT_FALSE(Control<QPushButton>(dialog.get(), CRecordMessageDlg::kStopId)->isEnabled());
    const QString folder = BuildPath(QStringLiteral("test-output"));
    QDir().mkpath(folder);
    dialog->grab().save(folder + QStringLiteral("/RecordMessage.png"));

    // Format 11: 44100 Hz stereo 16-bit.
    RecordTone(*dialog, device, 11, 2000, 2000);
    EXPECT_TRUE(Control<QPushButton>(dialog.get(), CRecordMessageDlg::kStopId)->isEnabled());
    EXPECT_FALSE(Control<QPushButton>(dialog.get(), CRecordMessageDlg::kRecordId)->isEnabled());
    Control<QPushButton>(dialog.get(), CRecordMessageDlg::kStopId)->click();
    ok->click();
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    EXPECT_EQ(dialog->FileName(), target);
    EXPECT_FALSE(QFileInfo::exists(temporary));
    EXPECT_EQ(m_pickedTitle, QStringLiteral("Save audio clip..."));
    EXPECT_EQ(m_pickedFolder, m_root.file(QStringLiteral("Sounds")));
    EXPECT_EQ(m_pickedFilter, QStringLiteral("Wave sound files (*.wav)"));
    EXPECT_EQ(m_pickedSuffix, QStringLiteral("wav"));
    EXPECT_EQ(StoredDword(QStringLiteral("AudioRecorder"), "device"), DWORD(device));
    EXPECT_EQ(StoredDword(QStringLiteral("AudioRecorder"), "format"), 11u);

    const QString probe = RunTool(QStringLiteral("ffprobe"),
        {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
            QStringLiteral("stream=codec_name,sample_rate,channels,duration"),
            QStringLiteral("-of"), QStringLiteral("default=nw=1"), target});
    EXPECT_TRUE(probe.contains(QStringLiteral("codec_name=pcm_s16le"))) << probe.toStdString();
    EXPECT_TRUE(probe.contains(QStringLiteral("sample_rate=44100"))) << probe.toStdString();
    EXPECT_TRUE(probe.contains(QStringLiteral("channels=2"))) << probe.toStdString();
    const qsizetype at = probe.indexOf(QStringLiteral("duration="));
    ASSERT_GE(at, 0);
    const double seconds = probe.mid(at + 9).section(u'\n', 0, 0).toDouble();
    EXPECT_NEAR(seconds, 2.0, 0.1) << probe.toStdString();
    QFile file(target);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray samples = file.readAll().mid(56);
    EXPECT_NEAR(LoudToneFrequency(samples, 44100, 2, 60), 440.0, 3.0);
}

TEST_F(AudioPagePulse, PlayLoopsTheRecordingUntilStopAndCancelDeletesIt)
{
    CAudioDeviceManager devices;
    devices.Enumerate();
    const int device = InputIndex(devices);
    ASSERT_GE(device, 0);
    auto dialog = Recorder(devices, m_root.file(QStringLiteral("Sounds/unused.wav")));
    const QString temporary = dialog->FileName();
    // What an earlier case fed has played out.
    Spin(1000);
    // A short tone at the start of a second of sound.
    RecordTone(*dialog, device, 2, 900, 300);
    Control<QPushButton>(dialog.get(), CRecordMessageDlg::kStopId)->click();
    EXPECT_FALSE(dialog->Recording());
    EXPECT_TRUE(Control<QPushButton>(dialog.get(), 1)->isEnabled());
    EXPECT_GT(QFileInfo(temporary).size(), 11025);

    PulseServer::Recorder output(*s_pulse, QStringLiteral("zk_a"));
    Control<QPushButton>(dialog.get(), CRecordMessageDlg::kPlayId)->click();
    ASSERT_TRUE(dialog->Playing());
    EXPECT_FALSE(Control<QPushButton>(dialog.get(), CRecordMessageDlg::kPlayId)->isEnabled());
    // Some four rounds of the 0.9 s recording: at least two must sound,
    // with room for a slow start on a loaded machine.
    Spin(3600);
    const Bursts played = CountBursts(output.stop());
    EXPECT_GE(played.count, 2) << "the recording did not play again";

    // Stop silences the output within 200 ms.
    Control<QPushButton>(dialog.get(), CRecordMessageDlg::kStopId)->click();
    PulseServer::Recorder after(*s_pulse, QStringLiteral("zk_a"));
    Spin(800);
    EXPECT_LT(CountBursts(after.stop()).lastLoudMs, 200);

    Control<QPushButton>(dialog.get(), 2)->click();
    EXPECT_EQ(dialog->result(), QDialog::Rejected);
    EXPECT_FALSE(QFileInfo::exists(temporary));
    EXPECT_EQ(StoredDword(QStringLiteral("AudioRecorder"), "format"), 0xDEADu);
}

TEST_F(AudioPagePulse, ARecordingThatCannotBeMovedIsCopiedAndAnUnwritableTargetKeepsTheDialog)
{
    CAudioDeviceManager devices;
    devices.Enumerate();
    const int device = InputIndex(devices);
    ASSERT_GE(device, 0);

    struct Row {
        const char* what;
        QString target;
        std::function<bool(const QString&, const QString&)> move;
    };
    std::vector<Row> rows;
    // The file system's rename refusing, where the target shares the
    // temporary folder's file system.
    rows.push_back({"forced", m_root.file(QStringLiteral("Sounds/copied.wav")),
        [](const QString&, const QString&) { return false; }});
    // Another file system, when /dev/shm is one.
    struct stat shm {
    }, root {};
    QTemporaryDir shmDir(QStringLiteral("/dev/shm/zk-audio-XXXXXX"));
    if (shmDir.isValid() && ::stat("/dev/shm", &shm) == 0
        && ::stat(QFile::encodeName(m_root.path()).constData(), &root) == 0
        && shm.st_dev != root.st_dev)
        rows.push_back({"other file system", shmDir.filePath(QStringLiteral("msg.wav")), {}});
    for (const Row& row : rows) {
        // An older file at the target is replaced.
        {
            QFile old(row.target);
            ASSERT_TRUE(old.open(QIODevice::WriteOnly)) << row.what;
            old.write("old");
        }
        auto dialog = Recorder(devices, row.target, row.move);
        const QString temporary = dialog->FileName();
        RecordTone(*dialog, device, 2, 400, 300);
        Control<QPushButton>(dialog.get(), CRecordMessageDlg::kStopId)->click();
        Control<QPushButton>(dialog.get(), 1)->click();
        EXPECT_EQ(dialog->result(), QDialog::Accepted) << row.what;
        EXPECT_FALSE(QFileInfo::exists(temporary)) << row.what;
        QFile saved(row.target);
        ASSERT_TRUE(saved.open(QIODevice::ReadOnly)) << row.what;
        EXPECT_EQ(saved.read(4), QByteArray("RIFF")) << row.what;
        EXPECT_GT(saved.size(), 4000) << row.what;
    }

    // A target that cannot be written (its folder is a file): the dialog
    // stays, nothing is written and the recording is kept.
    SetRegDword(kRegistryRoot, QStringLiteral("AudioRecorder"), QStringLiteral("format"), 5);
    const QString locked = m_root.file(QStringLiteral("locked"));
    {
        QFile notAFolder(locked);
        ASSERT_TRUE(notAFolder.open(QIODevice::WriteOnly));
        notAFolder.write("file");
    }
    auto dialog = Recorder(devices, locked + QStringLiteral("/msg.wav"));
    const QString temporary = dialog->FileName();
    RecordTone(*dialog, device, 2, 400, 300);
    Control<QPushButton>(dialog.get(), CRecordMessageDlg::kStopId)->click();
    Control<QPushButton>(dialog.get(), 1)->click();
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_NE(dialog->result(), QDialog::Accepted);
    EXPECT_EQ(dialog->FileName(), temporary);
    EXPECT_TRUE(QFileInfo::exists(temporary));
    EXPECT_TRUE(QFileInfo(locked).isFile());
    EXPECT_EQ(QFileInfo(locked).size(), 4);
    EXPECT_EQ(StoredDword(QStringLiteral("AudioRecorder"), "format"), 5u);
    Control<QPushButton>(dialog.get(), 2)->click();
    EXPECT_FALSE(QFileInfo::exists(temporary));
}

} // namespace
} // namespace zk::test
