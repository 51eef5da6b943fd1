#!/usr/bin/env bash
# scripts/check-layout over a small fake tree: the tree as drawn passes, and
# each fault the check holds, added alone, fails it with its own message.
# Usage: check_layout_test.sh <source folder>
set -euo pipefail
src="$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
tree="$tmp/tree"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# A tree of two groups, the mcp group with two concern folders, a package, a
# program, the benchmarks and the tests' folders, all as the map draws them.
mkdir -p "$tree/scripts" "$tree/docs" "$tree/bench" "$tree/tests/support" \
  "$tree/internal/app/shell" "$tree/internal/app/session" "$tree/internal/app/auth" \
  "$tree/internal/app/context" "$tree/internal/app/mcp/assembly" "$tree/internal/app/mcp/records" \
  "$tree/internal/base" "$tree/cmd/quinda"
cp "$src/scripts/check-layout" "$tree/scripts/check-layout"
cat >"$tree/docs/layout.md" <<'MAP'
# Layout

- `tests/support`: shared test support. `quinda_startup_table` is a benchmark.

## Who may include whom

```
context -> auth
```

## Inside mcp/

```
mcp/assembly -> mcp/records
```

## Naming
MAP
echo 'add_executable(quinda_startup_table startup_table.cpp)' >"$tree/bench/CMakeLists.txt"
cat >"$tree/internal/app/context/commands.hpp" <<'CODE'
#include "internal/app/auth/login.hpp"
std::unique_ptr<cli::Command> contextCommand(App& app, contextDependencies deps);
std::unique_ptr<cli::Command> contextListCommand(App& app, contextListDeps deps);
CODE
echo '#include "internal/app/mcp/records/tools.hpp"' >"$tree/internal/app/mcp/assembly/server.cpp"
: >"$tree/internal/app/mcp/records/tools.hpp"
echo '#include "internal/app/session/testing.hpp"' >"$tree/internal/app/auth/login_test.cpp"
: >"$tree/internal/app/session/session.hpp"
: >"$tree/internal/app/session/session_test.cpp"
: >"$tree/internal/app/session/testing.hpp"
: >"$tree/internal/app/auth/login.hpp"
printf 'void Defect() { (void)::write(STDERR_FILENO, "x", 1); }\n' >"$tree/internal/base/defect.cpp"
printf 'int main() { std::fprintf(stderr, "x"); }\n' >"$tree/internal/base/sha256_test.cpp"
# Two packages as their CMakeLists.txt link them: a platform layer on base and
# a package on it, each including what it links.
mkdir -p "$tree/internal/json" "$tree/internal/model"
echo 'quinda_package(base TEST_DEPS quinda_testsupport)' >"$tree/internal/base/CMakeLists.txt"
printf 'quinda_package(json DEPS quinda_base\n  TEST_DEPS quinda_model)\n' >"$tree/internal/json/CMakeLists.txt"
echo '#include "internal/base/error.hpp"' >"$tree/internal/json/value.cpp"
echo '#include "internal/model/record.hpp"' >"$tree/internal/json/value_test.cpp"
echo 'quinda_package(model DEPS quinda_json)' >"$tree/internal/model/CMakeLists.txt"
echo '#include "internal/json/value.hpp"' >"$tree/internal/model/record.cpp"

check() { "$tree/scripts/check-layout" "$tree" 2>"$tmp/err"; }
check || fail "the tree as drawn fails: $(cat "$tmp/err")"

