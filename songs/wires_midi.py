#!/usr/bin/env python3
"""Seven Wires: composes the song and writes wires.mid (Standard MIDI File, format 1).

Run it from anywhere; it writes wires.mid beside itself. The output is deterministic: no clock,
no randomness, so the same script always gives the same bytes. With --text it prints the speech
text that matches the vocal notes instead (the [speech] text in wires.toml is that output).

The synth's oscillators sound one octave below the usual MIDI numbering (note 81 is 440 Hz), so
every pitch below is written as it sounds (A4 = 69 = 440 Hz) and goes out one octave up.

A minor, 112 quarter notes per minute, 4/4. The build-up and the last chorus move a whole tone up
to B minor; the last two bars slow down.
  bars  0-7   intro: pad chords swelling, the arpeggio in eighths opening its filter, the bell
              teasing the hook, hats and a tom fill at the end
  bars  8-15  groove: drums and bass come in, the lead plays the hook
  bars 16-23  verse 1, thin: kick and snare in half time, light hats, long bass notes; the
              arpeggio rests for four bars, then comes back in dotted eighths; the bell answers
              the sung lines with the hook's head
  bars 24-31  chorus 1: four to the floor, bass on the offbeats, pad and gate; the lead answers
  bars 32-39  verse 2: its own bass line, drum pattern and syncopated arpeggio, keys, and a new
              turn of the chords (Am F C G Am Dm F E); the lead answers
  bars 40-47  chorus 2: claps join, new melody in the last two lines
  bars 48-51  breakdown: no drums, no bass, the pad down to one thin note; the line is sung over
              soft keys, the bell answers
  bars 52-55  build-up: the same line a tone higher (Em Bm G F#), drums, arpeggio and riser
              returning
  bars 56-63  last chorus in B minor: the vocal doubled an octave below, claps on both
              backbeats, the arpeggio in octaves, new melody turns
  bars 64-69  outro: the hook, "sing us home", the last chord rings out
"""

import os
import struct
import sys

TPQ = 96                 # ticks per quarter note
STEP = TPQ // 4          # a sixteenth
BAR = 4 * TPQ
TEMPO_BPM = 112
OCTAVE_UP = 12           # written pitch = sounding pitch + 12 (see above)

# Speech timing, to check that every syllable fits its note (see vocal_notes).
BLOCK_SECONDS = 128 / 44100

# --- harmony ---------------------------------------------------------------------------------

NOTE_NAMES = {"C": 0, "D": 2, "E": 4, "F": 5, "G": 7, "A": 9, "B": 11}


def n(name):
    """'A4' -> 69, 'G#3' -> 56, 'Bb2' -> 46."""
    pitch = NOTE_NAMES[name[0]]
    rest = name[1:]
    if rest.startswith("#"):
        pitch += 1
        rest = rest[1:]
    elif rest.startswith("b"):
        pitch -= 1
        rest = rest[1:]
    return pitch + 12 * (int(rest) + 1)


# Chord: bass root, pad voicing (three notes around middle C), arpeggio tones.
CHORDS = {
    "Am": ("A1", ["A3", "C4", "E4"], ["A4", "C5", "E5", "A5"]),
    "F":  ("F1", ["A3", "C4", "F4"], ["F4", "A4", "C5", "F5"]),
    "C":  ("C2", ["G3", "C4", "E4"], ["C5", "E5", "G5", "C6"]),
    "G":  ("G1", ["G3", "B3", "D4"], ["G4", "B4", "D5", "G5"]),
    "Dm": ("D2", ["A3", "D4", "F4"], ["D5", "F5", "A5", "D6"]),
    "E":  ("E1", ["G#3", "B3", "E4"], ["E4", "G#4", "B4", "E5"]),
}

INTRO = ["Am", "Am", "F", "F", "C", "C", "G", "G"]
LOOP = ["Am", "F", "C", "G"] * 2
VERSE2 = ["Am", "F", "C", "G", "Am", "Dm", "F", "E"]
CHORUS = ["F", "G", "Am", "C", "F", "G", "E", "E"]
BRIDGE = ["Dm", "Am", "F", "E"]
OUTRO = ["Am", "F", "C", "G", "Am", "Am"]

SECTIONS = [  # name, first bar, chords (written in A minor; see KEY_CHANGE)
    ("intro", 0, INTRO),
    ("groove", 8, LOOP),
    ("verse1", 16, LOOP),
    ("chorus1", 24, CHORUS),
    ("verse2", 32, VERSE2),
    ("chorus2", 40, CHORUS),
    ("breakdown", 48, BRIDGE),
    ("build", 52, BRIDGE),
    ("chorus3", 56, CHORUS),
    ("outro", 64, OUTRO),
]
SONG_BARS = 70


def chord_at(bar):
    for name, first, chords in SECTIONS:
        if first <= bar < first + len(chords):
            return chords[bar - first]
    raise ValueError(bar)


def section_of(bar):
    for name, first, chords in SECTIONS:
        if first <= bar < first + len(chords):
            return name, bar - first
    raise ValueError(bar)


def section_length(name):
    return next(len(chords) for sec, _, chords in SECTIONS if sec == name)


KEY_CHANGE = (52, 2)     # from this bar on everything pitched sounds a whole tone higher


