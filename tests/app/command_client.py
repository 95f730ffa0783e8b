#!/usr/bin/env python3
"""A user's script talking to the program's command mailslot and status
pipes, with the message and record layouts written down here apart from the
C++ code.

usage:
  command_client.py send <ipc folder> <utf16|8bit> <command>...
      Sends each command as one message.
  command_client.py mlist <ipc folder>
  command_client.py clist <ipc folder>
      Posts the command (UTF-16), reads the answer from the pipe (trying 50
      times, 100 ms apart) and prints it as JSON: a list of records.
"""

import json
import os
import socket
import struct
import sys
import time

LOG_RECORD = struct.Struct("<80s80s200siI")
assert LOG_RECORD.size == 368
# last, active, zero, address, user, zero, object, zero, kbps, zero, fps,
# seconds, zero, connect date, previous, units, visits, zero
CXN_RECORD = struct.Struct("<BBHI126sH126sHiIdiIdiIII")
assert CXN_RECORD.size == 312


def encode(text, form):
    if form == "utf16":
        return b"\xff\xfe" + text.encode("utf-16-le") + b"\0\0"
    return text.encode("utf-8") + b"\0"


def send(folder, form, text):
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
        s.connect(os.path.join(folder, "mailslot.vurovu"))
        s.send(encode(text, form))


def read_pipe(folder, name):
    path = os.path.join(folder, "pipe." + name)
    for attempt in range(50):
        try:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(path)
            break
        except OSError:
            s.close()
            time.sleep(0.1)
    else:
        raise SystemExit("no pipe " + path)
    data = b""
    with s:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return data
            data += chunk


def text_field(raw):
    chars = [raw[i:i + 2] for i in range(0, len(raw), 2)]
    end = next(i for i, c in enumerate(chars) if c == b"\0\0")
    if any(raw[2 * end:]):
        raise SystemExit("bytes behind a terminator")
    return b"".join(chars[:end]).decode("utf-16-le")


def log_records(data):
    if len(data) % LOG_RECORD.size:
        raise SystemExit(f"{len(data)} bytes are no whole number of log records")
    out = []
    for offset in range(0, len(data), LOG_RECORD.size):
        t, source, text, level, link = LOG_RECORD.unpack_from(data, offset)
        out.append({"time": text_field(t), "source": text_field(source),
                    "text": text_field(text), "level": level, "next": link})
    return out


def connection_records(data):
    if len(data) % CXN_RECORD.size:
        raise SystemExit(f"{len(data)} bytes are no whole number of connection records")
    out = []
    for offset in range(0, len(data), CXN_RECORD.size):
        (last, active, z0, address, user, z1, obj, z2, kbps, z3, fps, seconds, z4,
         date, previous, units, visits, z5) = CXN_RECORD.unpack_from(data, offset)
        if any((z0, z1, z2, z3, z4, z5)):
            raise SystemExit("a zero field is not zero")
        out.append({"last": last, "active": active,
                    "address": socket.inet_ntoa(struct.pack("<I", address)),
                    "user": text_field(user), "object": text_field(obj), "kbps": kbps,
                    "fps": fps, "seconds": seconds, "connectTime": date,
                    "previous": previous, "units": units, "visits": visits})
    return out


def main(argv):
    if len(argv) >= 4 and argv[1] == "send":
        for text in argv[4:]:
            send(argv[2], argv[3], text)
        return
    if len(argv) == 3 and argv[1] in ("mlist", "clist"):
        send(argv[2], "utf16", argv[1])
        if argv[1] == "mlist":
            out = log_records(read_pipe(argv[2], "zorvstats"))
        else:
            out = connection_records(read_pipe(argv[2], "zorvcxns"))
        json.dump(out, sys.stdout, ensure_ascii=True)
        sys.stdout.write("\n")
        return
    raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
