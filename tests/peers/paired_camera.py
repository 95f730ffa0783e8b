#!/usr/bin/env python3
"""A camera of the two paired protocols on loopback, written from their byte
layouts (no packaged peer speaks them).

    paired_camera.py --protocol mo|aragorn --port PORT --log FILE
        [--host 127.0.0.1] [--jpeg FILE] [--audio FILE] [--m4v FILE]
        [--fps N] [--verify-fail] [--start-reply short|op4]
        [--reply TEXT] [--audio-from ADDR]

Every byte a client sends is appended to --log as one JSON line
{"conn": kind, "hex": bytes} per read, kind one of "command", "data", "extra"
(MO), "command", "video", "udp" (ARAGORN).

MO (one TCP port): the command connection is answered step by step (login,
verify, prelude, skipped answer, video start reply with connection id
0x12345678); a connection whose first bytes are "MO_V" is the data
connection and gets "MO_V" records: the JPEG of --jpeg (operation 1) at
--fps and, with --audio (a Westwood AUD file of IMA ADPCM), its chunks as
operation 2 records in real time. Any other connection is the extra command
connection: only logged.

ARAGORN (a TCP port, UDP 5001 on --host): the command connection gets the
"Cellvision" reply naming the same port (or --reply); a connection whose
first bytes are "ARAGORN_START#" is the video connection and gets the frames
of --m4v (an MPEG-4 elementary stream) each behind a 40-byte "Cellvi"
header. The set-up datagram to 5001 is logged; its sender then gets the
blocks of --audio (a WAV file of Microsoft ADPCM, 256-byte blocks) in
"Cell"-framed datagrams in real time, sent from --audio-from (--host unless given).
"""

import argparse
import json
import socket
import struct
import threading
import time

args = None
log_lock = threading.Lock()
CONNECTION_ID = 0x12345678


def log(kind, data):
    with log_lock, open(args.log, "a") as f:
        f.write(json.dumps({"conn": kind, "hex": data.hex()}) + "\n")


def mo_header(tag, op, length):
    return tag + struct.pack("<H", op) + bytes(9) + struct.pack("<II", length, length)


