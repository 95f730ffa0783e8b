#pragma once
// The codec layer: the only way the program opens libavcodec encoders and
// decoders. Each open codec is a small record; every open and close holds the
// codec lock the caller passes (the program's CodecMutex()), encoding and
// decoding do not. The H.264 encoder reads its settings from the registry set
// the caller names, takes 32-bit bottom-up frames and paces its time stamps by
// real time; decoders take packets from cameras and clips, which are outside
// input.
//
// Threading: an instance is used by one thread at a time; opens and closes of
// different instances may run on any threads at once.

#include "platform/sync/Sync.h"
#include "recording/PictureBlockPool.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

struct AVCodec;
struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct AVStream;
struct SwrContext;
struct SwsContext;

namespace zk::codec {

// The program's codec ids. They keep the numbers the program's records and
// settings use; FFmpeg's own numbering differs, so every open maps them to
// codec names through one table (CodecNameForId).
enum class CodecId : int32_t {
    Mjpeg = 8,
    Mpeg4 = 13, // also XVID clips
    Wmv1 = 18,
    Wmv2 = 19,
    H264 = 28,
    Aac = 86018,
    Wmav1 = 0x15007,
    Wmav2 = 0x15008,
    PcmMulaw = 65542,
    Mp2 = 0x15000,
    AdpcmImaWs = 0x11004,
    AdpcmMs = 0x11006,
    AdpcmImaAmv = 0x11013,
};

enum class CodecRole { Encoder, Decoder };

// FFmpeg's codec name for an id ("libx264" for the H.264 encoder); nullptr for
// an id the program does not use.
const char* CodecNameForId(CodecId id, CodecRole role);

// An encoder's own picture: an AVFrame whose planes point into one block of
// the encoder's pixel format and size, from the encoder's block pool. The
// block is reference counted by the frame: freeing the picture gives the block
// back to the pool once the encoder holds no reference to it either.
class EncoderPicture {
public:
    EncoderPicture() = default;
    ~EncoderPicture();
    EncoderPicture(const EncoderPicture&) = delete;
    EncoderPicture& operator=(const EncoderPicture&) = delete;

    AVFrame* frame = nullptr;
};

// Output buffer sizes: video 1,048,576 bytes (grown for a larger packet up to
// the frame's cap, width x height x 4 + 65,536), audio 16,384 bytes.
inline constexpr size_t kVideoOutputBytes = 1048576;
inline constexpr size_t kAudioOutputBytes = 16384;

// One open encoder, video or audio.
struct EncoderInstance {
    EncoderInstance() = default;
    ~EncoderInstance();
    EncoderInstance(const EncoderInstance&) = delete;
    EncoderInstance& operator=(const EncoderInstance&) = delete;

    AVStream* stream = nullptr; // the muxer's stream when opened for one
    const AVCodec* codec = nullptr;
    AVCodecContext* context = nullptr; // owned
    // Video: pictures given in time-base units (the pacing); audio: the counts
    // the caller adds per call.
    int32_t frameCounter = 0;
    // Audio: bytes of the caller's PCM per encoder frame (0 for codecs that take
    // any number of samples).
    int32_t frameBytes = 0;
    // The last encoded packet.
    uint8_t* outputBuffer = nullptr; // av_malloc
    size_t outputBufferBytes = 0;
    size_t outputCapBytes = 0; // how far the buffer may grow
    bool keyFrame = false; // the packet in the output buffer is a key frame
    // Video: the next picture sent is coded as a key frame; cleared once a
    // picture went to the encoder (a picture the pacing drops keeps it set).
    bool forceKeyFrame = false;
    int64_t packetPts = 0; // in the codec's time base
    int64_t packetDts = 0; // in the codec's time base (B-frames: before the pts)
    // Windows Media video: BGRA to the encoder's format and size (H.264
    // pictures are converted by libyuv, same size and no filter to set up).
    SwsContext* colourConverter = nullptr;
    // Video: the blocks of the encoder's pictures, and its own picture.
    PictureBlockPool::Owner picturePool;
    EncoderPicture* picture = nullptr;
    // Windows Media video: the caller's frame size (scaled to the encoder's).
    int sourceWidth = 0;
    int sourceHeight = 0;
    // Windows Media video: the last picture's time in the codec's time base
    // (one tick a frame), so two close stamps never share a tick.
    int64_t lastPictureTicks = -1;

