#!/usr/bin/env python3
"""An RTSP server in front of ffmpeg's RTP output, for streams GStreamer does
not make (ffmpeg cannot answer PLAY itself): ffmpeg writes "-f rtp" to
loopback UDP ports and its session description to a file; this shim serves
that description and the packets unchanged, interleaved on the RTSP
connection (RFC 2326, 10.12).

    rtsp_ffmpeg_shim.py --port N -- ffmpeg arguments with {vport} {aport} {sdp}

The video goes to interleaved channel 0 or the one the client's first SETUP
names, the audio to the second SETUP's. Runs until SIGTERM; ffmpeg with it.
"""
import argparse
import asyncio
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile


class Packets(asyncio.DatagramProtocol):
    def __init__(self):
        self.clients = []  # (writer, channel)

    def datagram_received(self, data, addr):
        for writer, channel in list(self.clients):
            if writer.is_closing():
                continue
            writer.write(b"$" + bytes([channel]) + len(data).to_bytes(2, "big") + data)


async def serve_client(reader, writer, sdp_path, video, audio):
    setups = []
    playing = []
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            text = head.decode("latin-1")
            length = re.search(r"Content-Length:\s*(\d+)", text, re.I)
            if length:
                await reader.readexactly(int(length.group(1)))
            method = text.split(" ", 1)[0]
            cseq = re.search(r"CSeq:\s*(\d+)", text, re.I)
            answer = "RTSP/1.0 200 OK\r\nCSeq: %s\r\n" % (cseq.group(1) if cseq else "0")
            body = b""
            if method == "DESCRIBE":
                with open(sdp_path, "rb") as f:
                    body = f.read()
                answer += "Content-Type: application/sdp\r\nContent-Length: %d\r\n" % len(body)
            elif method == "SETUP":
                channels = re.search(r"interleaved=(\d+)", text)
                channel = int(channels.group(1)) if channels else 2 * len(setups)
                setups.append(channel)
                answer += "Session: shim-1;timeout=60\r\nTransport: RTP/AVP/TCP;unicast;interleaved=%d-%d\r\n" % (
                    channel, channel + 1)
            elif method == "PLAY":
                answer += "Session: shim-1\r\n"
            writer.write(answer.encode() + b"\r\n" + body)
            if method == "PLAY" and not playing:
                for protocol, channel in zip((video, audio), setups):
                    protocol.clients.append((writer, channel))
                    playing.append(protocol)
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    finally:
        for protocol in playing:
            protocol.clients = [c for c in protocol.clients if c[0] is not writer]
        writer.close()


def free_udp_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("ffmpeg", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    ffmpeg_args = [a for a in args.ffmpeg if a != "--"]

    loop = asyncio.get_running_loop()
    vport, aport = free_udp_port(), free_udp_port()
    _, video = await loop.create_datagram_endpoint(Packets, local_addr=("127.0.0.1", vport))
    _, audio = await loop.create_datagram_endpoint(Packets, local_addr=("127.0.0.1", aport))
    folder = tempfile.mkdtemp()
    sdp_path = os.path.join(folder, "stream.sdp")
    values = {"vport": str(vport), "aport": str(aport), "sdp": sdp_path}
    command = ["ffmpeg", "-nostdin", "-loglevel", "error"] + [a.format(**values) for a in ffmpeg_args]
    process = subprocess.Popen(command)
    for _ in range(200):
        if os.path.exists(sdp_path) and os.path.getsize(sdp_path) > 0:
            break
        await asyncio.sleep(0.05)
    server = await asyncio.start_server(
        lambda r, w: serve_client(r, w, sdp_path, video, audio), "127.0.0.1", args.port)
    stop = asyncio.Event()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    print("rtsp_ffmpeg_shim: listening on", args.port, flush=True)
    await stop.wait()
    server.close()
    process.terminate()
    process.wait()


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
