#!/usr/bin/env python3
"""A network camera serving Motion JPEG the way many cameras do: Python's
http.server answering every GET with a multipart/x-mixed-replace stream
whose parts carry a Content-Length, pictures from ffmpeg.

    mjpeg_http_server.py --port PORT [--size WxH] [--rate FPS]
        [--pattern bars|red-over-blue|grey|counter|still|moving|light-switch|flat|scene]
        [--colour RRGGBB]
        [--stamp] [--move-at SECONDS] [--boundary NAME]
        [--sent-log FILE] [--request-log FILE] [--silent] [--frames N [--save FILE]]

One ffmpeg encodes the pattern at the rate in real time; every connected
client gets each new picture (a slow client skips pictures, as a camera
does). With --frames, ffmpeg encodes N pictures once at the start and the
server sends them over and over at the rate, costing almost no CPU while it
serves; --save writes those pictures, one after the other, to FILE. PORT 0 takes a free port. When listening, the server prints
"port N" on a line of its own to standard output.

With --silent the camera answers the head and then sends only blank lines,
every 100 ms, and never a picture: a camera that is connected but shows
nothing.

The grey pattern is ffmpeg's test picture with its colour taken out. The
still pattern is a grey scene with temporal noise; moving is the same scene
with a white 80 x 80 box sliding from --move-at seconds on (default 5);
light-switch brightens the whole scene at 10 s. The flat pattern is one
colour (--colour, default 808080) over the whole picture, as a capture card
draws with no input; scene is that colour with detail in its brightness
only (the same noise in every channel), as a camera sees a dark or dull
scene of that colour. The counter pattern is the
bars with the picture number stamped into their top row as 16 blocks of 32 x 32 pixels, lowest bit first, white for 1 and black
for 0; --stamp stamps any pattern so. With --sent-log, each picture a client was sent is written as a
"number time" line once the socket took it: its running number (counting
from 0; with --frames the pattern shows it modulo N) and the time its
sending began (CLOCK_MONOTONIC, seconds): a quick reader may have the
picture before its line is written.

With --request-log, each request is written as one JSON line (its path and
Authorization header) before the answer goes out: every connection a client
opened, with the login it was opened with.
"""

import argparse
import http.server
import json
import socketserver
import subprocess
import sys
import threading
import time

COUNTER_BITS = 16
BLOCK = 32


def stamp_filters():
    """The picture number in the top row: 16 blocks, lowest bit first."""
    return ",".join(
        f"drawbox=x={bit * BLOCK}:y=0:w={BLOCK}:h={BLOCK}:t=fill:"
        f"color=white:enable='eq(mod(floor(n/{1 << bit}),2),1)',"
        f"drawbox=x={bit * BLOCK}:y=0:w={BLOCK}:h={BLOCK}:t=fill:"
        f"color=black:enable='eq(mod(floor(n/{1 << bit}),2),0)'"
        for bit in range(COUNTER_BITS))


def grey_scene(size, rate, level="0x808080"):
    """A flat grey scene with temporal noise, as a still camera sees it."""
    return f"color=c={level}:s={size}:r={rate},noise=alls=8:allf=t"


def pattern_source(pattern, size, rate, stamp=False, move_at=5.0, switch_at=10.0,
                   colour="808080"):
    """The pattern as an ffmpeg filter graph whose output is [out0]."""
    width, height = (int(v) for v in size.split("x"))
    if pattern == "red-over-blue":
        half = f"{width}x{height // 2}"
        graph = (f"color=c=red:s={half}:r={rate}[t];color=c=blue:s={half}:r={rate}[b];"
                 "[t][b]vstack")
    elif pattern == "grey":
        # ffmpeg's test picture without its colour, as a capture card shows
        # a lost signal: detail and movement, every pixel grey.
        graph = f"testsrc=size={size}:rate={rate},format=gray"
    elif pattern == "still":
        graph = grey_scene(size, rate)
    elif pattern == "flat":
        graph = f"color=c=0x{colour}:s={size}:r={rate}"
    elif pattern == "scene":
        # Noise in the luma plane only: brightness varies, colour stays.
        graph = f"color=c=0x{colour}:s={size}:r={rate},format=yuv444p,noise=c0s=12:c0f=t"
    elif pattern == "moving":
        # A white 80 x 80 box from move_at on, sliding back and forth along a
        # band from y = 200 at 120 pixels a second.
        span = width - 80 - 80
        graph = (f"{grey_scene(size, rate)}[scene];color=c=white:s=80x80:r={rate}[box];"
                 f"[scene][box]overlay=x='40+abs(mod((t-{move_at})*120,{2 * span})-{span})':"
                 f"y=200:enable='gte(t,{move_at})'")
    elif pattern == "light-switch":
        # The whole scene brighter from switch_at on.
        graph = (f"{grey_scene(size, rate)}[dark];{grey_scene(size, rate, '0xC8C8C8')}[light];"
                 f"[dark][light]overlay=enable='gte(t,{switch_at})'")
    else:
        graph = f"smptebars=size={size}:rate={rate}"
    if stamp or pattern == "counter":
        graph += "," + stamp_filters()
    return graph + "[out0]"