    // Audio input: the caller's packed PCM converted to the encoder's format.
    SwrContext* resampler = nullptr;
    AVFrame* audioFrame = nullptr;
    int inputBits = 16;
    int channels = 0;
    int64_t samplesSent = 0;

    AVPacket* packet = nullptr; // scratch for receiving
    std::deque<AVPacket*> pending; // packets received but not handed out yet
    bool flushing = false;
};

// One open decoder. The decoder's own frames hold the pictures: after a
// picture came out, `frame` has its format, size and planes.
struct DecoderInstance {
    DecoderInstance() = default;
    ~DecoderInstance();
    DecoderInstance(const DecoderInstance&) = delete;
    DecoderInstance& operator=(const DecoderInstance&) = delete;

    const AVCodec* codec = nullptr;
    AVCodecContext* context = nullptr; // owned
    AVFrame* frame = nullptr; // the last decoded picture or audio frame
    AVPacket* packet = nullptr;
    int32_t pictureCount = 0;
    bool opened = false;

    // Audio: frames converted to packed 16-bit PCM with the opened channel count.
    SwrContext* resampler = nullptr;
    int resamplerFormat = -1;
    int resamplerRate = 0;
    int resamplerChannels = 0;
    int outputChannels = 0;
    // A converted frame that did not fit the caller's room; handed out first.
    std::vector<uint8_t> held;
};

// H.264 encoder settings of a registry set, "encoders\<name>" under the
// application key, with the caller's replacements applied.
struct VideoEncoderSettings {
    uint32_t objective = 0; // 0 quality, else bit rate
    uint32_t quality = 70;
    uint32_t bitrateKbps = 512;
    uint32_t gop = 30;
    uint32_t bframes = 0;
};
VideoEncoderSettings ReadVideoEncoderSettings(
    const QString& settingsName, int keyRate, int quality);

// Opens libx264. `muxer` may be nullptr. keyRate and quality 0 take the
// registry's values. nullptr on failure, with nothing left allocated.
EncoderInstance* OpenVideoEncoder(AVFormatContext* muxer, RecursiveMutex& codecLock, int width,
    int height, const QString& settingsName, int keyRate, int quality, double framesPerSecond);

// Opens an audio encoder (AAC, G.711 mu-law, Windows Media Audio) for packed PCM of `bitsPerSample`
// (8 unsigned or 16 signed) at the given rate and channels. bitrateValue 0
// means 64; the bit rate is the value x 1,024.
EncoderInstance* OpenAudioEncoder(AVFormatContext* muxer, RecursiveMutex& codecLock, CodecId id,
    int sampleRate, int bitsPerSample, int channels, int bitrateValue);

// A Windows Media video encoder (wmv1, wmv2) for 32-bit bottom-up frames of
// `sourceWidth` x `sourceHeight`, scaled to `width` x `height`. Time stamps in
// milliseconds. bitRate in bits per second; bufferMs sizes the rate control's
// buffer; quality (1-100) bounds the quantiser; gop in pictures.
struct WmVideoRequest {
    CodecId id = CodecId::Wmv2;
    int sourceWidth = 0;
    int sourceHeight = 0;
    int width = 0;
    int height = 0;
    double framesPerSecond = 30.0;
    int bitRate = 196608;
    int bufferMs = 3000;
    int quality = 80;
    int gop = 240;
};
EncoderInstance* OpenWmVideoEncoder(
    AVFormatContext* muxer, RecursiveMutex& codecLock, const WmVideoRequest& request);

// Converts (and scales) a source frame of the Windows Media encoder into its
// own picture and encodes it at `timeMs`. Returns the bytes of the packet now
// in the output buffer, 0 when none came out, -1 on an encoder error.
int EncodeWmVideoFrame(EncoderInstance* instance, const uint8_t* frameBits, int64_t timeMs);

// A picture of the video encoder's format and size from its block pool
// (new blocks are zero-filled, kept ones hold their last picture); nullptr
// when memory runs out. May be called on another thread than the one
// encoding.
EncoderPicture* AllocEncoderPicture(EncoderInstance* instance);

// Converts a 32-bit bottom-up BGRA frame of the H.264 encoder's size into the
// picture (nullptr: the instance's own), top row first, as BT.601 limited-range
// 4:2:0 (each chroma sample from its 2 x 2 pixels, or the 2 x 1, 1 x 2 or one
// at an odd size's edge). Writes every byte of the picture's planes.
void ConvertToEncoderPicture(
    EncoderPicture* picture, EncoderInstance* instance, const uint8_t* frameBits);

// The same conversion of a frame of the picture's size (any size, odd ones
// too) into a YUV 4:2:0 AVFrame; other formats are left as they are.
void ConvertBgraToYuv420(const uint8_t* frameBits, AVFrame* picture);

// Encodes the picture (nullptr: the instance's own) at `timeMs`. Returns the
// bytes of the packet now in the output buffer, 0 when none came out or the
// picture was dropped by the pacing.
int EncodeVideoFrame(EncoderPicture* picture, EncoderInstance* instance, uint32_t timeMs);

// Encodes PCM. `bytes` in: the bytes available; out: the bytes consumed (one
// frame for AAC; every whole sample that fits for G.711). Returns the bytes of
// the packet now in the output buffer, 0 when none came out.
int EncodeAudio(EncoderInstance* instance, int frameCountToAdd, int* bytes, const uint8_t* pcm);

// Drains what the encoder still holds: each call puts the next packet into
// the output buffer and returns its bytes; 0 when nothing is left. After the
// first call the instance takes no more input.
int FlushEncoder(EncoderInstance* instance);

void CloseEncoder(EncoderInstance* instance, RecursiveMutex& codecLock);

// Opens a video decoder (Motion JPEG, MPEG-4, H.264). The extradata is copied;
// the caller keeps its own. nullptr on failure.
DecoderInstance* OpenVideoDecoder(int width, RecursiveMutex& codecLock, CodecId id,
    const uint8_t* extradata, int extradataBytes, int height);

// Opens an audio decoder (mp2, the ADPCM kinds, G.711, AAC). `blockAlign`:
// the bytes of one block of a block codec (Microsoft ADPCM), 0 for others.
DecoderInstance* OpenAudioDecoder(RecursiveMutex& codecLock, CodecId id, const uint8_t* extradata,
    int extradataBytes, int sampleRate, int channels, int blockAlign = 0);

// Decodes one packet. Returns the bytes consumed (the whole packet) or the
// library's error (negative); *gotPicture is 1 when a picture came out (it is
// in instance->frame).
int DecodeVideoPacket(int length, const uint8_t* bytes, DecoderInstance* instance, int* gotPicture);

// Decodes audio into packed 16-bit PCM. `room` in: the bytes free at `pcm`;
// out: the bytes written. Never writes past the room: a frame that does not fit
// is held and written first on the next call. Returns the bytes of the packet
// consumed: `length` when it was handed to the decoder, 0 when output still
// waits (call again with the same packet), or the library's error.
int DecodeAudioPacket(
    int length, const uint8_t* bytes, int* room, DecoderInstance* instance, uint8_t* pcm);

void CloseDecoder(RecursiveMutex& codecLock, DecoderInstance* instance);

} // namespace zk::codec
