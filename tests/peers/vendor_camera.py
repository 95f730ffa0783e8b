#!/usr/bin/env python3
"""Cameras of the makers' own HTTP-borne stream framings on loopback, written
from their byte layouts (no packaged peer speaks them). Built on http.server.

    vendor_camera.py --family F --port PORT --log FILE [--fps N]
        [--m4v FILE] [--h264 FILE] [--jpeg FILE] [--g726 FILE]
        [--mulaw FILE] [--alaw FILE] [--adpcm FILE]
        [--user U --password P] [--refuse-authorised]

F names the framing: 8, 16, 17, 69, 71, 86, 109, 170, 226, 242, 261, 283,
353. Payloads come from real encoders: --m4v an MPEG-4 elementary stream,
--h264 an Annex B stream, --jpeg one picture, --g726 32 kbit/s G.726 (codes
most significant bit first), --mulaw/--alaw G.711 bytes, --adpcm a WAV file
of Microsoft ADPCM (its blocks are sent one per record).

16 and 71 log in with HTTP Digest: the first request gets a 401 challenge
with a fresh nonce; an authorised request is checked against the response
computed here with hashlib (logged as {"auth": ok, ...}); with
--refuse-authorised it gets a second 401. Every request is logged as one JSON
line {"request": text, "body": text}.
"""

import argparse
import hashlib
import http.server
import itertools
import json
import re
import struct
import threading
import time

from elementary_streams import h264_units, m4v_frames, read

args = None
log_lock = threading.Lock()
nonces = itertools.count(1)
SESSION = "4711"


def log(record):
    with log_lock, open(args.log, "a") as f:
        f.write(json.dumps(record) + "\n")


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def wav_blocks(data):
    at = 12
    block, payload = 0, b""
    while at + 8 <= len(data):
        name, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        body = data[at + 8:at + 8 + size]
        if name == b"fmt ":
            block = struct.unpack("<H", body[12:14])[0]
        elif name == b"data":
            payload = body
        at += 8 + size + (size & 1)
    return [payload[i:i + block] for i in range(0, len(payload) - block + 1, block)]


def chunks(data, size):
    return [data[i:i + size] for i in range(0, len(data), size)] if data else []


def audio_chunks(path, size):
    return chunks(read(path), size) if path else []


# ---------------------------------------------------------------------------
# Framings: each gives the answer's head and the records of one round (a
# picture with the audio beside it).

def part(headers, body, length_name="Content-Length"):
    return (headers + "\r\n%s: %d\r\n\r\n" % (length_name, len(body))).encode() + body


def f5_record():
    return b"\x00\x00\x01\xf5" + struct.pack("<H", 12) + b"record"


def rtp(payload_type, marker, payload, seq):
    return struct.pack(">BBHII", 0x80, (0x80 if marker else 0) | payload_type, seq & 0xFFFF, seq * 3600,
                       0x1234) + payload


class Framing:
    def __init__(self):
        self.seq = 0
        self.video = []
        self.audio = []

    def rounds(self):
        audio = itertools.cycle(self.audio) if self.audio else itertools.repeat(None)
        for picture in itertools.cycle(self.video):
            yield self.record(picture, next(audio))


class Elementary(Framing):
    """17 (MPEG-4), 109 (MPEG-4 with F5 records), 242 (H.264 with F5 records)."""
    head = b"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n"

    def __init__(self, family):
        super().__init__()
        self.family = family
        self.video = m4v_frames(read(args.m4v)) if family in ("17", "109") else h264_units(read(args.h264))

    def record(self, picture, audio):
        return picture + (f5_record() if self.family != "17" else b"")


class Parts86(Framing):
    """86: MPEG-4 (--m4v) or H.264 parts, mu-law beside them."""
    head = b"HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=b\r\n\r\n"

    def __init__(self):
        super().__init__()
        self.video = m4v_frames(read(args.m4v)) if args.m4v else h264_units(read(args.h264))
        self.type = "video/mpeg" if args.m4v else "video/x-h264"
        self.audio = audio_chunks(args.mulaw, 320)

    def record(self, picture, audio):
        out = part("--b\r\nContent-Type: " + self.type, picture)
        if audio:
            out += part("--b\r\nContent-Type: audio/basic", audio)
        return out


class Parts170(Framing):
    head = b"HTTP/1.0 200 OK\r\n\r\n"

    def __init__(self):
        super().__init__()
        self.video = m4v_frames(read(args.m4v))

    def record(self, picture, audio):
        body = b"hd00" + struct.pack("<II", len(picture), 1) + bytes(16) + picture
        return part("--b\r\nContent-Type: video/mpeg", body) + part("--b\r\nContent-Type: text/plain", b"info")


