/*
 * Feeds PCM from a local input device into a camera's audio queue and controls that input's line
 * and level. Start picks the device, sets up the mixer, settles the queue's format and only then
 * opens the capture, whose callback passes each fragment to BufferCB. The format comes from the
 * queue, so the queue needs a usable one before Start. The callback keeps a plain pointer to the
 * queue, which therefore has to exist until Stop has closed the capture. One mutex guards the
 * mixer and the input line against calls from other threads.
 */
#include "camera/AudioSource.h"

#include "camera/AGCB.h"

#include <algorithm>
#include <cstring>

int ChooseAudioDevice(
    const std::vector<zk::AudioDeviceInfo>& devices, const QString& path, const QString& name)
{
    for (size_t i = 0; i < devices.size(); ++i) {
        // A path decides alone: when no device has it, the name is not tried as a fallback.
        const bool match = !path.isEmpty() ? devices[i].name == path
                                           : (name.isEmpty() || devices[i].description == name);
        if (match)
            return int(i);
    }
    return -1;
}

WAVEFORMATEX NormalisedAudioFormat(WAVEFORMATEX format)
{
    format.wFormatTag = WAVE_FORMAT_PCM;
    // The alignment comes first because the byte rate is built on it: 2 channels of 16 bits give 4
    // bytes, and at 44100 Hz 176400 bytes per second.
    format.nBlockAlign = uint16_t(format.nChannels * format.wBitsPerSample / 8);
    format.nAvgBytesPerSec = uint32_t(format.nBlockAlign) * format.nSamplesPerSec;
    format.cbSize = 18;
    return format;
}

uint32_t AudioFragmentBytes(const WAVEFORMATEX& format)
{
    const uint32_t align = std::max<uint32_t>(format.nBlockAlign, 1);
    // The 64-bit product cannot overflow, and the minimum alignment of 1 avoids a division by
    // zero. For 16-bit mono at 11025 Hz, 22050 / 10 = 2205 bytes is rounded down to 2204, which is
    // 1102 whole frames.
    const uint32_t bytes = uint32_t(uint64_t(align) * format.nSamplesPerSec / 10);
    return std::max(bytes / align * align, align);
}

// ---------------------------------------------------------------------------

namespace {

class PulseInputMixer final : public IAudioInputMixer {
public:
    std::vector<zk::AudioPortInfo> Ports(const QString& source) override
    {
        return zk::ListSourcePorts(source);
    }
    bool SetPort(const QString& source, const QString& port) override
    {
        return zk::SetSourcePort(source, port);
    }
    bool SetVolume(const QString& source, double gain) override
    {
        return zk::SetSourceVolume(source, gain);
    }
};

} // namespace

std::shared_ptr<IAudioInputMixer> SystemInputMixer()
{
    return std::make_shared<PulseInputMixer>();
}

CWaveInMixer::CWaveInMixer(std::shared_ptr<IAudioInputMixer> mixer)
    : m_mixer(std::move(mixer))
{
}

// The source is kept even when the line is not found, so the volume can still be set without a
// port.
void CWaveInMixer::Open(const QString& source, const QString& inputLine)
{
    m_port.clear();
    m_source = source;
    FindInputLine(inputLine);
}

bool CWaveInMixer::FindInputLine(const QString& inputLine)
{
    // The old port is forgotten before the search, so after a failed one SelectInput returns false
    // and does not activate the previous line.
    m_port.clear();
    if (m_source.isEmpty() || !m_mixer)
        return false;
    for (const zk::AudioPortInfo& port : m_mixer->Ports(m_source)) {
        if (port.description.compare(inputLine, Qt::CaseInsensitive) == 0
            || port.name.compare(inputLine, Qt::CaseInsensitive) == 0) {
            // Either text may match, but the name is what gets recorded, since SetPort is given
            // the name.
            m_port = port.name;
            return true;
        }
    }
    return false;
}

bool CWaveInMixer::SelectInput(bool selected)
{
    // A port cannot be switched off; selecting it makes it the active one.
    if (m_port.isEmpty() || !m_mixer)
        return false;
    // Deselecting succeeds without calling the mixer.
    return !selected || m_mixer->SetPort(m_source, m_port);
}

