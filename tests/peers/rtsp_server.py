#!/usr/bin/env python3
"""An RTSP server for the camera client's tests: GStreamer's RTSP server on
127.0.0.1 with one mount per pipeline.

    rtsp_server.py --port N [--auth none|basic|digest] [--user U --password P]
                   --mount /name "( launch line with pay0, pay1 )" ...
    rtsp_server.py --port N --counter WxH [--counter-mount /name] [--rate FPS]
                   [--frames N] [--sent-log FILE] [--save FILE]

Payloaders are named pay0 (video) and pay1 (audio) as the server expects.
An "appsrc name=jpeg" in a launch line is fed the file of --jpeg-file as a
still JPEG stream at --jpeg-rate pictures a second, byte for byte (restart
markers and sampling as the file has them). Runs until SIGTERM.

With --counter, the mount /cam (or --counter-mount) serves H.264 of the counter pattern of
mjpeg_http_server.py (the picture number stamped into the top row): ffmpeg
encodes --frames pictures once at the start (a key frame every second, no
B-frames) and each one is pushed in turn at --rate, on a fixed schedule.
--sent-log writes a "number time" line as each picture is pushed (its
running number, the time on CLOCK_MONOTONIC in seconds); --save writes the
encoded stream (Annex B) to FILE.
"""
import argparse
import os
import signal
import subprocess
import sys
import threading
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402


def feed_jpeg(factory, media, args):
    source = media.get_element().get_by_name("jpeg")
    if source is None:
        return
    with open(args.jpeg_file, "rb") as f:
        picture = f.read()
    duration = Gst.SECOND // args.jpeg_rate
    source.set_property("format", Gst.Format.TIME)
    source.set_property("is-live", True)
    source.set_property("do-timestamp", False)
    state = {"count": 0}

    def need_data(src, _length):
        buffer = Gst.Buffer.new_wrapped(picture)
        buffer.pts = state["count"] * duration
        buffer.duration = duration
        state["count"] += 1
        src.emit("push-buffer", buffer)

    source.connect("need-data", need_data)


COUNTER_LAUNCH = ("( appsrc name=h264 is-live=true do-timestamp=true format=time "
                  "caps=video/x-h264,stream-format=byte-stream,alignment=au ! "
                  "rtph264pay name=pay0 pt=96 config-interval=1 )")
ACCESS_UNIT = b"\x00\x00\x00\x01\x09"


def counter_access_units(size, rate, frames):
    """The counter pattern in H.264, one access unit per picture (each begins
    with its delimiter)."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from mjpeg_http_server import pattern_source  # noqa: E402
    stream = subprocess.run(
        ["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
         pattern_source("counter", size, rate), "-frames:v", str(frames), "-c:v", "libx264",
         "-preset", "veryfast", "-tune", "zerolatency", "-pix_fmt", "yuv420p", "-g", str(rate),
         "-bf", "0", "-x264-params", "aud=1", "-f", "h264", "-"],
        check=True, stdout=subprocess.PIPE).stdout
    starts = []
    at = stream.find(ACCESS_UNIT)
    while at >= 0:
        starts.append(at)
        at = stream.find(ACCESS_UNIT, at + len(ACCESS_UNIT))
    return stream, [stream[a:b] for a, b in zip(starts, starts[1:] + [len(stream)])]


def feed_counter(factory, media, units, rate, log):
    source = media.get_element().get_by_name("h264")
    if source is None:
        return
    stopped = threading.Event()
    media.connect("unprepared", lambda *_: stopped.set())

    def push():
        period = 1.0 / rate
        due = time.monotonic()
        index = 0
        while not stopped.is_set():
            began = time.monotonic()
            if source.emit("push-buffer", Gst.Buffer.new_wrapped(units[index % len(units)])) \
                    != Gst.FlowReturn.OK:
                return
            if log:
                log.write(f"{index} {began:.6f}\n")
            index += 1
            due += period
            delay = due - time.monotonic()
            if delay > 0:
                time.sleep(delay)

    threading.Thread(target=push, daemon=True).start()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--auth", choices=["none", "basic", "digest"], default="none")
    parser.add_argument("--user", default="admin")
    parser.add_argument("--password", default="secret")
    parser.add_argument("--mount", nargs=2, action="append", metavar=("PATH", "LAUNCH"), default=[])
    parser.add_argument("--jpeg-file")
    parser.add_argument("--jpeg-rate", type=int, default=15)
    parser.add_argument("--counter", metavar="WxH")
    parser.add_argument("--counter-mount", default="/cam")
    parser.add_argument("--rate", type=int, default=15)
    parser.add_argument("--frames", type=int, default=30)
    parser.add_argument("--sent-log")
    parser.add_argument("--save")
    args = parser.parse_args()
    units = []
    log = None
    if args.counter:
        stream, units = counter_access_units(args.counter, args.rate, args.frames)
        if args.save:
            with open(args.save, "wb") as f:
                f.write(stream)
        log = open(args.sent_log, "w", buffering=1) if args.sent_log else None
        args.mount.append([args.counter_mount, COUNTER_LAUNCH])

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(str(args.port))
    mounts = server.get_mount_points()
    for path, launch in args.mount:
        factory = GstRtspServer.RTSPMediaFactory()
        factory.set_launch(launch)
        factory.set_shared(True)
        factory.set_protocols(GstRtsp.RTSPLowerTrans.TCP)
        if args.auth != "none":
            permissions = GstRtspServer.RTSPPermissions()
            permissions.add_permission_for_role("user", "media.factory.access", True)
            permissions.add_permission_for_role("user", "media.factory.construct", True)
            factory.set_permissions(permissions)
        if args.jpeg_file:
            factory.connect("media-configure", feed_jpeg, args)
        if units and path == args.counter_mount:
            factory.connect("media-configure", feed_counter, units, args.rate, log)
        mounts.add_factory(path, factory)

    if args.auth != "none":
        auth = GstRtspServer.RTSPAuth()
        token = GstRtspServer.RTSPToken()
        token.set_string("media.factory.role", "user")
        if args.auth == "basic":
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.BASIC)
            basic = GstRtspServer.RTSPAuth.make_basic(args.user, args.password)
            auth.add_basic(basic, token)
        else:
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
            auth.add_digest(args.user, args.password, token)
        server.set_auth(auth)

    if server.attach(None) == 0:
        print("rtsp_server: cannot listen on", args.port, file=sys.stderr)
        return 1
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    print("rtsp_server: listening on", args.port, flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
