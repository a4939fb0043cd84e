#!/usr/bin/env python3
"""q7play on a terminal and off it: banner bytes, Escape and key sequences, terminal
restore, quit signals and keys."""

import fcntl
import os
import select
import signal
import subprocess
import sys
import termios
import time
import unittest

Q7PLAY = None  # set from the command line

BANNER = (b"\nnx-Q7 Tiny Synth Player v0.5\n"
          b"\n----------------------------\n"
          b"\nSong: Seven Wires\n"
          b"\nMusic, lyric and sounds by the nx-Q7 makers\n"
          b"\nCompiled as 14kb exe music\n"
          b"\n\npush ESC to quit\n")
PROMPT = b"push ESC to quit\n"
NO_DEVICE = b"no sound device could be opened"
ESC = b"\x1b"
CTRL_C = b"\x03"
CTRL_BACKSLASH = b"\x1c"
QUIT_SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT)
WAIT = 15.0       # upper bound for anything the program should do by itself
SETTLE = 0.3      # how long a key that must not quit is given to (wrongly) quit


def environment():
    env = dict(os.environ)
    env["AUDIODEV"] = "q7-test-no-such-device"  # no sound, on any machine
    env.pop("Q7_SEED", None)
    return env


class Pty:
    """q7play with a pseudo-terminal as its controlling terminal on stdin (and stdout)."""

    def __init__(self, stdout_file=None, before_start=None):
        self.master, slave = os.openpty()
        self.output = b""
        # Read before q7play runs: it switches the terminal as soon as it starts.
        self.before = termios.tcgetattr(slave)
        if before_start is not None:
            before_start(self.master, slave)

        def take_terminal():
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        self.proc = subprocess.Popen(
            [Q7PLAY], stdin=slave, stdout=stdout_file if stdout_file else slave,
            stderr=subprocess.PIPE, env=environment(), start_new_session=True,
            preexec_fn=take_terminal)
        self.slave = slave

    def read_until(self, needle, timeout=WAIT):
        end = time.monotonic() + timeout
        while needle not in self.output.replace(b"\r\n", b"\n"):
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError("timed out waiting for %r; got %r" % (needle, self.output))
            ready, _, _ = select.select([self.master], [], [], left)
            if ready:
                try:
                    chunk = os.read(self.master, 4096)
                except OSError:
                    chunk = b""
                if not chunk:
                    break
                self.output += chunk
        return self.output.replace(b"\r\n", b"\n")

    def drain(self):
        while True:
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if not ready:
                return
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                return
            if not chunk:
                return
            self.output += chunk

    def send(self, data):
        os.write(self.master, data)

    def settings(self):
        return termios.tcgetattr(self.slave)

    def wait(self, timeout=WAIT):
        code = self.proc.wait(timeout=timeout)
        self.drain()
        err = self.proc.stderr.read()
        return code, err

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc.stderr.close()
        os.close(self.master)
        os.close(self.slave)


def lflag(settings):
    return settings[3]


