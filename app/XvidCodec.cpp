/*
 * Binds the xvidcore entry points at run time and wraps them in functions for creating, using and
 * destroying codec handles. CXvidCodec must be loaded first; the create, encode and decode
 * functions check this and fail without calling the library. Encoder calls go through Encore and
 * decoder calls through Decore, which share the lazy Lookup. A handle from CreateEncoder or
 * CreateDecoder belongs to the caller, who gives it back to the matching destroy function.
 */
#include "app/XvidCodec.h"

#include <xvid.h>

#include <cstdlib>
#include <cstring>
#include <vector>

CXvidCodec::CXvidCodec()
    : CDllHolder(QByteArrayLiteral("xvidcore.dll"))
{
}

bool CXvidCodec::Load()
{
    // AddRef returns false both for a later reference and for a failed load; IsLoaded tells the
    // two apart.
    if (!AddRef()) {
        // A later call only counts a reference; a failed load keeps none.
        if (IsLoaded())
            return true;
        Release();
        return false;
    }
    xvid_gbl_init_t init {};
    init.version = XVID_VERSION;
    init.cpu_flags = 0;
    init.debug = 0;
    // Global returns 0 when the entry point is missing, which looks like success, so m_global is
    // tested as well.
    if (Global(nullptr, XVID_GBL_INIT, &init, nullptr) < 0 || !m_global) {
        Release();
        return false;
    }
    return true;
}

CXvidCodec::Entry CXvidCodec::Lookup(Entry& cache, const char* name)
{
    // Only a found address is remembered; a missing name is looked up again on the next call.
    if (!cache)
        cache = reinterpret_cast<Entry>(GetProc(name));
    return cache;
}

int CXvidCodec::Global(void* handle, int operation, void* param1, void* param2)
{
    Entry f = Lookup(m_global, "xvid_global");
    return f ? f(handle, operation, param1, param2) : 0;
}

int CXvidCodec::Encore(void* handle, int operation, void* param1, void* param2)
{
    Entry f = Lookup(m_encore, "xvid_encore");
    return f ? f(handle, operation, param1, param2) : 0;
}

int CXvidCodec::Decore(void* handle, int operation, void* param1, void* param2)
{
    Entry f = Lookup(m_decore, "xvid_decore");
    return f ? f(handle, operation, param1, param2) : 0;
}

