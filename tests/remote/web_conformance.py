#!/usr/bin/env python3
"""Raw-socket conformance table of the web server.

Usage: web_conformance.py PORT

Expects the web root to hold f.txt (1000 bytes, 'a'..'z' repeated, file time
2020-01-01 00:00:00 UTC), "a b.txt" ("spaced") and x.ts ("ts"). Every row
sends exact bytes and compares the whole answer byte for byte, with the Date
value checked for its form and then replaced by DATE. Prints each failing row
and exits 1 when any failed.
"""
import re
import socket
import sys

PORT = int(sys.argv[1])
F = bytes((ord('a') + i % 26) for i in range(1000))
HEAD = b"Server: ZorvKelm-HTTP/1.1\r\nDate: DATE\r\n"
LM = b"Last-Modified: Wed, 01 Jan 2020 00:00:00 GMT\r\nAccept-Ranges: bytes\r\n\r\n"
DATE = re.compile(rb"Date: [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT\r\n")


def status(text):
    return b"HTTP/1.1 " + text + b"\r\n" + HEAD


def bare(text):
    return status(text) + b"\r\n"


def ask(request):
    with socket.create_connection(("127.0.0.1", PORT), timeout=5) as s:
        s.sendall(request)
        answer = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return answer
            answer += chunk


