#!/usr/bin/env python3
"""A fake network camera's web server for the connection thread tests.

Answers the probe "/", the cookie logins (logout, formLogin, wv_init,
wv_start, wv_set_audio), the user-id page, the Session-ID login and JPEG
snapshots. Every request (method, raw path, body, Authorization) is appended
as one JSON line to the --log file before the answer goes out.

    fake_camera_server.py --port PORT --log FILE [--probe-status N]
        [--set-cookie TEXT] [--wv-init TEXT] [--uid-reply TEXT]
        [--session-reply TEXT] [--latency-ms N] [--probe-stream-s N]
        [--config FILE]

With --probe-stream-s, "/" answers like a camera that sends its stream there:
a 200 head without a length, then no byte for N seconds (its pictures not
yet coming) before the connection closes.

With --config, a JSON object in FILE (read at every request, when present)
overrides the answer options by their names ("probe_status", "wv_init", ...),
so one running server can play several cameras in turn.
"""

import argparse
import http.server
import json
import threading
import time

args = None
log_lock = threading.Lock()

# JPEG-framed bytes (the hand-off under test only counts pictures).
JPEG = b"\xff\xd8\xff\xe0fake picture\xff\xd9"


def option(name):
    value = getattr(args, name)
    if args.config:
        try:
            with open(args.config) as f:
                value = json.load(f).get(name, value)
        except (OSError, ValueError):
            pass
    return value


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body go out in separate writes: without this, Nagle's
    # algorithm and the client's delayed ACK add about 40 ms to each answer.
    disable_nagle_algorithm = True

    def log_message(self, *unused):
        pass

    def record(self, body):
        with log_lock, open(args.log, "a") as f:
            f.write(json.dumps({"method": self.command, "path": self.path, "body": body,
                                "auth": self.headers.get("Authorization", "")}) + "\n")

    def answer(self, status, body=b"", content_type="text/plain", extra=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def stream_head(self, seconds, extra):
        self.send_response(200)
        self.send_header("Content-Type", "multipart/x-mixed-replace;boundary=myboundary")
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.flush()
        time.sleep(seconds)
        self.close_connection = True

    def do_GET(self):
        self.record("")
        path = self.path
        if path == "/":
            extra = [("Set-Cookie", option("set_cookie"))] if option("set_cookie") else []
            if option("probe_stream_s"):
                self.stream_head(option("probe_stream_s"), extra)
            else:
                self.answer(option("probe_status"), b"probe", extra=extra)
        elif path.startswith("/goform/formLogout"):
            self.answer(200, b"bye")
        elif path.startswith("/cgi-bin/getuid"):
            self.answer(200, option("uid_reply").encode())
        elif path.startswith("/Login.cgi"):
            self.answer(200, option("session_reply").encode())
        elif path.startswith("/Getdeviceinfo.cgi"):
            self.answer(200, b"info")
        elif path.startswith("/snap"):
            time.sleep(option("latency_ms") / 1000.0)
            self.answer(200, JPEG, "image/jpeg")
        else:
            self.answer(404, b"none")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("latin-1")
        self.record(body)
        if self.path == "/goform/wv_init":
            self.answer(200, option("wv_init").encode())
        elif self.path.startswith("/goform/"):
            self.answer(200, b"ok")
        else:
            self.answer(404, b"none")


def main():
    global args
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--probe-status", type=int, default=200)
    parser.add_argument("--set-cookie", default="")
    parser.add_argument("--wv-init", default="VALID")
    parser.add_argument("--uid-reply", default="")
    parser.add_argument("--session-reply", default="")
    parser.add_argument("--latency-ms", type=int, default=0)
    parser.add_argument("--probe-stream-s", type=int, default=0)
    parser.add_argument("--config", default="")
    args = parser.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.serve_forever()


if __name__ == "__main__":
    main()
