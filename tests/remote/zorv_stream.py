#!/usr/bin/env python3
"""Reads the program's own framed live stream ("zorv") as a client does.

usage: zorv_stream.py STREAM VIDEO_OUT AUDIO_OUT

Parses the stream header and the 8-byte packets up to the last whole one,
writes the joined video payloads (H.264) and audio payloads (mu-law) to the
two files and prints one JSON object: the header's fields, the packet counts,
the first video packet's key byte, whether every audio packet had key 0 and
value 0, how many video packets came before the first audio packet, and the
video packets' values.
"""

import json
import struct
import sys


def main(stream_path, video_path, audio_path):
    data = open(stream_path, "rb").read()
    if len(data) < 6 or data[:4] != b"zorv":
        print(json.dumps({"error": "no zorv header", "bytes": len(data)}))
        return 1
    count, length = data[4], data[5]
    offset = 6
    result = {"formats": count, "formatBytes": length}
    bih = struct.unpack_from("<IiiHH4sIiiII", data, offset)
    result["video"] = {"width": bih[1], "height": bih[2], "bits": bih[4],
                       "compression": bih[5].decode("latin-1")}
    offset += 40
    if count == 2:
        tag, channels, rate, avg, align, bits, extra = struct.unpack_from("<HHIIHHH", data, offset)
        result["audio"] = {"tag": tag, "channels": channels, "rate": rate, "avgBytes": avg,
                           "blockAlign": align, "bits": bits, "extra": extra}
        offset += 18
    video, audio = bytearray(), bytearray()
    videos = audios = 0
    first_key = None
    audio_clean = True
    video_before_audio = None
    values = []
    while offset + 8 <= len(data):
        kind, key, value, size = struct.unpack_from("<BBHI", data, offset)
        if offset + 8 + size > len(data):
            break  # the client stopped mid-packet
        payload = data[offset + 8:offset + 8 + size]
        offset += 8 + size
        if kind == 0:
            if first_key is None:
                first_key = key
            video += payload
            values.append(value)
            videos += 1
        elif kind == 1:
            if video_before_audio is None:
                video_before_audio = videos
            audio_clean = audio_clean and key == 0 and value == 0
            audio += payload
            audios += 1
        else:
            result["badKind"] = kind
            break
    open(video_path, "wb").write(video)
    open(audio_path, "wb").write(audio)
    result.update({"videoPackets": videos, "audioPackets": audios, "firstKey": first_key,
                   "audioClean": audio_clean, "videoBeforeAudio": video_before_audio,
                   "values": sorted(set(values))})
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