def recv_exact(conn, kind, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise ConnectionError
        if kind:
            log(kind, chunk)
        data += chunk
    return data


def drain(conn, kind):
    while True:
        chunk = conn.recv(4096)
        if not chunk:
            return
        log(kind, chunk)


def aud_chunks(path):
    """The IMA ADPCM of a Westwood AUD file in pieces of 64 bytes (the
    decoder's state runs on across pieces)."""
    data = open(path, "rb").read()
    at, adpcm = 12, b""
    while at + 8 <= len(data):
        size, _, magic = struct.unpack_from("<HHI", data, at)
        if magic != 0x0000DEAF:
            break
        adpcm += data[at + 8:at + 8 + size]
        at += 8 + size
    return [adpcm[i:i + 64] for i in range(0, len(adpcm) - 63, 64)]


def wav_data(path):
    data = open(path, "rb").read()
    at = 12
    while at + 8 <= len(data):
        name, size = data[at:at + 4], struct.unpack_from("<I", data, at + 4)[0]
        if name == b"data":
            return data[at + 8:at + 8 + size]
        at += 8 + size + (size & 1)
    return b""


def mo_command(conn, first):
    kind = "command"
    first += recv_exact(conn, kind, 23 - len(first))
    conn.sendall(mo_header(b"MO_O", 1, 0))
    recv_exact(conn, kind, 49)
    if args.verify_fail:
        conn.sendall(mo_header(b"MO_O", 3, 2) + b"\0\0")
        drain(conn, kind)
        return
    conn.sendall(mo_header(b"MO_O", 3, 4) + b"\0\0\0\0")
    recv_exact(conn, kind, 47)
    # Each answer is read by a state of its own: one at a time.
    conn.sendall(mo_header(b"MO_O", 17, 0))
    time.sleep(0.3)
    conn.sendall(bytes(29))
    time.sleep(0.3)
    if args.start_reply == "short":
        conn.sendall(b"\0\0" + mo_header(b"MO_O", 5, 3) + b"\0\0")
    elif args.start_reply == "op4":
        conn.sendall(b"\0\0" + mo_header(b"MO_O", 4, 6) + b"\0\0" + struct.pack("<I", CONNECTION_ID))
    else:
        conn.sendall(b"\0\0" + mo_header(b"MO_O", 5, 6) + b"\0\0" + struct.pack("<I", CONNECTION_ID))
    drain(conn, kind)


def mo_data(conn, first):
    kind = "data"
    recv_exact(conn, kind, 27 - len(first))
    threading.Thread(target=drain, args=(conn, kind), daemon=True).start()
    jpeg = open(args.jpeg, "rb").read() if args.jpeg else b""
    chunks = aud_chunks(args.audio) if args.audio else []
    period = 1.0 / args.fps
    start, sent_audio, n = time.monotonic(), 0, 0
    while True:
        out = b""
        if jpeg:
            length = len(jpeg) + 14
            out += mo_header(b"MO_V", 1, length) + bytes(13) + jpeg + b"\0"
        # IMA ADPCM: two samples a byte at 8000 Hz.
        due = (time.monotonic() - start) * 4000
        while chunks and sent_audio < due:
            chunk = chunks[n % len(chunks)]
            n += 1
            length = len(chunk) + 17
            out += mo_header(b"MO_V", 2, length) + bytes(13) + struct.pack("<I", len(chunk)) + chunk
            sent_audio += len(chunk)
        conn.sendall(out)
        time.sleep(period)


def mpeg4_frames(path):
    data = open(path, "rb").read()
    begin = data.find(b"\0\0\1\0")
    data = data[begin:] if begin >= 0 else data
    frames, at = [], 0
    while True:
        vop = data.find(b"\0\0\1\xb6", at)
        if vop < 0:
            break
        nxt = data.find(b"\0\0\1\xb6", vop + 4)
        end = nxt if nxt >= 0 else len(data)
        # The first frame carries the headers before it.
        frames.append(data[at if not frames else vop:end])
        at = end
        if nxt < 0:
            break
    return frames


def aragorn_command(conn, first):
    kind = "command"
    time.sleep(0.2)
    try:
        conn.settimeout(0.3)
        while True:
            chunk = conn.recv(4096)
            if not chunk:
                break
            log(kind, chunk)
    except socket.timeout:
        pass
    conn.settimeout(None)
    reply = args.reply if args.reply is not None else "OK PORT %d OK" % args.port_number
    body = b"Cellvision\0" + reply.encode()
    body += bytes(max(0, 64 - len(body)))
    conn.sendall(body)
    drain(conn, kind)


def aragorn_video(conn, first):
    kind = "video"
    recv_exact(conn, kind, 64 - len(first))
    threading.Thread(target=drain, args=(conn, kind), daemon=True).start()
    frames = mpeg4_frames(args.m4v)
    n = 0
    while True:
        frame = frames[n % len(frames)] if n < len(frames) else frames[-1 - (n % 2)]
        n += 1
        header = b"Cellvi" + bytes(34)
        conn.sendall(header + frame)
        time.sleep(1.0 / args.fps)


def aragorn_audio():
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    udp.bind((args.host, 5001))
    blocks = wav_data(args.audio) if args.audio else b""
    started = False
    while not started:
        data, sender = udp.recvfrom(65536)
        log("udp", data)
        started = bool(blocks)
    out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    out.bind((args.audio_from, 0))
    # One block of 256 bytes (500 samples) a datagram, in real time; the
    # next datagram's "Cell" ends the one before.
    per = 256
    start, sent, at = time.monotonic(), 0, 0
    while True:
        due = (time.monotonic() - start) * 8000
        while sent < due:
            piece = blocks[at:at + per]
            if len(piece) < per:
                at = 0
                continue
            at += per
            out.sendto(b"Cell" + bytes(28) + piece, sender)
            sent += 500
        time.sleep(0.02)


def serve(conn):
    try:
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        first = b""
        while len(first) < 4:
            chunk = conn.recv(4 - len(first))
            if not chunk:
                return
            first += chunk
        if args.protocol == "mo":
            first += recv_exact(conn, None, 2)
            if first.startswith(b"MO_V"):
                log("data", first)
                mo_data(conn, first)
            elif first == b"MO_O\0\0":
                log("command", first)
                mo_command(conn, first)
            else:
                log("extra", first)
                drain(conn, "extra")
        else:
            first += recv_exact(conn, None, 8)
            if first == b"ARAGORN_STAR":
                log("video", first)
                aragorn_video(conn, first)
            else:
                log("command", first)
                aragorn_command(conn, first)
    except (ConnectionError, OSError):
        pass
    finally:
        conn.close()


def main():
    global args
    parser = argparse.ArgumentParser()
    parser.add_argument("--protocol", choices=["mo", "aragorn"], required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--log", required=True)
    parser.add_argument("--jpeg")
    parser.add_argument("--audio")
    parser.add_argument("--m4v")
    parser.add_argument("--fps", type=float, default=10)
    parser.add_argument("--verify-fail", action="store_true")
    parser.add_argument("--start-reply", default="ok")
    parser.add_argument("--reply")
    parser.add_argument("--audio-from")
    args = parser.parse_args()
    if args.audio_from is None:
        args.audio_from = args.host
    args.port_number = args.port
    if args.protocol == "aragorn" and args.audio:
        threading.Thread(target=aragorn_audio, daemon=True).start()
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((args.host, args.port))
    server.listen(16)
    # PeerProcess's readiness probe connects and closes at once: harmless.
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
