#!/usr/bin/env python3
"""A console's side of the video pipe, written apart from the C++ client.

Connects to the pipe's socket, keeps the console heartbeat of the shared
status block fresh (a 32-bit CLOCK_MONOTONIC millisecond tick at offset 8)
and reads frames: 4 bytes slot index, 4 bytes byte count n, n bytes of
bottom-up 32-bit BGRX pixels.

usage: video_pipe_console.py <socket> <shared memory file> <width> <seconds> [beat seconds]

Reads for <seconds>, then clears console attached (offset 4) as a console
ending in order does; with [beat seconds] it stops refreshing the heartbeat
after that long but keeps reading, and leaves attached alone. Prints one JSON object: "frames" (count per
slot), "bytes" (n per slot), and per slot "bottom" and "top": the [b, g, r]
of the middle pixel of the first and of the last row of a frame <width>
pixels wide; "ended" when the owner closed the pipe.
"""

import json
import mmap
import socket
import struct
import sys
import time

ATTACHED = 4
HEARTBEAT = 8


def tick():
    return int(time.clock_gettime(time.CLOCK_MONOTONIC) * 1000) & 0xFFFFFFFF


def read_exactly(sock, size, deadline):
    chunks = []
    while size > 0:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        chunk = sock.recv(min(size, 1 << 20))
        if not chunk:
            raise EOFError
        chunks.append(chunk)
        size -= len(chunk)
    return b"".join(chunks)


def main(argv):
    path, shm, width, seconds = argv[1], argv[2], int(argv[3]), float(argv[4])
    beat_seconds = float(argv[5]) if len(argv) > 5 else seconds
    with open(shm, "r+b") as f:
        block = mmap.mmap(f.fileno(), 0)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(path)
    start = time.monotonic()
    deadline = start + seconds
    report = {"frames": {}, "bytes": {}, "bottom": {}, "top": {}}

    def beat():
        if time.monotonic() - start < beat_seconds:
            struct.pack_into("<I", block, HEARTBEAT, tick())

    try:
        while time.monotonic() < deadline:
            beat()
            try:
                slot, n = struct.unpack("<iI", read_exactly(sock, 8, deadline))
                pixels = read_exactly(sock, n, deadline + 5)
            except socket.timeout:
                continue
            key = str(slot)
            report["frames"][key] = report["frames"].get(key, 0) + 1
            report["bytes"][key] = n
            if n >= width * 4:
                middle = (width // 2) * 4
                last = n - width * 4 + middle
                report["bottom"][key] = list(pixels[middle:middle + 3])
                report["top"][key] = list(pixels[last:last + 3])
    except EOFError:
        report["ended"] = True
    # A console that ends in order clears attached, as the program's does.
    if beat_seconds >= seconds:
        struct.pack_into("<I", block, ATTACHED, 0)
    sock.close()
    print(json.dumps(report))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
