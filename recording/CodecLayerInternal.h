#pragma once
// Helpers shared by the codec layer's encoders (not for other callers).

#include "recording/CodecLayer.h"

#include <memory>

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;

namespace zk::codec::detail {

// Sends `frame` (nullptr: the end of the input) and collects every packet the
// encoder gives back. False on an encoder error.
bool SendToEncoder(EncoderInstance* instance, const AVFrame* frame);

// A new encoder instance for the named codec with its context allocated and,
// when a muxer is given, a stream of that muxer (numbered `streamId`) with the
// global-header flag the muxer asks for. Nullptr when any step fails.
std::unique_ptr<EncoderInstance> NewEncoderInstance(
    const char* codecName, AVFormatContext* muxer, int streamId);

// Moves the oldest collected packet into the output buffer (growing it up to
// the instance's cap) and returns its bytes; 0 when there is none.
int TakeEncodedPacket(EncoderInstance* instance);

} // namespace zk::codec::detail

namespace zk::codec {

// Copies extradata into a zero-padded block the context owns (freed with it).
int CopyExtradata(AVCodecContext* context, const uint8_t* extradata, int extradataBytes);

// A new decoder instance for the named codec with its context allocated;
// nullptr when either step fails.
std::unique_ptr<DecoderInstance> NewDecoderInstance(const char* codecName);

// Copies the extradata, opens the decoder's context and allocates its frame
// and packet. False when any step fails.
bool OpenDecoderContext(DecoderInstance* instance, const uint8_t* extradata, int extradataBytes);

// Copies the packet into a padded buffer and sends it to the decoder.
int SendDecoderPacket(DecoderInstance* instance, int length, const uint8_t* bytes);

} // namespace zk::codec
