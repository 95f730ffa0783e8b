#pragma once
// The message of a telephone call, with the surface of the sound file player:
// Play, Rewind, Run, Stop and WaitEvent (event 1 at the end of the message).
// The call is its output: the file is decoded as the sound player decodes it,
// resampled to 8 kHz mono and encoded as G.711 mu-law, and the line's call
// sends it as RTP. Nothing is taken from the message before the call is
// answered, so the callee hears it from its beginning.
//
// Threading: a player belongs to one thread; the call's RTP thread reads the
// message through its CallAudio.

#include "platform/errors/Errors.h"
#include "platform/telephony/Telephony.h"

#include <QString>

#include <memory>

namespace zk {

// Decodes `path` to 8 kHz mono mu-law bytes. S_OK, kSoundFileMissing or
// kSoundUndecodable (the sound player's results).
HRESULT DecodeToMulaw(const QString& path, QByteArray* mulaw);

class CallMessagePlayer {
public:
    CallMessagePlayer() = default;
    virtual ~CallMessagePlayer();
    CallMessagePlayer(const CallMessagePlayer&) = delete;
    CallMessagePlayer& operator=(const CallMessagePlayer&) = delete;

    // The line whose call carries the message (before Play).
    void SetLine(Telephony* telephony, uint32_t line);
    // Stops any previous message and plays `path` into the line's call. The
    // device index has no meaning here; the call is the output.
    HRESULT Play(int device, const QString& path);
    HRESULT Stop();
    HRESULT Rewind();
    HRESULT Run();
    // Waits up to `timeoutMs` for one event; false at once without a message.
    bool WaitEvent(uint32_t timeoutMs, long* code);
    bool IsEmpty() const { return m_audio == nullptr; }

private:
    Telephony* m_telephony = nullptr;
    uint32_t m_line = 0;
    std::shared_ptr<CallAudio> m_audio;
};

} // namespace zk
