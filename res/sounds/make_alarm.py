#!/usr/bin/env python3
"""Writes alarm.wav, the program's default alarm: a two-tone siren of 2 s
(880 Hz and 660 Hz in turn, a quarter second each, with short fades so the
switches do not click), 22050 Hz mono 16-bit. Run it here and commit the file."""
import math
import struct
import wave

RATE = 22050
STEP = RATE // 4
FADE = RATE // 200
AMPLITUDE = 0.6 * 32767

samples = []
for step in range(8):
    frequency = 880.0 if step % 2 == 0 else 660.0
    for i in range(STEP):
        gain = min(1.0, i / FADE, (STEP - 1 - i) / FADE)
        value = AMPLITUDE * gain * math.sin(2 * math.pi * frequency * i / RATE)
        samples.append(int(round(value)))

with wave.open("alarm.wav", "wb") as out:
    out.setnchannels(1)
    out.setsampwidth(2)
    out.setframerate(RATE)
    out.writeframes(struct.pack("<%dh" % len(samples), *samples))