namespace zk::xvid {

namespace {

constexpr int kBottomUpBgra = XVID_CSP_BGRA | XVID_CSP_VFLIP; // 0x80000040
constexpr int kVopFlags = 0x16; // the recording's fixed VOP and motion choices
constexpr int kMotionFlags = 0x3053;
constexpr int kMaxDecodeBytes = 1048576;

int AbsHeight(const zk::BITMAPINFOHEADER& f)
{
    // Callers run SizeOk first, which limits the height to -8192 and up, so the negation cannot
    // overflow.
    return f.biHeight < 0 ? -f.biHeight : f.biHeight;
}

bool SizeOk(const zk::BITMAPINFOHEADER& f)
{
    return f.biWidth > 0 && f.biWidth <= 8192 && f.biHeight != 0 && f.biHeight >= -8192
        && f.biHeight <= 8192;
}

} // namespace

void CreateEncoder(CXvidCodec* binding, void** handle, int keyInterval, double framesPerSecond,
    const zk::BITMAPINFOHEADER& format)
{
    if (!handle)
        return;
    *handle = nullptr;
    // The handle is already nullptr here, so each early return or library failure reads as "no
    // encoder".
    if (!binding || !binding->IsLoaded() || !SizeOk(format))
        return;
    xvid_enc_create_t create {};
    create.version = XVID_VERSION;
    create.profile = XVID_PROFILE_S_L3;
    create.width = format.biWidth;
    create.height = AbsHeight(format);
    create.num_zones = 0;
    create.zones = nullptr;
    // With no plugins there is no rate control; the quantiser comes with each frame in Encode.
    create.num_plugins = 0;
    create.plugins = nullptr;
    create.num_threads = 0;
    // Without B-frames no frame is held back for reordering, which suits Encode, where 0 bytes
    // counts as failure.
    create.max_bframes = 0;
    create.global = 0;
    create.fincr = 1001;
    // The rate is the fraction fbase / fincr: 25 frames a second gives 25025 / 1001. The cast cuts
    // any remainder.
    create.fbase = int(framesPerSecond * 1001);
    create.max_key_interval = keyInterval;
    create.frame_drop_ratio = 0;
    create.bquant_ratio = 150;
    create.bquant_offset = 100;
    if (binding->Encore(nullptr, XVID_ENC_CREATE, &create, nullptr) >= 0)
        *handle = create.handle;
}

int Encode(CXvidCodec* binding, void* handle, zk::BITMAPINFOHEADER& outputFormat, uint8_t* output,
    int outputBytes, uint32_t* flags, int quantiser, const uint8_t* frame)
{
    if (!binding || !binding->IsLoaded() || !handle || !output || !frame || !flags
        || !SizeOk(outputFormat))
        return 1;
    xvid_enc_frame_t f {};
    f.version = XVID_VERSION;
    f.input.csp = kBottomUpBgra;
    f.input.plane[0] = const_cast<uint8_t*>(frame);
    // Four bytes a pixel, with no padding between rows; the size must be the one the encoder was
    // created with.
    f.input.stride[0] = outputFormat.biWidth * 4;
    f.vop_flags = kVopFlags;
    f.motion = kMotionFlags;
    f.type = XVID_TYPE_AUTO;
    f.quant = quantiser;
    f.bitstream = output;
    f.length = outputBytes;
    const int bytes = binding->Encore(handle, XVID_ENC_ENCODE, &f, nullptr);
    if (bytes <= 0)
        return 1;
    outputFormat.biSizeImage = uint32_t(bytes);
    // The flag is only ever set here, so the caller clears *flags before each frame.
    if (f.out_flags & XVID_KEYFRAME)
        *flags |= 0x10;
    return 0;
}

int Decode(uint8_t* destination, int length, CXvidCodec* binding, void* handle,
    const zk::BITMAPINFOHEADER& inputFormat, const uint8_t* bytes)
{
    // Bad data is reported before the binding is looked at, so -100 wins over the 0 returned for a
    // missing library or handle.
    if (!destination || length < 5 || length > kMaxDecodeBytes || !bytes)
        return -100;
    if (!binding || !binding->IsLoaded() || !handle || !SizeOk(inputFormat))
        return 0;
    // xvidcore may read a little past the bitstream: give it a padded copy.
    std::vector<uint8_t> padded(size_t(length) + 64, 0);
    std::memcpy(padded.data(), bytes, size_t(length));
    xvid_dec_frame_t f {};
    f.version = XVID_VERSION;
    f.bitstream = padded.data();
    // The length is that of the real data, without the 64 zero bytes of padding.
    f.length = length;
    f.output.csp = kBottomUpBgra;
    // The destination must have room for width * 4 bytes in each row of the frame; its size is not
    // passed in.
    f.output.plane[0] = destination;
    f.output.stride[0] = inputFormat.biWidth * 4;
    return binding->Decore(handle, XVID_DEC_DECODE, &f, nullptr);
}

void CreateDecoder(CXvidCodec* binding, int width, int height, void** handle)
{
    if (!handle)
        return;
    *handle = nullptr;
    if (!binding || !binding->IsLoaded())
        return;
    xvid_dec_create_t create {};
    create.version = XVID_VERSION;
    create.width = width;
    create.height = height;
    if (binding->Decore(nullptr, XVID_DEC_CREATE, &create, nullptr) >= 0)
        *handle = create.handle;
}

void DestroyEncoder(CXvidCodec* binding, void* handle)
{
    // The call goes into the library, so it must still be loaded. The caller's copy of the handle
    // is not cleared and must not be used again.
    if (binding && handle)
        binding->Encore(handle, XVID_ENC_DESTROY, nullptr, nullptr);
}

void DestroyDecoder(CXvidCodec* binding, void* handle)
{
    if (binding && handle)
        binding->Decore(handle, XVID_DEC_DESTROY, nullptr, nullptr);
}

} // namespace zk::xvid
