"""What the maker camera peers share: their payload files split into the
pictures of an MPEG-4 or H.264 elementary stream."""
import re


def read(path):
    with open(path, "rb") as f:
        return f.read()


def start_codes(data):
    return [m.start() for m in re.finditer(b"\x00\x00\x01", data)]


def m4v_frames(data):
    """Each picture (00 00 01 B6) with the headers before it."""
    starts = [p for p in start_codes(data) if data[p + 3:p + 4] == b"\xb6"]
    frames, begin = [], 0
    for i, p in enumerate(starts):
        end = starts[i + 1] if i + 1 < len(starts) else len(data)
        frames.append(data[begin:end])
        begin = end
    return frames


def h264_units(data):
    """Access units: parameter sets and slices, each unit with its start code."""
    codes = start_codes(data)
    nals = []
    for i, p in enumerate(codes):
        begin = p - 1 if p > 0 and data[p - 1] == 0 else p
        end = codes[i + 1] if i + 1 < len(codes) else len(data)
        if i + 1 < len(codes) and data[end - 1] == 0:
            end -= 1
        nals.append(data[begin:end])
    units, pending = [], b""
    for nal in nals:
        kind = nal[nal.index(b"\x00\x00\x01") + 3] & 0x1F
        pending += nal
        if kind in (1, 5):
            units.append(pending)
            pending = b""
    return units