class Pictures:
    """The newest picture and its number; clients wait for the next one."""

    def __init__(self):
        self.cond = threading.Condition()
        self.number = -1
        self.picture = b""
        self.ended = False

    def publish(self, picture):
        with self.cond:
            self.number += 1
            self.picture = picture
            self.cond.notify_all()
            return self.number

    def end(self):
        with self.cond:
            self.ended = True
            self.cond.notify_all()

    def after(self, number, timeout=5.0):
        with self.cond:
            self.cond.wait_for(lambda: self.number > number or self.ended, timeout)
            if self.number <= number:
                return None, number
            return self.picture, self.number


def split_jpegs(stream, publish):
    """Cuts ffmpeg's concatenated JPEG pictures at their end markers."""
    held = b""
    while True:
        data = stream.read1(1 << 16)
        if not data:
            return
        held += data
        while True:
            end = held.find(b"\xff\xd9")
            if end < 0:
                break
            publish(held[:end + 2])
            held = held[end + 2:]


def encode(source, count=None):
    """Runs ffmpeg over the pattern; its pictures as they come, or all of
    `count` at once."""
    args = ["ffmpeg", "-nostdin", "-loglevel", "error"]
    if count is None:
        args += ["-re"]
    args += ["-f", "lavfi", "-i", source, "-q:v", "5"]
    if count is not None:
        args += ["-frames:v", str(count)]
    return subprocess.Popen(args + ["-f", "mjpeg", "-"], stdout=subprocess.PIPE)


def replay(frames, rate, publish):
    """Publishes the pictures in turn at the rate, on a fixed schedule."""
    period = 1.0 / rate
    due = time.monotonic()
    index = 0
    while True:
        publish(frames[index % len(frames)])
        index += 1
        due += period
        delay = due - time.monotonic()
        if delay > 0:
            time.sleep(delay)


def make_handler(pictures, boundary, silent, sent, requested):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def do_GET(self):
            requested(self.path, self.headers.get("Authorization", ""))
            self.send_response(200)
            self.send_header("Content-Type",
                             f"multipart/x-mixed-replace; boundary={boundary}")
            self.send_header("Cache-Control", "no-cache")
            self.end_headers()
            number = pictures.number
            try:
                while silent:
                    self.wfile.write(b"\r\n")
                    self.wfile.flush()
                    time.sleep(0.1)
                while True:
                    picture, number = pictures.after(number)
                    if picture is None:
                        if pictures.ended:
                            return
                        continue
                    began = time.monotonic()
                    self.wfile.write(
                        f"--{boundary}\r\nContent-Type: image/jpeg\r\n"
                        f"Content-Length: {len(picture)}\r\n\r\n".encode("ascii")
                        + picture + b"\r\n")
                    self.wfile.flush()
                    sent(number, began)
            except OSError:
                return

        def log_message(self, *_):
            pass

    return Handler


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--size", default="1280x720")
    parser.add_argument("--rate", type=int, default=10)
    parser.add_argument("--pattern", default="bars",
                        choices=["bars", "red-over-blue", "grey", "counter", "still", "moving",
                                 "light-switch", "flat", "scene"])
    parser.add_argument("--colour", default="808080")
    parser.add_argument("--stamp", action="store_true")
    parser.add_argument("--move-at", type=float, default=5.0)
    parser.add_argument("--boundary", default="camframe")
    parser.add_argument("--sent-log")
    parser.add_argument("--request-log")
    parser.add_argument("--silent", action="store_true")
    parser.add_argument("--frames", type=int, default=0)
    parser.add_argument("--save")
    args = parser.parse_args()

    pictures = Pictures()
    sent_log = open(args.sent_log, "w", buffering=1) if args.sent_log else None
    request_log = open(args.request_log, "w", buffering=1) if args.request_log else None
    log_lock = threading.Lock()

    def sent(number, began):
        if sent_log:
            with log_lock:
                sent_log.write(f"{number} {began:.6f}\n")

    def requested(path, auth):
        if request_log:
            with log_lock:
                request_log.write(json.dumps({"path": path, "auth": auth}) + "\n")

    source = pattern_source(args.pattern, args.size, args.rate, args.stamp, args.move_at,
                            colour=args.colour)
    ffmpeg = None
    if args.frames:
        frames = []
        encoder = encode(source, args.frames)
        split_jpegs(encoder.stdout, frames.append)
        encoder.wait()
        if args.save:
            with open(args.save, "wb") as f:
                f.write(b"".join(frames))
        threading.Thread(target=replay, args=(frames, args.rate, pictures.publish),
                         daemon=True).start()
    elif not args.silent:
        ffmpeg = encode(source)
        threading.Thread(target=lambda: (split_jpegs(ffmpeg.stdout, pictures.publish),
                                         pictures.end()), daemon=True).start()

    server = Server(("127.0.0.1", args.port), make_handler(pictures, args.boundary, args.silent, sent,
                                                     requested))
    print(f"port {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    finally:
        if ffmpeg:
            ffmpeg.kill()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