class Cellvision8(Framing):
    head = b""

    def __init__(self):
        super().__init__()
        self.video = m4v_frames(read(args.m4v))
        self.audio = audio_chunks(args.g726, 160)

    def record(self, picture, audio):
        frame = b"Cellvision".ljust(40, b"\0") + picture
        out = part("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream", frame, "Content-length")
        if audio:
            out += part("HTTP/1.1 200 OK\r\nContent-Type: audio/basic", b"Ce".ljust(40, b"\0") + audio,
                        "Content-length")
        return out


class Mjpg69(Framing):
    head = b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n"

    def __init__(self):
        super().__init__()
        self.video = [read(args.jpeg)]
        self.audio = audio_chunks(args.g726, 160)

    @staticmethod
    def mjpg(total, payload, kind):
        header = bytearray(48)
        header[0:4] = b"MJPG"
        header[4:7] = struct.pack("<I", total)[:3]
        header[16:18] = struct.pack("<H", len(payload))
        header[22] = kind
        return bytes(header) + payload

    def record(self, picture, audio):
        out = b"".join(self.mjpg(len(picture), piece, 1) for piece in chunks(picture, 1000))
        if audio:
            out += self.mjpg(len(audio), audio, 2)
        return out


class Units226(Framing):
    head = b""

    def __init__(self):
        super().__init__()
        jpeg = read(args.jpeg)
        self.video = [jpeg[:-2] if jpeg.endswith(b"\xff\xd9") else jpeg]
        self.audio = audio_chunks(args.g726, 160)

    def unit(self, kind, marker, payload):
        self.seq += 1
        return b"HTTP".ljust(20, b"\0") + b"$\0\0\0" + rtp(kind, marker, payload, self.seq)

    def record(self, picture, audio):
        pieces = chunks(picture, 1400)
        out = b"".join(self.unit(26, i + 1 == len(pieces), p) for i, p in enumerate(pieces))
        if audio:
            out += self.unit(0x62, False, audio)
        return out


class Vsmp261(Framing):
    head = b"HTTP/1.0 200 OK\r\n\r\n"

    def __init__(self):
        super().__init__()
        self.video = h264_units(read(args.h264))
        self.audio = wav_blocks(read(args.adpcm)) if args.adpcm else []

    @staticmethod
    def vsmp(info, payload):
        header = bytearray(143)
        header[0:4] = b"VSMP"
        header[4:8] = struct.pack("<I", 143 + len(payload))
        header[8:12] = struct.pack("<I", info)
        header[105:109] = b"H264"
        header[119:123] = struct.pack("<hh", 320, 240)
        header[133] = 1
        header[135] = 0
        return bytes(header) + payload

    def record(self, picture, audio):
        out = self.vsmp(0x02000000, picture)
        if audio:
            out += self.vsmp(0x03000000, audio)
        return out


class Dollar283(Framing):
    head = b"HTTP/1.1 200 OK\r\nContent-Type: application/sdp\r\n\r\nv=0\r\nm=video 0 RTP/AVP/320/240\r\n\r\n"

    def __init__(self):
        super().__init__()
        self.video = h264_units(read(args.h264))
        self.audio = audio_chunks(args.alaw, 320)

    @staticmethod
    def packet(kind, payload):
        return b"$\0\0\0" + struct.pack(">I", len(payload) + 12) + bytes([0x80, kind]) + bytes(10) + payload

    def record(self, picture, audio):
        out = self.packet(96, picture)
        if audio:
            out += self.packet(8, b"skip" + audio)
        return out


class Frames353(Framing):
    head = b"HTTP/1.1 200 OK\r\n\r\n"

    def __init__(self):
        super().__init__()
        self.video = h264_units(read(args.h264))
        self.audio = audio_chunks(args.mulaw, 320)

    @staticmethod
    def frame(kind, payload):
        return b"3297\x14" + bytes([kind]) + bytes(14) + payload

    def record(self, picture, audio):
        return self.frame(1, picture) + (self.frame(5, audio) if audio else b"")


class Records164(Framing):
    head = b""

    def __init__(self):
        super().__init__()
        self.video = [f for f in m4v_frames(read(args.m4v))]
        self.audio = audio_chunks(args.g726, 160)
        self.first = True

    @staticmethod
    def rec(record_class, kind, payload, fields=b""):
        header = bytearray(32)
        header[0] = record_class << 4
        header[1] = kind
        header[4:8] = struct.pack("<I", len(fields) + len(payload))
        return bytes(header) + fields + payload

    def record(self, picture, audio):
        out = b""
        if self.first:
            self.first = False
            out += self.rec(0, 2, b"\x01" + bytes(19) + struct.pack("<I", 32))
            out += self.rec(0, 2, b"\x00" + bytes(3) + struct.pack("<HH", 240, 320) + struct.pack("<II", 0, 24))
        # The stream's first bytes are its headers: the first picture from
        # them on, the others from their picture start.
        start = picture.find(b"\x00\x00\x01\xb6")
        if picture[:4] != b"\x00\x00\x01\xb6" and picture[:4] != b"\x00\x00\x01\x20":
            vol = picture.find(b"\x00\x00\x01\x20")
            picture = picture[vol:] if vol >= 0 else picture[start:]
        out += self.rec(1, 0, picture)
        if audio:
            out += self.rec(0, 1, audio)
        return out


