#!/usr/bin/env python3
"""Reads the shared status block from /dev/shm as an outside tool would.

The offsets below are written down from the block's layout table, apart from
the C++ structs, so a test that writes fields through the C++ accessors and
compares what this script reads catches a field at a wrong offset or with a
wrong width.

usage: status_block_reader.py <shared memory name> [slot index ...]

Prints one JSON object: "header" with every header field, "slots" with the
fields of each slot asked for (by index, as a string), and "reservedNonZero"
with the block offsets of reserved bytes that are not zero.
"""

import json
import mmap
import struct
import sys

BLOCK_SIZE = 127936
HEADER_SIZE = 960
SLOT_SIZE = 1984
SLOT_COUNT = 64

# (offset, kind, field name); kind is a struct format for numbers,
# "text:<characters>" for UTF-16 text, or "<count><format>" for arrays.
HEADER_FIELDS = [
    (0, "B", "ownerReady"),
    (4, "I", "consoleAttached"),
    (8, "I", "consoleHeartbeat"),
    (12, "B", "consoleVisible"),
    (16, "i", "wantedCamera"),
    (20, "I", "logCount"),
    (24, "I", "logAlertCount"),
    (404, "B", "ftpBackupRunning"),
    (405, "B", "remoteActive"),
    (406, "B", "paused"),
    (407, "B", "anyMotion"),
    (408, "B", "remoteActivePainted"),
    (409, "B", "bringToFront"),
    (412, "I", "wakeRequest"),
    (416, "B", "closeRequest"),
    (417, "B", "updateDownloading"),
    (418, "B", "openFileRequest"),
    (420, "I", "goTimeMs"),
    (424, "text:260", "openFilePath"),
    (944, "I", "clipsDiskFreeKb"),
    (948, "I", "clipsDiskTotalKb"),
    (952, "I", "updateBytesReceived"),
    (956, "I", "updateBytesTotal"),
]

SLOT_FIELDS = [
    (0, "I", "inUse"),
    (4, "i", "slotIndex"),
    (8, "I", "scheduleProfile"),
    (12, "I", "lastSentTick"),
    (16, "text:128", "name"),
    (272, "q", "creationTime"),
    (280, "i", "pendingRequest"),
    (284, "I", "framesProcessed"),
    (288, "d", "motionValue"),
    (296, "I", "motionTriggers"),
    (300, "I", "clipsRecorded"),
    (304, "I", "imagesPosted"),
    (308, "I", "webFramesSent"),
    (312, "I", "smsSent"),
    (316, "I", "programsRun"),
    (320, "I", "soundsPlayed"),
    (324, "I", "callsMade"),
    (328, "I", "emailsSent"),
    (332, "I", "watchdogEvents"),
    (336, "B", "wantedWhileMinimised"),
    (337, "B", "selected"),
    (338, "B", "manualRecording"),
    (339, "B", "recording"),
    (340, "B", "motion"),
    (341, "B", "triggered"),
    (342, "B", "bringToFront"),
    (343, "B", "liveAudio"),
    (344, "I", "captureStartStep"),
    (348, "i", "errorCode"),
    (352, "text:100", "errorText"),
    (552, "I", "frameTimeCounter"),
    (556, "60I", "frameTimes"),
    (796, "text:260", "clipPath"),
    (1316, "I", "captureWidth"),
    (1320, "I", "captureHeight"),
    (1324, "I", "captureIntervalHns"),
    (1328, "32I", "captureSizes"),
    (1456, "text:260", "captureInput"),
    (1976, "B", "postingActivity"),
    (1977, "5B", "alertActivity"),
]


def field_size(kind):
    if kind.startswith("text:"):
        return 2 * int(kind[5:])
    return struct.calcsize("<" + kind)


def read_field(data, offset, kind):
    if kind.startswith("text:"):
        raw = bytes(data[offset:offset + field_size(kind)])
        chars = [raw[i:i + 2] for i in range(0, len(raw), 2)]
        end = next((i for i, c in enumerate(chars) if c == b"\0\0"), len(chars))
        return b"".join(chars[:end]).decode("utf-16-le", errors="surrogatepass")
    values = struct.unpack_from("<" + kind, data, offset)
    return list(values) if kind[0].isdigit() else values[0]


def read_record(data, base, fields):
    return {name: read_field(data, base + offset, kind) for offset, kind, name in fields}


def covered(fields, size):
    used = bytearray(size)
    for offset, kind, _ in fields:
        end = offset + field_size(kind)
        if end > size or any(used[offset:end]):
            raise SystemExit(f"layout table is broken at offset {offset}")
        used[offset:end] = b"\1" * (end - offset)
    return used


def reserved_non_zero(data):
    header_used = covered(HEADER_FIELDS, HEADER_SIZE)
    slot_used = covered(SLOT_FIELDS, SLOT_SIZE)
    found = [i for i in range(HEADER_SIZE) if not header_used[i] and data[i]]
    for slot in range(SLOT_COUNT):
        base = HEADER_SIZE + slot * SLOT_SIZE
        found += [base + i for i in range(SLOT_SIZE) if not slot_used[i] and data[base + i]]
    return found


def main(argv):
    if len(argv) < 2 or not argv[1].startswith("/") or "/" in argv[1][1:]:
        raise SystemExit("usage: status_block_reader.py /<shared memory name> [slot ...]")
    slots = [int(a) for a in argv[2:]]
    if any(s < 0 or s >= SLOT_COUNT for s in slots):
        raise SystemExit("slot index out of range")
    with open("/dev/shm" + argv[1], "rb") as f:
        with mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as data:
            if len(data) != BLOCK_SIZE:
                raise SystemExit(f"block is {len(data)} bytes, expected {BLOCK_SIZE}")
            out = {
                "header": read_record(data, 0, HEADER_FIELDS),
                "slots": {
                    str(s): read_record(data, HEADER_SIZE + s * SLOT_SIZE, SLOT_FIELDS)
                    for s in slots
                },
                "reservedNonZero": reserved_non_zero(data),
            }
    json.dump(out, sys.stdout, ensure_ascii=True)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main(sys.argv)
