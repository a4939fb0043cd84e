#!/usr/bin/env bash
# End-to-end playback through the real sound stack: q7play -> ALSA -> PulseAudio null sink,
# recorded from the sink's monitor and compared sample for sample with `q7 render`.
# Usage: pulse_e2e.sh PATH/TO/q7play PATH/TO/q7 [SECONDS]
set -euo pipefail

Q7PLAY=$(realpath "$1")
Q7=$(realpath "$2")
PLAY_SECONDS=${3:-5}
SEED=20240607
COMPARE_SECONDS=3  # of music, after the leading silence
SKIP=77

need=()
command -v pulseaudio > /dev/null || need+=(pulseaudio)
command -v parecord > /dev/null || need+=(pulseaudio-utils)
dpkg -s libasound2-plugins > /dev/null 2>&1 || need+=(libasound2-plugins)
if ((${#need[@]})); then
  if [[ $(id -u) != 0 ]]; then
    echo "missing ${need[*]} and not root to install them: skipped"
    exit $SKIP
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y --no-install-recommends "${need[@]}" > /dev/null 2>&1 ||
    { apt-get update > /dev/null && apt-get install -y --no-install-recommends "${need[@]}" > /dev/null; }
fi

WORK=$(mktemp -d)
DAEMON_PID=
RECORD_PID=
cleanup() {
  [[ -n $RECORD_PID ]] && kill "$RECORD_PID" 2> /dev/null || true
  if [[ -n $DAEMON_PID ]]; then
    kill "$DAEMON_PID" 2> /dev/null || true
    wait "$DAEMON_PID" 2> /dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

# A private daemon: its own runtime folder and socket, whatever else runs on the machine.
# The null sink runs without rewinds: a rewind when the player's stream arrives would drop
# the start of what the monitor records.
export HOME=$WORK/home XDG_RUNTIME_DIR=$WORK/run PULSE_RUNTIME_PATH=$WORK/run
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
SOCKET=$WORK/run/native
export PULSE_SERVER=unix:$SOCKET
pulseaudio --daemonize=no --exit-idle-time=-1 -n --log-target=file:"$WORK/pulse.log" \
  --load="module-null-sink sink_name=q7null format=s16le rate=44100 channels=2 norewinds=1" \
  --load="module-native-protocol-unix socket=$SOCKET auth-anonymous=1" &
DAEMON_PID=$!
for _ in $(seq 100); do
  pactl info > /dev/null 2>&1 && break
  sleep 0.1
done
if ! pactl info > /dev/null 2>&1; then
  echo "the PulseAudio daemon did not come up:"
  cat "$WORK/pulse.log" || true
  exit 1
fi
pactl set-default-sink q7null

parecord --raw --format=s16le --rate=44100 --channels=2 --device=q7null.monitor \
  "$WORK/recorded.raw" &
RECORD_PID=$!
sleep 0.5

python3 - "$Q7PLAY" "$PLAY_SECONDS" "$SEED" "$WORK/q7play.err" << 'EOF'
import fcntl, os, select, subprocess, sys, termios, time
q7play, seconds, seed, errpath = sys.argv[1], float(sys.argv[2]), sys.argv[3], sys.argv[4]
banner = (b"\nnx-Q7 Tiny Synth Player v0.5\n\n----------------------------\n"
          b"\nSong: Seven Wires\n\nMusic, lyric and sounds by the nx-Q7 makers\n"
          b"\nCompiled as 14kb exe music\n\n\npush ESC to quit\n")
env = dict(os.environ, Q7_SEED=seed)
env.pop("AUDIODEV", None)
master, slave = os.openpty()
with open(errpath, "wb") as err:
    proc = subprocess.Popen([q7play], stdin=slave, stdout=slave, stderr=err, env=env,
                            start_new_session=True,
                            preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
    out = b""

    def read_some(timeout):
        global out
        ready, _, _ = select.select([master], [], [], timeout)
        if ready:
            try:
                out += os.read(master, 4096)
            except OSError:
                pass

    def processors():
        """Each thread's allowed processors, as the kernel lists them."""
        found = {}
        for tid in os.listdir("/proc/%d/task" % proc.pid):
            with open("/proc/%d/task/%s/status" % (proc.pid, tid)) as f:
                for line in f:
                    if line.startswith("Cpus_allowed_list:"):
                        found[int(tid)] = line.split(":", 1)[1].strip()
        return found

    escape_at = time.monotonic() + seconds
    check_threads_at = time.monotonic() + 1  # once the stream plays
    while time.monotonic() < escape_at and proc.poll() is None:
        read_some(0.05)
        if check_threads_at is not None and time.monotonic() > check_threads_at:
            check_threads_at = None
            # The streaming thread shares one processor with PulseAudio's client thread; the
            # main thread keeps every processor it was given.
            found = processors()
            main = found.pop(proc.pid)
            if len(os.sched_getaffinity(0)) > 1:
                shared = set(found.values())
                if len(found) < 2 or len(shared) != 1 or not shared.pop().isdigit():
                    sys.exit("threads not on one processor: %r (main %s)" % (found, main))
                if main.isdigit():
                    sys.exit("the main thread was held on processor %s" % main)
                print("threads: streaming and client threads on processor %s, main on %s"
                      % (next(iter(found.values())), main))
    if proc.poll() is not None:
        sys.exit("q7play ended by itself with exit code %d" % proc.returncode)
    os.write(master, b"\x1b")
    deadline = time.monotonic() + 10
    while proc.poll() is None and time.monotonic() < deadline:
        read_some(0.05)
    if proc.poll() is None:
        proc.kill()
        sys.exit("q7play did not end after Escape")
    read_some(0.1)
out = out.replace(b"\r\n", b"\n")
if proc.returncode != 0:
    sys.exit("q7play exit code %d" % proc.returncode)
if out != banner or len(out) != 171:
    sys.exit("q7play wrote %d bytes, not the 171 of the banner: %r" % (len(out), out))
print("q7play: exit code 0, 171 banner bytes")
EOF
if grep -q "no sound device" "$WORK/q7play.err"; then
  echo "q7play found no sound device:"
  cat "$WORK/q7play.err"
  exit 1
fi
sleep 0.5
kill -INT "$RECORD_PID"
wait "$RECORD_PID" 2> /dev/null || true
RECORD_PID=

"$Q7" render --seed "$SEED" --seconds "$((PLAY_SECONDS + 2))" -o "$WORK/render.wav" > /dev/null

python3 - "$WORK/recorded.raw" "$WORK/render.wav" "$COMPARE_SECONDS" << 'EOF'
import array, sys, wave
recorded_path, render_path, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
rate = 44100
recorded = array.array("h")
with open(recorded_path, "rb") as f:
    recorded.frombytes(f.read())
with wave.open(render_path) as w:
    assert (w.getnchannels(), w.getsampwidth(), w.getframerate()) == (2, 2, rate), w.getparams()
    rendered = array.array("h")
    rendered.frombytes(w.readframes(w.getnframes()))

def lead(samples):
    for i, v in enumerate(samples):
        if v:
            return i - i % 2  # whole frames
    return None

a, b = lead(recorded), lead(rendered)
if a is None:
    sys.exit("the recording is silent")
# The recorder starts first, and the player's stream opens with one ring of zeros.
if a // 2 < 16384:
    sys.exit("only %d frames of silence before the music" % (a // 2))
count = int(seconds * rate) * 2
if len(recorded) - a < count:
    sys.exit("only %.2f s of sound recorded" % ((len(recorded) - a) / 2 / rate))
if len(rendered) - b < count:
    sys.exit("the render is too short")
for i in range(count):
    if recorded[a + i] != rendered[b + i]:
        sys.exit("sample %d (frame %d) differs: recorded %d, rendered %d" %
                 (i, i // 2, recorded[a + i], rendered[b + i]))
print("recorded audio equals the render: %.1f s after %d frames of leading silence (%d in the render)"
      % (seconds, a // 2, b // 2))
EOF
