#!/usr/bin/env python3
"""Owns the program's command mailslot as the owning instance does: takes the
flock on its lock file, binds the Unix datagram socket and writes every
message it receives as one line of --out: the UTF-16LE text after the FF FE
mark up to its terminator, or "?" and the bytes in hexadecimal for anything
else. Prints "ready" once it listens."""
import argparse
import fcntl
import os
import socket


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--socket", required=True)
    parser.add_argument("--lock", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    os.makedirs(os.path.dirname(args.socket), mode=0o700, exist_ok=True)
    lock = open(args.lock, "a")
    fcntl.flock(lock, fcntl.LOCK_EX)
    try:
        os.unlink(args.socket)
    except FileNotFoundError:
        pass
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(args.socket)
    print("ready", flush=True)
    while True:
        data = sock.recv(70000)
        if data[:2] == b"\xff\xfe" and len(data) % 2 == 0:
            line = data[2:].decode("utf-16-le", errors="replace").split("\0")[0]
        else:
            line = "?" + data.hex()
        with open(args.out, "a", encoding="utf-8") as out:
            out.write(line + "\n")


if __name__ == "__main__":
    main()
