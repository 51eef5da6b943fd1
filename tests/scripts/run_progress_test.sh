#!/usr/bin/env bash
# scripts/run over a fake build: on a terminal its standard error shows the
# build's step counter on one line, rewritten in place, each step as soon as
# the build prints it, and without one it shows none; both ways build/run.log
# keeps every line of the build.
# Usage: run_progress_test.sh <source folder>
set -euo pipefail
src="$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# A copy of the script in a tree of its own, with a setup that installs
# nothing and a configured build folder, so only the build step runs.
mkdir -p "$tmp/tree/scripts" "$tmp/tree/build/cmd/quinda" "$tmp/bin"
cp "$src/scripts/run" "$tmp/tree/scripts/run"
printf '#!/bin/sh\nexit 0\n' >"$tmp/tree/scripts/setup"
chmod +x "$tmp/tree/scripts/setup"
echo 'QUINDA_TESTS:BOOL=OFF' >"$tmp/tree/build/CMakeCache.txt"
: >"$tmp/tree/build/build.ninja"
# Whatever awk the script reaches is Debian's own, mawk, which reads its input
# in blocks unless told otherwise: a reader that waits for a block shows no
# step until the build ends.
command -v mawk >/dev/null || fail "mawk, Debian's awk, is not installed (scripts/setup installs it)"
ln -s "$(command -v mawk)" "$tmp/bin/awk"

# cmake --build as Ninja writes it into a pipe: a line a step, then the
# program. On a terminal each step waits until the terminal shows the one
# before (up to a few seconds), as a real step takes its time, and notes in
# "late" the first one that did not show while the build went on.
cat >"$tmp/bin/cmake" <<'FAKE'
#!/bin/sh
[ "$1" = "--build" ] || exit 0
shown() {
  [ -n "${RUN_TEST_TERMINAL:-}" ] || return 0
  tries=0
  until grep -qF "run: step $1 of 4" "$RUN_TEST_TERMINAL" 2>/dev/null; do
    tries=$((tries + 1))
    [ "$tries" -le "$RUN_TEST_TRIES" ] || return 1
    sleep 0.05
  done
}
for i in 1 2 3 4; do
  echo "[$i/4] Building CXX object step$i.o"
  if [ ! -e "$RUN_TEST_LATE" ] && ! shown "$i"; then
    echo "step $i of 4 did not show before the next was written" >"$RUN_TEST_LATE"
  fi
done
echo "ninja: build stopped: none (just a line that is not a step)"
printf '#!/bin/sh\necho "quinda $*"\n' >"$2/cmd/quinda/quinda"
chmod +x "$2/cmd/quinda/quinda"
FAKE
chmod +x "$tmp/bin/cmake"
export RUN_TEST_LATE="$tmp/late"
# Five seconds a step, scaled as every deadline of the tests is.
export RUN_TEST_TRIES=$((100 * ${QUINDA_TEST_TIME_SCALE:-1}))

# On a terminal (script(1) gives the run a pseudo-terminal and writes what it
# shows as it comes).
RUN_TEST_TERMINAL="$tmp/terminal" PATH="$tmp/bin:$PATH" \
  script -qefc "$tmp/tree/scripts/run version" "$tmp/typescript" >"$tmp/terminal" </dev/null
grep -q 'quinda version' "$tmp/terminal" || fail "the program did not run: $(cat "$tmp/terminal")"
[ ! -e "$tmp/late" ] || fail "$(cat "$tmp/late"): $(cat -v "$tmp/terminal")"
for n in 1 2 3 4; do
  grep -q $'\r'"run: step $n of 4 ($((n * 25))%)" "$tmp/terminal" ||
    fail "no progress for step $n: $(cat -v "$tmp/terminal")"
done
# One line: every step is written over the one before, and no step line of
# Ninja's own reaches the terminal.
if grep -q 'Building CXX' "$tmp/terminal"; then fail "the build's lines reached the terminal"; fi
grep -q '\[3/4\] Building CXX object step3.o' "$tmp/tree/build/run.log" || fail "the log lost a line"
grep -q 'just a line that is not a step' "$tmp/tree/build/run.log" || fail "the log lost a line"

# Without a terminal: no progress line, the log as before.
rm -f "$tmp/tree/build/cmd/quinda/quinda" "$tmp/tree/build/run.log"
PATH="$tmp/bin:$PATH" "$tmp/tree/scripts/run" version >"$tmp/out" 2>"$tmp/err" </dev/null
grep -q 'quinda version' "$tmp/out" || fail "the program did not run without a terminal"
if grep -q 'run: step' "$tmp/err"; then fail "progress without a terminal: $(cat "$tmp/err")"; fi
grep -q 'a first build takes about' "$tmp/err" || fail "the start of the build was not said"
grep -q '\[4/4\] Building CXX object step4.o' "$tmp/tree/build/run.log" || fail "the log lost a line"
echo "ok"
