#!/usr/bin/env python3
"""Receives RTP on 127.0.0.1:<port> and records each packet: one JSON line per
packet (arrival in monotonic nanoseconds, payload type, sequence, timestamp,
SSRC, payload length) and the payloads, in order, in a raw file."""
import argparse
import json
import socket
import time

parser = argparse.ArgumentParser()
parser.add_argument("--port", type=int, required=True)
parser.add_argument("--log", required=True)
parser.add_argument("--raw", required=True)
args = parser.parse_args()

sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind(("127.0.0.1", args.port))
with open(args.log, "a") as log, open(args.raw, "ab") as raw:
    log.write(json.dumps({"ready": True}) + "\n")
    log.flush()
    while True:
        data = sock.recv(4096)
        now = time.monotonic_ns()
        if len(data) < 12:
            continue
        cc = data[0] & 0x0F
        head = 12 + 4 * cc
        log.write(json.dumps({
            "t": now, "v": data[0] >> 6, "pt": data[1] & 0x7F,
            "seq": int.from_bytes(data[2:4], "big"), "ts": int.from_bytes(data[4:8], "big"),
            "ssrc": int.from_bytes(data[8:12], "big"), "len": len(data) - head}) + "\n")
        log.flush()
        raw.write(data[head:])
        raw.flush()
