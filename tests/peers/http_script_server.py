#!/usr/bin/env python3
"""A scripted HTTP/1.1 keep-alive server for the HTTP client tests.

The path chooses the answer (see ROUTES below); the query gives its numbers.
Every accepted connection and every request (method, path, headers, body) is
appended as one JSON line to the --log file before the answer goes out, so a
test can count connections and check exactly what was sent.

    http_script_server.py --port PORT --log FILE [--bind ADDR ...] [--version-answer FILE]
"""

import argparse
import base64
import json
import socket
import socketserver
import threading
import time
import urllib.parse

MAX_LINE = 65536
MAX_HEADERS = 200
MAX_BODY = 1 << 20

log_lock = threading.Lock()
log_file = None
connection_counter = 0


def log(record):
    with log_lock:
        log_file.write(json.dumps(record) + "\n")
        log_file.flush()


def pattern(start, count):
    """Bytes start..start+count-1 of the body pattern: byte i is i % 251."""
    return bytes((i % 251) for i in range(start, start + count))


PATTERN_BLOCK = pattern(0, 251 * 261)  # 65511 bytes, a whole number of periods


def send_pattern(wfile, total):
    sent = 0
    while sent < total:
        n = min(len(PATTERN_BLOCK), total - sent)
        wfile.write(PATTERN_BLOCK[:n])
        sent += n


class Handler(socketserver.StreamRequestHandler):
    # Answers go out in one piece per flush, without waiting for Nagle.
    wbufsize = 65536
    disable_nagle_algorithm = True

    def handle(self):
        global connection_counter
        with log_lock:
            connection_counter += 1
            self.conn_id = connection_counter
        log({"event": "accept", "conn": self.conn_id, "server": self.server.server_address[0]})
        while self.one_request():
            pass

    def head(self, status, reason, headers):
        lines = ["HTTP/1.1 %d %s" % (status, reason)] + ["%s: %s" % h for h in headers]
        self.wfile.write(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))

    def simple(self, status, reason, body=b"", extra=()):
        self.head(status, reason, [("Content-Length", str(len(body)))] + list(extra))
        self.wfile.write(body)

    def one_request(self):
        line = self.rfile.readline(MAX_LINE)
        if not line:
            return False
        parts = line.decode("latin-1").strip().split(" ")
        if len(parts) != 3:
            return False
        method, target, _ = parts
        headers = []
        for _ in range(MAX_HEADERS):
            h = self.rfile.readline(MAX_LINE).decode("latin-1")
            if h in ("\r\n", "\n", ""):
                break
            name, _, value = h.partition(":")
            headers.append([name.strip(), value.strip()])
        length = 0
        for name, value in headers:
            if name.lower() == "content-length":
                length = min(int(value), MAX_BODY)
        body = self.rfile.read(length) if length else b""
        url = urllib.parse.urlsplit(target)
        query = dict(urllib.parse.parse_qsl(url.query))
        log({"event": "request", "conn": self.conn_id, "server": self.server.server_address[0],
             "method": method, "path": target, "headers": headers,
             "body": base64.b64encode(body).decode()})
        route = ROUTES.get(url.path.rstrip("?"), Handler.not_found)
        keep = route(self, query)
        self.wfile.flush()
        return keep is not False

    # Routes. Returning False closes the connection after the answer.
    def not_found(self, q):
        self.simple(404, "Not Found", b"no such page")

    def body(self, q):
        size = int(q.get("size", "0"))
        if q.get("nolength"):
            self.head(200, "OK", [("Content-Type", "application/octet-stream"), ("Connection", "close")])
            send_pattern(self.wfile, size)
            return False
        self.head(200, "OK", [("Content-Length", str(size)), ("Content-Type", "application/octet-stream")])
        send_pattern(self.wfile, size)

    def jpeg(self, q):
        size = int(q.get("size", "0"))
        self.head(200, "OK", [("Content-Length", str(size)), ("Content-Type", "image/jpeg")])
        send_pattern(self.wfile, size)

    def short(self, q):
        self.head(200, "OK", [("Content-Length", q.get("announce", "5000"))])
        send_pattern(self.wfile, int(q.get("send", "3000")))
        return False

    def endless(self, q):
        self.head(200, "OK", [("Content-Type", "image/jpeg")])
        try:
            while True:
                self.wfile.write(PATTERN_BLOCK)
        except OSError:
            pass
        return False

    def announce_huge(self, q):
        self.head(200, "OK", [("Content-Length", q.get("length", str(64 << 20)))])
        send_pattern(self.wfile, 1000)
        return False

    def redirect(self, q):
        code = int(q.get("code", "302"))
        self.simple(code, "Moved", b"moved", [(q.get("name", "Location"), q["to"])])

    def noloc(self, q):
        self.simple(int(q.get("code", "302")), "Moved", b"moved")

    def loop(self, q):
        self.simple(302, "Found", b"", [("Location", "/loop")])

    def status(self, q):
        self.simple(int(q.get("code", "500")), "Status", b"status body")

    def hang(self, q):
        time.sleep(30)
        return False

    def stall(self, q):
        # A body that stops halfway and never goes on.
        self.head(200, "OK", [("Content-Length", "5000")])
        send_pattern(self.wfile, 1000)
        self.wfile.flush()
        time.sleep(30)
        return False

    def trickle(self, q):
        # A body of `size` bytes that comes in `piece`-byte pieces, `delay` ms apart.
        size = int(q.get("size", "100000"))
        piece = int(q.get("piece", "100"))
        self.head(200, "OK", [("Content-Length", str(size))])
        try:
            for start in range(0, size, piece):
                self.wfile.write(pattern(start, min(piece, size - start)))
                self.wfile.flush()
                time.sleep(int(q.get("delay", "50")) / 1000)
        except OSError:
            pass
        return False

    def echo(self, q):
        self.simple(200, "OK", b"ok")

    def version_answer(self, q):
        # The update host's answer: the file given by --version-answer, read
        # anew for each request so a test can change it between checks.
        try:
            with open(self.server.version_answer, "rb") as f:
                self.simple(200, "OK", f.read(), [("Content-Type", "text/plain")])
        except (OSError, TypeError):
            self.not_found(q)

    def many_headers(self, q):
        count = int(q.get("count", "10"))
        self.head(200, "OK", [("X-Filler-%d" % i, "f" * 40) for i in range(count)] + [("Content-Length", "2")])
        self.wfile.write(b"ok")


ROUTES = {
    "/body": Handler.body,
    "/jpeg": Handler.jpeg,
    "/short": Handler.short,
    "/endless": Handler.endless,
    "/huge": Handler.announce_huge,
    "/redirect": Handler.redirect,
    "/noloc": Handler.noloc,
    "/loop": Handler.loop,
    "/status": Handler.status,
    "/hang": Handler.hang,
    "/stall": Handler.stall,
    "/echo": Handler.echo,
    "/trickle": Handler.trickle,
    "/headers": Handler.many_headers,
    "/version2.asp": Handler.version_answer,
}


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


def main():
    global log_file
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--bind", action="append")
    parser.add_argument("--version-answer")
    args = parser.parse_args()
    log_file = open(args.log, "a", encoding="utf-8")
    servers = [Server((addr, args.port), Handler) for addr in (args.bind or ["127.0.0.1"])]
    for s in servers:
        s.version_answer = args.version_answer
    for s in servers[1:]:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    servers[0].serve_forever()


if __name__ == "__main__":
    main()
