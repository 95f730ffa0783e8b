#!/usr/bin/env python3
"""Web clients of a Motion JPEG stream, all connecting at the same moment.

    mjpeg_readers.py --url http://HOST:PORT/PATH [--readers N] [--seconds S]

Each reader sends a GET, reads the answer's head and then multipart parts
(each with a Content-Length header). It stops S seconds after its first
picture. Printed as one JSON object on standard output:

    {"status": [...], "first": [...], "pictures": [...], "sizes": [...]}

per reader: the HTTP status (0 when the connection failed or no head came),
the seconds from the common start to the end of its first picture (null
when none came), the pictures received in the S seconds after the first,
and the first picture's byte count.
"""

import argparse
import asyncio
import json
import time
import urllib.parse

HEAD_LIMIT = 65536


async def read_head(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    if len(head) > HEAD_LIMIT:
        raise ValueError("head too long")
    return head.decode("latin-1")


async def read_part(reader):
    """The next part's JPEG bytes."""
    length = None
    while length is None:
        head = await read_head(reader)
        for line in head.split("\r\n"):
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-length":
                length = int(value.strip())
    return await reader.readexactly(length)


async def one_reader(url, seconds, start, result, index):
    parsed = urllib.parse.urlsplit(url)
    path = parsed.path + (f"?{parsed.query}" if parsed.query else "")
    writer = None
    try:
        reader, writer = await asyncio.open_connection(parsed.hostname, parsed.port or 80)
        writer.write(f"GET {path} HTTP/1.0\r\nHost: {parsed.netloc}\r\n\r\n".encode("ascii"))
        await writer.drain()
        head = await read_head(reader)
        result["status"][index] = int(head.split(" ", 2)[1])
        if result["status"][index] != 200:
            return
        picture = await read_part(reader)
        first = time.monotonic()
        result["first"][index] = first - start
        result["sizes"][index] = len(picture)
        count = 0
        while True:
            left = first + seconds - time.monotonic()
            if left <= 0:
                break
            try:
                await asyncio.wait_for(read_part(reader), left)
            except asyncio.TimeoutError:
                break
            count += 1
        result["pictures"][index] = count
    except (OSError, ValueError, IndexError, asyncio.IncompleteReadError,
            asyncio.LimitOverrunError):
        pass
    finally:
        if writer:
            writer.close()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--url", required=True)
    parser.add_argument("--readers", type=int, default=1)
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--timeout", type=float, default=30.0)
    args = parser.parse_args()

    n = args.readers
    result = {"status": [0] * n, "first": [None] * n, "pictures": [0] * n, "sizes": [0] * n}
    start = time.monotonic()
    tasks = [one_reader(args.url, args.seconds, start, result, i) for i in range(n)]
    try:
        await asyncio.wait_for(asyncio.gather(*tasks), args.timeout)
    except asyncio.TimeoutError:
        pass
    print(json.dumps(result))


if __name__ == "__main__":
    asyncio.run(main())
