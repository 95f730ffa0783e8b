#!/usr/bin/env python3
"""A Motion JPEG network camera on 127.0.0.1:PORT for tests.

    mjpeg_camera.py PORT MODE [SIZE] [RATE] [PATTERN]

MODE: video-boundary (multipart, boundary "--video boundary--"), myboundary
(multipart, "boundary=myboundary" in the header) or markers (bare JPEG
pictures). SIZE defaults to 1280x720, RATE to 15, PATTERN to bars (SMPTE
bars; red-over-blue: top half red, bottom half blue).

The pattern is still, so ffmpeg draws its picture once, before the port
opens; every connection then gets the picture at RATE from its first byte,
laid out as ffmpeg's mjpeg and mpjpeg muxers lay it out, with no program
started per connection (a camera answers at once).
"""

import socket
import socketserver
import subprocess
import sys
import time

MODES = {
    "video-boundary": ("multipart/x-mixed-replace;boundary=video boundary--", "video boundary--"),
    "myboundary": ("multipart/x-mixed-replace;boundary=myboundary", "myboundary"),
    "markers": ("image/jpeg", None),
}


def render(size, rate, pattern):
    source = f"smptebars=size={size}:rate={rate}"
    if pattern == "red-over-blue":
        width, height = size.split("x")
        half = f"{width}x{int(height) // 2}"
        source = (f"color=c=red:s={half}:r={rate}[t];"
                  f"color=c=blue:s={half}:r={rate}[b];[t][b]vstack[out0]")
    return subprocess.run(
        ["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", source,
         "-frames:v", "1", "-q:v", "5", "-f", "mjpeg", "-"],
        check=True, stdout=subprocess.PIPE).stdout


def main():
    port = int(sys.argv[1])
    mode = sys.argv[2]
    size = sys.argv[3] if len(sys.argv) > 3 else "1280x720"
    rate = float(sys.argv[4]) if len(sys.argv) > 4 else 15.0
    pattern = sys.argv[5] if len(sys.argv) > 5 else "bars"
    if mode not in MODES:
        print(f"unknown mode {mode}", file=sys.stderr)
        return 2
    content_type, boundary = MODES[mode]
    jpeg = render(size, sys.argv[4] if len(sys.argv) > 4 else "15", pattern)
    if boundary is None:
        picture = jpeg
    else:
        picture = (f"--{boundary}\r\nContent-type: image/jpeg\r\n"
                   f"Content-length: {len(jpeg)}\r\n\r\n").encode() + jpeg + b"\r\n"
    head = (f"HTTP/1.0 200 OK\r\nContent-Type: {content_type}\r\n"
            "Cache-Control: no-cache\r\n\r\n").encode()

    class Answer(socketserver.StreamRequestHandler):
        def handle(self):
            # The request head ends with an empty line.
            while True:
                line = self.rfile.readline()
                if not line:
                    return
                if line in (b"\r\n", b"\n"):
                    break
            self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            try:
                self.wfile.write(head)
                start = time.monotonic()
                sent = 0
                while True:
                    self.wfile.write(picture)
                    sent += 1
                    delay = start + sent / rate - time.monotonic()
                    if delay > 0:
                        time.sleep(delay)
            except OSError:
                return  # the client went

    class Server(socketserver.ThreadingTCPServer):
        allow_reuse_address = True
        daemon_threads = True
        request_queue_size = 64

    with Server(("127.0.0.1", port), Answer) as server:
        server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
