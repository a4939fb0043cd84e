#!/usr/bin/env python3
"""q7 play end to end, into a private PulseAudio null sink:
- the status line in tmux at 50 and 120 columns (no wrapping, redrawn on resize) and the
  keys (pause, seek, mute, quit);
- --watch: the song file is edited while it plays; the recording must change at the swap,
  with no gap and no click larger than the music's own, and a song file that does not build
  must keep the last version playing and show its error.
Usage: play_e2e.py PATH/TO/q7 SONGS/first
"""
import array
import math
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "audio"))
from pulse_daemon import Pulse  # noqa: E402

SKIP = 77
RATE = 44100


def need_tools():
    missing = [t for t in ("pulseaudio", "parecord", "pactl", "tmux") if not shutil.which(t)]
    if missing:
        print("missing %s: skipped" % " ".join(missing))
        sys.exit(SKIP)


class Tmux:
    def __init__(self, work, env):
        self.socket = os.path.join(work, "tmux.sock")
        self.env = env

    def run(self, *args, check=True):
        return subprocess.run(["tmux", "-S", self.socket] + list(args), env=self.env,
                              capture_output=True, text=True, check=check)

    def lines(self):
        # -J joins wrapped lines, so a status line that wrapped shows as one long line.
        return self.run("capture-pane", "-p", "-J", "-t", "q7").stdout.splitlines()

    def status(self):
        found = [l.rstrip() for l in self.lines() if re.match(r"^(>|\|\|) \d+:\d\d\.\d / ", l)]
        return found[-1] if found else ""

    def wait_for(self, predicate, what, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            line = self.status()
            if predicate(line):
                return line
            time.sleep(0.1)
        sys.exit("tmux: waited in vain for %s; pane:\n%s" % (what, "\n".join(self.lines())))


def elapsed(line):
    m = re.match(r"^(?:>|\|\|) (\d+):(\d\d\.\d) ", line)
    return int(m.group(1)) * 60 + float(m.group(2))


def check_status_line(q7, song, work, pulse):
    tmux = Tmux(work, pulse.env)
    done = os.path.join(work, "status.exit")
    command = "'%s' play '%s' --loop; echo $? > '%s'" % (q7, song, done)
    tmux.run("new-session", "-d", "-s", "q7", "-x", "50", "-y", "8", command)
    try:
        line = tmux.wait_for(lambda l: l != "", "a status line at 50 columns")
        time.sleep(1.0)
        narrow = [l for l in tmux.lines() if l.startswith(("> ", "|| "))]
        for l in narrow:
            if len(l.rstrip()) > 49:
                sys.exit("the status line is wider than 49 of 50 columns: %r" % l)
        if "bar " not in tmux.status() or "L " not in tmux.status():
            sys.exit("the 50-column status line lacks the bar or the meters: %r" % tmux.status())

        tmux.run("resize-window", "-t", "q7", "-x", "120", "-y", "8")
        line = tmux.wait_for(lambda l: "underruns" in l, "the status line redrawn at 120 columns")
        if len(line) > 119 or "cpu" not in line or "clip 0" not in line:
            sys.exit("the 120-column status line: %r" % line)
        tmux.run("send-keys", "-t", "q7", "Up")
        tmux.wait_for(lambda l: "vol +1.5dB" in l, "the volume raised by a step")

        tmux.run("send-keys", "-t", "q7", "Space")
        line = tmux.wait_for(lambda l: l.startswith("|| "), "the pause mark")
        time.sleep(0.6)
        held = tmux.status()
        if elapsed(held) != elapsed(line):
            sys.exit("the time moved while paused: %r, then %r" % (line, held))
        tmux.run("send-keys", "-t", "q7", "Space")
        line = tmux.wait_for(lambda l: l.startswith("> "), "playing again")
        before = elapsed(line)
        tmux.run("send-keys", "-t", "q7", "Right")
        tmux.wait_for(lambda l: elapsed(l) >= before + 4.5, "a seek of 5 s forward")
        tmux.run("send-keys", "-t", "q7", "m")
        tmux.wait_for(lambda l: "muted" in l, "the mute mark")
        tmux.run("send-keys", "-t", "q7", "q")
        deadline = time.monotonic() + 10
        while not os.path.exists(done) and time.monotonic() < deadline:
            time.sleep(0.1)
        code = open(done).read().strip() if os.path.exists(done) else "none"
        if code != "0":
            sys.exit("q7 play did not quit with 0 on q: %s" % code)
    finally:
        tmux.run("kill-server", check=False)
    print("status line: fits 50 columns, redrawn at 120; volume, pause, seek, mute and quit work")


def read_samples(path):
    samples = array.array("h")
    with open(path, "rb") as f:
        samples.frombytes(f.read())
    return samples


def rms(samples, start, end):
    start, end = max(0, start), min(len(samples) // 2, end)
    total = sum(samples[2 * i] ** 2 + samples[2 * i + 1] ** 2 for i in range(start, end))
    return math.sqrt(total / max(1, 2 * (end - start)))


def largest_step(samples, start, end):
    start, end = max(1, start), min(len(samples) // 2, end)
    return max(max(abs(samples[2 * i] - samples[2 * i - 2]),
                   abs(samples[2 * i + 1] - samples[2 * i - 1])) for i in range(start, end))


def check_watch(q7, song, work, pulse):
    original = open(song).read()
    quieter = re.sub(r"^volume = (\d+)", "volume = 12", original, flags=re.M)
    assert quieter != original
    recorded = os.path.join(work, "watch.raw")
    recorder = pulse.record(recorded)
    time.sleep(0.5)
    started = time.monotonic()
    err = open(os.path.join(work, "watch.err"), "w+")
    play = subprocess.Popen([q7, "play", song, "--watch", "--loop", "-q"], env=pulse.env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)

    def wait_message(pattern, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            err.seek(0)
            text = err.read()
            if re.search(pattern, text):
                return text
            time.sleep(0.1)
        sys.exit("q7 play --watch: waited in vain for %r; it said:\n%s" % (pattern, text))

    try:
        time.sleep(4.0)
        # A file that does not build: the last version plays on and the error is shown.
        with open(song, "w") as f:
            f.write(original.replace("[global]", "[global\n", 1))
        wait_message(r"first\.toml:\d+:.*still playing the last version that built")
        time.sleep(1.0)
        with open(song, "w") as f:
            f.write(quieter)
        saved = time.monotonic() - started
        wait_message(r"rebuilt; playing on")
        time.sleep(3.0)
        if play.poll() is not None:
            sys.exit("q7 play --watch ended by itself")
        play.send_signal(signal.SIGINT)
        play.wait(timeout=10)
    finally:
        if play.poll() is None:
            play.kill()
        time.sleep(0.3)
        recorder.send_signal(signal.SIGINT)
        recorder.wait()
    if play.returncode != 0:
        sys.exit("q7 play --watch exit code %d" % play.returncode)

    samples = read_samples(recorded)
    lead = next((i // 2 for i, v in enumerate(samples) if v), None)
    if lead is None:
        sys.exit("nothing was recorded")
    # Recording time of the save, counted from the first sound; the swap follows within the
    # watch's two polls and the device's latency.
    swap = lead + int(saved * RATE) - int(0.5 * RATE)
    loud = rms(samples, swap - 3 * RATE, swap - RATE)
    quiet = rms(samples, swap + 2 * RATE, swap + 3 * RATE)
    if not quiet < 0.5 * loud:
        sys.exit("the sound did not change at the swap: rms %.0f before, %.0f after" % (loud, quiet))
    # No gap: every 50 ms around the swap keeps some sound.
    window = RATE // 20
    for start in range(swap - RATE, swap + 2 * RATE, window):
        if rms(samples, start, start + window) < 1.0:
            sys.exit("a silent gap at %.2f s around the swap" % ((start - lead) / RATE))
    # No click: no sample step around the swap larger than the music's own before it.
    own = largest_step(samples, swap - 4 * RATE, swap - RATE)
    around = largest_step(samples, swap - RATE, swap + 2 * RATE)
    if around > own * 1.1 + 64:
        sys.exit("a click at the swap: a step of %d where the music's largest is %d" % (around, own))
    print("watch: error shown and last version kept; swap heard (rms %.0f -> %.0f), no gap, "
          "largest step %d (music %d)" % (loud, quiet, around, own))


def main():
    need_tools()
    q7, source = os.path.realpath(sys.argv[1]), os.path.realpath(sys.argv[2])
    work = tempfile.mkdtemp()
    pulse = None
    try:
        shutil.copy(os.path.join(source, "first.toml"), work)
        subprocess.run([sys.executable, os.path.join(source, "make_midi.py"),
                        os.path.join(work, "first.mid")], check=True)
        song = os.path.join(work, "first.toml")
        pulse = Pulse(work)
        pulse.start(rewinds=False)
        check_status_line(q7, song, work, pulse)
        check_watch(q7, song, work, pulse)
    finally:
        if pulse:
            pulse.end()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
