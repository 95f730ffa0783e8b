#!/usr/bin/env python3
"""A camera that speaks one of the fixed RTSP scripts, for the script
tests: RTSP tunnelled over HTTP (a GET that receives, a POST whose Base64
bodies carry the requests) for the families "avtech", "banner" and "cam3",
plain RTSP for "direct". It answers DESCRIBE with a description laid out as
GStreamer's RTSP server writes one (MPEG-4 video, and audio as --audio
says), SETUP with a session and PLAY with the interleaved stream: the
pictures of the --video file (MPEG-4 elementary stream) at 15 a second on
channel 0, and on channel 2 audio payloads of the bytes 0..255 in turn.

Every header and request it gets is appended, as one JSON line, to --log.
The banner family's Digest is checked (user ipid, password ippw); a wrong
one is answered 403.

    rtsp_script_camera.py --port N --family F --video FILE --log FILE
        [--audio pcmu|pcma|g726|l16|none] [--no-config]
        [--refuse describe|session|second-setup|start]
"""
import argparse
import asyncio
import base64
import hashlib
import json
import re
import struct

from rtsp_requests import whole_request

args = None
tunnels = {}  # cookie -> GET writer
BANNER_REALM = "cam"
BANNER_NONCE = "4f2a9c"


def note(entry):
    with open(args.log, "a") as f:
        f.write(json.dumps(entry) + "\n")


def frames_of(data):
    """Frames cut before each VOP start code; the first keeps the headers."""
    starts = [m.start() for m in re.finditer(b"\x00\x00\x01\xb6", data)]
    if not starts:
        return [], b""
    config = data[:starts[0]]
    cuts = starts[1:] + [len(data)]
    frames = [data[:cuts[0]]] + [data[cuts[i]:cuts[i + 1]] for i in range(len(cuts) - 1)]
    return frames, config


def sdp(port, config):
    control_video, control_audio = ("streamid=0", "streamid=1") if args.family == "cam3" \
        else ("stream=0", "stream=1")
    fmtp = "a=fmtp:96 profile-level-id=1"
    if not args.no_config:
        fmtp += ";config=" + config.hex().upper()
    lines = ["v=0", "o=- 1188340656180883 1 IN IP4 127.0.0.1",
             "s=Session streamed with GStreamer", "i=rtsp-server", "t=0 0",
             "a=tool:GStreamer", "a=type:broadcast", "a=range:npt=now-",
             "a=control:rtsp://127.0.0.1:%d/cam" % port,
             "m=video 0 RTP/AVP 96", "c=IN IP4 0.0.0.0", "a=rtpmap:96 MP4V-ES/90000", fmtp,
             "a=control:" + control_video]
    audio = {"pcmu": ("0", "PCMU/8000"), "pcma": ("8", "PCMA/8000"),
             "g726": ("97", "G726-32/8000"), "l16": ("97", "L16/8000/1")}.get(args.audio)
    if audio:
        lines += ["m=audio 0 RTP/AVP " + audio[0], "c=IN IP4 0.0.0.0",
                  "a=rtpmap:%s %s" % audio, "a=control:" + control_audio]
    return ("\r\n".join(lines) + "\r\n").encode()


def answer(cseq, status="200 OK", headers=(), body=b""):
    text = "RTSP/1.0 %s\r\nCSeq: %s\r\n" % (status, cseq)
    for h in headers:
        text += h + "\r\n"
    if body:
        text += "Content-Length: %d\r\n" % len(body)
    return (text + "\r\n").encode() + body


def digest_ok(request):
    match = re.search(r'response="([0-9a-f]+)"', request)
    if not match:
        return False
    md5 = lambda s: hashlib.md5(s.encode()).hexdigest()
    ha1 = md5("ipid:%s:ippw" % BANNER_REALM)
    ha2 = md5("GET:/cam")
    cnonce = md5("Default Agent Name:::" + BANNER_NONCE)
    return match.group(1) == md5("%s:%s:00000001:%s::%s" % (ha1, BANNER_NONCE, cnonce, ha2))


