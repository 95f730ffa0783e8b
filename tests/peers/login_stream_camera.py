#!/usr/bin/env python3
"""A camera of the ASCII-number login stream protocol on loopback, written
from its byte layout (no packaged peer speaks it).

    login_stream_camera.py --port PORT --jpeg FILE --log FILE
        [--user NAME] [--password TEXT] [--fps N]

Each connection gets the greeting "0100", reads the 48-byte login ("0300",
twelve zero bytes, user and password in 16-byte fields) and answers "0301"
when user and password match, "0302" otherwise. Every "0110" request then
gets a 32-byte header (bytes 20-23 "0000", bytes 24-31 the length) and the
JPEG of --jpeg, at most --fps a second. Each login is appended to --log as
one JSON line {"login": hex}.
"""

import argparse
import json
import socket
import threading
import time

args = None
log_lock = threading.Lock()


def read_exact(conn, count):
    data = b""
    while len(data) < count:
        chunk = conn.recv(count - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def field(text):
    return text.encode()[:16].ljust(16, b"\0")


def serve(conn, jpeg):
    with conn:
        try:
            conn.sendall(b"0100")
            login = read_exact(conn, 48)
            if login is None:
                return
            with log_lock, open(args.log, "a") as log:
                log.write(json.dumps({"login": login.hex()}) + "\n")
            expected = b"0300" + b"\0" * 12 + field(args.user) + field(args.password)
            if login != expected:
                conn.sendall(b"0302")
                return
            conn.sendall(b"0301")
            header = b"x" * 20 + b"0000" + b"%08d" % len(jpeg)
            while True:
                request = read_exact(conn, 4)
                if request != b"0110":
                    return
                time.sleep(1.0 / args.fps)
                conn.sendall(header + jpeg)
        except OSError:
            return


def main():
    global args
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--jpeg", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--user", default="admin")
    parser.add_argument("--password", default="")
    parser.add_argument("--fps", type=float, default=10)
    args = parser.parse_args()
    with open(args.jpeg, "rb") as f:
        jpeg = f.read()
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", args.port))
    server.listen(8)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn, jpeg), daemon=True).start()


if __name__ == "__main__":
    main()
