#!/usr/bin/env bash
# `cmake --install` into a fresh prefix: the programs, manual pages and README land where a
# system expects them, the installed q7 runs, and q7.1 names every command and option that
# `q7 --help` and `q7 COMMAND --help` show, rendering without a troff warning.
# Usage: install_test.sh PATH/TO/cmake BUILD_DIR SOURCE_DIR
set -euo pipefail

CMAKE=$1
BUILD=$2
SOURCE=$3

PREFIX=$(mktemp -d)
trap 'rm -rf "$PREFIX"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

"$CMAKE" --install "$BUILD" --prefix "$PREFIX" > "$PREFIX/install.log" 2>&1 ||
  { cat "$PREFIX/install.log"; echo "FAIL: cmake --install failed"; exit 1; }

for program in q7 q7play; do
  [[ -f $PREFIX/bin/$program && -x $PREFIX/bin/$program ]] ||
    fail "bin/$program is missing or not executable"
done
declare -A copies=(
  [share/doc/nx-q7/README.md]=README.md
  [share/man/man1/q7.1]=docs/man/q7.1
  [share/man/man1/q7play.1]=docs/man/q7play.1
)
for installed in "${!copies[@]}"; do
  cmp -s "$PREFIX/$installed" "$SOURCE/${copies[$installed]}" ||
    fail "$installed is missing or differs from ${copies[$installed]}"
done

Q7=$PREFIX/bin/q7
help=$("$Q7" --help) || fail "the installed q7 --help exits with $?"
commands=$(awk '/^Subcommands:/ { listing = 1; next } listing && NF { print $1 }' <<< "$help")
[[ $commands == *devices* && $commands == *render* ]] ||
  fail "the installed q7 --help lists no commands: $help"

# Each command has a section in q7.1 (.SS "q7 COMMAND ...") whose tagged paragraphs (the
# line after .TP) name its options; --help is under OPTIONS. The page writes a hyphen as \-.
page=$SOURCE/docs/man/q7.1
section() {  # the heading line, then the tags
  awk -v head="$1" '
    !inside && ($0 == head || $0 == head "\"" || index($0, head " ") == 1) { inside = 1; print; next }
    inside && /^\.S[HS] / { exit }
    inside && tagged { print }
    { tagged = ($0 == ".TP") }' "$page"
}
section ".SH OPTIONS" | grep -qF -- '\-\-help' || fail "q7.1 does not describe --help under OPTIONS"
for command in $commands; do
  tags=$(section ".SS \"q7 ${command//-/\\-}")
  [[ -n $tags ]] || { fail "q7.1 has no section for q7 $command"; continue; }
  # The option names: the first word of each line of the help's option list.
  options=$("$Q7" "$command" --help | awk '/^  -/ { print $1 }' | tr , '\n')
  [[ -n $options ]] || fail "q7 $command --help shows no options"
  for option in $options; do
    [[ $option == -h || $option == --help ]] && continue
    # As a whole word: -o is not the end of \-\-output, --rat not the start of \-\-rate.
    tail -n +2 <<< "$tags" | grep -qE -- "(^|[^-])${option//-/'\\-'}([^a-z-]|\$)" ||
      fail "q7.1 does not describe q7 $command $option"
  done
done

for name in q7 q7play; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$PREFIX/share/man/man1/$name.1" 2>&1 \
    > /dev/null) || fail "man cannot render $name.1"
  [[ -z $warnings ]] || fail "$name.1 renders with warnings: $warnings"
done

if ((failures)); then
  exit 1
fi
echo "installed and checked: bin/q7, bin/q7play, share/doc/nx-q7/README.md, share/man/man1/q7.1 and q7play.1"
