#!/usr/bin/env python3
"""A Motion JPEG camera with A-law sound inside the stream, for tests.

Every connection gets an HTTP/1.0 multipart answer (boundary MOBO) of one
JPEG picture repeated at --rate parts a second; each picture is followed by
FF ED, a 16-bit big-endian length and that many A-law bytes (--audio bytes
of the code --code, or with --tone HZ an unbroken sine of that frequency at
--level, sampled at 8 kHz and A-law coded). The parts keep to the rate on the
clock, so the sound flows in real time when --audio is 8000 / --rate. The
connection ends after --parts parts.

    alaw_mjpeg_camera.py --port PORT --jpeg FILE [--rate 20] [--audio 800]
        [--code 0xD5 | --tone HZ [--level 8000]] [--parts 400]
"""

import argparse
import math
import socketserver
import time


def alaw(sample):
    """One 16-bit sample as its A-law code (ITU-T G.711)."""
    value = sample >> 3  # 13 bits
    sign = 0x80 if value >= 0 else 0x00
    magnitude = value if value >= 0 else -value - 1
    if magnitude < 32:
        code = magnitude >> 1
    else:
        segment = magnitude.bit_length() - 5  # 1..7
        code = (segment << 4) | ((magnitude >> segment) & 0x0F)
    return (code | sign) ^ 0x55


class Tone:
    """The next `count` A-law bytes of an unbroken sine."""

    def __init__(self, hz, level):
        self.step = 2 * math.pi * hz / 8000
        self.level = level
        self.n = 0

    def take(self, count):
        out = bytes(alaw(round(self.level * math.sin(self.step * (self.n + i))))
                    for i in range(count))
        self.n += count
        return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--jpeg", required=True)
    parser.add_argument("--rate", type=float, default=20)
    parser.add_argument("--audio", type=int, default=800)
    parser.add_argument("--code", type=lambda v: int(v, 0), default=0xD5)
    parser.add_argument("--tone", type=float, default=0)
    parser.add_argument("--level", type=int, default=8000)
    parser.add_argument("--parts", type=int, default=400)
    args = parser.parse_args()
    with open(args.jpeg, "rb") as f:
        jpeg = f.read()

    def parts():
        tone = Tone(args.tone, args.level) if args.tone else None
        for _ in range(args.parts):
            sound = tone.take(args.audio) if tone else bytes([args.code]) * args.audio
            yield (b"--MOBO\r\nContent-Type: image/jpeg\r\n\r\n" + jpeg + b"\xff\xed"
                   + args.audio.to_bytes(2, "big") + sound + b"\r\n")

    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            self.request.settimeout(5)
            try:
                self.request.recv(65536)  # the request; its text is not checked
                self.request.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: "
                                     b"multipart/x-mixed-replace;boundary=MOBO\r\n\r\n")
                start = time.monotonic()
                for n, part in enumerate(parts(), 1):
                    self.request.sendall(part)
                    time.sleep(max(0.0, start + n / args.rate - time.monotonic()))
            except OSError:
                pass

    class Server(socketserver.ThreadingTCPServer):
        allow_reuse_address = True
        daemon_threads = True

    with Server(("127.0.0.1", args.port), Handler) as server:
        server.serve_forever()


if __name__ == "__main__":
    main()
