#!/usr/bin/env python3
"""A Motion JPEG camera that goes wrong without closing its connection:
mjpeg_http_server.py's pictures (ffmpeg, encoded once and sent over and over
at the rate), with one fault on the first connection that lasts long enough.

    faulty_mjpeg_camera.py --port PORT --fault stall|huge-part --after SECONDS
        [--size WxH] [--rate FPS] [--sent-log FILE]

stall: after SECONDS of pictures the connection is held open and nothing
more is sent on it, as a hung camera does (a connection that ends sooner,
such as a client's look at the headers, is not the one). huge-part: after SECONDS a part
announces a Content-Length of 60 MB and streams filler bytes for it while
the client reads. Later connections get pictures as usual. --sent-log
writes "number time" lines as mjpeg_http_server.py does.
"""

import argparse
import http.server
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mjpeg_http_server as camera  # noqa: E402

HUGE_PART = 60 * 1000 * 1000


def make_handler(pictures, fault, after, sent):
    lock = threading.Lock()
    state = {"faulted": False}

    def take_fault(start):
        """Whether this connection, `after` seconds old, is the one to go wrong."""
        if time.monotonic() - start < after:
            return False
        with lock:
            first = not state["faulted"]
            state["faulted"] = True
            return first

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "multipart/x-mixed-replace; boundary=camframe")
            self.end_headers()
            start = time.monotonic()
            number = pictures.number
            try:
                while not take_fault(start):
                    picture, number = pictures.after(number)
                    if picture is None:
                        continue
                    began = time.monotonic()
                    self.wfile.write(
                        b"--camframe\r\nContent-Type: image/jpeg\r\n"
                        + f"Content-Length: {len(picture)}\r\n\r\n".encode("ascii")
                        + picture + b"\r\n")
                    self.wfile.flush()
                    sent(number, began)
                if fault == "huge-part":
                    self.wfile.write(b"--camframe\r\nContent-Type: image/jpeg\r\n"
                                     + f"Content-Length: {HUGE_PART}\r\n\r\n".encode("ascii")
                                     + b"\xff\xd8")
                    filler = b"\0" * 65536
                    for _ in range(HUGE_PART // len(filler)):
                        self.wfile.write(filler)
                # Held open until the client goes.
                self.connection.settimeout(1.0)
                while True:
                    try:
                        if not self.connection.recv(1024):
                            return
                    except TimeoutError:
                        continue
            except OSError:
                return

        def log_message(self, *_):
            pass

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--fault", choices=["stall", "huge-part"], required=True)
    parser.add_argument("--after", type=float, default=5.0)
    parser.add_argument("--size", default="320x240")
    parser.add_argument("--rate", type=int, default=10)
    parser.add_argument("--sent-log")
    args = parser.parse_args()

    sent_log = open(args.sent_log, "w", buffering=1) if args.sent_log else None
    log_lock = threading.Lock()

    def sent(number, began):
        if sent_log:
            with log_lock:
                sent_log.write(f"{number} {began:.6f}\n")

    frames = []
    encoder = camera.encode(camera.pattern_source("red-over-blue", args.size, args.rate), 10)
    camera.split_jpegs(encoder.stdout, frames.append)
    encoder.wait()
    pictures = camera.Pictures()
    threading.Thread(target=camera.replay, args=(frames, args.rate, pictures.publish),
                     daemon=True).start()
    server = camera.Server(("127.0.0.1", args.port),
                           make_handler(pictures, args.fault, args.after, sent))
    print(f"port {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
