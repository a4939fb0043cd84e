#!/usr/bin/python3
"""Measures a song's mix by rendering it through the q7 toolbox and prints its figures.

Usage: songs/measure.py [--q7 build/q7] [--song songs/wires.toml] [--plots DIR] [--per-channel]
                        [--json FILE] [--keep DIR]

It builds the song file and three variants of it in a scratch folder and renders each as float:
  full      the song as it is
  solo      only the singing channel (16): every other patch's volume and aux sends at 0
  backing   everything but channel 16: its patches' volume at 0
  no-comp   the song with the master compressor off
and reports, from the full render: the integrated loudness and loudness range (the toolbox's own
figures and a K-weighted computation here), the short-term loudness of every section, the true
peak and clamped samples, the share of power below 120 Hz and the largest gain reduction of the
master compressor; from solo against backing: how far the voice sits above or below the rest of
the mix while it sings, over the whole band and in 1-4 kHz. With --plots it writes a spectrogram
and a loudness-over-time plot. With --per-channel it also renders each channel on its own and
lists its share of the power and of the power below 120 Hz.

The sections are the MIDI file's marker events, the singing times are channel 16's notes.
Needs numpy and matplotlib (Debian: python3-numpy python3-matplotlib); the build does not.
"""

import argparse
import json
import math
import os
import re
import struct
import subprocess
import sys
import tempfile
import tomllib

import numpy as np

SPEECH_CHANNEL = 15        # MIDI channel 16, counted from 0
LOW_BAND_HZ = 120.0
PRESENCE_BAND_HZ = (1000.0, 4000.0)
SHORT_TERM_S = 3.0
MOMENTARY_S = 0.4
HOP_S = 0.1                # short-term and momentary loudness every 100 ms
COMPARE_WINDOW_S = 0.4     # voice against backing in windows of this length
SUNG_SHARE = 0.5           # ...that are sung for at least this share of their length
LIMITER_WINDOW_S = 0.01    # peaks compared with and without the master compressor


# --- the song's MIDI file -------------------------------------------------------------------


def read_vlq(data, pos):
    value = 0
    while True:
        byte = data[pos]
        pos += 1
        value = (value << 7) | (byte & 0x7F)
        if not byte & 0x80:
            return value, pos


def read_midi(path):
    """Tempo map, markers and channel-16 notes of a Standard MIDI File (ticks)."""
    data = open(path, "rb").read()
    if data[:4] != b"MThd":
        raise SystemExit(f"{path}: not a Standard MIDI File")
    _, _, ntracks, division = struct.unpack(">IHHH", data[4:14])
    pos = 8 + struct.unpack(">I", data[4:8])[0]
    tempos, markers, notes, programs = [], [], [], {}
    open_notes = {}
    last_tick = 0
    for _ in range(ntracks):
        length = struct.unpack(">I", data[pos + 4:pos + 8])[0]
        pos += 8
        end = pos + length
        tick, status = 0, 0
        while pos < end:
            delta, pos = read_vlq(data, pos)
            tick += delta
            if data[pos] == 0xFF:
                kind = data[pos + 1]
                size, pos = read_vlq(data, pos + 2)
                body = data[pos:pos + size]
                pos += size
                if kind == 0x51:
                    tempos.append((tick, int.from_bytes(body, "big")))
                elif kind == 0x06:
                    markers.append((tick, body.decode("latin-1")))
                continue
            if data[pos] in (0xF0, 0xF7):
                size, pos = read_vlq(data, pos + 1)
                pos += size
                continue
            if data[pos] & 0x80:
                status = data[pos]
                pos += 1
            kind, channel = status & 0xF0, status & 0x0F
            size = 1 if kind in (0xC0, 0xD0) else 2
            args = data[pos:pos + size]
            pos += size
            last_tick = max(last_tick, tick)
            if kind == 0xC0:
                programs.setdefault(channel, set()).add(args[0])
            if channel != SPEECH_CHANNEL:
                continue
            if kind == 0x90 and args[1] > 0:
                open_notes[args[0]] = tick
            elif kind == 0x80 or (kind == 0x90 and args[1] == 0):
                start = open_notes.pop(args[0], None)
                if start is not None:
                    notes.append((start, tick))
        pos = end
    tempos.sort()
    if not tempos or tempos[0][0] != 0:
        tempos.insert(0, (0, 500000))

    def seconds(t):
        total, prev_tick, prev_us = 0.0, 0, tempos[0][1]
        for tt, us in tempos:
            if tt > t:
                break
            total += (tt - prev_tick) * prev_us / division / 1e6
            prev_tick, prev_us = tt, us
        return total + (t - prev_tick) * prev_us / division / 1e6

    markers.sort()
    sections = []
    for i, (tick, name) in enumerate(markers):
        stop = markers[i + 1][0] if i + 1 < len(markers) else last_tick
        sections.append((name, seconds(tick), seconds(stop)))
    sung = sorted((seconds(a), seconds(b)) for a, b in notes)
    return {"sections": sections, "sung": sung, "end": seconds(last_tick),
            "programs": {c: sorted(p) for c, p in programs.items()}}


