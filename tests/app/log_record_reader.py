#!/usr/bin/env python3
"""Reads a dump of message-log records (368 bytes each) as the "mlist"
stream's reader would, with the record layout written down here apart from
the C++ struct.

usage: log_record_reader.py <dump file>

Prints a JSON list, one object per record: "time", "source", "text",
"level", "next", and "dirtyTail" (the names of text fields with a non-zero
byte behind their terminator, or without one).
"""

import json
import struct
import sys

RECORD = struct.Struct("<80s80s200siI")
assert RECORD.size == 368


def text_field(raw):
    chars = [raw[i:i + 2] for i in range(0, len(raw), 2)]
    end = next((i for i, c in enumerate(chars) if c == b"\0\0"), None)
    if end is None:
        return raw.decode("utf-16-le", errors="surrogatepass"), False
    clean = all(b == 0 for b in raw[2 * end:])
    return b"".join(chars[:end]).decode("utf-16-le", errors="surrogatepass"), clean


def main(argv):
    if len(argv) != 2:
        raise SystemExit("usage: log_record_reader.py <dump file>")
    with open(argv[1], "rb") as f:
        data = f.read()
    if len(data) % RECORD.size:
        raise SystemExit(f"dump of {len(data)} bytes is no whole number of records")
    out = []
    for offset in range(0, len(data), RECORD.size):
        time, source, text, level, link = RECORD.unpack_from(data, offset)
        record = {"level": level, "next": link, "dirtyTail": []}
        for name, raw in (("time", time), ("source", source), ("text", text)):
            value, clean = text_field(raw)
            record[name] = value
            if not clean:
                record["dirtyTail"].append(name)
        out.append(record)
    json.dump(out, sys.stdout, ensure_ascii=True)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main(sys.argv)