bool CWaveInMixer::SetVolume(double gain)
{
    return !m_source.isEmpty() && m_mixer && m_mixer->SetVolume(m_source, gain);
}

void CWaveInMixer::Close()
{
    m_source.clear();
    m_port.clear();
}

// ---------------------------------------------------------------------------

CAudioSource::CAudioSource() = default;

CAudioSource::~CAudioSource()
{
    Stop();
}

zk::HRESULT CAudioSource::Start(const QString& shortName, const QString& path, const QString& name,
    const QString& input, double gain, AGCB& queue)
{
    (void)shortName; // the equaliser's saved state is not used here
    // Ends any earlier capture first, so Start also serves to switch device or settings.
    Stop();
    m_deviceName = name;
    const std::vector<zk::AudioDeviceInfo> devices
        = m_listDevices ? m_listDevices() : zk::ListAudioSources();
    const int chosen = ChooseAudioDevice(devices, path, name);
    if (chosen < 0)
        return zk::E_FAIL;
    m_devicePath = devices[size_t(chosen)].name;
    if (name.isEmpty())
        m_deviceName = devices[size_t(chosen)].description;

    {
        // The lock covers only this block. Stop takes the same non-recursive mutex, so calling it
        // from the failure path below with the lock still held would deadlock.
        std::lock_guard lock(m_mixerMutex);
        m_inputLine = input;
        m_mixer = std::make_unique<CWaveInMixer>(m_mixerLayer ? m_mixerLayer : SystemInputMixer());
        m_mixer->Open(m_devicePath, m_inputLine);
        ApplyInputLevel(gain);
    }

    // The server converts, so the format read back is the one asked for.
    const WAVEFORMATEX asked = queue.Format();
    const WAVEFORMATEX format = NormalisedAudioFormat(asked);
    // Reset throws away the queued blocks, so it is done only when normalising changed something.
    if (std::memcmp(&format, &asked, sizeof format) != 0)
        queue.Reset(&format);
    const zk::PcmFormat pcm {format.nSamplesPerSec, format.nChannels, format.wBitsPerSample};
    m_capture = std::make_unique<zk::PcmCapture>();
    AGCB* target = &queue;
    // An inactive queue, left by an unusable format or a failed allocation, fails the start before
    // the device is opened.
    if (!queue.Active()
        || !m_capture->Open(
            m_devicePath, pcm, AudioFragmentBytes(format), [target](std::span<const uint8_t> data) {
                // The cast is needed for BufferCB's signature; the queue only copies from the
                // buffer. It ignores the sample time, so -1 has no effect.
                target->BufferCB(-1, const_cast<uint8_t*>(data.data()), long(data.size()));
            })) {
        // Closes the mixer opened above and discards the capture, so a failed start leaves nothing
        // open.
        Stop();
        return zk::E_FAIL;
    }
    m_running = true;
    return zk::S_OK;
}

void CAudioSource::Stop()
{
    // The capture is closed before the mixer lock is taken, so a level change from another thread
    // does not have to wait for it.
    if (m_capture)
        m_capture->Close();
    m_capture.reset();
    std::lock_guard lock(m_mixerMutex);
    if (m_mixer)
        m_mixer->Close();
    m_mixer.reset();
    m_running = false;
}

void CAudioSource::SelectInputLine(const QString& line)
{
    std::lock_guard lock(m_mixerMutex);
    m_inputLine = line;
    if (m_mixer && m_mixer->FindInputLine(line))
        m_mixer->SelectInput(true);
}

void CAudioSource::SetInputLevel(double gain)
{
    std::lock_guard lock(m_mixerMutex);
    ApplyInputLevel(gain);
}

// The caller holds the mixer mutex. Without an open mixer the gain is not stored for later.
void CAudioSource::ApplyInputLevel(double gain)
{
    if (!m_mixer)
        return;
    m_mixer->SelectInput(true);
    m_mixer->SetVolume(gain);
}