def key_at(bar):
    first, shift = KEY_CHANGE
    return shift if bar >= first else 0


def bass_root(bar):
    """The chord's root between C2 and B2, above the kick's 55 Hz."""
    root = n(CHORDS[chord_at(bar)][0]) + key_at(bar)
    while root < n("C2"):
        root += 12
    while root > n("B2"):
        root -= 12
    return root


# --- MIDI writing ----------------------------------------------------------------------------


def vlq(value):
    out = [value & 0x7F]
    value >>= 7
    while value:
        out.append(0x80 | (value & 0x7F))
        value >>= 7
    return bytes(reversed(out))


class Track:
    def __init__(self, name, channel=None, program=None):
        self.name = name
        self.channel = channel
        self.events = []  # (tick, order, bytes); order keeps same-tick events stable
        self.count = 0
        if program is not None:
            self.add(0, bytes([0xC0 | channel, program]), priority=0)

    def add(self, tick, data, priority=1):
        # Note-offs sort before note-ons on the same tick so a repeated pitch restarts cleanly.
        self.events.append((tick, priority, self.count, data))
        self.count += 1

    def note(self, start, length, pitch, velocity):
        assert 0 < velocity < 128 and length > 0, (self.name, start, pitch)
        key = pitch + OCTAVE_UP
        assert 0 <= key < 128
        self.add(start, bytes([0x90 | self.channel, key, velocity]), priority=2)
        self.add(start + length, bytes([0x80 | self.channel, key, 0]), priority=1)

    def cc(self, tick, number, value):
        self.add(tick, bytes([0xB0 | self.channel, number, max(0, min(127, int(value)))]),
                 priority=1)

    def chunk(self):
        body = bytearray()
        name = self.name.encode("ascii")
        body += vlq(0) + b"\xff\x03" + vlq(len(name)) + name
        last = 0
        for tick, _, _, data in sorted(self.events, key=lambda e: (e[0], e[1], e[2])):
            body += vlq(tick - last) + data
            last = tick
        body += vlq(0) + b"\xff\x2f\x00"
        return b"MTrk" + struct.pack(">I", len(body)) + bytes(body)


def conductor():
    """Tempo map and time signature."""
    t = Track("Seven Wires")
    t.events.append((0, 0, 0, b"\xff\x58\x04\x04\x02\x18\x08"))
    tempos = [(0, TEMPO_BPM),
              (68 * BAR, 104), (68 * BAR + 2 * TPQ, 96),
              (69 * BAR, 88), (69 * BAR + 2 * TPQ, 80)]
    for i, (tick, bpm) in enumerate(tempos):
        us = round(60_000_000 / bpm)
        t.events.append((tick, 0, i + 1, b"\xff\x51\x03" + us.to_bytes(3, "big")))
    # Section markers, for songs/measure.py (the module builder leaves them out).
    for i, (name, first, _) in enumerate(SECTIONS):
        text = name.encode("ascii")
        t.events.append((first * BAR, 0, 100 + i, b"\xff\x06" + vlq(len(text)) + text))
    return t


# --- the parts -------------------------------------------------------------------------------

def pattern_hits(pattern):
    """'x..x' -> step numbers of the hits."""
    return [i for i, c in enumerate(pattern) if c != "."]


def accent(step, strong=110, medium=88, weak=64):
    if step % 4 == 0:
        return strong if step % 8 == 0 else medium + 8
    return medium if step % 2 == 0 else weak


