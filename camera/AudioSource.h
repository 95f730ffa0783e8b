#pragma once
// A camera's sound from a local audio input (a sound server source) into its
// audio queue, with the input's mixer: the input line (a port of the source)
// and its level (the source's volume).

#include "app/WaveFormat.h"
#include "platform/errors/Errors.h"
#include "platform/media/PcmCapture.h"

#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class AGCB;

// The device a camera's audio settings name: with a path, the first whose
// name (the server's) equals it; else the first whose description equals the
// name; else, without a name, the first (the default input leads the list).
// -1 when none matches.
int ChooseAudioDevice(
    const std::vector<zk::AudioDeviceInfo>& devices, const QString& path, const QString& name);

// The format as the queue keeps it: PCM, block alignment = channels x bits /
// 8, bytes per second = block alignment x rate, extra size 18.
WAVEFORMATEX NormalisedAudioFormat(WAVEFORMATEX format);

// The capture fragment: a tenth of a second (block alignment x rate / 10),
// whole frames, at least one frame.
uint32_t AudioFragmentBytes(const WAVEFORMATEX& format);

// The input mixer of the sound server; tests put in a fake.
class IAudioInputMixer {
public:
    virtual ~IAudioInputMixer() = default;
    virtual std::vector<zk::AudioPortInfo> Ports(const QString& source) = 0;
    virtual bool SetPort(const QString& source, const QString& port) = 0;
    virtual bool SetVolume(const QString& source, double gain) = 0;
};
// The sound server's own.
std::shared_ptr<IAudioInputMixer> SystemInputMixer();

// The mixer of one capture source: the port that is the input line and the
// source's volume.
class CWaveInMixer {
public:
    explicit CWaveInMixer(std::shared_ptr<IAudioInputMixer> mixer = SystemInputMixer());
    // Opens the mixer of `source` and looks for the line `inputLine`.
    void Open(const QString& source, const QString& inputLine);
    // Records the port whose description or name equals the line (any case);
    // returns whether one did.
    bool FindInputLine(const QString& inputLine);
    // Makes the recorded port active; false without one.
    bool SelectInput(bool selected);
    // The source's volume: gain x the normal volume.
    bool SetVolume(double gain);
    void Close();
    bool IsOpen() const { return !m_source.isEmpty(); }
    // The recorded port's name; empty without one.
    const QString& InputPort() const { return m_port; }

private:
    std::shared_ptr<IAudioInputMixer> m_mixer;
    QString m_source;
    QString m_port;
};

class CAudioSource {
public:
    CAudioSource();
    ~CAudioSource();
    CAudioSource(const CAudioSource&) = delete;
    CAudioSource& operator=(const CAudioSource&) = delete;

    // Starts capturing from a local audio input into `queue`: the camera's
    // short name, "audio_path", "audio_name", "audio_input" and the gain
    // (0 to 1). The queue's format is captured and, normalised, kept as the
    // queue's. E_FAIL without a matching device or when the capture cannot
    // be opened.
    zk::HRESULT Start(const QString& shortName, const QString& path, const QString& name,
        const QString& input, double gain, AGCB& queue);
    void Stop();
    // Makes the input line the active port and sets the level; without that
    // line only the level.
    void SetInputLevel(double gain);
    // Makes `line` the input line (the port whose description or name it
    // is) and, when the source has it, the active port.
    void SelectInputLine(const QString& line);
    bool Running() const { return m_running.load(); }
    // The device taken (its description) and its server name.
    const QString& DeviceName() const { return m_deviceName; }
    const QString& DevicePath() const { return m_devicePath; }

    // Tests replace the device list and the mixer.
    std::function<std::vector<zk::AudioDeviceInfo>()> m_listDevices;
    std::shared_ptr<IAudioInputMixer> m_mixerLayer;

private:
    QString m_deviceName;
    QString m_devicePath;
    QString m_inputLine;
    std::atomic<bool> m_running {false};
    // m_mixer and m_inputLine: the settings page changes the line and the
    // level from the GUI thread while the camera's worker may stop the
    // source.
    void ApplyInputLevel(double gain);
    std::mutex m_mixerMutex;
    std::unique_ptr<zk::PcmCapture> m_capture;
    std::unique_ptr<CWaveInMixer> m_mixer;
};
