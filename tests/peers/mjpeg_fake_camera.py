#!/usr/bin/env python3
"""A fake camera that answers each request with one JPEG picture, for the
one-picture-per-request receive states.

    mjpeg_fake_camera.py --port PORT --log FILE --jpeg FILE [--jpeg FILE ...]
        [--lengths L,L,...] [--stream]

Each request head (up to its empty line) gets an HTTP/1.0 answer with the
next picture of the --jpeg list (cycling). With --lengths, the first answers
carry the given Content-Length values instead of the picture's own (the
picture still follows); later answers are correct. With --stream, the first
request on a connection gets one header and then pictures every 20 ms until
the client goes. Every request line is appended to --log as one JSON line
({"path": ...}) before its answer goes out.
"""

import argparse
import json
import socket
import socketserver
import threading
import time

args = None
lock = threading.Lock()
answers = 0


def log(path):
    with lock, open(args.log, "a") as f:
        f.write(json.dumps({"path": path}) + "\n")


def next_answer():
    global answers
    with lock:
        n = answers
        answers += 1
    picture = args.pictures[n % len(args.pictures)]
    length = str(len(picture))
    if n < len(args.length_list):
        length = args.length_list[n]
    return picture, length


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        pending = b""
        while True:
            while b"\r\n\r\n" not in pending:
                data = self.request.recv(65536)
                if not data:
                    return
                pending += data
            head, pending = pending.split(b"\r\n\r\n", 1)
            line = head.split(b"\r\n", 1)[0].decode("latin-1")
            path = line.split(" ")[1] if " " in line else line
            log(path)
            try:
                if path.startswith("/cgi-bin/keep_alive"):
                    self.request.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nOK")
                    return
                if args.stream:
                    self.request.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: image/jpeg\r\n\r\n")
                    while True:
                        picture, _ = next_answer()
                        self.request.sendall(picture)
                        time.sleep(0.02)
                picture, length = next_answer()
                self.request.sendall(
                    b"HTTP/1.0 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: "
                    + length.encode() + b"\r\n\r\n" + picture)
            except OSError:
                return


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


def main():
    global args
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--jpeg", action="append", required=True)
    parser.add_argument("--lengths", default="")
    parser.add_argument("--stream", action="store_true")
    args = parser.parse_args()
    args.pictures = [open(p, "rb").read() for p in args.jpeg]
    args.length_list = [v for v in args.lengths.split(",") if v]
    with Server(("127.0.0.1", args.port), Handler) as server:
        server.serve_forever()


if __name__ == "__main__":
    main()
