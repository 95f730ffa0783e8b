#!/usr/bin/env python3
"""A camera's separate audio connection on loopback, in raw HTTP: each
connection's request is read up to its blank line and logged, then the
reply file is sent as it stands (header included), optionally paced, and the
connection is held open until the client closes it.

    audio_camera.py --port PORT --log FILE [--reply FILE] [--rate BYTES_PER_S]
        [--jpeg FILE --audio-path PATH [--fps 10]]

With --jpeg the same port is also the camera's video: only requests whose
path starts with --audio-path get the reply; every other request gets an
HTTP/1.0 Motion JPEG stream (multipart, boundary MOBO, Content-Length in
each part) of that picture at --fps parts a second.

Every request is logged as one JSON line {"request": text}, the text being
the request's bytes as Latin-1.
"""

import argparse
import json
import socket
import threading
import time

args = None
log_lock = threading.Lock()


def send_video(conn):
    with open(args.jpeg, "rb") as f:
        jpeg = f.read()
    part = (b"--MOBO\r\nContent-Type: image/jpeg\r\nContent-Length: "
            + str(len(jpeg)).encode() + b"\r\n\r\n" + jpeg + b"\r\n")
    conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: "
                 b"multipart/x-mixed-replace;boundary=MOBO\r\n\r\n")
    start = time.monotonic()
    sent = 0
    while True:
        conn.sendall(part)
        sent += 1
        time.sleep(max(0.0, start + sent / args.fps - time.monotonic()))


def send_reply(conn):
    reply = b""
    if args.reply:
        with open(args.reply, "rb") as f:
            reply = f.read()
    if args.rate:
        step = max(1, args.rate // 50)
        start = time.monotonic()
        for i in range(0, len(reply), step):
            due = start + i / args.rate
            delay = due - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            conn.sendall(reply[i : i + step])
    else:
        conn.sendall(reply)
    while conn.recv(4096):
        pass


def serve(conn):
    with conn:
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(4096)
            if not chunk:
                return
            data += chunk
        request = data[: data.index(b"\r\n\r\n") + 4]
        with log_lock, open(args.log, "a") as f:
            f.write(json.dumps({"request": request.decode("latin-1")}) + "\n")
        target = request.split(b" ", 2)[1] if request.count(b" ") >= 2 else b""
        try:
            if args.jpeg and not target.decode("latin-1").startswith(args.audio_path):
                send_video(conn)
            else:
                send_reply(conn)
        except OSError:
            pass


def main():
    global args
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--reply")
    parser.add_argument("--rate", type=int, default=0)
    parser.add_argument("--jpeg")
    parser.add_argument("--audio-path", default="/")
    parser.add_argument("--fps", type=float, default=10)
    args = parser.parse_args()
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", args.port))
    server.listen(16)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