# Each case: a file (path below the tree) and its text, and what the check
# must say about it. The file is taken away again after its case.
cases=(
  "internal/app/auth/status.cpp|#include \"internal/app/context/group.hpp\"|the drawing has no edge auth -> context"
  "internal/app/mcp/records/tools.cpp|#include \"internal/app/mcp/assembly/server.hpp\"|the drawing of mcp/ has no edge mcp/records -> mcp/assembly"
  "internal/app/context/bind.hpp|std::unique_ptr<cli::Command> contextBindWithSession(App& app, sessionOpener s);|the builder contextBindWithSession of group context is not named context<Name>Command"
  "internal/app/auth/doctor.cpp|  bool v = c.LookupFlag(\"verbose\")->GetBool();|reads a flag by name"
  "internal/app/mcp/records/records_cursor.hpp||repeats the name of its folder records"
  "internal/app/mcp/records/record_cursor.cpp||repeats the name of its folder records"
  "internal/app/context/context_show_test.cpp||repeats the name of its folder context"
  "internal/base/test_support.hpp||holds test support: name it *_testing.hpp or testing.hpp"
  "internal/app/auth/status.cpp|#include \"internal/app/session/testing.hpp\"|is product code and includes test support"
  "cmd/quinda/main.cpp|#include \"tests/support/temp_dir.hpp\"|is product code and includes test support"
  "internal/app/auth/status.cpp|  std::fprintf(stderr, \"quinda: %s\\\\n\", m.c_str());|writes to standard error directly"
  "internal/base/log.cpp|  std::cerr << what;|writes to standard error directly"
  "internal/base/log.hpp|  (void)::write(STDERR_FILENO, p, n);|writes to standard error directly"
  "internal/base/log.cpp|  auto err = std::make_shared<FdSink>(2);|writes to standard error directly"
  "internal/app/auth/status.cpp|  std::cout << text;|writes to standard output directly"
  "internal/base/log.cpp|  std::printf(\"%s\", m.c_str());|writes to standard output directly"
  "internal/base/log.cpp|  printf(\"%s\", m.c_str());|writes to standard output directly"
  "internal/base/log.cpp|  fmt::print(\"{}\", m);|writes to standard output directly"
  "internal/base/log.hpp|  (void)::write(1, p, n);|writes to standard output directly"
  "internal/base/log.hpp|  (void)write(STDOUT_FILENO, p, n);|writes to standard output directly"
  "internal/base/log.cpp|  auto out = std::make_shared<FdSink>(STDOUT_FILENO);|writes to standard output directly"
  "internal/base/log.cpp|  std::fputs(m.c_str(), stdout);|writes to standard output directly"
  "internal/model/extra.cpp|#include \"internal/base/strings.hpp\"|internal/model includes internal/base but its CMakeLists.txt does not link quinda_base"
  "internal/model/CMakeLists.txt|target_link_libraries(quinda_model PUBLIC quinda_base)|internal/model links quinda_base but none of its files includes internal/base"
  "internal/json/parse.cpp|#include \"internal/model/record.hpp\"|the packages include one another in a circle"
  "internal/json/parse.cpp|#include \"internal/model/record.hpp\"|internal/json is a platform layer and includes internal/model"
  "bench/CMakeLists.txt|add_executable(quinda_new_bench new_bench.cpp)|does not name the benchmark quinda_new_bench"
  "tests/fixtures/.keep||does not name the folder tests/fixtures"
)
for c in "${cases[@]}"; do
  IFS='|' read -r path text want <<<"$c"
  file="$tree/$path"
  made=""
  if [ ! -d "$(dirname "$file")" ]; then made="$(dirname "$file")"; mkdir -p "$made"; fi
  backup=""
  if [ -e "$file" ]; then backup="$tmp/backup"; cp "$file" "$backup"; fi
  printf '%s\n' "$text" >>"$file"
  if check; then fail "$path: the check passed with: $text"; fi
  grep -qF -- "$want" "$tmp/err" || fail "$path: expected \"$want\", got: $(cat "$tmp/err")"
  if [ -n "$backup" ]; then mv "$backup" "$file"; else rm -f "$file"; fi
  if [ -n "$made" ]; then rm -rf "$made"; fi
done
check || fail "the tree is not back as drawn: $(cat "$tmp/err")"

# A function that branches is at most a screen long: one line past it fails,
# with the function named; a longer table of data that does not branch (its
# texts and comments may say "if" and "for") passes, and so does the function
# cut to a screen.
function_of() {  # function_of NAME LINES BODY_LINE
  printf 'int %s(int v) {\n' "$1"
  for ((i = 0; i < $2 - 3; i++)); do printf '%s\n' "$3"; done
  printf '  return v;\n}\n'
}
function_of stepsOfARun 61 '  if (v > 1) v -= 1;' >"$tree/internal/base/steps.cpp"
if check; then fail "a branching function of 61 lines passed"; fi
grep -qF "internal/base/steps.cpp:1: stepsOfARun branches and is 61 lines long" "$tmp/err" ||
  fail "the long function is not named: $(cat "$tmp/err")"
function_of stepsOfARun 60 '  if (v > 1) v -= 1;' >"$tree/internal/base/steps.cpp"
function_of tableOfRows 90 '  v += "for each row, if any"[0];  // if and for, said' >"$tree/internal/base/rows.cpp"
check || fail "a screen-long function or a long table was refused: $(cat "$tmp/err")"
rm -f "$tree/internal/base/steps.cpp" "$tree/internal/base/rows.cpp"

# What the rules leave alone: a file named as its folder with its test, a
# comment that names stderr, the cli package's default stream, a test's write,
# a formatting call that only looks like a write.
printf '// std::fprintf(stderr, ...) is what Defect replaces.\n' >"$tree/internal/base/defect.hpp"
printf 'int n = std::snprintf(buf, sizeof buf, "%%d", v);\nStatus validateInputs(int v);\n' \
  >"$tree/internal/base/format.cpp"
printf 'int main() { std::printf("x"); std::cout << 1; }\n' >"$tree/internal/base/format_test.cpp"
printf 'static FileOutput err(stderr);\n' >"$tree/internal/base/output.cpp"
mkdir -p "$tree/internal/cli"
mv "$tree/internal/base/output.cpp" "$tree/internal/cli/output.cpp"
check || fail "a rule refused what it leaves alone: $(cat "$tmp/err")"
echo "ok"
