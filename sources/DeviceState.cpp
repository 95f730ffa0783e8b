/*
 * Converts a device's settings to and from a small checked binary file, and moves them between
 * that file and the device. Saving goes from ReadDeviceState through EncodeDeviceState to
 * WriteDeviceStateFile; restoring goes from ReadDeviceStateFile through DecodeDeviceState to
 * ApplyDeviceState. Encoder and decoder must list the same fields in the same order, as the stream
 * carries no field tags.
 */
#include "sources/DeviceState.h"

#include "platform/fd/WriteAll.h"
#include "platform/media/CaptureDevice.h"
#include "platform/paths/Paths.h"

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Has no terminating zero, so it is always passed on with its sizeof.
constexpr char kMagic[4] = {'Z', 'K', 'D', 'S'};

void PutU32(QByteArray& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.append(char((v >> (8 * i)) & 0xFF));
}

void PutU64(QByteArray& out, uint64_t v)
{
    PutU32(out, uint32_t(v));
    PutU32(out, uint32_t(v >> 32));
}

// Reads integers off a byte array; any read past the end fails the reader.
class Reader {
public:
    explicit Reader(const QByteArray& bytes)
        : m_bytes(bytes)
    {
    }
    bool Ok() const { return m_ok; }
    bool AtEnd() const { return m_pos == m_bytes.size(); }
    qsizetype Left() const { return m_bytes.size() - m_pos; }

    // Failure is sticky: a short read returns 0, and so does every read after it. A decoder can
    // therefore read several fields in a row and check Ok() once before using them.
    uint64_t Take(int count)
    {
        if (!m_ok || Left() < count) {
            m_ok = false;
            return 0;
        }
        uint64_t v = 0;
        // The cast to uint8_t stops a byte of 0x80 or more from being sign-extended over the
        // higher bytes.
        for (int i = 0; i < count; ++i)
            v |= uint64_t(uint8_t(m_bytes[m_pos + i])) << (8 * i);
        m_pos += count;
        return v;
    }
    uint32_t U32() { return uint32_t(Take(4)); }
    uint64_t U64() { return Take(8); }
    uint8_t U8() { return uint8_t(Take(1)); }
    QByteArray Bytes(qsizetype count)
    {
        if (!m_ok || count < 0 || Left() < count) {
            m_ok = false;
            return {};
        }
        QByteArray out = m_bytes.mid(m_pos, count);
        m_pos += count;
        return out;
    }

private:
    // A reference, so the byte array must outlive the reader.
    const QByteArray& m_bytes;
    qsizetype m_pos = 0;
    bool m_ok = true;
};

// The size is 18 bytes plus 8 per control, so two controls give 34. Input and standard are written
// even when absent, as 0 behind a flag byte of 0, which keeps a real 0 distinct from no value.
QByteArray EncodeStream(const DeviceState& state)
{
    QByteArray out;
    PutU32(out, uint32_t(state.controls.size()));
    for (const auto& [id, value] : state.controls) {
        PutU32(out, id);
        PutU32(out, uint32_t(value));
    }
    out.append(char(state.input ? 1 : 0));
    PutU32(out, uint32_t(state.input.value_or(0)));
    out.append(char(state.standard ? 1 : 0));
    PutU64(out, state.standard.value_or(0));
    return out;
}

std::optional<DeviceState> DecodeStream(const QByteArray& bytes)
{
    Reader r(bytes);
    DeviceState state;
    const uint32_t count = r.U32();
    // Each pair takes 8 bytes: a count the stream cannot hold is refused
    // before anything is reserved.
    if (!r.Ok() || count > uint32_t(r.Left() / 8))
        return std::nullopt;
    state.controls.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t id = r.U32();
        const int32_t value = int32_t(r.U32());
        state.controls.emplace_back(id, value);
    }
    const uint8_t hasInput = r.U8();
    const int32_t input = int32_t(r.U32());
    const uint8_t hasStandard = r.U8();
    const uint64_t standard = r.U64();
    // Checks all the reads above at once. Leftover bytes, flags other than 0 or 1 and a negative
    // input refuse the whole stream.
    if (!r.Ok() || !r.AtEnd() || hasInput > 1 || hasStandard > 1 || (hasInput && input < 0))
        return std::nullopt;
    if (hasInput)
        state.input = input;
    if (hasStandard)
        state.standard = standard;
    return state;
}

} // namespace

QByteArray EncodeDeviceState(const DeviceState& state)
{
    const QByteArray stream = EncodeStream(state);
    const QByteArray name(kDeviceStateStream);
    QByteArray out(kMagic, sizeof kMagic);
    PutU32(out, kDeviceStateVersion);
    PutU32(out, uint32_t(name.size()));
    out.append(name);
    PutU32(out, uint32_t(stream.size()));
    out.append(stream);
    return out;
}

