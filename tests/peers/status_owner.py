#!/usr/bin/env python3
"""A fake owning instance for the status window of a console: owns the
command mailslot (flock on its lock file, Unix datagram socket), writes every
command it receives as a line of --out, and answers "clist" and "mlist" on
their pipe sockets (Unix stream sockets) with records packed by struct:

  normal   two connection records and the closing record; three log records
  cut      one whole connection record, then half of the next, then the
           stream ends (likewise for log records)
  endless  connection records with end marker 0 until the reader leaves
  none     no pipe at all

Prints "ready" once it listens."""
import argparse
import fcntl
import os
import socket
import struct
import threading

# ConnectionRecord, 312 bytes.
CONNECTION = struct.Struct("<BBHI126sH126sHiIdiIdiIII")
# LogRecord, 368 bytes.
LOG = struct.Struct("<80s80s200siI")
assert CONNECTION.size == 312 and LOG.size == 368


def text(value, chars):
    return value.encode("utf-16-le")[: (chars - 1) * 2].ljust(chars * 2, b"\0")


def connection(last=0, active=1, address=0, user="", obj="", kbps=0, fps=0.0,
               seconds=0, connect=0.0, previous=0, units=0, visits=0):
    return CONNECTION.pack(last, active, 0, address, text(user, 63), 0, text(obj, 63), 0,
                           kbps, 0, fps, seconds, 0, connect, previous, units, visits, 0)


def log(time, source, message, level, more):
    return LOG.pack(text(time, 40), text(source, 40), text(message, 100), level, more)


def answer(kind, mode):
    if kind == "clist":
        first = connection(active=1, address=0x0401A8C0, user="ann", obj="cam1", kbps=120,
                           fps=9.5, seconds=5400, connect=45000.5, previous=60, units=77,
                           visits=3)
        second = connection(active=0, address=0x0100007F, obj="clip", visits=1)
        if mode == "cut":
            return first + second[:100]
        return first + second + connection(last=1)
    records = [log("t1", "app", "started", 0, 1), log("t2", "cam", "slow", 1, 1),
               log("t3", "cam", "failed", 2, 0)]
    if mode == "cut":
        return records[0] + records[1][:200]
    return b"".join(records)


def serve(path, kind, mode):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(1)
    listener.settimeout(20)
    try:
        client, _ = listener.accept()
    except OSError:
        return
    finally:
        listener.close()
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
    try:
        if mode == "endless":
            record = connection(address=0x0A000001, obj="x")
            while True:
                client.sendall(record * 64)
        else:
            client.sendall(answer(kind, mode))
    except OSError:
        pass
    client.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--socket", required=True)
    parser.add_argument("--lock", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--clist", required=True)
    parser.add_argument("--mlist", required=True)
    parser.add_argument("--mode", default="normal")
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
        line = data[2:].decode("utf-16-le", errors="replace").split("\0")[0]
        with open(args.out, "a", encoding="utf-8") as out:
            out.write(line + "\n")
        if line in ("clist", "mlist") and args.mode != "none":
            path = args.clist if line == "clist" else args.mlist
            threading.Thread(target=serve, args=(path, line, args.mode), daemon=True).start()


if __name__ == "__main__":
    main()