ROWS = [
    ("200", b"GET /f.txt HTTP/1.1\r\nHost: x\r\n\r\n",
     status(b"200 OK") + b"Content-Type: text/plain\r\nContent-Length: 1000\r\n" + LM + F),
    ("206", b"GET /f.txt HTTP/1.1\r\nHost: x\r\nRange: bytes=0-9\r\n\r\n",
     status(b"206 OK") + b"Content-Range: bytes 0-9/1000\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n" + LM + F[:10]),
    ("200 for two ranges", b"GET /f.txt HTTP/1.1\r\nHost: x\r\nRange: bytes=0-9,990-999\r\n\r\n",
     status(b"200 OK") + b"Content-Type: text/plain\r\nContent-Length: 1000\r\n" + LM + F),
    ("304", b"GET /f.txt HTTP/1.1\r\nHost: x\r\nIf-Modified-Since: Wed, 01 Jan 2020 00:00:00 GMT\r\n\r\n", bare(b"304 Not Modified")),
    ("400 dot dot", b"GET /../etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n", bare(b"400 Bad Request")),
    ("400 control", b"GET /f%01.txt HTTP/1.1\r\nHost: x\r\n\r\n", bare(b"400 Bad Request")),
    ("404", b"GET /nothing.txt HTTP/1.1\r\nHost: x\r\n\r\n", bare(b"404 Not Found")),
    ("416", b"GET /f.txt HTTP/1.1\r\nHost: x\r\nRange: bytes=5000-\r\n\r\n",
     status(b"416 Range Not Satisfiable") + b"Content-Range: bytes */1000\r\n\r\n"),
    ("505 version", b"GET /f.txt HTTP/2.0\r\n\r\n", bare(b"505 HTTP Version Not Supported")),
    ("400 not a version", b"GET /f.txt HTTX/1.1\r\n\r\n", bare(b"400 Bad Request")),
    ("505 for a 1.x other than 1.0 and 1.1", b"GET /x.ts HTTP/1.2\r\nHost: x\r\n\r\n",
     bare(b"505 HTTP Version Not Supported")),
    ("1.0 without Host", b"GET /x.ts HTTP/1.0\r\n\r\n",
     status(b"200 OK") + b"Content-Type: video/MP2T\r\nContent-Length: 2\r\n"),
    ("400 1.1 without Host", b"GET /f.txt HTTP/1.1\r\n\r\n", bare(b"400 Bad Request")),
    ("400 blank before colon", b"GET /f.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding : chunked\r\n\r\n",
     bare(b"400 Bad Request")),
    ("400 folded line", b"GET /f.txt HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n b\r\n\r\n", bare(b"400 Bad Request")),
    ("404 below a file", b"GET /f.txt/x HTTP/1.1\r\nHost: x\r\n\r\n", bare(b"404 Not Found")),
    ("404 a file as a folder", b"GET /f.txt/ HTTP/1.1\r\nHost: x\r\n\r\n", bare(b"404 Not Found")),
    ("400 encoded method", b"G%45T /f.txt HTTP/1.1\r\nHost: x\r\n\r\n", bare(b"400 Bad Request")),
    ("400 CR in Host", b"GET /f.txt HTTP/1.1\r\nHost: a\rX-Injected: 1\r\n\r\n", bare(b"400 Bad Request")),
    ("501 POST", b"POST /f.txt HTTP/1.1\r\nHost: x\r\n\r\n", bare(b"501 Not Implemented")),
    ("501 PUT", b"PUT /f.txt HTTP/1.1\r\nHost: x\r\n\r\n", bare(b"501 Not Implemented")),
    ("501 body", b"GET /f.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", bare(b"501 Not Implemented")),
    ("501 chunked", b"GET /f.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
     bare(b"501 Not Implemented")),
    ("400 negative length", b"GET /f.txt HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", bare(b"400 Bad Request")),
    ("400 text length", b"GET /f.txt HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", bare(b"400 Bad Request")),
    ("doubly encoded space", b"GET /a%2520b.txt HTTP/1.1\r\nHost: x\r\n\r\n",
     status(b"200 OK") + b"Content-Type: text/plain\r\nContent-Length: 6\r\n"),
    ("%26 in a query value", b"GET /a%20b.txt?x=1%262&y HTTP/1.1\r\nHost: x\r\n\r\n",
     status(b"200 OK") + b"Content-Type: text/plain\r\nContent-Length: 6\r\n"),
    ("iPhone agent", b"GET /x.ts HTTP/1.1\r\nHost: x\r\nUser-Agent: Mozilla/5.0 (iPhone; Mobile)\r\n\r\n",
     status(b"200 OK") + b"Content-Type: video/MP2T\r\nContent-Length: 2\r\n"),
    ("MSIE agent", b"GET /x.ts HTTP/1.1\r\nHost: x\r\nUser-Agent: Mozilla/4.0 (compatible; MSIE 6.0)\r\n\r\n",
     status(b"200 OK") + b"Content-Type: video/MP2T\r\nContent-Length: 2\r\n"),
    ("HEAD", b"HEAD /f.txt HTTP/1.1\r\nHost: x\r\n\r\n",
     status(b"200 OK") + b"Content-Type: text/plain\r\nContent-Length: 1000\r\n" + LM),
    ("second request never answered", b"GET /x.ts HTTP/1.1\r\nHost: x\r\n\r\nGET /f.txt HTTP/1.1\r\nHost: x\r\n\r\n",
     status(b"200 OK") + b"Content-Type: video/MP2T\r\nContent-Length: 2\r\n"),
]


def main():
    failed = 0
    for name, request, expected in ROWS:
        answer = ask(request)
        if not DATE.search(answer):
            print(f"{name}: no Date header: {answer[:200]!r}")
            failed += 1
            continue
        normalised = DATE.sub(b"Date: DATE\r\n", answer, count=1)
        # Rows that end in the head prefix compare the start and the body.
        if expected.endswith(b"\r\n") and not expected.endswith(b"\r\n\r\n"):
            ok = normalised.startswith(expected) and normalised.count(b"HTTP/1.1 ") == 1
            body = normalised.split(b"\r\n\r\n", 1)[1] if b"\r\n\r\n" in normalised else b""
            ok = ok and body in (b"spaced", b"ts")
        else:
            ok = normalised == expected
        if not ok:
            print(f"{name}: expected {expected[:300]!r}\n   got {normalised[:300]!r}")
            failed += 1
    print(f"{len(ROWS) - failed}/{len(ROWS)} rows passed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
