#!/usr/bin/env bash
# bench/goals over a fake build: when the SDK test client has no installed
# modules, its two goals are not measured, and the script says so and that
# scripts/setup installs them; with them installed it says nothing of it.
# Usage: bench_goals_test.sh <source folder>
set -euo pipefail
src="$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# A copy of the script in a tree of its own with the SDK client's folder and
# no modules, and a build folder whose four tables print nothing measured
# but the SDK benchmark's line when the client is there.
mkdir -p "$tmp/tree/bench" "$tmp/tree/tests/mcp_client" "$tmp/build/bench"
cp "$src/bench/goals" "$tmp/tree/bench/goals"
cp "$src/tests/mcp_client/package-lock.json" "$tmp/tree/tests/mcp_client/"
for t in quinda_review_table quinda_api_table quinda_startup_table; do
  printf '#!/bin/sh\necho "| %s |"\n' "$t" >"$tmp/build/bench/$t"
done
cat >"$tmp/build/bench/quinda_mcp_bench" <<FAKE
#!/bin/sh
[ -d "$tmp/tree/tests/mcp_client/node_modules" ] || { echo "the SDK client failed" >&2; exit 0; }
echo "BM_SDKListTools 7 first_list_ms=90 list_ms=40"
FAKE
chmod +x "$tmp/build/bench/"*

"$tmp/tree/bench/goals" "$tmp/build" 1 >"$tmp/out" 2>"$tmp/err" || fail "goals failed: $(cat "$tmp/err")"
grep -q '| SDK listTools(), development connection, warm | not measured' "$tmp/out" ||
  fail "the SDK goal was measured: $(cat "$tmp/out")"
grep -q 'scripts/setup' "$tmp/out" || fail "the table does not say how to install the client: $(cat "$tmp/out")"
grep -q 'scripts/setup' "$tmp/err" || fail "goals did not say how to install the client: $(cat "$tmp/err")"

# Installed: measured, and no word of setup.
mkdir "$tmp/tree/tests/mcp_client/node_modules"
cp "$tmp/tree/tests/mcp_client/package-lock.json" \
  "$tmp/tree/tests/mcp_client/node_modules/.installed-lock.json"
"$tmp/tree/bench/goals" "$tmp/build" 1 >"$tmp/out" 2>"$tmp/err" || fail "goals failed: $(cat "$tmp/err")"
grep -q '| SDK listTools(), development connection, warm | 40 ms | at most 150 ms | yes |' \
  "$tmp/out" || fail "the SDK goal was not measured: $(cat "$tmp/out")"
if grep -q 'scripts/setup' "$tmp/out" "$tmp/err"; then fail "setup named with the client installed"; fi
echo "ok"
