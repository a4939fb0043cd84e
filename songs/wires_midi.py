#!/usr/bin/env python3
"""Seven Wires: composes the song and writes wires.mid (Standard MIDI File, format 1).

Run it from anywhere; it writes wires.mid beside itself. The output is deterministic: no clock,
no randomness, so the same script always gives the same bytes. With --text it prints the speech
text that matches the vocal notes instead (the [speech] text in wires.toml is that output).

The synth's oscillators sound one octave below the usual MIDI numbering (note 81 is 440 Hz), so
every pitch below is written as it sounds (A4 = 69 = 440 Hz) and goes out one octave up.

A minor, 112 quarter notes per minute, 4/4, with a ritardando on the last two bars.
  bars  0-7   intro: pad, arpeggio opening its filter, gated pad, hats, a bell teasing the hook
  bars  8-15  groove: drums and bass come in, the lead plays the hook
  bars 16-23  verse 1
  bars 24-31  chorus 1
  bars 32-39  verse 2
  bars 40-47  chorus 2
  bars 48-55  bridge: breakdown, then the lead's solo and a build-up
  bars 56-63  last chorus, the lead's hook on top
  bars 64-69  outro: "sing us home", the last chord rings out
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

VERSE = ["Am", "F", "C", "G"] * 2
CHORUS = ["F", "G", "Am", "C", "F", "G", "E", "E"]
BRIDGE = ["Dm", "Am", "F", "E"] * 2
OUTRO = ["Am", "F", "C", "G", "Am", "Am"]

SECTIONS = [  # name, first bar, chords
    ("intro", 0, VERSE),
    ("groove", 8, VERSE),
    ("verse1", 16, VERSE),
    ("chorus1", 24, CHORUS),
    ("verse2", 32, VERSE),
    ("chorus2", 40, CHORUS),
    ("bridge", 48, BRIDGE),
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


def drums(kick, snare, clap, hats, openhat, perc, bus):
    for bar in range(SONG_BARS):
        sec, pos = section_of(bar)
        b0 = bar * BAR
        last_of_section = pos == 7 or (sec == "outro" and pos == 5)

        # Kick: syncopated in groove and verses, four to the floor in choruses.
        kp = None
        if sec in ("groove", "verse1", "verse2"):
            kp = "x.....x.x......." if pos % 4 != 3 else "x.....x.x.....x."
        elif sec.startswith("chorus") or (sec == "outro" and pos < 4):
            kp = "x...x...x...x..."
        elif sec == "bridge":
            kp = ["x...............", "x...............", "x...............", "x.........x.....",
                  "x.......x.......", "x.......x.......", "x...x...x...x...", "x...x...x...x.x."][pos]
        elif sec == "outro" and pos == 4:
            kp = "x..............."
        if kp:
            for s in pattern_hits(kp):
                kick.note(b0 + s * STEP, STEP * 2, n("A1"), humanise(118 if s % 8 == 0 else 100, bar, s))

        # Snare on 2 and 4, ghost notes in the verses, fills at section ends.
        sp = None
        ghosts = []
        if sec in ("groove", "verse1", "verse2") or sec.startswith("chorus") or (sec == "outro" and pos < 4):
            sp = "....x.......x..."
            if sec.startswith("verse"):
                ghosts = [7, 15] if pos % 2 else [10]
        elif sec == "bridge" and pos in (4, 5):
            sp = "........x......."
        elif sec == "bridge" and pos == 6:
            sp = "....x.......x..."
        if sec == "bridge" and pos == 7:
            for s in range(16):  # the build-up roll
                snare.note(b0 + s * STEP, STEP, n("D3"), 40 + s * 5)
        elif last_of_section and sec not in ("intro", "outro"):
            for s in (4, 10, 12, 13, 14, 15):
                snare.note(b0 + s * STEP, STEP, n("D3"), 70 + (s - 10) * 8 if s >= 10 else 104)
        elif sp:
            for s in pattern_hits(sp):
                snare.note(b0 + s * STEP, STEP * 2, n("D3"), humanise(108, bar, s))
            for s in ghosts:
                snare.note(b0 + s * STEP, STEP, n("D3"), humanise(34, bar, s))

        # Clap doubles the backbeat in the choruses.
        if sec.startswith("chorus") and not last_of_section:
            for s in (4, 12):
                clap.note(b0 + s * STEP, STEP, n("E3"), humanise(100, bar, s))

        # Closed hats.
        hp = None
        if sec == "intro" and pos >= 4:
            hp = "x.x.x.x.x.x.x.x."
        elif sec in ("groove", "verse1", "verse2") or (sec == "outro" and pos < 4):
            hp = "x.x.x.xxx.x.x.x." if pos % 2 else "x.x.x.x.x.x.x.xx"
        elif sec.startswith("chorus") or (sec == "bridge" and pos >= 4):
            hp = "xxxxxxxxxxxxxxxx"
        if hp:
            for s in pattern_hits(hp):
                v = accent(s, 96, 72, 44)
                if sec == "intro":
                    v = 40 + pos * 8 + (10 if s % 4 == 0 else 0)
                hats.note(b0 + s * STEP, STEP // 2, n("F#5"), humanise(v, bar, s))

        # Open hats on the offbeats of the choruses; crashes at the big downbeats.
        if sec.startswith("chorus"):
            for s in (2, 6, 10, 14):
                openhat.note(b0 + s * STEP, STEP + STEP // 2, n("A#5"), humanise(70, bar, s))
        if (sec.startswith("chorus") and pos == 0) or (sec == "groove" and pos == 0) \
                or (sec == "outro" and pos in (0, 4)) or (sec == "bridge" and pos == 0):
            openhat.note(b0, BAR * 2, n("C#6"), 112)

        # Percussion: FM congas in verses and choruses, low toms in the bridge.
        if sec in ("verse1", "verse2") or sec.startswith("chorus") or sec == "groove":
            for s, pitch, vel in ((3, "D4", 70), (6, "A3", 84), (10, "D4", 64), (11, "D4", 54),
                                  (14, "A3", 80)):
                perc.note(b0 + s * STEP, STEP, n(pitch), humanise(vel, bar, s))
        elif sec == "bridge" and pos < 6:
            for s, pitch, vel in ((0, "A2", 90), (6, "E3", 70), (10, "C3", 76)):
                perc.note(b0 + s * STEP, STEP * 2, n(pitch), humanise(vel, bar, s))
        elif sec == "intro" and pos == 7:
            for s, pitch in ((8, "A3"), (10, "E3"), (12, "C3"), (14, "A2")):
                perc.note(b0 + s * STEP, STEP * 2, n(pitch), 60 + s * 3)

    # The drum bus listens on aux B from bar 8 to the end: one held, silent note keeps it open.
    bus.note(8 * BAR - TPQ, (SONG_BARS - 8) * BAR + TPQ, n("A2"), 100)


BASS_VERSE = [(0, 3), (3, 2), (6, 2), (8, 2), (10, 2), (14, 2)]  # (step, length)


def bass(track):
    for bar in range(SONG_BARS):
        sec, pos = section_of(bar)
        b0 = bar * BAR
        root = n(CHORDS[chord_at(bar)][0])
        if sec == "intro":
            if pos >= 4:
                track.note(b0, BAR - STEP, root, 70)
        elif sec in ("groove", "verse1", "verse2") or (sec == "outro" and pos < 4):
            for s, length in BASS_VERSE:
                pitch = root + 12 if s == 10 else root
                track.note(b0 + s * STEP, length * STEP - 4, pitch, humanise(100 if s == 0 else 84, bar, s))
        elif sec.startswith("chorus"):
            for s in range(0, 16, 2):
                pitch = root if s % 4 == 0 else root + 12
                track.note(b0 + s * STEP, 2 * STEP - 6, pitch, humanise(104 if s % 4 == 0 else 80, bar, s))
        elif sec == "bridge":
            if pos < 4:
                track.note(b0, 2 * TPQ - 6, root, 96)
                track.note(b0 + 2 * TPQ, 2 * TPQ - 6, root + 7, 80)
            else:
                for s in range(0, 16, 2):
                    track.note(b0 + s * STEP, 2 * STEP - 6, root + (12 if s % 4 else 0), 70 + s * 2)
        elif sec == "outro" and pos == 4:
            track.note(b0, 2 * BAR - TPQ, root, 100)


def pad(track):
    # Controller 7 is the pad's volume (routed in its patch): a swell in the intro, lower under
    # the verses, fuller in the choruses and the bridge, a slow fade at the end.
    levels = {"intro": 110, "groove": 84, "verse1": 76, "chorus1": 104, "verse2": 80,
              "chorus2": 108, "bridge": 118, "chorus3": 110, "outro": 100}
    for i in range(16):
        track.cc(1 + i * BAR // 4, 7, 40 + i * 70 // 16)
    for name, first, chords in SECTIONS:
        if name != "intro":
            track.cc(first * BAR, 7, levels[name])
    for i in range(12):
        track.cc(68 * BAR + i * TPQ * 2 // 3, 7, 100 - i * 5)
    for bar in range(SONG_BARS):
        sec, pos = section_of(bar)
        voicing = CHORDS[chord_at(bar)][1]
        length = BAR - 8
        if sec == "outro" and pos == 4:
            length = 2 * BAR - TPQ
        elif sec == "outro" and pos == 5:
            continue
        for i, name in enumerate(voicing):
            track.note(bar * BAR + i * 2, length, n(name), 72 + i * 6)


ARP_ORDER = [0, 1, 2, 3, 2, 1, 2, 3, 0, 1, 2, 3, 2, 3, 1, 2]


def arp(track):
    # Controller 1 opens the arpeggio's filter: closed at the start, open at the groove, darker
    # under the verses, closed again for the breakdown and swept open by the build-up.
    for i in range(32):
        track.cc(1 + i * BAR // 4, 1, i * 4)
    marks = {"groove": 120, "verse1": 80, "chorus1": 112, "verse2": 84, "chorus2": 116,
             "chorus3": 120, "outro": 100}
    for name, first, chords in SECTIONS:
        if name in marks:
            track.cc(first * BAR, 1, marks[name])
    for i in range(64):
        track.cc(48 * BAR + i * BAR // 8, 1, 30 + i * 95 // 63)
    for bar in range(SONG_BARS):
        sec, pos = section_of(bar)
        if sec == "bridge" and pos < 2:
            continue
        if sec == "outro" and pos >= 4:
            if pos == 4:
                for s, idx in enumerate([0, 1, 2, 3, 2, 1, 0]):
                    track.note(bar * BAR + s * 2 * STEP, STEP * 2, n(CHORDS["Am"][2][idx]), 70 - s * 6)
            continue
        tones = CHORDS[chord_at(bar)][2]
        for s in range(16):
            tone = n(tones[ARP_ORDER[s]])
            vel = 96 if s % 4 == 0 else (74 if s % 2 == 0 else 60)
            track.note(bar * BAR + s * STEP, STEP - 3, tone, humanise(vel, bar, s))


GATE_PATTERN = "x.xx.x.xx.x.x.xx"


def gate(track):
    # The gate plays the pad (aux bus A) in rhythm: its notes only open and close it.
    for bar in range(SONG_BARS):
        sec, pos = section_of(bar)
        if (sec == "intro" and pos >= 4) or sec.startswith("chorus") or (sec == "outro" and pos < 4) \
                or (sec == "bridge" and pos >= 4):
            for s in pattern_hits(GATE_PATTERN):
                track.note(bar * BAR + s * STEP, STEP - 4, n("A3"), humanise(100 if s % 4 == 0 else 76, bar, s))


# The hook: four bars of (step, length, pitch) over Am F C G.
HOOK = [
    [(0, 3, "E5"), (3, 3, "D5"), (6, 2, "C5"), (8, 4, "E5"), (12, 4, "A5")],
    [(0, 3, "A5"), (3, 3, "G5"), (6, 2, "F5"), (8, 8, "C5")],
    [(0, 3, "G5"), (3, 3, "E5"), (6, 2, "D5"), (8, 4, "E5"), (12, 4, "G5")],
    [(0, 3, "D5"), (3, 3, "B4"), (6, 2, "A4"), (8, 8, "B4")],
]
# Long guide tones above the choruses (one per bar over F G Am C F G E E), an octave up.
CHORUS_LINE = ["A4", "B4", "C5", "E5", "A4", "B4", "G#4", "B4"]
SOLO = [
    [(0, 4, "A5"), (4, 2, "G5"), (6, 2, "F5"), (8, 4, "D5"), (12, 4, "F5")],
    [(0, 6, "E5"), (6, 2, "C5"), (8, 2, "E5"), (10, 6, "A5")],
    [(0, 4, "C6"), (4, 4, "A5"), (8, 2, "F5"), (10, 2, "G5"), (12, 4, "A5")],
    [(0, 8, "B5"), (8, 4, "G#5"), (12, 2, "E5"), (14, 2, "D5")],
]


def play_phrase(track, bar, phrase, transpose=0, base_velocity=100, gap=3):
    for s, length, pitch in phrase:
        vel = base_velocity + (8 if s == 0 else 0) - (6 if s % 2 else 0)
        track.note(bar * BAR + s * STEP, length * STEP - gap, n(pitch) + transpose, humanise(vel, bar, s))


def lead(track):
    # Controller 2 deepens the vibrato on the long notes (routed to LFO 1's amplify).
    def vibrato(bar, step, length):
        start = bar * BAR + step * STEP
        track.cc(start, 2, 0)
        for i in range(1, 9):
            track.cc(start + i * length * STEP // 10, 2, i * 8)

    for bar in range(SONG_BARS):
        sec, pos = section_of(bar)
        if sec == "groove":
            play_phrase(track, bar, HOOK[pos % 4])
            for s, length, _ in HOOK[pos % 4]:
                if length >= 8:
                    vibrato(bar, s, length)
        elif sec in ("chorus2", "chorus3"):
            track.note(bar * BAR + 8, BAR - 24, n(CHORUS_LINE[pos]) + 12, 76)
            vibrato(bar, 0, 16)
        elif sec == "bridge" and pos >= 4:
            play_phrase(track, bar, SOLO[pos - 4], base_velocity=104)
            vibrato(bar, 0, 6)
        elif sec == "outro" and pos < 4:
            play_phrase(track, bar, HOOK[pos], base_velocity=92)
        elif sec == "outro" and pos == 4:
            track.note(bar * BAR, 2 * BAR - TPQ, n("A4"), 84)
            vibrato(bar, 0, 28)


def bell(track):
    teaser = [
        [(0, 3, "E5"), (3, 3, "D5"), (6, 10, "C5")],
        [(0, 3, "A5"), (3, 3, "G5"), (6, 10, "F5")],
        [(0, 3, "G5"), (3, 3, "E5"), (6, 10, "D5")],
        [(0, 3, "D5"), (3, 3, "B4"), (6, 10, "A4")],
    ]
    for bar in range(4, 8):
        play_phrase(track, bar, teaser[bar - 4], base_velocity=90)
    # Sparse answers in the bridge and the verses' turnarounds.
    for bar, phrase in ((48, [(0, 8, "D6"), (8, 8, "A5")]), (49, [(0, 16, "E6")]),
                        (50, [(0, 8, "C6"), (8, 8, "A5")]), (51, [(0, 16, "B5")]),
                        (23, [(8, 4, "B5"), (12, 4, "D6")]), (39, [(8, 4, "B5"), (12, 4, "D6")]),
                        (68, [(0, 16, "E6")]), (69, [(0, 8, "A5")])):
        play_phrase(track, bar, phrase, base_velocity=84)


def keys(track):
    for bar in range(SONG_BARS):
        sec, pos = section_of(bar)
        voicing = [n(x) + 12 for x in CHORDS[chord_at(bar)][1]]
        if sec.startswith("chorus"):
            for s in (2, 6, 10, 14):
                for i, pitch in enumerate(voicing):
                    track.note(bar * BAR + s * STEP + i, STEP + 6, pitch, humanise(88 - i * 6, bar, s))
        elif sec == "verse2":
            for s in (6, 14):
                for i, pitch in enumerate(voicing):
                    track.note(bar * BAR + s * STEP + i, STEP * 2, pitch, humanise(64, bar, s))
        elif sec == "bridge":
            for i, pitch in enumerate(voicing):
                track.note(bar * BAR + i * 3, BAR - 12, pitch, 70)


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
BRIDGE_LINES = [
    ("oh hold the line", [(0, 2), (2, 1), (3, 1), (4, 2.75)], ["A4", "F4", "E4", "E4"]),
    ("don't let it go", [(0, 2), (2, 1), (3, 1), (4, 2.75)], ["C5", "A4", "A4", "B4"]),
]
OUTRO_LINE = ("sing us home", [(2, 1), (3, 1), (4, 7)], ["D4", "B3", "A3"])

VOCAL_PLAN = (  # first bar of each line
    [(16 + 2 * i, line) for i, line in enumerate(VERSE1)]
    + [(24 + 2 * i, line) for i, line in enumerate(CHORUS_LINES)]
    + [(32 + 2 * i, line) for i, line in enumerate(VERSE2)]
    + [(40 + 2 * i, line) for i, line in enumerate(CHORUS_LINES)]
    + [(48 + 2 * i, line) for i, line in enumerate(BRIDGE_LINES)]
    + [(56 + 2 * i, line) for i, line in enumerate(CHORUS_LINES)]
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
            notes.append([start, round(beats * TPQ), n(pitch), syl, 0])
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


def vocal(track):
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