// Each length is compared with the bytes left before it is used. The stream length must equal the
// remainder exactly, so neither a truncated file nor one with extra bytes gets through.
std::optional<DeviceState> DecodeDeviceState(const QByteArray& file)
{
    if (file.size() > kDeviceStateMaxBytes || !file.startsWith(QByteArray(kMagic, sizeof kMagic)))
        return std::nullopt;
    Reader r(file);
    r.Bytes(sizeof kMagic);
    if (r.U32() != kDeviceStateVersion)
        return std::nullopt;
    const uint32_t nameLength = r.U32();
    if (!r.Ok() || nameLength > uint32_t(r.Left()) || r.Bytes(nameLength) != kDeviceStateStream)
        return std::nullopt;
    const uint32_t length = r.U32();
    if (!r.Ok() || length != uint32_t(r.Left()))
        return std::nullopt;
    return DecodeStream(r.Bytes(length));
}

// A crossbar state carries only the input, and a filter state only controls and standard, so
// applying one leaves the other's settings alone.
std::optional<DeviceState> ReadDeviceState(zk::ICaptureDevice& device, DeviceStateObject object)
{
    DeviceState state;
    if (object == DeviceStateObject::Crossbar) {
        int32_t input = 0;
        if (device.Inputs().empty() || !device.GetInput(input))
            return std::nullopt;
        state.input = input;
        return state;
    }
    for (const zk::CaptureControlInfo& control : device.SettableControls()) {
        int32_t value = 0;
        // A control that cannot be read is left out rather than saved as 0.
        if (device.GetControl(control.id, value))
            state.controls.emplace_back(control.id, value);
    }
    uint64_t standard = 0;
    if (device.GetStandard(standard))
        state.standard = standard;
    if (state.Empty())
        return std::nullopt;
    return state;
}

// The input goes first because switching it can change the standard on a V4L2 device.
void ApplyDeviceState(zk::ICaptureDevice& device, const DeviceState& state)
{
    if (state.input)
        device.SelectInput(*state.input);
    if (state.standard)
        device.SetStandard(*state.standard);
    // Saved order may put a manual value before the switch that unlocks it. Such a control fails
    // in the first pass and is tried once more when the others are set; a second refusal is
    // ignored.
    std::vector<std::pair<uint32_t, int32_t>> refused;
    for (const auto& control : state.controls) {
        if (!device.SetControl(control.first, control.second))
            refused.push_back(control);
    }
    for (const auto& control : refused)
        device.SetControl(control.first, control.second);
}

QString DeviceStatePath(const QString& camerasFolder, const QString& shortName, QString suffix)
{
    // The short name must be a single folder name: separators and the dot entries would lead to
    // another folder.
    if (shortName.isEmpty() || shortName.contains(u'/') || shortName.contains(u'\\')
        || shortName == QLatin1String(".") || shortName == QLatin1String(".."))
        return {};
    if (suffix.isEmpty())
        suffix = QStringLiteral("filters");
    const std::optional<QString> folder = zk::PathInsideFolder(camerasFolder, shortName);
    if (!folder)
        return {};
    return zk::JoinPath(*folder, suffix + QStringLiteral(".dat"));
}

// False does not mean that nothing changed: the old file is already gone when there is no state or
// a later step fails.
bool WriteDeviceStateFile(const QString& path, const std::optional<DeviceState>& state,
    const std::function<bool()>& beforeRename)
{
    if (path.isEmpty())
        return false;
    const QByteArray target = QFile::encodeName(path);
    ::unlink(target.constData());
    if (!state)
        return false;
    const QByteArray encoded = EncodeDeviceState(*state);
    // Lies in the same folder as the target, so the rename stays within one file system and puts
    // the finished file in place in one step.
    const QByteArray temp = target + ".tmp";
    const int fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // Syncing before the rename keeps a crash from leaving the final name on contents that never
    // reached the disk.
    const bool written
        = zk::WriteAll(fd, encoded.constData(), size_t(encoded.size())) && ::fsync(fd) == 0;
    // Closed even after a failed write, so the descriptor is not leaked.
    const bool closed = ::close(fd) == 0;
    // Evaluated left to right: beforeRename runs only once the temporary is complete, and the
    // rename only if it agrees.
    if (!written || !closed || (beforeRename && !beforeRename())
        || ::rename(temp.constData(), target.constData()) != 0) {
        ::unlink(temp.constData());
        return false;
    }
    return true;
}

std::optional<DeviceState> ReadDeviceStateFile(const QString& path)
{
    if (path.isEmpty())
        return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // One byte more than allowed shows an oversized file without reading it.
    const QByteArray bytes = file.read(kDeviceStateMaxBytes + 1);
    return DecodeDeviceState(bytes);
}