# --- song file variants ---------------------------------------------------------------------


def toml_value(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float)):
        return str(value)
    if isinstance(value, str):
        return json.dumps(value)
    if isinstance(value, dict):
        return "{ " + ", ".join(f"{k} = {toml_value(v)}" for k, v in value.items()) + " }"
    if isinstance(value, list):
        return "[" + ", ".join(toml_value(v) for v in value) + "]"
    raise TypeError(value)


def dump_toml(doc):
    lines = []
    for table, body in doc.items():
        if table == "patch":
            continue
        lines.append(f"[{table}]")
        lines += [f"{k} = {toml_value(v)}" for k, v in body.items()]
    for patch in doc.get("patch", []):
        lines.append("[[patch]]")
        lines += [f"{k} = {toml_value(v)}" for k, v in patch.items()]
    return "\n".join(lines) + "\n"


SILENCING_DESTS = ("volume", "aux_a.send", "aux_b.send")


def silenced(patch):
    """The patch with no output into the mix or the aux buses."""
    out = dict(patch)
    out["volume"] = 0
    for bus in ("aux_a", "aux_b"):
        out[bus] = dict(out.get(bus, {}), send=0)
    out["routes"] = [r for r in out.get("routes", []) if r.get("dest") not in SILENCING_DESTS]
    return out


def variant(doc, song_dir, keep_programs=None, drop_programs=(), compressor_off=False):
    out = json.loads(json.dumps(doc))
    out["song"]["midi"] = os.path.join(song_dir, doc["song"]["midi"])
    patches = []
    for p in out.get("patch", []):
        silent = (keep_programs is not None and p["program"] not in keep_programs) \
            or p["program"] in drop_programs
        patches.append(silenced(p) if silent else p)
    out["patch"] = patches
    if compressor_off:
        out.setdefault("global", {}).setdefault("compressor", {})["mode"] = "off"
    return out


# --- rendering ------------------------------------------------------------------------------


def read_float_wav(path):
    data = open(path, "rb").read()
    pos, fmt, samples = 12, None, None
    while pos + 8 <= len(data):
        tag, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        body = data[pos + 8:pos + 8 + size]
        if tag == b"fmt ":
            fmt = struct.unpack("<HHIIHH", body[:16])
        elif tag == b"data":
            samples = body
        pos += 8 + size + (size & 1)
    code, channels, rate, _, _, bits = fmt
    if code not in (3, 0xFFFE) or bits != 32:
        raise SystemExit(f"{path}: expected 32-bit float samples")
    return np.frombuffer(samples, dtype="<f4").reshape(-1, channels).astype(np.float64), rate


def render(q7, doc, scratch, name):
    song = os.path.join(scratch, name + ".toml")
    module = os.path.join(scratch, name + ".q7m")
    wav = os.path.join(scratch, name + ".wav")
    with open(song, "w") as f:
        f.write(dump_toml(doc))
    subprocess.run([q7, "build", song, "-o", module], check=True, capture_output=True)
    result = subprocess.run([q7, "render", module, "-o", wav, "--float", "--true-peak"],
                            check=True, capture_output=True, text=True)
    samples, rate = read_float_wav(wav)
    return samples, rate, result.stdout + result.stderr


def toolbox_figures(text):
    figures = {}
    patterns = {"integrated": r"(-?[\d.]+|-inf) LUFS integrated", "range": r"range (-?[\d.]+) LU",
                "true_peak": r"true peak (-?[\d.]+|-inf) dBTP",
                "sample_peak": r"sample peak (-?[\d.]+|-inf) dBFS",
                "clamped": r"(\d+) samples at the 16-bit clamp"}
    for key, pattern in patterns.items():
        m = re.search(pattern, text)
        figures[key] = float(m.group(1)) if m else None
    return figures


