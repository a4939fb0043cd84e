#!/usr/bin/env bash
# The README's first-song walk-through, step by step: its MIDI script, its song file, build,
# info and render must keep working and make sound.
# Usage: first_song.sh PATH/TO/q7 SONGS/first
set -euo pipefail
q7=$(realpath "$1")
source=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
cp "$source/first.toml" .
python3 "$source/make_midi.py" first.mid
build_err=$("$q7" build first.toml -o first.q7m 2>&1)
# The walk-through's song must build without a warning: a newcomer copies it.
[[ -z $build_err ]] || { echo "q7 build warned: $build_err"; exit 1; }
info=$("$q7" info first.q7m)
grep -q "^channels with notes: 4$" <<< "$info" || { echo "$info"; exit 1; }
grep -q "^  channel 16: 8 notes," <<< "$info" || { echo "$info"; exit 1; }
report=$("$q7" render first.q7m -o first.wav)
lufs=$(sed -n 's/^loudness: \(-*[0-9.]*\) LUFS integrated.*/\1/p' <<< "$report")
if [[ -z $lufs ]] || awk -v l="$lufs" 'BEGIN { exit !(l < -30) }'; then
  echo "the walk-through's song is silent or too quiet: $report"
  exit 1
fi
echo "first song: built, 4 channels, 8 sung notes, $lufs LUFS"
