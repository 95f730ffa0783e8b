#!/usr/bin/env python3
"""A relay between an RTSP-over-HTTP client and a server, for the tunnel
tests: it passes both tunnel halves through unchanged and notes, as JSON
lines in the --log file, each connection's HTTP header ("get"/"post") and
every RTSP request decoded from the POST bodies ("request", with the
body's cookie), in the order they arrived.

    rtsp_tunnel_relay.py --port N --to M --log FILE [--cut-post-after K]

With --cut-post-after K the first POST connection is closed (both ways)
right after its K-th whole request went to the server.
"""
import argparse
import asyncio
import base64
import json
import re

from rtsp_requests import whole_request

args = None
posts_cut = 0


def note(entry):
    with open(args.log, "a") as f:
        f.write(json.dumps(entry) + "\n")


async def pipe(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except (ConnectionError, asyncio.CancelledError):
        pass
    finally:
        try:
            writer.close()
        except Exception:
            pass


async def post_body(reader, upstream, cookie, rest):
    global posts_cut
    text = rest
    decoded = b""
    requests = 0
    cut = args.cut_post_after > 0 and posts_cut == 0
    if cut:
        posts_cut = 1
    while True:
        groups = len(text) // 4 * 4
        for i in range(0, groups, 4):
            decoded += base64.b64decode(text[i:i + 4])
        sent = text[:groups]
        text = text[groups:]
        while True:
            n = whole_request(decoded)
            if n == 0:
                break
            note({"kind": "request", "cookie": cookie, "text": decoded[:n].decode("utf-8")})
            decoded = decoded[n:]
            requests += 1
        upstream.write(sent)
        await upstream.drain()
        if cut and requests >= args.cut_post_after:
            return True
        data = await reader.read(65536)
        if not data:
            return False
        text += data


async def handle(reader, writer):
    try:
        header = await reader.readuntil(b"\r\n\r\n")
    except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError):
        writer.close()
        return
    text = header.decode("latin-1")
    match = re.search(r"x-sessioncookie: *([^\r\n]*)", text, re.I)
    cookie = match.group(1) if match else ""
    kind = "post" if text.startswith("POST ") else "get"
    note({"kind": kind, "header": text, "cookie": cookie})
    up_reader, up_writer = await asyncio.open_connection("127.0.0.1", args.to)
    up_writer.write(header)
    await up_writer.drain()
    back = asyncio.ensure_future(pipe(up_reader, writer))
    if kind == "post":
        if await post_body(reader, up_writer, cookie, b""):
            note({"kind": "cut", "cookie": cookie})
            back.cancel()
            up_writer.close()
            writer.close()
            return
        up_writer.close()
    else:
        await pipe(reader, up_writer)
    await back


async def main():
    server = await asyncio.start_server(handle, "127.0.0.1", args.port)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--to", type=int, required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--cut-post-after", type=int, default=0)
    args = parser.parse_args()
    asyncio.run(main())