# --- signal measures ------------------------------------------------------------------------


def spectrum_filter(x, rate, response):
    """x (frames x channels) through a filter given by its frequency response (zero-padded)."""
    n = len(x)
    size = 1 << (n + rate).bit_length()
    freqs = np.fft.rfftfreq(size, 1.0 / rate)
    gain = response(freqs)
    out = np.empty_like(x)
    for c in range(x.shape[1]):
        out[:, c] = np.fft.irfft(np.fft.rfft(x[:, c], size) * gain, size)[:n]
    return out


def biquad_response(b, a, freqs, rate):
    z = np.exp(-2j * np.pi * freqs / rate)
    return (b[0] + b[1] * z + b[2] * z * z) / (a[0] + a[1] * z + a[2] * z * z)


def k_weighting(freqs, rate):
    """The loudness meters' K filter: a high shelf near 1.7 kHz and a high-pass near 38 Hz."""
    f0, gain_db, q = 1681.974450955533, 3.999843853973347, 0.7071752369554196
    k = math.tan(math.pi * f0 / rate)
    vh = 10 ** (gain_db / 20)
    vb = vh ** 0.4996667741545416
    a0 = 1 + k / q + k * k
    shelf = biquad_response([(vh + vb * k / q + k * k) / a0, 2 * (k * k - vh) / a0,
                             (vh - vb * k / q + k * k) / a0],
                            [1, 2 * (k * k - 1) / a0, (1 - k / q + k * k) / a0], freqs, rate)
    f0, q = 38.13547087602444, 0.5003270373238773
    k = math.tan(math.pi * f0 / rate)
    a0 = 1 + k / q + k * k
    highpass = biquad_response([1, -2, 1], [1, 2 * (k * k - 1) / a0, (1 - k / q + k * k) / a0],
                               freqs, rate)
    return shelf * highpass


def band(lo, hi):
    return lambda freqs: ((freqs >= lo) & (freqs < hi)).astype(float)


def sliding_mean(power, rate, window_s, hop_s):
    """Mean of power (per frame) over windows; returns window centres (s) and means."""
    width, hop = int(round(window_s * rate)), int(round(hop_s * rate))
    csum = np.concatenate([[0.0], np.cumsum(power)])
    starts = np.arange(0, len(power) - width + 1, hop)
    return (starts + width / 2) / rate, (csum[starts + width] - csum[starts]) / width


def lufs(mean_square):
    return -0.691 + 10 * np.log10(np.maximum(mean_square, 1e-20))


def integrated_loudness(kpower, rate):
    _, blocks = sliding_mean(kpower, rate, 0.4, 0.1)
    blocks = blocks[lufs(blocks) > -70]
    if not len(blocks):
        return -math.inf
    gate = lufs(blocks.mean()) - 10
    return float(lufs(blocks[lufs(blocks) > gate].mean()))


def loudness_range(short_term):
    st = short_term[short_term > -70]
    if not len(st):
        return 0.0
    gate = lufs(np.mean(10 ** ((st + 0.691) / 10))) - 20
    st = st[st > gate]
    return float(np.percentile(st, 95) - np.percentile(st, 10))


def db(ratio):
    return 10 * math.log10(max(ratio, 1e-20))


def sung_mask(sung, frames, rate):
    mask = np.zeros(frames, dtype=bool)
    for a, b in sung:
        mask[int(a * rate):int(b * rate)] = True
    return mask


def voice_against_backing(voice, backing, mask, rate, sections):
    """Voice power over backing power (dB) while it sings: overall, per section, per window."""
    pv, pb = (voice ** 2).sum(axis=1), (backing ** 2).sum(axis=1)
    result = {"overall": db(pv[mask].sum() / pb[mask].sum()), "sections": {}}
    for name, a, b in sections:
        m = mask.copy()
        m[:int(a * rate)] = False
        m[int(b * rate):] = False
        if m.sum() > rate * 0.5:
            result["sections"][name] = db(pv[m].sum() / pb[m].sum())
    width = int(COMPARE_WINDOW_S * rate)
    windows = []
    for start in range(0, len(mask) - width, width):
        m = mask[start:start + width]
        if m.mean() >= SUNG_SHARE:
            windows.append(db(pv[start:start + width][m].sum() / pb[start:start + width][m].sum()))
    windows = np.array(windows)
    result["windows"] = len(windows)
    result["window_median"] = float(np.median(windows))
    result["window_p10"] = float(np.percentile(windows, 10))
    return result


