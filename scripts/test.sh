#!/usr/bin/env bash
# Builds and runs every test of Nuvor: the core (Debug with sanitizers), the fuzz
# targets for a bounded time, and the interface (unit and browser tests).
# Installs whatever is missing first. Each stage prints its wall-clock and CPU time, and a
# table of all stages closes the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

jobs=$(nproc)
stage_table=()

# cpu_now: sets CPU_NOW to the user+sys seconds of this shell's finished children so far. (`times`
# runs in this shell: in a command substitution it would report the subshell's.)
times_file=$(mktemp)
trap 'rm -f "$times_file"' EXIT
cpu_now() {
  times >"$times_file"
  CPU_NOW=$(awk 'NR == 2 {
    total = 0
    for (i = 1; i <= NF; i++) { split($i, ms, /[ms]/); total += ms[1] * 60 + ms[2] }
    printf "%.1f", total }' "$times_file")
}

# stage <name> <command>...: runs one stage and records its times.
stage() {
  local name=$1
  shift
  echo "== $name"
  local start cpu0 wall cpu
  start=$(date +%s.%N)
  cpu_now
  cpu0=$CPU_NOW
  "$@"
  wall=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
  cpu_now
  cpu=$(awk -v a="$cpu0" -v b="$CPU_NOW" 'BEGIN { printf "%.1f", b - a }')
  echo "== $name: ${wall}s wall, ${cpu}s cpu"
  stage_table+=("$(printf '%-34s %9s %9s' "$name" "$wall" "$cpu")")
}

check_format() {
  local cxx
  mapfile -t cxx < <(git ls-files -- '*.cpp' '*.hpp' '*.h' 2>/dev/null || true)
  if ((${#cxx[@]})); then
    clang-format --dry-run -Werror "${cxx[@]}"
  fi
}

core_build() {
  cmake --preset dev >/dev/null
  cmake --build --preset dev -j "$jobs"
}

fuzz_build() {
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "$jobs"
}

ui_build() {
  (cd ui && npm run --silent build)
}

ui_tests() {
  (cd ui && npm run --silent test && npm run --silent test:browser)
}

stage "dependencies" bash scripts/install-deps.sh
stage "formatting" check_format
stage "scripts: run.sh stamp" bash scripts/tests/run_stamp_test.sh
# The interface is built first: the core embeds this build rather than making its own.
if [ -f ui/package.json ]; then
  stage "interface: build" ui_build
fi
stage "core: build (dev)" core_build
stage "core: tests" ctest --preset dev -j "$jobs"
if [ -f fuzz/CMakeLists.txt ]; then
  stage "fuzz: build" fuzz_build
  stage "fuzz: bounded run" bash scripts/run-fuzzers.sh build/fuzz "${NUVOR_FUZZ_SECONDS:-20}"
fi
if [ -f ui/package.json ]; then
  stage "interface: tests" ui_tests
fi

echo "== stage times (seconds)"
printf '%-34s %9s %9s\n' "stage" "wall" "cpu"
printf '%s\n' "${stage_table[@]}"
echo "== all tests passed"
