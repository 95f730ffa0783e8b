#pragma once
// CXvidCodec: the xvidcore binding. The library is optional and loaded by
// name ("xvidcore.dll", here libxvidcore.so.4); without it Load is false and
// the XVID recording choice is not offered. Records and flags are those of
// xvid.h, and every call passes that header's XVID_VERSION.
//
// Threading: Load once at start-up; an encoder or decoder handle is used by
// one thread at a time.

#include "app/DllHolder.h"
#include "platform/media/Bitmap.h"

#include <cstdint>

class CXvidCodec : public CDllHolder {
public:
    CXvidCodec();

    // Loads the library and initialises it (xvid_global); a second call only
    // counts a reference. False when either fails.
    bool Load();

    // The library's entry points, each looked up on first use and remembered;
    // they return 0 when the entry point is missing.
    int Global(void* handle, int operation, void* param1, void* param2);
    int Encore(void* handle, int operation, void* param1, void* param2);
    int Decore(void* handle, int operation, void* param1, void* param2);

private:
    using Entry = int (*)(void*, int, void*, void*);
    Entry Lookup(Entry& cache, const char* name);

    Entry m_global = nullptr;
    Entry m_encore = nullptr;
    Entry m_decore = nullptr;
};

namespace zk::xvid {

// Creates an encoder for frames of `format`'s size; *handle is nullptr on failure.
void CreateEncoder(CXvidCodec* binding, void** handle, int keyInterval, double framesPerSecond,
    const zk::BITMAPINFOHEADER& format);

// Encodes one 32-bit bottom-up frame at a fixed quantiser into `output`
// (room `outputBytes`). The byte count goes into outputFormat.biSizeImage and
// a key frame sets 0x10 in *flags. Returns 0 when bytes came out, else 1.
int Encode(CXvidCodec* binding, void* handle, zk::BITMAPINFOHEADER& outputFormat, uint8_t* output,
    int outputBytes, uint32_t* flags, int quantiser, const uint8_t* frame);

// Decodes into a 32-bit bottom-up frame of inputFormat's size. Returns the
// library's result, -100 for a missing destination or a length outside 5 to
// 1,048,576.
int Decode(uint8_t* destination, int length, CXvidCodec* binding, void* handle,
    const zk::BITMAPINFOHEADER& inputFormat, const uint8_t* bytes);

void CreateDecoder(CXvidCodec* binding, int width, int height, void** handle);
void DestroyEncoder(CXvidCodec* binding, void* handle);
void DestroyDecoder(CXvidCodec* binding, void* handle);

} // namespace zk::xvid