def compressor_reduction(on, off, rate):
    """Largest cut of the master compressor: peak levels with and without it, per 10 ms."""
    probe = slice(len(off) // 3, len(off) // 3 + rate * 5)
    lags = range(0, int(0.02 * rate))
    lag = max(lags, key=lambda l: float(np.dot(off[probe, 0], on[probe.start + l:probe.stop + l, 0])))
    n = min(len(off), len(on) - lag)
    on, off = on[lag:lag + n], off[:n]
    width = int(LIMITER_WINDOW_S * rate)
    count = n // width
    peak_on = np.abs(on[:count * width]).reshape(count, width, -1).max(axis=1)
    peak_off = np.abs(off[:count * width]).reshape(count, width, -1).max(axis=1)
    loud = peak_off > 1e-4
    diff = 20 * np.log10(peak_off[loud] / np.maximum(peak_on[loud], 1e-12))
    level_off = 20 * np.log10(peak_off[loud])
    # The static make-up (or output) gain shows where the signal stays well under the threshold.
    quiet = level_off < np.percentile(level_off, 50)
    static = float(np.median(diff[quiet]))
    reduction = diff - static
    return {"static_gain_db": -static, "max_db": float(reduction.max()),
            "p99_db": float(np.percentile(reduction, 99)), "lag_frames": lag,
            "share_over_1db": float((reduction > 1).mean())}


# --- plots ----------------------------------------------------------------------------------


def plot_spectrogram(mix, rate, sections, path, title):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    mono = mix.mean(axis=1)
    size, hop = 8192, 4096
    frames = 1 + (len(mono) - size) // hop
    window = np.hanning(size)
    power = np.empty((frames, size // 2 + 1))
    for i in range(frames):
        power[i] = np.abs(np.fft.rfft(mono[i * hop:i * hop + size] * window)) ** 2
    freqs = np.fft.rfftfreq(size, 1.0 / rate)
    edges = np.geomspace(30, 16000, 161)
    centres = np.sqrt(edges[:-1] * edges[1:])
    rows = np.array([np.interp(centres, freqs, frame) for frame in power]).T
    level = 10 * np.log10(rows + 1e-14)
    top = np.percentile(level, 99.5)
    fig, ax = plt.subplots(figsize=(10, 4), dpi=90)
    times = np.arange(frames + 1) * hop / rate
    ax.pcolormesh(times, edges, level, vmin=top - 70, vmax=top, cmap="magma", shading="flat",
                  rasterized=True)
    ax.set_yscale("log")
    ax.set_ylabel("Hz")
    ax.set_xlabel("seconds")
    ax.set_title(title)
    for name, a, _ in sections:
        ax.axvline(a, color="white", lw=0.6, alpha=0.7)
        ax.text(a + 0.5, 33, name, color="white", fontsize=7, va="bottom")
    for f in (LOW_BAND_HZ,) + PRESENCE_BAND_HZ:
        ax.axhline(f, color="cyan", lw=0.5, ls="--", alpha=0.6)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def plot_loudness(curves, sections, sung, integrated, path, title):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, ax = plt.subplots(figsize=(12, 4.5), dpi=100)
    for i, (name, a, b) in enumerate(sections):
        ax.axvspan(a, b, color="0.92" if i % 2 else "0.97", lw=0)
        ax.text((a + b) / 2, -8.6, name, ha="center", fontsize=7)
    for a, b in sung:
        ax.plot([a, b], [-44, -44], color="tab:purple", lw=3, solid_capstyle="butt")
    styles = {"momentary (0.4 s)": dict(color="0.6", lw=0.6),
              "short-term (3 s)": dict(color="black", lw=1.6),
              "voice alone, short-term": dict(color="tab:purple", lw=1.0),
              "backing alone, short-term": dict(color="tab:orange", lw=1.0)}
    for label, (t, v) in curves.items():
        ax.plot(t, v, label=label, **styles[label])
    ax.axhline(integrated, color="tab:red", lw=0.8, ls="--",
               label=f"integrated {integrated:.1f} LUFS")
    ax.set_ylim(-46, -8)
    ax.set_xlim(0, max(b for _, _, b in sections) + 6)
    ax.set_ylabel("LUFS")
    ax.set_xlabel("seconds (purple bars: channel 16 sings)")
    ax.set_title(title)
    ax.legend(loc="lower right", fontsize=7, ncol=2)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


# --- main -----------------------------------------------------------------------------------


def pad_to(x, n):
    return np.vstack([x, np.zeros((n - len(x), x.shape[1]))]) if len(x) < n else x[:n]


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--q7", default=os.path.join(here, "..", "build", "q7"))
    parser.add_argument("--song", default=os.path.join(here, "wires.toml"))
    parser.add_argument("--plots", metavar="DIR", help="write spectrogram.png and loudness.png")
    parser.add_argument("--per-channel", action="store_true")
    parser.add_argument("--json", metavar="FILE", help="also write the figures as JSON")
    parser.add_argument("--keep", metavar="DIR", help="keep the song variants and renders here")
    args = parser.parse_args()

    song_dir = os.path.dirname(os.path.abspath(args.song))
    with open(args.song, "rb") as f:
        doc = tomllib.load(f)
    midi = read_midi(os.path.join(song_dir, doc["song"]["midi"]))
    sections, sung = midi["sections"], midi["sung"]
    if not sections:
        sections = [("song", 0.0, midi["end"])]
    voice_programs = set(midi["programs"].get(SPEECH_CHANNEL, [0]))

    with tempfile.TemporaryDirectory(prefix="q7measure") as temporary:
        scratch = args.keep or temporary
        os.makedirs(scratch, exist_ok=True)
        full, rate, full_text = render(args.q7, variant(doc, song_dir), scratch, "full")
        solo, _, _ = render(args.q7, variant(doc, song_dir, keep_programs=voice_programs),
                            scratch, "solo")
        backing, _, _ = render(args.q7, variant(doc, song_dir, drop_programs=voice_programs),
                               scratch, "backing")
        nocomp, _, _ = render(args.q7, variant(doc, song_dir, compressor_off=True), scratch,
                              "nocomp")
        channels = {}
        if args.per_channel:
            for ch, progs in sorted(midi["programs"].items()):
                x, _, _ = render(args.q7, variant(doc, song_dir, keep_programs=set(progs)),
                                 scratch, f"ch{ch + 1}")
                channels[ch + 1] = x
    n = max(len(full), len(solo), len(backing))
    full, solo, backing = pad_to(full, n), pad_to(solo, n), pad_to(backing, n)

    figures = {"toolbox": toolbox_figures(full_text), "length_s": n / rate,
               "song_end_s": midi["end"], "first_sung_s": sung[0][0] if sung else None}
    kfull = (spectrum_filter(full, rate, lambda f: k_weighting(f, rate)) ** 2).sum(axis=1)
    t_st, st = sliding_mean(kfull, rate, SHORT_TERM_S, HOP_S)
    t_m, mom = sliding_mean(kfull, rate, MOMENTARY_S, HOP_S)
    st, mom = lufs(st), lufs(mom)
    figures["integrated_lufs"] = integrated_loudness(kfull, rate)
    figures["lra_lu"] = loudness_range(st)
    per_section = {}
    for name, a, b in sections:
        inside = (t_st - SHORT_TERM_S / 2 >= a - 1e-9) & (t_st + SHORT_TERM_S / 2 <= b + 1e-9)
        if not inside.any():
            inside = (t_st >= a) & (t_st < b)
        seg = kfull[int(a * rate):int(b * rate)]
        per_section[name] = {"start_s": a, "end_s": b, "mean_lufs": float(lufs(seg.mean())),
                             "short_term_max": float(st[inside].max()),
                             "short_term_median": float(np.median(st[inside]))}
    figures["sections"] = per_section

    low = (spectrum_filter(full, rate, band(0, LOW_BAND_HZ)) ** 2).sum()
    figures["low_band_share"] = float(low / (full ** 2).sum())

    mask = sung_mask(sung, n, rate)
    figures["voice_vs_backing_db"] = voice_against_backing(solo, backing, mask, rate, sections)
    lo, hi = PRESENCE_BAND_HZ
    figures["voice_vs_backing_1_4k_db"] = voice_against_backing(
        spectrum_filter(solo, rate, band(lo, hi)), spectrum_filter(backing, rate, band(lo, hi)),
        mask, rate, sections)
    figures["voice_1_4k_share_db"] = db(
        (spectrum_filter(solo, rate, band(lo, hi))[mask] ** 2).sum() / (solo[mask] ** 2).sum())
    figures["master_compressor"] = compressor_reduction(full, nocomp, rate)

    if channels:
        total = (full ** 2).sum()
        figures["channels"] = {}
        for ch, x in channels.items():
            power = (x ** 2).sum()
            low_power = (spectrum_filter(x, rate, band(0, LOW_BAND_HZ)) ** 2).sum()
            figures["channels"][ch] = {"power_share": float(power / total),
                                       "low_band_share_of_mix": float(low_power / total)}

    report(figures)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(figures, f, indent=1)
    if args.plots:
        os.makedirs(args.plots, exist_ok=True)
        title = os.path.splitext(os.path.basename(args.song))[0]
        plot_spectrogram(full, rate, sections, os.path.join(args.plots, "spectrogram.png"),
                         f"{title}: spectrogram of the mix (cyan: 120 Hz, 1 kHz, 4 kHz)")
        kvoice = (spectrum_filter(solo, rate, lambda f: k_weighting(f, rate)) ** 2).sum(axis=1)
        kback = (spectrum_filter(backing, rate, lambda f: k_weighting(f, rate)) ** 2).sum(axis=1)
        curves = {"momentary (0.4 s)": (t_m, mom), "short-term (3 s)": (t_st, st),
                  "voice alone, short-term": (t_st, lufs(sliding_mean(kvoice, rate, SHORT_TERM_S,
                                                                      HOP_S)[1])),
                  "backing alone, short-term": (t_st, lufs(sliding_mean(kback, rate,
                                                                        SHORT_TERM_S, HOP_S)[1]))}
        plot_loudness(curves, sections, sung, figures["integrated_lufs"],
                      os.path.join(args.plots, "loudness.png"),
                      f"{title}: loudness over time (LRA {figures['lra_lu']:.1f} LU)")


def report(f):
    tb = f["toolbox"]
    print(f"length {f['length_s']:.1f} s rendered, last event at {f['song_end_s']:.1f} s, "
          f"singing starts at {f['first_sung_s']:.1f} s")
    print(f"q7 render: {tb['integrated']} LUFS integrated, LRA {tb['range']} LU, true peak "
          f"{tb['true_peak']} dBTP, sample peak {tb['sample_peak']} dBFS, {tb['clamped']:.0f} clamped")
    print(f"here:      {f['integrated_lufs']:.1f} LUFS integrated, LRA {f['lra_lu']:.1f} LU")
    print("section        start   end   mean  st-median  st-max (LUFS)")
    for name, s in f["sections"].items():
        print(f"  {name:11s} {s['start_s']:6.1f} {s['end_s']:6.1f} {s['mean_lufs']:6.1f} "
              f"{s['short_term_median']:9.1f} {s['short_term_max']:7.1f}")
    print(f"power below {LOW_BAND_HZ:.0f} Hz: {100 * f['low_band_share']:.1f} %")
    for key, label in (("voice_vs_backing_db", "all bands"), ("voice_vs_backing_1_4k_db", "1-4 kHz")):
        v = f[key]
        secs = ", ".join(f"{k} {x:+.1f}" for k, x in v["sections"].items())
        print(f"voice - backing while singing, {label}: {v['overall']:+.1f} dB overall; "
              f"{v['windows']} windows of {COMPARE_WINDOW_S} s: median {v['window_median']:+.1f}, "
              f"10th percentile {v['window_p10']:+.1f}; by section: {secs}")
    print(f"voice's own 1-4 kHz share while singing: {f['voice_1_4k_share_db']:.1f} dB")
    c = f["master_compressor"]
    print(f"master compressor: static gain {c['static_gain_db']:+.2f} dB, gain reduction max "
          f"{c['max_db']:.2f} dB, 99th percentile {c['p99_db']:.2f} dB, over 1 dB in "
          f"{100 * c['share_over_1db']:.2f} % of 10 ms windows")
    for ch, x in f.get("channels", {}).items():
        print(f"  channel {ch:2d}: {100 * x['power_share']:5.1f} % of the power, "
              f"{100 * x['low_band_share_of_mix']:5.1f} % of the mix's power below "
              f"{LOW_BAND_HZ:.0f} Hz")


if __name__ == "__main__":
    sys.exit(main())
