#!/usr/bin/env python3
"""A pyftpdlib FTP server on loopback for the FTP client tests.

Every command a client sends is appended to the --log file as one JSON line
{"conn": N, "cmd": "STOR", "arg": "temp_a.zkd"} before the server acts on it
(the argument of PASS is never logged), so a test can compare the wire
sequence. Users are given as NAME:PASSWORD:PERMISSIONS with pyftpdlib's
permission letters ("elr" is read-only, "elradfmw" may write).

    ftp_server.py --port PORT --root DIR --log FILE --user NAME:PASS:PERM ...
                  [--read-limit BYTES_PER_SECOND] [--busy]

With --busy every connection is answered "421 Too many connections" and
closed, as a server at its limit does.
"""

import argparse
import itertools
import json
import socket
import threading

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer

log_lock = threading.Lock()
log_file = None
counter = itertools.count(1)


def log(record):
    with log_lock:
        log_file.write(json.dumps(record, ensure_ascii=False) + "\n")
        log_file.flush()


class SlowLinkDTPHandler(ThrottledDTPHandler):
    # A slow link holds little in flight: the throttled reads should not hide
    # a large receive buffer in front of them.
    def __init__(self, sock, cmd_channel):
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
        super().__init__(sock, cmd_channel)


class LoggingHandler(FTPHandler):
    use_encoding = "utf8"
    # A refused login is answered at once.
    auth_failed_timeout = 0

    def on_connect(self):
        self.conn_id = next(counter)
        log({"conn": self.conn_id, "cmd": "CONNECT", "arg": ""})

    def handle(self):
        if self.busy:
            self.respond("421 Too many connections. Service temporarily unavailable.")
            self.close_when_done()
            return
        super().handle()

    def pre_process_command(self, line, cmd, arg):
        log({"conn": self.conn_id, "cmd": cmd, "arg": "" if cmd == "PASS" else (arg or "")})
        return super().pre_process_command(line, cmd, arg)


def main():
    global log_file
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--user", action="append", default=[])
    parser.add_argument("--read-limit", type=int, default=0)
    parser.add_argument("--busy", action="store_true")
    args = parser.parse_args()
    log_file = open(args.log, "a", encoding="utf-8")
    authorizer = DummyAuthorizer()
    for entry in args.user:
        name, _, rest = entry.partition(":")
        password, _, perm = rest.rpartition(":")
        authorizer.add_user(name, password, args.root, perm=perm)
    LoggingHandler.authorizer = authorizer
    LoggingHandler.busy = args.busy
    if args.read_limit:
        SlowLinkDTPHandler.read_limit = args.read_limit
        LoggingHandler.dtp_handler = SlowLinkDTPHandler
    server = FTPServer(("127.0.0.1", args.port), LoggingHandler)
    log({"conn": 0, "cmd": "READY", "arg": str(args.port)})
    server.serve_forever()


if __name__ == "__main__":
    main()
