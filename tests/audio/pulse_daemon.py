"""A private PulseAudio daemon for the end-to-end tests: its own runtime folder, socket and
null sink, whatever else runs on the machine."""

import os
import select
import signal
import subprocess
import time

WAIT = 20.0  # upper bound for anything that happens by itself: start-up, reconnecting


def wait_until(condition, timeout=WAIT, step=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(step)
    return condition()


class Pulse:
    """A daemon with its own runtime folder, socket and null sink, whatever else runs."""

    def __init__(self, work):
        self.work = work
        run = os.path.join(work, "run")
        home = os.path.join(work, "home")
        os.makedirs(run, mode=0o700)
        os.makedirs(home)
        self.socket = os.path.join(run, "native")
        self.log = os.path.join(work, "pulse.log")
        self.env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=run, PULSE_RUNTIME_PATH=run,
                        PULSE_SERVER="unix:" + self.socket)
        self.env.pop("AUDIODEV", None)
        self.env.pop("Q7_SEED", None)
        self.proc = None

    def start(self, rewinds=True):
        # Without rewinds, the monitor records the start of a stream as it was played. With
        # them, a freshly loaded null sink has rendered up to two seconds ahead, of which a new
        # stream can rewind only its own latency, so the stream starts up to that much late.
        sink = "module-null-sink sink_name=q7null format=s16le rate=44100 channels=2"
        self.proc = subprocess.Popen(
            ["pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n",
             "--log-target=file:" + self.log,
             "--load=" + sink + ("" if rewinds else " norewinds=1"),
             "--load=module-native-protocol-unix socket=%s auth-anonymous=1" % self.socket],
            env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_until(lambda: self.pactl("info").returncode == 0):
            with open(self.log, errors="replace") as f:
                raise AssertionError("the PulseAudio daemon did not come up:\n" + f.read())
        self.pactl("set-default-sink", "q7null")

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def end(self, sig=signal.SIGTERM):
        if self.running():
            self.proc.send_signal(signal.SIGCONT)
            self.proc.send_signal(sig)
        if self.proc is not None:
            self.proc.wait(timeout=WAIT)
        self.proc = None

    def pause(self):
        self.proc.send_signal(signal.SIGSTOP)

    def resume(self):
        if self.running():
            self.proc.send_signal(signal.SIGCONT)

    def pactl(self, *args):
        return subprocess.run(["pactl", *args], env=self.env, capture_output=True, timeout=WAIT)

    def streams(self):
        listed = self.pactl("list", "short", "sink-inputs")
        return len(listed.stdout.splitlines()) if listed.returncode == 0 else 0

    def hears_sound(self):
        """True once the sink's monitor carries a sample that is not zero."""
        rec = subprocess.Popen(
            ["parec", "--raw", "--format=s16le", "--rate=44100", "--channels=2",
             "--device=q7null.monitor"], env=self.env, stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL)
        try:
            end = time.monotonic() + WAIT
            while time.monotonic() < end:
                ready, _, _ = select.select([rec.stdout], [], [], 0.1)
                if ready:
                    chunk = os.read(rec.stdout.fileno(), 65536)
                    if not chunk:
                        return False
                    if chunk.strip(b"\0"):
                        return True
            return False
        finally:
            rec.kill()
            rec.wait()
            rec.stdout.close()

    def record(self, path):
        """Records the sink's monitor as raw 16-bit stereo at 44.1 kHz until interrupted."""
        return subprocess.Popen(["parecord", "--raw", "--format=s16le", "--rate=44100",
                                 "--channels=2", "--device=q7null.monitor", path], env=self.env)
