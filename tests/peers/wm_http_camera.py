#!/usr/bin/env python3
"""A Windows Media camera over HTTP for the ASF source tests.

Every request's line and headers go to --log as one JSON line (with the
address the request came to) before the answer. Paths:

  /live.asf        HTTP/1.0 200, then ffmpeg's live ASF (-re) of --seconds of
                   320x240 bars at 10 fps and a 22,050 Hz stereo tone
  /file.asf        HTTP/1.0 200, then the bytes of --file at once
  /pattern         200 and --pattern-bytes bytes: byte i is i % 251
  /hang            accepts the request and never answers
  /redirect        302 to /pattern on 127.0.0.2 (same port)
  /mmsh.asf        MMS over HTTP from --stream-file (an asf_stream file):
                   a request without "stream-switch-entry" gets the header
                   chunk, the next gets the header chunk and the data chunks
                   paced at --chunk-ms
  anything else    404

    wm_http_camera.py --port PORT --log FILE [--file F] [--stream-file F]
"""

import argparse
import json
import socket
import socketserver
import struct
import subprocess
import threading
import time

log_lock = threading.Lock()
args = None


def log(record):
    with log_lock:
        with open(args.log, "a") as f:
            f.write(json.dumps(record) + "\n")


def read_request(rfile):
    """The request line, the headers by lower-case name (repeated ones
    joined by ", ") and the raw header text."""
    line = rfile.readline(65536).decode("latin-1").rstrip("\r\n")
    headers = {}
    raw = []
    for _ in range(100):
        h = rfile.readline(65536).decode("latin-1").rstrip("\r\n")
        if not h:
            break
        raw.append(h)
        name, _, value = h.partition(":")
        name = name.strip().lower()
        headers[name] = headers[name] + ", " + value.strip() if name in headers else value.strip()
    return line, headers


def mms_chunks(data):
    """(type, bytes) of each chunk of an asf_stream file: 4-byte header
    ("$H"/"$D"/"$E" and a 16-bit length) and its body."""
    chunks = []
    pos = 0
    while pos + 4 <= len(data):
        kind = data[pos:pos + 2]
        length = struct.unpack("<H", data[pos + 2:pos + 4])[0]
        end = pos + 4 + length
        if end > len(data):
            break
        chunks.append((kind, data[pos:end]))
        pos = end
    return chunks


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        line, headers = read_request(self.rfile)
        if not line:
            return
        parts = line.split(" ")
        path = parts[1] if len(parts) > 1 else "/"
        log({"server": self.server.server_address[0], "line": line, "headers": headers})
        if path.startswith("/live.asf"):
            self.wfile.write(b"HTTP/1.0 200 OK\r\nContent-Type: video/x-ms-asf\r\n\r\n")
            self.wfile.flush()
            cmd = ["ffmpeg", "-nostdin", "-loglevel", "error", "-re",
                   "-f", "lavfi", "-i", "smptebars=size=320x240:rate=10",
                   "-f", "lavfi", "-i", "sine=f=440:r=22050",
                   "-t", str(args.seconds), "-ac", "2", "-c:v", "wmv2", "-c:a", "wmav2",
                   "-f", "asf", "-"]
            with subprocess.Popen(cmd, stdout=self.connection.fileno()) as child:
                child.wait()
        elif path.startswith("/file.asf"):
            with open(args.file, "rb") as f:
                body = f.read()
            self.wfile.write(b"HTTP/1.0 200 OK\r\nContent-Type: video/x-ms-asf\r\n\r\n" + body)
        elif path.startswith("/pattern"):
            body = bytes(i % 251 for i in range(args.pattern_bytes))
            self.wfile.write(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        elif path.startswith("/hang"):
            time.sleep(60)
        elif path.startswith("/redirect"):
            port = self.server.server_address[1]
            self.wfile.write(b"HTTP/1.0 302 Found\r\nLocation: http://127.0.0.2:%d/pattern\r\n"
                             b"Content-Length: 0\r\n\r\n" % port)
        elif path.startswith("/mmsh.asf"):
            self.mmsh(headers)
        else:
            self.wfile.write(b"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n")

    def mmsh(self, headers):
        with open(args.stream_file, "rb") as f:
            chunks = mms_chunks(f.read())
        head = b"".join(c for kind, c in chunks if kind == b"$H")
        self.wfile.write(b"HTTP/1.0 200 OK\r\nContent-Type: application/vnd.ms.wms-hdr.asfv1\r\n"
                         b"Server: Cougar/9.01.01.3814\r\n\r\n")
        self.wfile.write(head)
        self.wfile.flush()
        if "stream-switch-entry" not in headers.get("pragma", ""):
            return
        for kind, c in chunks:
            if kind == b"$D":
                self.wfile.write(c)
                self.wfile.flush()
                time.sleep(args.chunk_ms / 1000.0)


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    allow_reuse_address = True
    daemon_threads = True


def main():
    global args
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--file")
    parser.add_argument("--stream-file")
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--pattern-bytes", type=int, default=100000)
    parser.add_argument("--chunk-ms", type=float, default=10)
    parser.add_argument("--bind", action="append", default=[])
    args = parser.parse_args()
    servers = [Server(("127.0.0.1", args.port), Handler)]
    for address in args.bind:
        servers.append(Server((address, args.port), Handler))
    for s in servers[1:]:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    servers[0].serve_forever()


if __name__ == "__main__":
    main()
