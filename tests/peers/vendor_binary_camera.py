#!/usr/bin/env python3
"""Cameras of the makers' binary logins and streams on loopback, written from
their byte layouts (no packaged peer speaks them). Built on socketserver.

    vendor_binary_camera.py --family F --port PORT --log FILE [--fps N]
        [--m4v FILE] [--h264 FILE] [--jpeg FILE] [--g726 FILE] [--pcm FILE]
        [--user U --password P] [--pace-requests]

F names the protocol:
  6    an HTTP request, then 16-byte frame headers behind 00 00 01 A5:
       video object, slice and rest of each picture (resolution code 8), and
       256-byte G.726 frames (rate code 2) beside them
  29   a 32-byte login answered "AUTH_OK", then MPEG-4 frames, each behind 46
       header bytes and a group start, with "penta" records inside
  79   the same login, then JPEG pictures ended by FF D9 00 00 00 00, with
       records inside
  43   a 128-byte login, then frames behind a user-data start and a 40-byte
       header
  44   a 120-byte login (answer byte 3 = 12, or 13 for wrong credentials),
       then one picture per 120-byte request (byte 3 = 14), 28 bytes in front
  92   a 128-byte login, then typed records: MPEG-4 (1), then H.264 (5), and
       PCM (2) beside them
  98   one picture per "0110\r\n"
  156  "GET_VIDEO_START", then "OK <length>" answers, one per "GET_FRAME"
  251  a 108-byte login answered with a session id, a second 108-byte packet
       (checked), then a Motion JPEG stream

Payloads come from real encoders: --m4v an MPEG-4 elementary stream, --h264
an Annex B stream, --jpeg one picture, --g726 32 kbit/s G.726, --pcm 16-bit
PCM. Each event is logged as one JSON line; the request-per-picture
protocols log {"requests": n, "overlap": k}, where k counts requests that
came while an answer was still owed.
"""

import argparse
import base64
import json
import socketserver
import struct
import threading
import time

import elementary_streams
from elementary_streams import h264_units, read, start_codes

args = None
log_lock = threading.Lock()
TOKEN = b"qazbexumtor"
SESSION = b"S3ss10n-4711"


def log(record):
    with log_lock, open(args.log, "a") as f:
        f.write(json.dumps(record) + "\n")


def without_user_data(data):
    """The stream without its 00 00 01 B2 user data (the encoder's name)."""
    codes = start_codes(data)
    out, begin = b"", 0
    for i, p in enumerate(codes):
        if data[p + 3:p + 4] == b"\xb2":
            out += data[begin:p]
            begin = codes[i + 1] if i + 1 < len(codes) else len(data)
    return out + data[begin:]


def m4v_frames(data):
    """Each picture (00 00 01 B6) with the headers before it."""
    return elementary_streams.m4v_frames(without_user_data(data))


def chunks(data, size):
    return [data[i:i + size] for i in range(0, len(data) - size + 1, size)] if data else []


def record():
    """A record of the 29/79 streams with the six bytes in front."""
    return b"mabcd\x00penta\x00" + b"R" * 30


def with_record(data, at):
    return data[:at] + record() + data[at:]


