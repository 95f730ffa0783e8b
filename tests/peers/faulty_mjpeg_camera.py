#!/usr/bin/env python3
"""A Motion JPEG camera that goes wrong without closing its connection:
mjpeg_http_server.py's pictures (ffmpeg, encoded once and sent over and over
at the rate), with one fault on the first connection that lasts long enough.

    faulty_mjpeg_camera.py --port PORT --fault stall|huge-part|garbage|damaged|size-change
        --after SECONDS [--size WxH] [--new-size WxH] [--rate FPS] [--garbage COUNT]
        [--stamp] [--sent-log FILE] [--every-connection] [--held-log FILE]

stall: after SECONDS of pictures the connection is held open and nothing
more is sent on it, as a hung camera does (a connection that ends sooner,
such as a client's look at the headers, is not the one). huge-part: after SECONDS a part
announces a Content-Length of 60 MB and streams filler bytes for it while
the client reads. garbage: after SECONDS, COUNT parts (7 unless told) are
pictures with every byte between SOI and EOI bit-flipped, which no decoder
reads, and pictures follow on the same connection. damaged: as garbage, but
each of the COUNT pictures has lost the second half of its coded data (its
end marker kept), which a decoder reads with a warning and fills.
size-change: after SECONDS the pictures are of --new-size (640x480 unless
told), on that connection and every later one, as a camera whose resolution
was changed. Later connections get pictures as usual, or, with --every-connection (stall, huge-part), go wrong the same way
`after` seconds into each. --held-log writes a "start end" line for each
connection held open: when it went silent and when the client closed it. --sent-log
writes "number time" lines as mjpeg_http_server.py does. --stamp stamps each
picture's number (modulo 300) into its top row as mjpeg_http_server.py's
--stamp does.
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
# Stamped pictures are numbered modulo this: 30 s at 10 pictures a second.
STAMPED_PICTURES = 300


def flipped(picture):
    """The picture with every byte between its SOI and EOI bit-flipped."""
    return picture[:2] + bytes(b ^ 0x55 for b in picture[2:-2]) + picture[-2:]


def truncated(picture):
    """The picture without the second half of its coded data after its
    start of scan, its end marker kept."""
    scan = picture.find(b"\xff\xda")
    middle = scan + (len(picture) - scan) // 2
    return picture[:middle] + picture[-2:]


def make_handler(pictures, fault, after, sent, garbage, every, held):
    lock = threading.Lock()
    state = {"faulted": False, "resized": False}

    def take_fault(start):
        """Whether this connection, `after` seconds old, is the one to go wrong."""
        if time.monotonic() - start < after:
            return False
        if every:
            return True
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
            bad = 0
            try:
                while True:
                    if take_fault(start):
                        if fault == "size-change":
                            state["resized"] = True
                        elif fault in ("garbage", "damaged"):
                            bad = garbage
                        else:
                            break
                    sizes, number = pictures.after(number)
                    if sizes is None:
                        continue
                    picture = sizes[1] if state["resized"] else sizes[0]
                    began = time.monotonic()
                    spoilt = bad > 0
                    if spoilt:
                        picture = flipped(picture) if fault == "garbage" else truncated(picture)
                        bad -= 1
                    self.wfile.write(
                        b"--camframe\r\nContent-Type: image/jpeg\r\n"
                        + f"Content-Length: {len(picture)}\r\n\r\n".encode("ascii")
                        + picture + b"\r\n")
                    self.wfile.flush()
                    if not spoilt:
                        sent(number, began)
                if fault == "huge-part":
                    self.wfile.write(b"--camframe\r\nContent-Type: image/jpeg\r\n"
                                     + f"Content-Length: {HUGE_PART}\r\n\r\n".encode("ascii")
                                     + b"\xff\xd8")
                    filler = b"\0" * 65536
                    for _ in range(HUGE_PART // len(filler)):
                        self.wfile.write(filler)
                # Held open until the client goes.
                silent = time.monotonic()
                self.connection.settimeout(1.0)
                while True:
                    try:
                        if not self.connection.recv(1024):
                            break
                    except TimeoutError:
                        continue
                held(silent, time.monotonic())
            except OSError:
                return

        def log_message(self, *_):
            pass

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--fault", choices=["stall", "huge-part", "garbage", "damaged",
                                            "size-change"], required=True)
    parser.add_argument("--after", type=float, default=5.0)
    parser.add_argument("--size", default="320x240")
    parser.add_argument("--new-size", default="640x480")
    parser.add_argument("--stamp", action="store_true")
    parser.add_argument("--rate", type=int, default=10)
    parser.add_argument("--garbage", type=int, default=7)
    parser.add_argument("--sent-log")
    parser.add_argument("--every-connection", action="store_true")
    parser.add_argument("--held-log")
    args = parser.parse_args()

    sent_log = open(args.sent_log, "w", buffering=1) if args.sent_log else None
    held_log = open(args.held_log, "w", buffering=1) if args.held_log else None
    log_lock = threading.Lock()

    def sent(number, began):
        if sent_log:
            with log_lock:
                sent_log.write(f"{number} {began:.6f}\n")

    def held(start, end):
        if held_log:
            with log_lock:
                held_log.write(f"{start:.6f} {end:.6f}\n")

    def encoder(size):
        source = camera.pattern_source("red-over-blue", size, args.rate, args.stamp)
        return camera.encode(source, STAMPED_PICTURES if args.stamp else 10)

    # Both sizes are encoded at once, each read by a thread of its own.
    sizes = [args.size] + ([args.new_size] if args.fault == "size-change" else [])
    encoded = [[] for _ in sizes]
    encoders = [encoder(size) for size in sizes]
    readers = [threading.Thread(target=camera.split_jpegs, args=(e.stdout, frames.append))
               for e, frames in zip(encoders, encoded)]
    for reader in readers:
        reader.start()
    for reader, e in zip(readers, encoders):
        reader.join()
        e.wait()
    first, second = encoded[0], encoded[-1]
    # Each picture at both sizes; a connection sends the one of its time.
    frames = list(zip(first, second))
    pictures = camera.Pictures()
    threading.Thread(target=camera.replay, args=(frames, args.rate, pictures.publish),
                     daemon=True).start()
    server = camera.Server(("127.0.0.1", args.port),
                           make_handler(pictures, args.fault, args.after, sent, args.garbage,
                                        args.every_connection, held))
    print(f"port {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