class TerminalTest(unittest.TestCase):

    def setUp(self):
        self.ptys = []

    def tearDown(self):
        for p in self.ptys:
            p.close()

    def start(self, **kwargs):
        p = Pty(**kwargs)
        self.ptys.append(p)
        return p

    def test_escape_ends_after_key_sequences_and_the_terminal_is_restored(self):
        p = self.start()
        before = p.before
        self.assertTrue(lflag(before) & termios.ICANON and lflag(before) & termios.ECHO)
        self.assertEqual(p.read_until(PROMPT), BANNER)
        during = p.settings()
        self.assertFalse(lflag(during) & termios.ICANON, "input is still line by line")
        self.assertFalse(lflag(during) & termios.ECHO, "keys are echoed")
        # Arrow keys (plain, with Ctrl, in application mode) and a function key start with
        # Escape but are not Escape.
        p.send(b"\x1b[A\x1b[B\x1b[1;5C\x1bOC\x1b[15~")
        time.sleep(SETTLE)
        self.assertIsNone(p.proc.poll(), "a key sequence ended the program")
        p.send(ESC)
        code, err = p.wait()
        self.assertEqual(code, 0)
        self.assertEqual(p.settings(), before)
        self.assertEqual(p.output.replace(b"\r\n", b"\n"), BANNER, "extra output: echoed keys?")
        self.assertEqual(err.count(b"\n"), 1)
        self.assertIn(NO_DEVICE, err)

    def test_escape_with_bytes_after_it_still_quits(self):
        # Each arrives in one read: what follows Escape without making a key sequence of it
        # must not swallow the key.
        cases = [
            ("lone Escape", ESC),
            ("Escape twice", ESC + ESC),
            ("Alt with a letter", ESC + b"x"),
            ("Escape and a non-ASCII byte", ESC + b"\xc3\xa9"),
            ("Escape, bracket, control byte", ESC + b"[\x01"),
            ("Escape, O, control byte", ESC + b"O\x01"),
            ("arrow key then Escape", b"\x1b[A" + ESC),
        ]
        for name, data in cases:
            with self.subTest(name):
                p = self.start()
                p.read_until(PROMPT)
                p.send(data)
                code, _ = p.wait()
                self.assertEqual(code, 0)
                self.assertEqual(p.settings(), p.before)

    def test_escape_already_pressed_before_start(self):
        def press_escape(master, slave):
            os.write(master, ESC)

        p = self.start(before_start=press_escape)
        code, _ = p.wait()
        self.assertEqual(code, 0)
        self.assertTrue(p.output.replace(b"\r\n", b"\n").endswith(BANNER))

    def test_quit_signals_and_keys_shut_down_and_restore_the_terminal(self):
        # Ctrl-C and Ctrl-\ reach the program as SIGINT and SIGQUIT from the terminal.
        cases = [(sig.name, sig, None) for sig in QUIT_SIGNALS] + [
            ("Ctrl-C", None, CTRL_C), ("Ctrl-\\", None, CTRL_BACKSLASH)]
        for name, sig, key in cases:
            with self.subTest(name):
                p = self.start()
                p.read_until(PROMPT)
                self.assertFalse(lflag(p.settings()) & termios.ECHO)
                if sig is not None:
                    p.proc.send_signal(sig)
                else:
                    p.send(key)
                code, _ = p.wait()
                self.assertEqual(code, 0)
                self.assertEqual(p.settings(), p.before)

    def test_redirected_output_holds_exactly_the_banner(self):
        path = os.path.join(os.environ.get("TMPDIR", "/tmp"), "q7play-out-%d.txt" % os.getpid())
        try:
            with open(path, "wb") as out:
                p = self.start(stdout_file=out)
                end = time.monotonic() + WAIT
                while os.path.getsize(path) < len(BANNER) and time.monotonic() < end:
                    time.sleep(0.02)
                p.send(ESC)
                code, err = p.wait()
            self.assertEqual(code, 0)
            with open(path, "rb") as f:
                data = f.read()
            self.assertEqual(len(data), 171)
            self.assertEqual(data, BANNER)
            self.assertNotIn(b"\r", data)
            self.assertIn(NO_DEVICE, err)
        finally:
            if os.path.exists(path):
                os.remove(path)


class NotATerminalTest(unittest.TestCase):

    def run_piped(self, feed, close_input):
        proc = subprocess.Popen([Q7PLAY], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=environment())
        try:
            if feed:
                proc.stdin.write(feed)
                proc.stdin.flush()
            if close_input:
                proc.stdin.close()
            return proc
        except BaseException:
            proc.kill()
            raise

    def test_escape_byte_on_a_pipe_ends_the_program(self):
        proc = self.run_piped(b"abc" + ESC, close_input=False)
        try:
            out, err = proc.communicate(timeout=WAIT)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(out, BANNER)
        self.assertIn(NO_DEVICE, err)

    def test_end_of_input_is_no_key_and_quit_signals_still_end_it(self):
        inputs = [("closed pipe", subprocess.PIPE), ("/dev/null", subprocess.DEVNULL)]
        for input_name, stdin in inputs:
            for sig in QUIT_SIGNALS:
                with self.subTest(input=input_name, signal=sig.name):
                    proc = subprocess.Popen([Q7PLAY], stdin=stdin, stdout=subprocess.PIPE,
                                            stderr=subprocess.PIPE, env=environment())
                    try:
                        if proc.stdin is not None:
                            proc.stdin.close()
                        time.sleep(SETTLE * 2)
                        self.assertIsNone(proc.poll(), "end of input ended the program")
                        proc.send_signal(sig)
                        self.assertEqual(proc.wait(timeout=WAIT), 0)
                        self.assertEqual(proc.stdout.read(), BANNER)
                    finally:
                        if proc.poll() is None:
                            proc.kill()
                            proc.wait()
                        proc.stdout.close()
                        proc.stderr.close()


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: q7play_terminal.py PATH/TO/q7play [unittest options]")
    Q7PLAY = os.path.abspath(sys.argv.pop(1))
    unittest.main()