class Script:
    def __init__(self, port):
        self.port = port
        self.setups = 0
        with open(args.video, "rb") as f:
            self.frames, self.config = frames_of(f.read())

    def respond(self, request):
        """The answer to one request and whether the stream starts after it."""
        cseq = re.search(r"CSeq: *(\d+)", request).group(1)
        method = request.split(" ", 1)[0]
        session = ["Session: 7354201;timeout=60"]
        if method == "DESCRIBE":
            if args.refuse == "describe":
                return answer(cseq, "404 Not Found"), False
            if args.family == "banner" and "Authorization:" not in request:
                return answer(cseq, "401 Unauthorized", [
                    'WWW-Authenticate: Digest realm="%s", nonce="%s"' % (BANNER_REALM, BANNER_NONCE)
                ]), False
            if args.family == "banner" and not digest_ok(request):
                return answer(cseq, "403 Forbidden"), False
            return answer(cseq, headers=["Content-Type: application/sdp"],
                          body=sdp(self.port, self.config)), False
        if method == "SETUP":
            self.setups += 1
            if args.refuse == "session":
                return answer(cseq), False
            if args.refuse == "second-setup" and self.setups == 2:
                return answer(cseq, "454 Session Not Found"), False
            channel = "0-1" if "interleaved=0-1" in request else "2-3"
            return answer(cseq, headers=session + [
                "Transport: RTP/AVP/TCP;unicast;interleaved=" + channel]), False
        if method == "PLAY":
            return answer(cseq, headers=session + ["Range: npt=0-"]), True
        return answer(cseq, "405 Method Not Allowed"), False

    async def stream(self, writer):
        if args.refuse == "start":
            writer.write(b"x" * 1519700)
            await writer.drain()
            return
        sequence = [0, 0]
        audio_at = 0

        def packet(channel, payload, marker, timestamp):
            index = 0 if channel == 0 else 1
            pt = 96 if channel == 0 else 0
            header = struct.pack(">BBHII", 0x80, pt | (0x80 if marker else 0),
                                 sequence[index] & 0xFFFF, timestamp, 0x1234 + channel)
            sequence[index] += 1
            body = header + payload
            return b"$" + bytes([channel]) + struct.pack(">H", len(body)) + body

        for n, frame in enumerate(self.frames * 4):
            out = b""
            for at in range(0, len(frame), 1400):
                chunk = frame[at:at + 1400]
                out += packet(0, chunk, at + 1400 >= len(frame), n * 6000)
            if args.audio != "none":
                payload = bytes((audio_at + i) % 256 for i in range(160))
                audio_at = (audio_at + 160) % 256
                out += packet(2, payload, False, n * 533)
            try:
                writer.write(out)
                await writer.drain()
            except ConnectionError:
                return
            await asyncio.sleep(1 / 15)


async def serve_requests(script, data, more, answer_to):
    """Answers each whole request of the byte stream `more` yields."""
    while True:
        while True:
            n = whole_request(data)
            if n == 0:
                break
            text = data[:n].decode("utf-8")
            data = data[n:]
            note({"kind": "request", "text": text})
            reply, start = script.respond(text)
            answer_to.write(reply)
            await answer_to.drain()
            if start:
                asyncio.ensure_future(script.stream(answer_to))
        chunk = await more()
        if not chunk:
            return
        data += chunk


async def handle(reader, writer):
    script = Script(args.port)
    try:
        first = await reader.readuntil(b"\r\n\r\n")
    except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError):
        writer.close()
        return
    text = first.decode("latin-1")
    match = re.search(r"x-sessioncookie: *([^\r\n]*)", text, re.I)
    cookie = match.group(1) if match else ""
    if text.startswith("GET "):
        note({"kind": "get", "header": text})
        tunnels[cookie] = (writer, script)
        writer.write(b"HTTP/1.0 200 OK\r\nContent-Type: application/x-rtsp-tunnelled\r\n"
                     b"Cache-Control: no-cache\r\n\r\n")
        await writer.drain()
        await reader.read()
        return
    if text.startswith("POST "):
        note({"kind": "post", "header": text})
        get_writer, script = tunnels.get(cookie, (None, None))
        if get_writer is None:
            writer.close()
            return
        pending = {"text": b"", "decoded": b""}

        async def more():
            data = await reader.read(65536)
            if not data:
                return b""
            pending["text"] += data
            groups = len(pending["text"]) // 4 * 4
            decoded = b"".join(base64.b64decode(pending["text"][i:i + 4])
                               for i in range(0, groups, 4))
            pending["text"] = pending["text"][groups:]
            return decoded

        await serve_requests(script, b"", more, get_writer)
        return
    # Plain RTSP: the first request is already read.
    async def plain():
        return await reader.read(65536)

    await serve_requests(script, first, plain, writer)


async def main():
    server = await asyncio.start_server(handle, "127.0.0.1", args.port)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--family", choices=["avtech", "banner", "cam3", "direct"], required=True)
    parser.add_argument("--video", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--audio", choices=["pcmu", "pcma", "g726", "l16", "none"], default="none")
    parser.add_argument("--no-config", action="store_true")
    parser.add_argument("--refuse", choices=["describe", "session", "second-setup", "start"])
    args = parser.parse_args()
    asyncio.run(main())
