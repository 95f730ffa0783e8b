#!/usr/bin/env python3
"""A Motion JPEG camera with A-law sound inside the stream, for tests.

Every connection gets an HTTP/1.0 multipart answer (boundary MOBO) of one
JPEG picture repeated at --rate parts a second; each picture is followed by
FF ED, a 16-bit big-endian length and that many A-law bytes (--audio bytes
of the code --code). The connection ends after --parts parts.

    alaw_mjpeg_camera.py --port PORT --jpeg FILE [--rate 20] [--audio 800]
        [--code 0xD5] [--parts 400]
"""

import argparse
import socket
import socketserver
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--jpeg", required=True)
    parser.add_argument("--rate", type=float, default=20)
    parser.add_argument("--audio", type=int, default=800)
    parser.add_argument("--code", type=lambda v: int(v, 0), default=0xD5)
    parser.add_argument("--parts", type=int, default=400)
    args = parser.parse_args()
    with open(args.jpeg, "rb") as f:
        jpeg = f.read()
    audio = b"\xff\xed" + args.audio.to_bytes(2, "big") + bytes([args.code]) * args.audio
    part = b"--MOBO\r\nContent-Type: image/jpeg\r\n\r\n" + jpeg + audio + b"\r\n"

    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            self.request.settimeout(5)
            try:
                self.request.recv(65536)  # the request; its text is not checked
                self.request.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: "
                                     b"multipart/x-mixed-replace;boundary=MOBO\r\n\r\n")
                for _ in range(args.parts):
                    self.request.sendall(part)
                    time.sleep(1 / args.rate)
            except OSError:
                pass

    class Server(socketserver.ThreadingTCPServer):
        allow_reuse_address = True
        daemon_threads = True

    with Server(("127.0.0.1", args.port), Handler) as server:
        server.serve_forever()


if __name__ == "__main__":
    main()
