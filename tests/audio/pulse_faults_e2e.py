#!/usr/bin/env python3
"""Both players against a private PulseAudio daemon that stalls, dies and comes back, and the
keys and closed outputs that must not kill them: the terminal comes back as it was, a lost
device is reported once and played to again once it is back, and quitting never hangs."""

import fcntl
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pulse_daemon import WAIT, Pulse, wait_until  # noqa: E402

Q7PLAY = None  # set from the command line
Q7 = None
SKIP = 77
ESC = b"\x1b"
CTRL_C = b"\x03"
CTRL_BACKSLASH = b"\x1c"
QUIT_WAIT = 5.0   # upper bound for quitting, whatever the server does
SETTLE = 0.5      # time given to something that must not happen (an exit, a crash)
DEVICE_AWAY = b"went away"       # q7play's line on standard error
STATUS_AWAY = b"sound device away"  # q7 play's status line
STATUS = b"underruns"


class Player:
    """A player with a pseudo-terminal as its controlling terminal on stdin (and stdout)."""

    def __init__(self, argv, env, stdout=None):
        self.master, self.slave = os.openpty()
        # Read before the program starts: it switches the terminal as soon as it runs.
        self.before = termios.tcgetattr(self.slave)
        self.output = b""
        self.errors = b""
        self.proc = subprocess.Popen(
            argv, stdin=self.slave, stdout=stdout if stdout is not None else self.slave,
            stderr=subprocess.PIPE, env=env, start_new_session=True,
            preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))

    def alive(self):
        return self.proc.poll() is None

    def read(self, timeout):
        fds = [self.master, self.proc.stderr.fileno()]
        ready, _, _ = select.select(fds, [], [], timeout)
        for fd in ready:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                chunk = b""
            if fd == self.master:
                self.output += chunk
            else:
                self.errors += chunk

    def read_until(self, found, timeout=WAIT):
        end = time.monotonic() + timeout
        while not found() and time.monotonic() < end:
            self.read(0.05)
        return found()

    def quit(self, key=ESC):
        """Sends the key and returns the exit code and the seconds it took."""
        began = time.monotonic()
        os.write(self.master, key)
        self.read_until(lambda: not self.alive(), QUIT_WAIT)
        took = time.monotonic() - began
        if self.alive():
            raise AssertionError("still running %.1f s after the key %r" % (QUIT_WAIT, key))
        self.read(0)
        self.errors += self.proc.stderr.read()
        return self.proc.returncode, took

    def settings(self):
        return termios.tcgetattr(self.slave)

    def close(self):
        if self.master is None:
            return
        if self.alive():
            self.proc.kill()
            self.proc.wait()
        self.proc.stderr.close()
        os.close(self.master)
        os.close(self.slave)
        self.master = self.slave = None


class PulseFaultsTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="q7-pulse-faults-")
        cls.pulse = Pulse(cls.work)

    @classmethod
    def tearDownClass(cls):
        cls.pulse.end()
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.players = []

    def tearDown(self):
        self.pulse.resume()
        for p in self.players:
            p.close()

    def start(self, which, stdout=None):
        """Starts a player on a running server, after the previous case's players are gone."""
        for p in self.players:
            p.close()
        self.pulse.resume()
        if not self.pulse.running():
            self.pulse.start()
        self.assertTrue(wait_until(lambda: self.pulse.streams() == 0), "a stream is left over")
        argv = {"q7play": [Q7PLAY], "q7 play": [Q7, "play", "--loop"]}[which]
        p = Player(argv, self.pulse.env, stdout)
        self.players.append(p)
        return p

    def wait_for_stream(self, p):
        """The player's stream reaches the server (False when the player ended first)."""
        wait_until(lambda: self.pulse.streams() > 0 or not p.alive())
        return p.alive() and self.pulse.streams() > 0

    def told_away(self, which, p):
        """Waits until the player has said that the device went away."""
        if which == "q7play":
            return p.read_until(lambda: DEVICE_AWAY in p.errors)
        return p.read_until(lambda: STATUS_AWAY in p.output)

    def test_quitting_while_the_server_is_stopped_or_gone(self):
        for fault in ("stopped", "gone"):
            for which in ("q7play", "q7 play"):
                with self.subTest(server=fault, player=which):
                    p = self.start(which)
                    self.assertTrue(self.wait_for_stream(p), "no stream: %r" % p.errors)
                    p.read_until(lambda: False, SETTLE)
                    if fault == "stopped":
                        self.pulse.pause()
                        p.read_until(lambda: False, SETTLE)
                    else:
                        self.pulse.end(signal.SIGKILL)
                        self.assertTrue(self.told_away(which, p), "not told: %r" % p.errors)
                    try:
                        code, took = p.quit()
                    finally:
                        self.pulse.resume()
                    print("%s quit in %.2f s with the server %s" % (which, took, fault),
                          file=sys.stderr)
                    self.assertEqual(code, 0, p.errors)
                    self.assertEqual(p.settings(), p.before)

    def test_playing_on_when_the_server_restarts(self):
        # q7play says so on standard error, q7 play in its status line.
        cases = [("q7play", signal.SIGKILL), ("q7 play", signal.SIGTERM)]
        for which, kill in cases:
            with self.subTest(player=which, server_ends_by=kill.name):
                p = self.start(which)
                self.assertTrue(self.wait_for_stream(p), "no stream: %r" % p.errors)
                self.assertTrue(self.pulse.hears_sound(), "nothing heard at first")
                self.pulse.end(kill)
                self.assertTrue(self.told_away(which, p), "not told: %r %r" % (p.output, p.errors))
                p.read_until(lambda: not p.alive(), SETTLE)
                self.assertTrue(p.alive(), "ended with the server: %r" % p.errors)

                self.pulse.start()
                self.assertTrue(self.wait_for_stream(p), "did not come back: %r" % p.errors)
                self.assertTrue(self.pulse.hears_sound(), "nothing heard after the restart")
                if which == "q7 play":
                    back = lambda: STATUS in p.output[p.output.rfind(STATUS_AWAY):]
                    self.assertTrue(p.read_until(back), "the status line still says away")
                code, _ = p.quit()
                self.assertEqual(code, 0, p.errors)
                self.assertEqual(p.settings(), p.before)
                if which == "q7play":
                    self.assertEqual(p.errors.count(b"\n"), 1, p.errors)
                    self.assertIn(DEVICE_AWAY, p.errors)
                else:
                    self.assertEqual(p.errors, b"")

    def test_q7_play_plays_on_into_a_closed_standard_output(self):
        reader, writer = os.pipe()
        try:
            p = self.start("q7 play", stdout=writer)
        finally:
            os.close(reader)
            os.close(writer)
        self.wait_for_stream(p)
        p.read_until(lambda: not p.alive(), SETTLE)
        self.assertTrue(p.alive(), "ended with code %r" % p.proc.returncode)
        p.proc.send_signal(signal.SIGINT)
        p.read_until(lambda: not p.alive(), QUIT_WAIT)
        self.assertEqual(p.proc.wait(timeout=QUIT_WAIT), 0, p.errors)

    def test_q7_play_control_keys_quit_cleanly(self):
        for key in (CTRL_C, CTRL_BACKSLASH):
            with self.subTest(key=key):
                p = self.start("q7 play")
                self.assertTrue(self.wait_for_stream(p), "no stream: %r" % p.errors)
                p.read_until(lambda: STATUS in p.output)
                code, _ = p.quit(key)
                self.assertEqual(code, 0, p.errors)
                self.assertEqual(p.settings(), p.before)
                self.assertTrue(wait_until(lambda: self.pulse.streams() == 0))


def main():
    global Q7PLAY, Q7
    if len(sys.argv) < 3:
        sys.exit("usage: pulse_faults_e2e.py PATH/TO/q7play PATH/TO/q7 [unittest options]")
    Q7PLAY = os.path.abspath(sys.argv.pop(1))
    Q7 = os.path.abspath(sys.argv.pop(1))
    missing = [tool for tool in ("pulseaudio", "pactl", "parec") if shutil.which(tool) is None]
    if subprocess.run(["dpkg-query", "-W", "libasound2-plugins"], capture_output=True).returncode:
        missing.append("libasound2-plugins")
    if missing:
        print("missing %s (scripts/install-deps.sh installs them): skipped" % " ".join(missing))
        sys.exit(SKIP)
    unittest.main()


if __name__ == "__main__":
    main()
