#pragma once
// The stored form of overlay items: one REG_BINARY value per item, named by
// its index ("0", "1", ...), under the camera key's subkey "Overlay".
//
// Records come from imported camera files as well, so reading takes a value
// of any size: it is copied into a zero-filled record and at most a record's
// size is read.

#include "camera/OverlayItem.h"
#include "platform/registry/Registry.h"

#include <QSize>
#include <QString>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

static_assert(std::endian::native == std::endian::little, "records are little-endian");

// The record: 692 bytes, strings UTF-16 with terminator, zero-filled.
struct OverlayRecord {
    int32_t place[4]; // left, top, right, bottom in thousandths
    char16_t text[260]; // text or picture path
    char16_t font[64];
    uint32_t picture; // 1 when the item has a picture
    int32_t weight;
    uint32_t colour; // COLORREF
    uint32_t backColour; // COLORREF: background or colour key
    uint32_t opacity; // 0..100, one byte used
    uint32_t alignment; // text alignment or colour key on
    uint32_t outline; // outline or keep proportions
};
static_assert(sizeof(OverlayRecord) == 692);
static_assert(offsetof(OverlayRecord, place) == 0);
static_assert(offsetof(OverlayRecord, text) == 16);
static_assert(offsetof(OverlayRecord, font) == 536);
static_assert(offsetof(OverlayRecord, picture) == 664);
static_assert(offsetof(OverlayRecord, weight) == 668);
static_assert(offsetof(OverlayRecord, colour) == 672);
static_assert(offsetof(OverlayRecord, backColour) == 676);
static_assert(offsetof(OverlayRecord, opacity) == 680);
static_assert(offsetof(OverlayRecord, alignment) == 684);
static_assert(offsetof(OverlayRecord, outline) == 688);

// The older record: 368 bytes, single-byte strings (UTF-8 here).
struct OverlayRecordOld {
    int32_t place[4];
    char text[260];
    char font[64];
    uint32_t picture;
    int32_t weight;
    uint32_t colour;
    uint32_t backColour;
    uint32_t opacity;
    uint32_t alignment;
    uint32_t outline;
};
static_assert(sizeof(OverlayRecordOld) == 368);
static_assert(offsetof(OverlayRecordOld, place) == 0);
static_assert(offsetof(OverlayRecordOld, text) == 16);
static_assert(offsetof(OverlayRecordOld, font) == 276);
static_assert(offsetof(OverlayRecordOld, picture) == 340);
static_assert(offsetof(OverlayRecordOld, weight) == 344);
static_assert(offsetof(OverlayRecordOld, colour) == 348);
static_assert(offsetof(OverlayRecordOld, backColour) == 352);
static_assert(offsetof(OverlayRecordOld, opacity) == 356);
static_assert(offsetof(OverlayRecordOld, alignment) == 360);
static_assert(offsetof(OverlayRecordOld, outline) == 364);

using OverlayRecordBytes = std::array<uint8_t, sizeof(OverlayRecord)>;

// Fills `item` from a stored value: exactly 368 bytes is the older form,
// any other size the 692-byte form. Strings end at their field's end without
// a terminator, the opacity is clamped to 0..100 and an alignment other than
// 255, 0 or 1 counts as 0. Returns the picture flag; the picture itself is
// not loaded.
bool ReadOverlayRecord(std::span<const uint8_t> value, COverlayItem& item);

// The 692-byte record of `item`; the picture flag tells whether a picture is
// loaded. Strings longer than their field are cut to leave the terminator.
OverlayRecordBytes WriteOverlayRecord(const COverlayItem& item);

using OverlayList = std::vector<std::unique_ptr<COverlayItem>>;

// Reads the items of the camera key `cameraKeyPath` (full path under
// HKEY_LOCAL_MACHINE): values by index from 0 while enumeration succeeds,
// at most 100, REG_BINARY only, each inserted at the front of the list.
// Pictures are loaded; one that cannot be loaded leaves its item without a
// picture (drawn as text).
OverlayList LoadOverlayItems(const QString& cameraKeyPath);

// Writes a value; RegSetValueEx unless a test replaces it.
using OverlayValueWriter
    = std::function<zk::LONG(zk::HKEY key, const QString& name, const OverlayRecordBytes& data)>;

// Deletes and re-creates "Overlay" and writes the items from the last to the
// first, all in one batch: on any failure nothing changes and the error is
// returned.
zk::LONG SaveOverlayItems(
    const QString& cameraKeyPath, const OverlayList& items, const OverlayValueWriter& write = {});

// The item a new camera starts with: the date and time in the lower right.
std::unique_ptr<COverlayItem> MakeDefaultOverlayItem(QSize frameSize);
