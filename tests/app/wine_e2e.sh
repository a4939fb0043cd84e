#!/usr/bin/env bash
# The Windows player under Wine, headless: q7play.exe -> DirectSound -> Wine's PulseAudio
# driver -> a private PulseAudio daemon's pipe sink, read from its FIFO and compared frame for
# frame with the Linux `q7 render`. Also checks the banner that reaches a file, and a run with
# no sound device at all.
# The whole song is also rendered offline by song_render_raw.exe, beside q7play.exe, and
# compared with the same program's Linux build, in the build's tests folder beside q7.
# Usage: wine_e2e.sh PATH/TO/q7play.exe PATH/TO/q7 [SECONDS_TO_COMPARE]
set -euo pipefail

Q7PLAY_EXE=$(realpath "$1")
Q7=$(realpath "$2")
COMPARE_SECONDS=${3:-5}  # of music, after the leading silence
SEED=20240607
SONG_SECONDS=152  # the whole embedded song with its tails
RATE=44100
BANNER_BYTES=171
# Wine takes seconds to start a program on a busy machine: a run lasts until what it must
# show has arrived, or gives up after this, on top of the music it must play.
RUN_LIMIT_SECONDS=$((90 + COMPARE_SECONDS))
WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver

need=()
[[ -x $WINE ]] || need+=(wine64)
command -v pulseaudio > /dev/null || need+=(pulseaudio)
command -v pactl > /dev/null || need+=(pulseaudio-utils)
command -v python3 > /dev/null || need+=(python3)
if ((${#need[@]})); then
  if [[ $(id -u) != 0 ]]; then
    echo "missing ${need[*]} and not root to install them" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -qq --no-install-recommends "${need[@]}" > /dev/null 2>&1 ||
    { apt-get update -qq && apt-get install -y -qq --no-install-recommends "${need[@]}" > /dev/null; }
fi

WORK=$(mktemp -d)
DAEMON_PID=
CAT_PID=
PLAYER_PID=
# Only this test's own wineserver is ever stopped: the one of its own prefix.
export WINEPREFIX=$WORK/prefix
cleanup() {
  "$WINESERVER" -k 2> /dev/null || true
  [[ -n $PLAYER_PID ]] && kill "$PLAYER_PID" 2> /dev/null || true
  if [[ -n $DAEMON_PID ]]; then
    kill "$DAEMON_PID" 2> /dev/null || true
    wait "$DAEMON_PID" 2> /dev/null || true
  fi
  [[ -n $CAT_PID ]] && kill "$CAT_PID" 2> /dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# True while the process runs; one that has ended but is not yet reaped does not.
running() {
  local stat
  stat=$(cat "/proc/$1/stat" 2> /dev/null) || return 1
  [[ ${stat##*) } != Z* ]]
}

# Escape cannot be pressed without a display: a run ends with its wineserver.
stop_player() {
  "$WINESERVER" -k
  for _ in $(seq 100); do
    running "$PLAYER_PID" || break
    sleep 0.1
  done
  kill "$PLAYER_PID" 2> /dev/null || true
  wait "$PLAYER_PID" 2> /dev/null || true
  PLAYER_PID=
}

# Waits while `condition` fails and the player runs, within the run's limit.
wait_for() {
  local condition=$1 what=$2 since=$SECONDS
  until $condition; do
    running "$PLAYER_PID" || { echo "q7play.exe ended by itself, before $what"; exit 1; }
    if ((SECONDS - since > RUN_LIMIT_SECONDS)); then
      echo "no $what after $RUN_LIMIT_SECONDS s"
      exit 1
    fi
    sleep 0.5
  done
}

started=$SECONDS
# Wine needs no display. Mono and Gecko are neither wanted nor fetched.
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export HOME=$WORK/home
mkdir -p "$HOME"
"$WINE" wineboot -i > "$WORK/wineboot.log" 2>&1 || { cat "$WORK/wineboot.log"; exit 1; }
"$WINESERVER" -w
echo "wineboot -i: $((SECONDS - started)) s"

# --- The whole song, rendered offline ------------------------------------------------------
# One render program built for both systems: every sample of the song must agree at each rate.
RAW_EXE=$(dirname "$Q7PLAY_EXE")/song_render_raw.exe
RAW_HOST=$(dirname "$Q7")/tests/song_render_raw
for rate in 44100 48000 96000; do
  "$WINE" "$RAW_EXE" "$SEED" "$SONG_SECONDS" "$rate" "$WORK/windows.raw"
  "$RAW_HOST" "$SEED" "$SONG_SECONDS" "$rate" "$WORK/linux.raw"
  if ! cmp "$WORK/windows.raw" "$WORK/linux.raw"; then
    echo "the Windows render of the song at $rate Hz differs from the Linux one"
    exit 1
  fi
  echo "song_render_raw.exe: $SONG_SECONDS s of the song at $rate Hz, equal to the Linux render"
done

# --- No sound device -----------------------------------------------------------------------
# With Wine's sound drivers switched off: the banner, one line on standard error, and the
# player goes on waiting for Escape.
WINEDLLOVERRIDES="$WINEDLLOVERRIDES;winepulse.drv,winealsa.drv=d" "$WINE" "$Q7PLAY_EXE" \
  > "$WORK/silent.out" 2> "$WORK/silent.err" &
PLAYER_PID=$!
banner_written() { (($(stat -c %s "$WORK/silent.out") >= BANNER_BYTES)); }
wait_for banner_written "banner without a sound device"
sleep 1
running "$PLAYER_PID" || { echo "q7play.exe without a sound device ended by itself"; exit 1; }
stop_player
if [[ $(cat "$WORK/silent.err") != "q7play: no sound device could be opened; playing silently" ]]; then
  echo "q7play.exe without a sound device said on standard error:"
  cat "$WORK/silent.err"
  exit 1
fi

# --- Playback ------------------------------------------------------------------------------
# A private daemon with its own runtime path and socket, whatever else runs on the machine.
# The pipe sink keeps time by the system clock and writes every frame it mixes to its FIFO,
# which cat drains; recording a monitor would lose frames whenever a stream starts.
export XDG_RUNTIME_DIR=$WORK/run PULSE_RUNTIME_PATH=$WORK/run
mkdir -p "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
SOCKET=$WORK/run/native
FIFO=$WORK/sink.fifo
export PULSE_SERVER=unix:$SOCKET
pulseaudio --daemonize=no --exit-idle-time=-1 -n --log-target=file:"$WORK/pulse.log" \
  --load="module-pipe-sink sink_name=q7pipe file=$FIFO format=s16le rate=$RATE channels=2 use_system_clock_for_timing=yes" \
  --load="module-native-protocol-unix socket=$SOCKET auth-anonymous=1" &
DAEMON_PID=$!
for _ in $(seq 100); do
  pactl info > /dev/null 2>&1 && [[ -p $FIFO ]] && break
  sleep 0.1
done
if ! pactl info > /dev/null 2>&1 || [[ ! -p $FIFO ]]; then
  echo "the PulseAudio daemon did not come up:"
  cat "$WORK/pulse.log" || true
  exit 1
fi
pactl set-default-sink q7pipe
cat "$FIFO" > "$WORK/recorded.raw" &
CAT_PID=$!

# Wine's own 15 ms stream buffer underruns on a busy machine.
export PULSE_LATENCY_MSEC=100
played=$SECONDS
Q7_SEED=$SEED "$WINE" "$Q7PLAY_EXE" > "$WORK/banner.out" 2> "$WORK/q7play.err" &
PLAYER_PID=$!
# One second more music than is compared, counted from the first frame that is not silent.
enough_music() {
  python3 - "$WORK/recorded.raw" "$(((COMPARE_SECONDS + 1) * RATE))" << 'PYTHON'
import sys
data = open(sys.argv[1], "rb").read()
sys.exit(0 if len(data.lstrip(b"\0")) // 4 >= int(sys.argv[2]) else 1)
PYTHON
}
wait_for enough_music "$((COMPARE_SECONDS + 1)) s of music"
stop_player
echo "q7play.exe played for $((SECONDS - played)) s"
sleep 0.5
kill "$CAT_PID"
wait "$CAT_PID" 2> /dev/null || true
CAT_PID=
if [[ -s $WORK/q7play.err ]]; then
  echo "q7play.exe said on standard error:"
  cat "$WORK/q7play.err"
  exit 1
fi

"$Q7" render --seed "$SEED" --seconds "$((COMPARE_SECONDS + 3))" -o "$WORK/render.wav" > /dev/null

python3 - "$WORK/banner.out" "$WORK/silent.out" "$WORK/recorded.raw" "$WORK/render.wav" \
  "$COMPARE_SECONDS" << 'PYTHON'
import array, sys, wave
banner_path, silent_path, recorded_path, render_path, seconds = sys.argv[1:6]
rate = 44100
banner = (b"\nnx-Q7 Tiny Synth Player v0.5\n\n----------------------------\n"
          b"\nSong: Seven Wires\n\nMusic, lyric and sounds by the nx-Q7 makers\n"
          b"\nCompiled as 14kb exe music\n\n\npush ESC to quit\n")
assert len(banner) == 171
for path, run in ((banner_path, "playing"), (silent_path, "without a sound device")):
    with open(path, "rb") as f:
        out = f.read()
    if out != banner:
        sys.exit("q7play.exe %s wrote %d bytes, not the 171 of the banner: %r" % (run, len(out), out))
print("q7play.exe: the 171 banner bytes in a file, playing and without a sound device")

recorded = array.array("h")
with open(recorded_path, "rb") as f:
    data = f.read()
recorded.frombytes(data[:len(data) - len(data) % 4])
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
    sys.exit("the recording is silent (%d frames)" % (len(recorded) // 2))
count = int(float(seconds) * rate) * 2
if len(recorded) - a < count:
    sys.exit("only %.2f s of sound recorded" % ((len(recorded) - a) / 2 / rate))
if len(rendered) - b < count:
    sys.exit("the render is too short")
for i in range(count):
    if recorded[a + i] != rendered[b + i]:
        sys.exit("sample %d (frame %d) differs: recorded %d, rendered %d" %
                 (i, i // 2, recorded[a + i], rendered[b + i]))
print("recorded audio equals the render: %.1f s after %d frames of leading silence (%d in the render)"
      % (float(seconds), a // 2, b // 2))
PYTHON
echo "wine_e2e: $((SECONDS - started)) s in all"