class Handler(socketserver.BaseRequestHandler):
    def recv_exactly(self, n):
        data = b""
        while len(data) < n:
            got = self.request.recv(n - len(data))
            if not got:
                raise ConnectionError
            data += got
        return data

    def recv_until(self, marker):
        data = b""
        while marker not in data:
            got = self.request.recv(4096)
            if not got:
                raise ConnectionError
            data += got
        return data

    def pace(self):
        time.sleep(1.0 / args.fps)

    def handle(self):
        try:
            getattr(self, "family_" + args.family)()
        except (ConnectionError, BrokenPipeError, ConnectionResetError):
            pass

    # -- streams ------------------------------------------------------------

    def family_6(self):
        self.recv_until(b"\r\n\r\n")
        frames = m4v_frames(read(args.m4v))
        audio = chunks(read(args.g726), 256) if args.g726 else []

        def frame(payload, info, flags=0):
            return (b"\x00\x00\x01\xa5" + struct.pack("<II", len(payload) << 8 | flags, info)
                    + b"\x00" * 4 + payload)

        code = 8 << 8 | 2 << 17
        end = 0x8000
        for i in range(1000):
            f = frames[i % len(frames)]
            vop = f.index(b"\x00\x00\x01\xb6")
            out = b""
            if vop > 0:
                vo = f.index(b"\x00\x00\x01\x00")
                out += frame(f[vo:vop], code)
            half = vop + (len(f) - vop) // 2
            out += frame(f[vop:half], code | end) + frame(f[half:], code | end)
            if audio:
                out += frame(audio[i % len(audio)], 0, 1)
            self.request.sendall(out)
            self.pace()

    def login(self, size):
        packet = self.recv_exactly(size)
        log({"login": packet.hex()})
        return packet

    def credentials_match(self, packet, user_at, password_at, room):
        user = packet[user_at:user_at + room].split(b"\0")[0].decode()
        password = packet[password_at:password_at + room].split(b"\0")[0].decode()
        return user == args.user and password == args.password

    def family_29(self):
        packet = self.login(32)
        if not self.credentials_match(packet, 0, 16, 16):
            self.request.sendall(b"AUTH_FAILED")
            return
        self.request.sendall(b"AUTH_OK")
        frames = m4v_frames(read(args.m4v))
        gov = b"\x00\x00\x01\xb3\x00\x10\x27"
        for i in range(1000):
            f = frames[i % len(frames)]
            body = b"\xaa" * 46 + gov + f
            if i % 3 == 1 and len(body) > 200:
                body = with_record(body, len(body) // 2)
            self.request.sendall(body)
            self.pace()

    def family_79(self):
        packet = self.login(32)
        if not self.credentials_match(packet, 0, 16, 16):
            self.request.sendall(b"AUTH_FAILED")
            return
        self.request.sendall(b"AUTH_OK")
        jpeg = read(args.jpeg)
        for i in range(1000):
            picture = with_record(jpeg, len(jpeg) // 2) if i % 2 else jpeg
            self.request.sendall(picture + b"\x00" * 4)
            self.pace()

    def family_43(self):
        packet = self.login(128)
        if not self.credentials_match(packet, 0, 64, 64):
            return
        frames = m4v_frames(read(args.m4v))
        for i in range(1000):
            self.request.sendall(b"\x00\x00\x01\xb2" + b"H" * 36 + frames[i % len(frames)])
            self.pace()

    def family_92(self):
        packet = self.login(128)
        if not self.credentials_match(packet, 0, 64, 64):
            return
        frames = m4v_frames(read(args.m4v))
        units = h264_units(read(args.h264))
        pcm = chunks(read(args.pcm), 640) if args.pcm else []

        def rec(kind, payload):
            head = b"\x00\x00\x01\xb2" + bytes([kind]) + b"\x00" * 3 + struct.pack("<I", len(payload) + 32)
            return head + b"\x00" * (44 - len(head)) + payload

        for i in range(1000):
            # MPEG-4 first, then the camera turns to H.264.
            out = rec(1, frames[i % len(frames)]) if i < 6 else rec(5, units[(i - 6) % len(units)])
            if pcm:
                out += rec(2, pcm[i % len(pcm)])
            self.request.sendall(out)
            self.pace()

    # -- one picture per request ---------------------------------------------

    def requests(self, first, request_size, is_request, answer, count=0):
        """Answers each request; counts requests that came before the answer
        to the one before was sent (none may). `count`: requests answered
        before."""
        overlap, pending = 0, first
        self.request.settimeout(30)
        while True:
            while len(pending) < request_size:
                got = self.request.recv(4096)
                if not got:
                    return
                pending += got
            request, pending = pending[:request_size], pending[request_size:]
            if not is_request(request):
                log({"bad request": request.hex()})
                return
            count += 1
            if pending:
                overlap += 1
            log({"requests": count, "overlap": overlap})
            if args.pace_requests:
                self.pace()
            self.request.sendall(answer(count))

    def family_44(self):
        packet = self.login(120)
        answer = bytearray(120)
        user = packet[4:].split(b"\0")[0]
        password = packet[4 + len(user) + 1:].split(b"\0")[0]
        ok = packet[3] == 1 and user.decode() == args.user and password.decode() == args.password
        answer[3] = 12 if ok else 13
        self.request.sendall(bytes(answer))
        if not ok:
            return
        jpeg = read(args.jpeg)
        self.requests(b"", 120, lambda r: r[3] == 14 and r.count(0) == 119,
                      lambda n: b"\x0e" * 28 + jpeg)

    def family_98(self):
        jpeg = read(args.jpeg)
        self.requests(b"", 6, lambda r: r == b"0110\r\n", lambda n: jpeg)

    def family_156(self):
        start = self.recv_until(args.user.encode() + b" " + base64.b64encode(args.password.encode()))
        log({"start": start.decode("latin-1")})
        frames = m4v_frames(read(args.m4v))

        def answer(n):
            f = frames[(n - 1) % len(frames)]
            head = b"OK %d\r\n" % (132 + len(f))
            return head + b"\x00" * (132 - len(head)) + f

        self.request.settimeout(30)
        log({"requests": 1, "overlap": 0})
        self.request.sendall(answer(1))
        request = b"GET_FRAME 0 0 0"
        # The start request was the first.
        self.requests(b"", len(request), lambda r: r == request, answer, 1)

    def family_251(self):
        first = self.login(108)
        if first[:11] != TOKEN or first[96:107] != TOKEN:
            return
        self.request.sendall(b"RESULT:00000, " + SESSION + b";user=1")
        second = self.recv_exactly(108)
        expected = bytearray(108)
        expected[0:11] = TOKEN
        expected[12:16] = struct.pack("<I", 1)
        expected[16:16 + len(SESSION)] = SESSION
        expected[96:107] = TOKEN
        log({"second": second.hex(), "ok": second == bytes(expected)})
        jpeg = read(args.jpeg)
        for i in range(1000):
            self.request.sendall(b"--myboundary\r\nContent-Type: image/jpeg\r\n\r\n" + jpeg + b"\r\n")
            self.pace()


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


def main():
    global args
    parser = argparse.ArgumentParser()
    parser.add_argument("--family", required=True,
                        choices=["6", "29", "79", "43", "44", "92", "98", "156", "251"])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--fps", type=float, default=25)
    for name in ("m4v", "h264", "jpeg", "g726", "pcm"):
        parser.add_argument("--" + name)
    parser.add_argument("--pace-requests", action="store_true",
                        help="answer requests at most --fps times a second")
    parser.add_argument("--user", default="admin")
    parser.add_argument("--password", default="")
    args = parser.parse_args()
    server = Server(("127.0.0.1", args.port), Handler)
    server.serve_forever()


if __name__ == "__main__":
    main()
