#!/usr/bin/env python3
"""Writes first.mid, the notes of the first-song walk-through: four bars of drums, bass, chords
and a sung melody on channel 16. Only the standard library; edit the lists and run it again.

Usage: python3 make_midi.py [OUT.mid]
"""
import struct
import sys

TPQ = 96                    # ticks per quarter note
BAR = 4 * TPQ
TEMPO = 500000              # microseconds per quarter: 120 per minute

# (channel 1..16, program) for each part; the song file has one [[patch]] per program.
DRUMS, BASS, CHORDS, VOICE = (10, 0), (1, 1), (2, 2), (16, 3)
KICK, SNARE = 36, 38
BASS_LINE = [36, 36, 41, 43]                     # one root per bar (C, C, F, G)
CHORD_BARS = [[60, 64, 67], [60, 64, 67], [60, 65, 69], [59, 62, 67]]
# The melody: (bar, beat, length in beats, note), one syllable each in first.toml's text.
MELODY = [(0, 1, 1, 67), (0, 2, 1, 69), (0, 3, 1, 67), (1, 0, 3, 64),
          (2, 1, 1, 65), (2, 2, 1, 67), (2, 3, 1, 69), (3, 0, 3, 67)]


def vlq(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    return bytes(reversed(out))


def track(events):
    """events: (tick, bytes); returns an MTrk chunk with its end marker."""
    data, now = b"", 0
    for tick, message in sorted(events, key=lambda e: e[0]):
        data += vlq(tick - now) + message
        now = tick
    data += vlq(0) + b"\xff\x2f\x00"
    return b"MTrk" + struct.pack(">I", len(data)) + data


def note(part, tick, length, key, velocity=100):
    ch = part[0] - 1
    return [(tick, bytes([0x90 | ch, key, velocity])), (tick + length, bytes([0x80 | ch, key, 0]))]


def program(part):
    return (0, bytes([0xC0 | (part[0] - 1), part[1]]))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "first.mid"
    tempo = [(0, b"\xff\x51\x03" + TEMPO.to_bytes(3, "big"))]
    drums, bass, chords, voice = [program(DRUMS)], [program(BASS)], [program(CHORDS)], [program(VOICE)]
    for bar in range(4):
        start = bar * BAR
        for beat in range(4):
            drums += note(DRUMS, start + beat * TPQ, TPQ // 4, KICK if beat % 2 == 0 else SNARE)
        bass += note(BASS, start, 3 * TPQ, BASS_LINE[bar])
        bass += note(BASS, start + 3 * TPQ, TPQ // 2, BASS_LINE[bar] + 12, 80)
        for key in CHORD_BARS[bar]:
            chords += note(CHORDS, start, BAR - TPQ // 4, key, 70)
    for bar, beat, beats, key in MELODY:
        # A sung note at tick 0 would come before the text's first "!": start after it.
        voice += note(VOICE, bar * BAR + beat * TPQ + 1, beats * TPQ - TPQ // 4, key, 110)
    chunks = [track(t) for t in (tempo, drums, bass, chords, voice)]
    header = b"MThd" + struct.pack(">IHHH", 6, 1, len(chunks), TPQ)
    with open(out, "wb") as f:
        f.write(header + b"".join(chunks))


if __name__ == "__main__":
    main()