FRAMINGS = {
    "8": Cellvision8, "17": lambda: Elementary("17"), "109": lambda: Elementary("109"),
    "242": lambda: Elementary("242"), "69": Mjpg69, "86": Parts86, "170": Parts170,
    "226": Units226, "261": Vsmp261, "283": Dollar283, "353": Frames353, "16": Records164,
    "71": lambda: Elementary("17"),
}


# ---------------------------------------------------------------------------

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *a):
        pass

    def stream(self, framing, head=None):
        self.wfile.write(framing.head if head is None else head)
        pause = 1.0 / args.fps
        try:
            for data in framing.rounds():
                self.wfile.write(data)
                self.wfile.flush()
                time.sleep(pause)
        except OSError:
            pass

    def challenge(self, content_type):
        nonce = "n%04d" % next(nonces)
        head = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"cams\", qop=\"auth\", " \
               "nonce=\"%s\", opaque=\"0pq\"\r\n" % nonce
        if content_type:
            head += "Content-Type: text/html\r\n"
        self.wfile.write((head + "Content-Length: 0\r\n\r\n").encode())

    def check(self, method, cnonce_prefix):
        auth = self.headers.get("Authorization", "")
        fields = dict(re.findall(r'(\w+)="?([^",]*)"?', auth))
        ha1 = md5("%s:%s:%s" % (args.user, fields.get("realm", ""), args.password))
        ha2 = md5("%s:%s" % (method, fields.get("uri", "")))
        cnonce = md5(cnonce_prefix + fields.get("nonce", ""))
        expected = md5("%s:%s:00000001:%s:%s:%s" % (ha1, fields.get("nonce", ""), cnonce,
                                                    fields.get("qop", ""), ha2))
        ok = fields.get("response") == expected and fields.get("cnonce") == cnonce \
            and fields.get("username") == args.user
        log({"auth": ok, "uri": fields.get("uri", ""), "nonce": fields.get("nonce", "")})
        return ok

    def do_GET(self):
        log({"request": self.requestline + "\r\n" + str(self.headers)})
        if args.family == "16":
            if "Authorization" not in self.headers:
                return self.challenge(False)
            if args.refuse_authorised or not self.check("GET", "Default Agent Name:::"):
                return self.challenge(False)
            return self.stream(FRAMINGS["16"](), b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n")
        if args.family == "71":
            if "Authorization" not in self.headers:
                return self.challenge(True)
            if args.refuse_authorised or not self.check("GET", "Apexx Player:::"):
                return self.challenge(True)
            if "/Stream/Video" not in self.path:
                self.wfile.write(("HTTP/1.0 200 OK\r\nSession: %s\r\nContent-Type: text/html\r\n\r\n"
                                  "<html><body>ok</body></html>" % SESSION).encode())
                time.sleep(30)
                return
            self.wfile.write(b"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<html></html>")
            self.wfile.flush()
            # The pictures follow the control connection's PLAY.
            deadline = time.time() + 20
            while not played.is_set() and time.time() < deadline:
                time.sleep(0.05)
            return self.stream(FRAMINGS["71"](), b"")
        return self.stream(FRAMINGS[args.family]())

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length > 0 else b""
        log({"request": self.requestline + "\r\n" + str(self.headers), "body": body.decode("latin-1"),
             "length": length})
        if args.family == "71":
            self.check("POST", "Apexx Player:::")
            if body.startswith(b"PLAY "):
                played.set()
            self.wfile.write(b"HTTP/1.0 200 OK\r\n\r\n")
            return
        # The POST of family 8 asks for the stream.
        return self.stream(FRAMINGS[args.family]())


played = threading.Event()


def main():
    global args
    parser = argparse.ArgumentParser()
    parser.add_argument("--family", required=True, choices=sorted(FRAMINGS))
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--fps", type=float, default=25)
    for name in ("m4v", "h264", "jpeg", "g726", "mulaw", "alaw", "adpcm"):
        parser.add_argument("--" + name)
    parser.add_argument("--user", default="admin")
    parser.add_argument("--password", default="")
    parser.add_argument("--refuse-authorised", action="store_true")
    args = parser.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.serve_forever()


if __name__ == "__main__":
    main()
