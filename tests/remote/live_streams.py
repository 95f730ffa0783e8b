#!/usr/bin/env python3
"""Clients of the live stream tests, each printing one JSON object.

framestream HOST PORT PATH COUNT
    Reads the JPEG frame stream: the HTTP head, "4.0.1" and a zero byte,
    then COUNT frames of a 32-bit little-endian length and a JPEG each; every
    JPEG is then decoded by ffmpeg.
chromium PORT PAGE
    Opens http://127.0.0.1:PORT/PAGE in headless Chromium and, over its
    DevTools socket on loopback, waits for the page's <img id="cam"> to show a
    640-pixel-wide picture, then reads it back through a canvas twice.
"""

import json
import os
import socket
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers"))
from chromium_page import run_page  # noqa: E402


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError("stream ended after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def framestream(host, port, path, count):
    sock = socket.create_connection((host, port), timeout=15)
    sock.sendall(("GET %s HTTP/1.1\r\nHost: %s:%d\r\n\r\n" % (path, host, port)).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(1)
        if not chunk:
            raise EOFError("no head")
        head += chunk
    status = head.split(b"\r\n", 1)[0].decode()
    content_type = ""
    for line in head.split(b"\r\n")[1:]:
        if line.lower().startswith(b"content-type:"):
            content_type = line.split(b":", 1)[1].strip().decode()
    magic = read_exact(sock, 6)
    jpegs = []
    for _ in range(count):
        (length,) = struct.unpack("<I", read_exact(sock, 4))
        if length == 0 or length > 50 * 1024 * 1024:
            raise ValueError("bad length %d" % length)
        jpeg = read_exact(sock, length)
        if not (jpeg.startswith(b"\xff\xd8") and jpeg.endswith(b"\xff\xd9")):
            raise ValueError("not a whole JPEG")
        jpegs.append(jpeg)
    sock.close()
    probe = subprocess.run(
        ["ffprobe", "-v", "error", "-f", "jpeg_pipe", "-i", "pipe:",
         "-show_entries", "stream=width,height", "-of", "json"],
        input=jpegs[0], capture_output=True, check=True)
    stream = json.loads(probe.stdout)["streams"][0]
    width, height = stream["width"], stream["height"]
    decoded = subprocess.run(
        ["ffmpeg", "-v", "error", "-f", "jpeg_pipe", "-i", "pipe:",
         "-f", "rawvideo", "-pix_fmt", "gray", "pipe:"],
        input=b"".join(jpegs), capture_output=True)
    return {
        "status": status,
        "contentType": content_type,
        "magic": magic.hex(),
        "frames": len(jpegs),
        "width": width,
        "height": height,
        "decoded": len(decoded.stdout) // (width * height) if decoded.returncode == 0 else -1,
        "decodeErrors": decoded.stderr.decode(errors="replace"),
    }


# Runs in the page: waits for the picture, then reads the counter blocks and
# the colour bars back through a canvas, twice, a second apart.
PAGE_PROBE = r"""
(async () => {
  // The page may still be on its way.
  const loading = performance.now();
  while (!document.getElementById('cam') && performance.now() - loading < 15000)
    await new Promise(r => setTimeout(r, 20));
  const img = document.getElementById('cam');
  if (!img) return JSON.stringify({error: 'no page'});
  const start = performance.now();
  while (img.naturalWidth !== 640 && performance.now() - start < 5000)
    await new Promise(r => setTimeout(r, 20));
  const shownAfterMs = performance.now() - start;
  const read = () => {
    const c = document.createElement('canvas');
    c.width = img.naturalWidth; c.height = img.naturalHeight;
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    const px = (x, y) => Array.from(g.getImageData(x, y, 1, 1).data.slice(0, 3));
    let counter = 0;
    for (let bit = 0; bit < 16; ++bit) {
      const p = px(bit * 40 + 20, 20);
      if ((p[0] + p[1]) / 2 > 160) counter |= 1 << (15 - bit);
    }
    return {counter, red: px(100, 400), green: px(320, 400), blue: px(540, 400)};
  };
  const first = img.naturalWidth ? read() : null;
  await new Promise(r => setTimeout(r, 1000));
  const second = img.naturalWidth ? read() : null;
  return JSON.stringify({naturalWidth: img.naturalWidth, shownAfterMs, first, second});
})()
"""


def chromium(port, page):
    return run_page(port, page, PAGE_PROBE)


def main():
    if sys.argv[1] == "framestream":
        result = framestream(sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5]))
    elif sys.argv[1] == "chromium":
        result = chromium(int(sys.argv[2]), sys.argv[3])
    else:
        raise SystemExit("unknown mode")
    print(json.dumps(result))


if __name__ == "__main__":
    main()
