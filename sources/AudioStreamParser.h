#pragma once
// The audio connection's stream parser: it holds the bytes read from the
// camera's audio connection (at most kHeldMax), cuts them into audio blocks
// by its state and decodes them to 16-bit PCM (G.711, G.726, G.721, IMA
// ADPCM) or passes them on raw. It owns no socket: each Feed reports the PCM
// to deliver and the actions the connection has to carry out.
//
// Every length taken from the stream is checked against what is held before
// it is used, decoding is done in pieces that fit the output buffer, and a
// state that cannot progress with a full buffer empties it.

#include "app/WaveFormat.h"
#include "sources/G726.h"
#include "sources/G72x.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zk::codec {
struct DecoderInstance;
}

// What the parser asks its connection to do.
struct AudioParserAction {
    enum Kind {
        // Rebuild the connection and send the request again.
        Reconnect,
        // Store the stream's format (sampleRate, bits, channels) and arm the
        // camera's restart timer.
        WriteFormat,
        // Report `code` and `text` through the camera's SetError.
        Error,
        // Ask for read, write and close notifications; in the resending
        // state the next send notification sends the request again.
        AskNotifications,
    };
    Kind kind = Error;
    uint32_t code = 0;
    QString text;
    uint32_t sampleRate = 0;
    uint16_t bits = 0;
    uint16_t channels = 0;

    bool operator==(const AudioParserAction&) const = default;
};

struct AudioParserOutput {
    // PCM (or raw blocks) for the audio queue, in order.
    std::vector<QByteArray> deliveries;
    std::vector<AudioParserAction> actions;
};

class AudioStreamParser {
public:
    // At most this many bytes are held (the receive buffer's size less one).
    static constexpr size_t kHeldMax = 127999;
    // Decoded output of one piece.
    static constexpr size_t kOutputBytes = 192000;
    // Where the structure searches give up and discard what is held.
    static constexpr size_t kDiscardAt = 111617;

    // The parser states.
    enum State : int {
        kStopped = 0,
        kHeader = 1,
        kDollarFrames = 4,
        kRaw = 5,
        kLengthParts = 64,
        kHttpParts = 99,
        kInterleavedRtp = 181,
        kLengthPartsB = 500,
        kResendParts = 650,
        kG721Parts = 991,
        kDataChunkParts = 1000,
        kWavBlocks = 1002,
        kWavHeader = 1003,
    };

    // `model` is the camera's model code, `audioFormat` its "ip_aformat",
    // `queueFormat` the format of the camera's audio queue.
    AudioStreamParser(int model, int audioFormat, const WAVEFORMATEX& queueFormat, int firstState);
    ~AudioStreamParser();
    AudioStreamParser(const AudioStreamParser&) = delete;
    AudioStreamParser& operator=(const AudioStreamParser&) = delete;

    // The first state of a model's connection (the audio path decides for
    // the generic request).
    static int FirstState(int model, const QString& audioPath);

    int GetState() const { return m_state; }
    void SetState(int state) { m_state = state; }
    int AudioFormat() const { return m_audioFormat; }
    bool G726On() const { return G726Active(m_g726); }
    size_t Held() const { return m_fill; }
    // Room left for the next read and where it goes.
    size_t Room() const { return kHeldMax - m_fill; }
    uint8_t* WritePointer() { return m_buffer.data() + m_fill; }

    // The `count` bytes just read at WritePointer are held; runs the state.
    void Commit(size_t count, AudioParserOutput& out);
    // Appends as much of `bytes` as fits and runs the state, repeatedly,
    // until everything was taken or the stream stopped. Bytes that arrive
    // in the stopped state are ignored.
    void Feed(const uint8_t* bytes, size_t count, AudioParserOutput& out);

private:
    void Run(AudioParserOutput& out);
    bool RunHeader(AudioParserOutput& out);
    void RunDollarFrames(AudioParserOutput& out);
    void RunInterleaved(AudioParserOutput& out);
    void RunRaw(AudioParserOutput& out);
    void RunLengthParts(AudioParserOutput& out);
    void RunHttpParts(AudioParserOutput& out);
    void RunWavBlocks(AudioParserOutput& out);
    void RunWavHeader(AudioParserOutput& out);

    void HandPart(const uint8_t* part, size_t length, AudioParserOutput& out);
    // Decoders, each in pieces that fit the output buffer.
    void DecodeByFormat(const uint8_t* data, size_t length, AudioParserOutput& out);
    void DecodeG726(const uint8_t* data, size_t length, AudioParserOutput& out);
    void ExpandLaw(const uint8_t* data, size_t length, AudioParserOutput& out);
    void DecodeG721(const uint8_t* data, size_t length, AudioParserOutput& out);
    void DecodeAmv(const uint8_t* data, size_t length, AudioParserOutput& out);
    void Deliver(const uint8_t* data, size_t length, AudioParserOutput& out);

    void Remove(size_t count);
    void Empty() { m_fill = 0; }
    // Drops everything before the first `marker`; none: keeps only the tail
    // that may begin one. True when the held bytes now start with it.
    bool SyncTo(const char* marker, size_t markerLength);
    // Position of `marker` at or after `from`, or npos.
    size_t Find(const char* marker, size_t markerLength, size_t from) const;
    void Reconnect(AudioParserOutput& out);

    int m_model = 0;
    int m_audioFormat = 0;
    WAVEFORMATEX m_queueFormat {};
    int m_state = kHeader;
    std::vector<uint8_t> m_buffer;
    size_t m_fill = 0;
    std::vector<int16_t> m_output;
    G726State m_g726 {};
    G72xState m_g721 {};
    // State 1: the header was taken and the next state waits for the
    // first data bytes; the report of a refused reply.
    bool m_headerTaken = false;
    QString m_refusal;
    // State 4: the first frame carries its length at bytes 6-7.
    bool m_firstFrame = true;
    zk::codec::DecoderInstance* m_amv = nullptr;
    bool m_amvTried = false;
};
