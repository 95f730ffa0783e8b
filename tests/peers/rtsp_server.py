#!/usr/bin/env python3
"""An RTSP server for the camera client's tests: GStreamer's RTSP server on
127.0.0.1 with one mount per pipeline.

    rtsp_server.py --port N [--auth none|basic|digest] [--user U --password P]
                   --mount /name "( launch line with pay0, pay1 )" ...

Payloaders are named pay0 (video) and pay1 (audio) as the server expects.
An "appsrc name=jpeg" in a launch line is fed the file of --jpeg-file as a
still JPEG stream at --jpeg-rate pictures a second, byte for byte (restart
markers and sampling as the file has them). Runs until SIGTERM.
"""
import argparse
import signal
import sys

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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--auth", choices=["none", "basic", "digest"], default="none")
    parser.add_argument("--user", default="admin")
    parser.add_argument("--password", default="secret")
    parser.add_argument("--mount", nargs=2, action="append", metavar=("PATH", "LAUNCH"), default=[])
    parser.add_argument("--jpeg-file")
    parser.add_argument("--jpeg-rate", type=int, default=15)
    args = parser.parse_args()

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