def humanise(velocity, bar, step, spread=6):
    """A fixed, repeatable wobble so repeated bars are not identical."""
    wobble = ((bar * 7 + step * 13) % 5) - 2
    return max(1, min(127, velocity + wobble * spread // 2))


def is_chorus(sec):
    return sec.startswith("chorus")


def kick_pattern(sec, pos):
    if sec == "groove":
        return "x.....x.x......." if pos % 4 != 3 else "x.....x.x.....x."
    if sec == "verse1":  # half time: the verse breathes
        return "x.........x....." if pos != 7 else "x.........x...x."
    if sec == "verse2":
        return "x..x......x..x.." if pos % 2 == 0 else "x..x....x.x....."
    if sec == "chorus3":
        return "x...x...x...x..." if pos % 2 == 0 else "x...x...x...x.x."
    if is_chorus(sec) or (sec == "outro" and pos < 4):
        return "x...x...x...x..."
    if sec == "build":
        return ["x.......x.......", "x.......x.......", "x...x...x...x...", "x...x...x...x..."][pos]
    if sec == "outro" and pos == 4:
        return "x..............."
    return None


def snare_pattern(sec, pos):
    """(pattern, ghost steps, velocity)"""
    if sec == "verse1":
        return "........x.......", [], 84
    if sec == "verse2":
        return "....x.......x...", ([7, 10, 15] if pos % 2 else [10, 13]), 104
    if sec in ("groove",) or is_chorus(sec) or (sec == "outro" and pos < 4):
        return "....x.......x...", [], 108
    if sec == "build" and pos < 2:
        return "............x...", [], 70 + pos * 12
    if sec == "build" and pos == 2:
        return "....x.......x...", [], 100
    return None, [], 0


def hat_pattern(sec, pos):
    """(pattern, velocity scale in percent)"""
    if sec == "intro" and pos >= 4:
        return "x.x.x.x.x.x.x.x.", 100
    if sec == "groove":
        return ("x.x.x.xxx.x.x.x." if pos % 2 else "x.x.x.x.x.x.x.xx"), 100
    if sec == "verse1":
        return "x.x.x.x.x.x.x.x.", 62
    if sec == "verse2":
        return ("x.xxx.xxx.xxx.x." if pos % 2 else "x.xxx.xxx.xxx.xx"), 90
    if is_chorus(sec):  # trimmed: eighths only, under the voice
        return "x.x.x.x.x.x.x.x.", (66 if sec != "chorus3" else 74)
    if sec == "build":
        return ("x.x.x.x.x.x.x.x." if pos < 2 else "xxxxxxxxxxxxxxxx"), 50 + pos * 12
    if sec == "outro" and pos < 4:
        return "x.x.x.x.x.x.x.x.", 80
    return None, 0


CLAP_FLAM = 6            # ticks (13 ms)
CONGA_GROOVE = ((3, "D4", 70), (6, "A3", 84), (10, "D4", 64), (11, "D4", 54), (14, "A3", 80))
CONGA_VERSE2 = ((2, "D4", 60), (6, "A3", 78), (9, "D4", 56), (12, "A3", 72), (14, "D4", 62))


def drums(kick, snare, clap, hats, openhat, perc, bus):
    for bar in range(SONG_BARS):
        sec, pos = section_of(bar)
        b0 = bar * BAR
        last_of_section = pos == section_length(sec) - 1

        sp, ghosts, sv = snare_pattern(sec, pos)
        fill = last_of_section and sec in ("groove", "chorus1", "chorus2", "verse2", "chorus3")
        kp = kick_pattern(sec, pos)
        if kp:
            soft = 14 if sec == "verse1" else 0
            for s in pattern_hits(kp):
                if fill and s >= 10:
                    continue  # the snare fill has the end of the bar to itself
                # Softer where the snare hits too, so the two do not pile up into one peak.
                backbeat = sp is not None and sp[s] == "x"
                kick.note(b0 + s * STEP, STEP * 2, n("A1"),
                          humanise((118 if s % 8 == 0 else 76 if backbeat else 100) - soft, bar, s))

        if sec == "build" and pos == 3:
            for s in range(16):  # the build-up roll
                snare.note(b0 + s * STEP, STEP, n("D3"), 40 + s * 4)
        elif fill:
            for s in (4, 10, 12, 13, 14, 15):
                snare.note(b0 + s * STEP, STEP, n("D3"), 70 + (s - 10) * 8 if s >= 10 else 92)
        elif sp:
            for s in pattern_hits(sp):
                snare.note(b0 + s * STEP, STEP * 2, n("D3"), humanise(sv, bar, s))
            for s in ghosts:
                snare.note(b0 + s * STEP, STEP, n("D3"), humanise(34, bar, s))

        # Claps: on beat 4 in chorus 2, on both backbeats in the last chorus; a flam behind the
        # snare, so their attacks do not add up.
        if not last_of_section and sec in ("chorus2", "chorus3"):
            for s in ((12,) if sec == "chorus2" else (4, 12)):
                clap.note(b0 + s * STEP + CLAP_FLAM, STEP, n("E3"), humanise(90, bar, s))

        hp, scale = hat_pattern(sec, pos)
        if hp:
            for s in pattern_hits(hp):
                v = accent(s, 96, 72, 44)
                if sec == "intro":
                    v = 40 + pos * 8 + (10 if s % 4 == 0 else 0)
                hats.note(b0 + s * STEP, STEP // 2, n("F#5"), humanise(v * scale // 100, bar, s))

        # Open hats on two offbeats of the choruses; crashes at the big downbeats.
        if is_chorus(sec):
            for s in (6, 14):
                openhat.note(b0 + s * STEP, STEP + STEP // 2, n("A#5"), humanise(62, bar, s))
        if (is_chorus(sec) and pos == 0) or (sec == "chorus3" and pos == 4) \
                or (sec == "groove" and pos == 0) or (sec == "outro" and pos in (0, 4)):
            openhat.note(b0, BAR * 2, n("C#6"), 112)
        if sec == "verse2" and pos == 0:
            openhat.note(b0, BAR * 2, n("C#6"), 80)

        # Percussion: FM congas from the groove on (not in the thin first verse), toms to build.
        if sec in ("groove",) or is_chorus(sec):
            for s, pitch, vel in CONGA_GROOVE:
                perc.note(b0 + s * STEP, STEP, n(pitch), humanise(vel, bar, s))
        elif sec == "verse2":
            for s, pitch, vel in CONGA_VERSE2:
                perc.note(b0 + s * STEP, STEP, n(pitch), humanise(vel, bar, s))
        elif sec == "build" and pos < 2:
            for s, pitch, vel in ((0, "A2", 86), (6, "E3", 66), (10, "C3", 72)):
                perc.note(b0 + s * STEP, STEP * 2, n(pitch), humanise(vel, bar, s))
        elif (sec == "intro" and pos == 7) or (sec == "breakdown" and pos == 3):
            for s, pitch in ((8, "A3"), (10, "E3"), (12, "C3"), (14, "A2")):
                perc.note(b0 + s * STEP, STEP * 2, n(pitch), 60 + s * 3)

    # The drum bus listens on aux B from bar 8 to the end: one held, silent note keeps it open.
    bus.note(8 * BAR - TPQ, (SONG_BARS - 8) * BAR + TPQ, n("A2"), 100)


BASS_GROOVE = [(0, 3), (3, 2), (6, 2), (8, 2), (10, 2), (14, 2)]  # (step, length)
BASS_VERSE1 = [(0, 10), (10, 2), (14, 2)]
BASS_VERSE2 = [(0, 2), (3, 2), (6, 1), (7, 1), (10, 2), (12, 2), (14, 1), (15, 1)]
BASS_CHORUS = [(2, 2), (6, 2), (10, 2), (13, 1), (14, 2)]   # between the kicks


def bass(track):
    for bar in range(SONG_BARS):
        sec, pos = section_of(bar)
        b0 = bar * BAR
        root = bass_root(bar)
        if sec in ("groove",) or (sec == "outro" and pos < 4):
            for s, length in BASS_GROOVE:
                pitch = root + 12 if s == 10 else root
                track.note(b0 + s * STEP, length * STEP - 4, pitch,
                           humanise(100 if s == 0 else 84, bar, s))
        elif sec == "verse1":
            for s, length in BASS_VERSE1:
                pitch = root + 7 if s == 14 else root
                track.note(b0 + s * STEP, length * STEP - 6, pitch, humanise(92 if s == 0 else 70, bar, s))
        elif sec == "verse2":
            for s, length in BASS_VERSE2:
                pitch = {7: root + 12, 12: root + 7, 15: root + 12}.get(s, root)
                track.note(b0 + s * STEP, length * STEP - 4, pitch,
                           humanise(100 if s in (0, 10) else 78, bar, s))
        elif is_chorus(sec):
            for s, length in BASS_CHORUS:
                pitch = root + 12 if (s == 14 and sec == "chorus3") or s == 13 else root
                track.note(b0 + s * STEP, length * STEP - 6, pitch,
                           humanise(100 if s in (2, 10) else 84, bar, s))
        elif sec == "build":
            if pos < 2:
                track.note(b0, BAR - 12, root, 80)
            else:
                for s in range(0, 16, 2):
                    track.note(b0 + s * STEP, 2 * STEP - 6, root + (12 if s % 4 else 0), 70 + s * 2)
        elif sec == "outro" and pos == 4:
            track.note(b0, 2 * BAR - TPQ, root, 100)


PAD_LEVELS = {"groove": 70, "verse1": 56, "chorus1": 94, "verse2": 74, "chorus2": 98,
              "breakdown": 64, "chorus3": 120, "outro": 100}


def pad(track):
    # Controller 7 is the pad's volume (routed in its patch): a swell in the intro, low in the
    # verses, full in the choruses, one quiet note in the breakdown, a slow fade at the end.
    for i in range(16):
        track.cc(1 + i * BAR // 4, 7, 40 + i * 70 // 16)
    for name, first, chords in SECTIONS:
        if name in PAD_LEVELS:
            track.cc(first * BAR, 7, PAD_LEVELS[name])
    for i in range(16):
        track.cc(52 * BAR + i * BAR // 4, 7, 64 + i * 32 // 16)
    for i in range(12):
        track.cc(68 * BAR + i * TPQ * 2 // 3, 7, 100 - i * 5)
    for bar in range(SONG_BARS):
        sec, pos = section_of(bar)
        voicing = [n(x) + key_at(bar) for x in CHORDS[chord_at(bar)][1]]
        length = BAR - 8
        if sec == "verse1" and pos < 4:
            continue  # the pad rests at the start of the first verse
        if sec == "breakdown":
            voicing = voicing[-1:]
        if sec == "intro" and pos % 2:
            continue  # the intro's chords last two bars
        if sec == "intro":
            length = 2 * BAR - 8
        if sec == "outro" and pos == 4:
            length = 2 * BAR - TPQ
        elif sec == "outro" and pos == 5:
            continue
        for i, pitch in enumerate(voicing):
            track.note(bar * BAR + i * 2, length, pitch, 72 + i * 6)


ARP_RUN = [0, 1, 2, 3, 2, 1, 2, 3, 0, 1, 2, 3, 2, 3, 1, 2]
ARP_CHORUS = [0, 2, 1, 3, 2, 1, 3, 2, 0, 2, 1, 3, 2, 3, 1, 0]


def arp_steps(sec, pos):
    """(step, chord tone index, octave) of one bar of the arpeggio; empty where it rests."""
    if sec == "intro" or (sec == "build" and pos < 2):
        return [(s, (s // 2) % 4, 0) for s in range(0, 16, 2)]
    if sec == "groove" or (sec == "build" and pos >= 2):
        return [(s, ARP_RUN[s], 0) for s in range(16)]
    if sec == "verse1":
        return [] if pos < 4 else [(s, i, 0) for s, i in zip((0, 3, 6, 9, 12), (0, 2, 1, 3, 2))]
    if sec == "verse2":
        return [(s, i, 0) for s, i in zip((0, 3, 6, 8, 11, 14), (0, 1, 2, 3, 2, 1))]
    if sec in ("chorus1", "chorus2"):
        return [(s, ARP_CHORUS[s], 0) for s in range(16)]
    if sec == "chorus3":
        return [(s, ARP_CHORUS[s], 1 if s % 4 == 3 else 0) for s in range(16)]
    if sec == "outro" and pos < 4:
        return [(s, 3 - (s // 2) % 4, 0) for s in range(0, 16, 2)]
    return []


def arp(track):
    # Controller 1 opens the arpeggio's filter: closed at the start, open at the groove, darker
    # under the verses, swept open again by the build-up.
    for i in range(32):
        track.cc(1 + i * BAR // 4, 1, i * 4)
    marks = {"groove": 120, "verse1": 72, "chorus1": 112, "verse2": 88, "chorus2": 116,
             "chorus3": 124, "outro": 100}
    for name, first, chords in SECTIONS:
        if name in marks:
            track.cc(first * BAR, 1, marks[name])
    for i in range(32):
        track.cc(52 * BAR + i * BAR // 8, 1, 30 + i * 95 // 31)
    for bar in range(SONG_BARS):
        sec, pos = section_of(bar)
        tones = [n(t) + key_at(bar) for t in CHORDS[chord_at(bar)][2]]
        if sec == "outro" and pos == 4:
            for s, idx in enumerate([0, 1, 2, 3, 2, 1, 0]):
                track.note(bar * BAR + s * 2 * STEP, STEP * 2, tones[idx], 70 - s * 6)
            continue
        for s, idx, octave in arp_steps(sec, pos):
            vel = 96 if s % 4 == 0 else (74 if s % 2 == 0 else 60)
            track.note(bar * BAR + s * STEP, STEP - 3, tones[idx] + 12 * octave, humanise(vel, bar, s))


GATE_PATTERNS = {"intro": "x..x..x.x..x..x.", "chorus1": "x.xx.x.xx.x.x.xx",
                 "chorus2": "x.xx.x.xx.x.x.xx", "build": "x.x.x.x.x.x.x.x.",
                 "chorus3": "xx.x.xx.xx.x.xx.", "outro": "x...x...x...x..."}


def gate(track):
    # The gate plays the pad (aux bus A) in rhythm: its notes only open and close it.
    for bar in range(SONG_BARS):
        sec, pos = section_of(bar)
        pattern = GATE_PATTERNS.get(sec)
        if not pattern or (sec == "intro" and pos < 4) or (sec == "outro" and pos >= 4) \
                or (sec == "build" and pos < 2):
            continue
        for s in pattern_hits(pattern):
            track.note(bar * BAR + s * STEP, STEP - 4, n("A3"), humanise(100 if s % 4 == 0 else 76, bar, s))


# The hook: four bars of (step, length, pitch) over Am F C G.
HOOK = [
    [(0, 3, "E5"), (3, 3, "D5"), (6, 2, "C5"), (8, 4, "E5"), (12, 4, "A5")],
    [(0, 3, "A5"), (3, 3, "G5"), (6, 2, "F5"), (8, 8, "C5")],
    [(0, 3, "G5"), (3, 3, "E5"), (6, 2, "D5"), (8, 4, "E5"), (12, 4, "G5")],
    [(0, 3, "D5"), (3, 3, "B4"), (6, 2, "A4"), (8, 8, "B4")],
]
# The hook's head (three falling notes, 3 + 3 + 2 sixteenths) over each chord: the answer to a
# sung line, played in the two beats the line leaves free.
HOOK_HEAD = {"Am": ("E5", "D5", "C5"), "F": ("A5", "G5", "F5"), "C": ("G5", "E5", "D5"),
             "G": ("D5", "B4", "A4"), "E": ("B4", "A4", "G#4"), "Dm": ("F5", "E5", "D5")}


def answer(bar):
    first, second, third = HOOK_HEAD[chord_at(bar)]
    return [(8, 3, first), (11, 3, second), (14, 2, third)]


def play_phrase(track, bar, phrase, transpose=0, base_velocity=100, gap=3):
    for s, length, pitch in phrase:
        vel = base_velocity + (8 if s % 8 == 0 else 0) - (6 if s % 2 else 0)
        track.note(bar * BAR + s * STEP, length * STEP - gap, n(pitch) + transpose, humanise(vel, bar, s))


def answer_bars(sections):
    """The second bar of every sung line in these sections: where the answers go."""
    return [bar + 1 for bar, _ in VOCAL_PLAN if section_of(bar)[0] in sections]


def lead(track):
    # Controller 2 deepens the vibrato on the long notes (routed to LFO 1's amplify).
    def vibrato(bar, step, length):
        start = bar * BAR + step * STEP
        track.cc(start, 2, 0)
        for i in range(1, 9):
            track.cc(start + i * length * STEP // 10, 2, i * 8)

    for bar in range(8, 16):
        phrase = HOOK[(bar - 8) % 4]
        play_phrase(track, bar, phrase)
        for s, length, _ in phrase:
            if length >= 8:
                vibrato(bar, s, length)
    for bar in answer_bars(("verse2", "chorus1", "chorus2", "build", "chorus3")):
        play_phrase(track, bar, answer(bar), transpose=key_at(bar), base_velocity=92, gap=8)
    for bar in range(64, 67):  # the hook once more, in B minor
        play_phrase(track, bar, HOOK[bar - 64], transpose=key_at(bar), base_velocity=92)


def bell(track):
    teaser = [
        [(0, 3, "E5"), (3, 3, "D5"), (6, 10, "C5")],
        [(0, 3, "A5"), (3, 3, "G5"), (6, 10, "F5")],
        [(0, 3, "G5"), (3, 3, "E5"), (6, 10, "D5")],
        [(0, 3, "D5"), (3, 3, "B4"), (6, 10, "A4")],
    ]
    for bar in range(4, 8):
        play_phrase(track, bar, teaser[bar - 4], base_velocity=90)
    # The first verse and the breakdown are answered by the bell, an octave up; in the last
    # chorus it doubles the lead's answers.
    for bar in answer_bars(("verse1", "breakdown", "chorus3")):
        play_phrase(track, bar, answer(bar), transpose=12 + key_at(bar), base_velocity=80, gap=8)
    for bar, phrase in ((68, [(0, 16, "E6")]), (69, [(0, 8, "A5")])):
        play_phrase(track, bar, phrase, transpose=key_at(bar), base_velocity=84)


def keys(track):
    for bar in range(SONG_BARS):
        sec, pos = section_of(bar)
        voicing = [n(x) + 12 + key_at(bar) for x in CHORDS[chord_at(bar)][1]]
        hits = {"chorus1": (6, 14), "chorus2": (2, 6, 10, 14), "chorus3": (2, 6, 10, 14),
                "verse2": (6, 14)}.get(sec, ())
        if sec == "build" and pos == 3:
            hits = (2, 6, 10, 14)
        for s in hits:
            for i, pitch in enumerate(voicing):
                length = STEP * 2 if sec == "verse2" else STEP + 6
                vel = 64 if sec == "verse2" else 86 - i * 6
                track.note(bar * BAR + s * STEP + i, length, pitch, humanise(vel, bar, s))
        if sec == "breakdown" or (sec == "build" and pos < 2):
            # Soft held chords, a little under the sung line.
            for i, pitch in enumerate(voicing):
                track.note(bar * BAR + i * 3, BAR - 12, pitch - 12 * (i == 2), 62)


def fx(track):
    # Risers into the groove, the choruses and the last chorus.
    for first in (6, 22, 38, 54):
        track.note(first * BAR, 2 * BAR, n("A3"), 100)


# --- the vocal -------------------------------------------------------------------------------

# Element steps of the phonemes the lyric uses (their elements' durations added up).
PHONEME_STEPS = {
    "s": 12, "p": 11, "t": 9, "k": 13, "b": 13, "d": 10, "g": 15, "m": 8, "n": 8, "ng": 8,
    "l": 8, "r": 11, "rx": 10, "w": 8, "y": 7, "h": 5, "f": 12, "v": 8, "z": 8, "th": 15,
    "dh": 8, "ax": 4, "ih": 6, "eh": 4, "ae": 5, "ah": 6, "oh": 6, "uh": 4, "iy": 7, "er": 16,
    "aa": 15, "ao": 10, "uw": 9, "ey": 12, "ay": 12, "ow": 12, "aw": 12,
}
PAUSE_STEPS = 5


def steps_of(phonemes):
    """Steps of a phoneme string such as 'sp2AA' (digits multiply the next phoneme)."""
    total = 0
    text = phonemes.lower()
    i = 0
    names = sorted(PHONEME_STEPS, key=len, reverse=True)
    while i < len(text):
        mult = 0
        while i < len(text) and text[i].isdigit():
            mult = mult * 10 + int(text[i])
            i += 1
        for name in names:
            if text.startswith(name, i):
                total += PHONEME_STEPS[name] * max(mult, 1) + 1
                i += len(name)
                break
        else:
            raise ValueError("unknown phoneme in " + phonemes)
    return total


# Syllables: (onset and vowel, coda). Upper case marks the vowels.
S = {
    "se": ("sEH", ""), "ven": ("vAX", "n"), "wires": ("w2AY", "rxz"), "in": ("IH", "n"),
    "the": ("dhAX", ""), "dark": ("d2AA", "rxk"), "hum": ("hAH", "m"), "ming": ("mIH", "ng"),
    "low": ("lOW", ""), "a": ("AX", ""), "ti": ("t2AY", ""), "ny": ("nIY", ""),
    "spark": ("spAA", "rxk"), "ev": ("EH", "v"), "ery": ("rIY", ""), "note": ("nOW", "t"),
    "lit": ("lIH", ""), "tle": ("tAX", "l"), "light": ("l2AY", "t"), "car": ("kAE", ""),
    "ry": ("rIY", ""), "me": ("mIY", ""), "cross": ("krAO", "s"), "night": ("n2AY", "t"),
    "we": ("wIY", ""), "are": ("AA", "r"), "lights": ("l2AY", "ts"), "burn": ("bER", "n"),
    "ing": ("IH", "ng"), "through": ("thrUW", ""), "will": ("wIH", "l"), "sing": ("sIH", "ng"),
    "us": ("AH", "s"), "home": ("hOW", "m"), "to": ("tUW", ""), "count": ("kAW", "nt"),
    "stars": ("stAA", "rxz"), "sil": ("sIH", "l"), "i": ("IH", ""), "con": ("kAA", "n"),
    "pulse": ("pAH", "ls"), "song": ("sAO", "ng"), "when": ("wEH", "n"), "pow": ("pAW", ""),
    "er": ("ER", ""), "fades": ("f2EY", "dz"), "way": ("w2EY", ""), "you": ("yUW", ""),
    "and": ("AE", "nd"), "I": ("3AY", ""), "stay": ("st2EY", ""), "oh": ("3OW", ""),
    "hold": ("hOW", "ld"), "line": ("l2AY", "n"), "don't": ("dOW", "nt"), "let": ("lEH", "t"),
    "it": ("IH", "t"), "go": ("g2OW", ""),
}

# Lines: words split into syllables, with (beat, length in beats, pitch) for each syllable,
# beats counted from the line's first bar.
VERSE_RHYTHM_7 = [(0.5, 0.5), (1, 0.5), (1.5, 1), (2.5, 0.5), (3, 0.5), (3.5, 0.5), (4, 1.75)]
VERSE_RHYTHM_6 = [(0.5, 0.5), (1, 0.5), (1.5, 1), (2.5, 0.5), (3, 1), (4, 1.75)]
VERSE_RHYTHM_5 = [(0.5, 0.5), (1, 0.5), (1.5, 1), (2.5, 1.5), (4, 1.75)]
CHORUS_RHYTHM = [(0, 0.5), (0.5, 1), (1.5, 0.5), (2, 1), (3, 2.75)]

VERSE1 = [
    ("se ven wires in the dark", VERSE_RHYTHM_6, ["E4", "E4", "G4", "E4", "D4", "C4"]),
    ("hum ming low a ti ny spark", VERSE_RHYTHM_7, ["E4", "E4", "G4", "A4", "G4", "E4", "D4"]),
    ("ev ery note a lit tle light", VERSE_RHYTHM_7, ["E4", "E4", "A4", "G4", "E4", "D4", "C4"]),
    ("car ry me a cross the night", VERSE_RHYTHM_7, ["E4", "G4", "A4", "G4", "E4", "D4", "B3"]),
]
VERSE2 = [
    ("count the stars in sil i con", VERSE_RHYTHM_7, ["E4", "E4", "G4", "E4", "E4", "D4", "C4"]),
    ("ev ery pulse a lit tle song", VERSE_RHYTHM_7, ["E4", "E4", "G4", "A4", "G4", "E4", "D4"]),
    ("when the pow er fades a way", VERSE_RHYTHM_7, ["E4", "E4", "A4", "G4", "E4", "D4", "C4"]),
    ("you and I will stay", VERSE_RHYTHM_5, ["E4", "G4", "A4", "G4", "B3"]),
]
CHORUS_LINES = [
    ("we are ti ny lights", CHORUS_RHYTHM, ["A4", "C5", "C5", "A4", "G4"]),
    ("burn ing through the night", CHORUS_RHYTHM, ["A4", "C5", "C5", "B4", "E5"]),
    ("se ven wires will sing", CHORUS_RHYTHM, ["A4", "C5", "C5", "A4", "D5"]),
    ("sing us home to night", CHORUS_RHYTHM, ["B4", "C5", "B4", "G#4", "E4"]),
]
# The second chorus climbs in its last two lines; the last one (a tone higher) reaches further.
CHORUS2_LINES = CHORUS_LINES[:2] + [
    ("se ven wires will sing", CHORUS_RHYTHM, ["A4", "C5", "E5", "C5", "D5"]),
    ("sing us home to night", CHORUS_RHYTHM, ["E5", "D5", "C5", "B4", "G#4"]),
]
CHORUS3_LINES = [
    ("we are ti ny lights", CHORUS_RHYTHM, ["A4", "C5", "E5", "C5", "B4"]),
    CHORUS_LINES[1],
    ("se ven wires will sing", CHORUS_RHYTHM, ["C5", "E5", "E5", "C5", "D5"]),
    ("sing us home to night", CHORUS_RHYTHM, ["E5", "D5", "C5", "B4", "B4"]),
]
BRIDGE_RHYTHM = [(0, 2), (2, 1), (3, 1), (4, 2)]   # the last note ends where the answer starts
BRIDGE_LINES = [
    ("oh hold the line", BRIDGE_RHYTHM, ["A4", "F4", "E4", "E4"]),
    ("don't let it go", BRIDGE_RHYTHM, ["C5", "A4", "A4", "B4"]),
]
OUTRO_LINE = ("sing us home", [(2, 1), (3, 1), (4, 7)], ["D4", "B3", "A3"])

VOCAL_PLAN = (  # first bar of each line; from KEY_CHANGE on it sounds a tone higher
    [(16 + 2 * i, line) for i, line in enumerate(VERSE1)]
    + [(24 + 2 * i, line) for i, line in enumerate(CHORUS_LINES)]
    + [(32 + 2 * i, line) for i, line in enumerate(VERSE2)]
    + [(40 + 2 * i, line) for i, line in enumerate(CHORUS2_LINES)]
    + [(48 + 2 * i, line) for i, line in enumerate(BRIDGE_LINES)]
    + [(52 + 2 * i, line) for i, line in enumerate(BRIDGE_LINES)]
    + [(56 + 2 * i, line) for i, line in enumerate(CHORUS3_LINES)]
    + [(67, OUTRO_LINE)]
)

# The speech runs at two or three blocks per step where the syllable has time for it, and at
# one (three times the default speed) on quick syllables with many consonants. Controller 4 sets
# it at each note-on, while the text waits at its "!", so no element is cut short by the change.
SECONDS_PER_TICK = 60 / TEMPO_BPM / TPQ
SAFETY_BLOCKS = 8
SPEEDS = (3, 2, 1)       # blocks per speech step, slowest first
HEAD_SHARE = 0.9         # the opening consonants and vowel must be through before this share of the note


def speech_seconds(steps, ticks_per_step):
    return (steps * ticks_per_step + SAFETY_BLOCKS) * BLOCK_SECONDS


def vocal_notes():
    """(start tick, length, pitch, syllable, blocks per step) of every sung note, in order."""
    notes = []
    for bar, (words, rhythm, pitches) in VOCAL_PLAN:
        syllables = words.split()
        assert len(syllables) == len(rhythm) == len(pitches), words
        for syl, (beat, beats), pitch in zip(syllables, rhythm, pitches):
            start = bar * BAR + round(beat * TPQ)
            notes.append([start, round(beats * TPQ), n(pitch) + key_at(bar), syl, 0])
    # Each note ends early enough for its closing consonants and the pause to be spoken before
    # the next note starts, or the text would fall behind the notes; and it lasts long enough
    # for its opening consonants and vowel to reach the "_".
    for i, note in enumerate(notes):
        start, length, pitch, syl, _ = note
        opening, coda = S[syl]
        for tps in SPEEDS:
            tail = speech_seconds((steps_of(coda) if coda else 0) + PAUSE_STEPS + 1, tps)
            fitted = length
            if i + 1 < len(notes):
                room = notes[i + 1][0] - start
                fitted = min(length, room - round(tail / SECONDS_PER_TICK) - 1)
            head = speech_seconds(steps_of(opening), tps)
            if fitted > 0 and head < HEAD_SHARE * fitted * SECONDS_PER_TICK:
                note[1] = fitted
                note[4] = tps
                break
        else:
            raise ValueError(f"syllable {syl!r} at tick {start} does not fit its note")
    return notes


def speech_text():
    parts = []
    for _, _, _, syl, _ in vocal_notes():
        opening, coda = S[syl]
        parts.append("!" + opening + "_" + coda + " ")
    return "".join(parts)


# Controller 7 is the voice's level (routed in its patch): it rides with the backing, so the
# voice stays on top of it in every section. Controller 3 brings in the voice's octave double.
VOICE_LEVELS = {"verse1": 54, "chorus1": 82, "verse2": 65, "chorus2": 76, "breakdown": 40,
                "build": 81, "chorus3": 76, "outro": 89}
VOICE_DOUBLE = {"chorus3": 100, "outro": 0}
FORMANT_SCALE = 76       # controller 5: formants about 7 % up, a lighter, brighter voice


def vocal(track):
    track.cc(0, 5, FORMANT_SCALE)
    track.cc(0, 3, 0)
    for name, first, _ in SECTIONS:
        if name in VOICE_LEVELS:
            track.cc(first * BAR, 7, VOICE_LEVELS[name])
        if name in VOICE_DOUBLE:
            track.cc(first * BAR, 3, VOICE_DOUBLE[name])
    speed = None
    for start, length, pitch, syl, tps in vocal_notes():
        if tps != speed:
            track.cc(start, 4, 63 + tps)
            speed = tps
        track.note(start, length, pitch, 100)


# --- the file --------------------------------------------------------------------------------

PARTS = [  # track name, MIDI channel (0-based) = program, writer
    ("kick", 0), ("snare", 1), ("hats", 2), ("open hat", 3), ("congas", 4), ("bass", 5),
    ("pad", 6), ("arpeggio", 7), ("lead", 8), ("keys", 9), ("gate", 10), ("clap", 11),
    ("drum bus", 12), ("bell", 13), ("riser", 14), ("voice", 15),
]


def build():
    tracks = {name: Track(name, ch, ch) for name, ch in PARTS}
    drums(tracks["kick"], tracks["snare"], tracks["clap"], tracks["hats"], tracks["open hat"],
          tracks["congas"], tracks["drum bus"])
    bass(tracks["bass"])
    pad(tracks["pad"])
    arp(tracks["arpeggio"])
    gate(tracks["gate"])
    lead(tracks["lead"])
    bell(tracks["bell"])
    keys(tracks["keys"])
    fx(tracks["riser"])
    vocal(tracks["voice"])
    ordered = [conductor()] + [tracks[name] for name, _ in PARTS]
    header = b"MThd" + struct.pack(">IHHH", 6, 1, len(ordered), TPQ)
    return header + b"".join(t.chunk() for t in ordered)


def main():
    if "--text" in sys.argv[1:]:
        print(speech_text())
        return
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "wires.mid")
    data = build()
    with open(out, "wb") as f:
        f.write(data)
    print(f"{out}: {len(data)} bytes, {len(vocal_notes())} sung syllables")


if __name__ == "__main__":
    main()
