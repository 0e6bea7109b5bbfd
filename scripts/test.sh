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

# run_timed <cpu-file> <command>...: runs the command in a subshell and writes the user+sys
# seconds of its processes to <cpu-file>. (`times` reports the shell it runs in, so it runs in
# this subshell, never in a pipe or a command substitution: that is this command alone, whatever
# else runs beside it.)
run_timed() {
  local cpu_file=$1
  shift
  (
    "$@"
    times >"$cpu_file.times"
    awk 'NR == 2 {
      total = 0
      for (i = 1; i <= NF; i++) { split($i, ms, /[ms]/); total += ms[1] * 60 + ms[2] }
      printf "%.1f\n", total }' "$cpu_file.times" >"$cpu_file"
  )
}

timing_dir=$(mktemp -d)
bg_name=""
bg_pid=""
kill_tree() {
  local child
  for child in $(pgrep -P "$1" || true); do kill_tree "$child"; done
  kill "$1" 2>/dev/null || true
}
# A stage that fails stops the run; a background stage still running goes with it.
on_exit() {
  if [ -n "$bg_pid" ] && kill -0 "$bg_pid" 2>/dev/null; then kill_tree "$bg_pid"; fi
  rm -rf "$timing_dir"
}
trap on_exit EXIT

seconds_since() {
  awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'
}

# stage <name> <command>...: runs one stage and records its times.
stage() {
  local name=$1
  shift
  echo "== $name"
  local start wall cpu
  start=$(date +%s.%N)
  run_timed "$timing_dir/cpu" "$@"
  wall=$(seconds_since "$start")
  cpu=$(cat "$timing_dir/cpu")
  echo "== $name: ${wall}s wall, ${cpu}s cpu"
  stage_table+=("$(printf '%-34s %9s %9s' "$name" "$wall" "$cpu")")
}

# background_stage <name> <command>...: starts a stage beside the ones that follow, at the lowest
# CPU priority so that it takes only the time they leave idle; its output is kept until
# finish_background_stage prints it and records its times (wall from its start to its end).
background_stage() {
  bg_name=$1
  shift
  echo "== $bg_name (started beside the next stages)"
  local start
  start=$(date +%s.%N)
  (
    renice -n 19 -p "$BASHPID" >/dev/null
    exec >"$timing_dir/bg-log" 2>&1
    run_timed "$timing_dir/bg-cpu" "$@"
    seconds_since "$start" >"$timing_dir/bg-wall"
  ) &
  bg_pid=$!
}

finish_background_stage() {
  local status=0 wall cpu
  wait "$bg_pid" || status=$?
  bg_pid=""
  echo "== $bg_name"
  cat "$timing_dir/bg-log"
  if ((status != 0)); then
    echo "== $bg_name failed (exit $status)"
    exit "$status"
  fi
  wall=$(cat "$timing_dir/bg-wall")
  cpu=$(cat "$timing_dir/bg-cpu")
  echo "== $bg_name: ${wall}s wall, ${cpu}s cpu (beside the stages above)"
  stage_table+=("$(printf '%-34s %9s %9s' "$bg_name (beside)" "$wall" "$cpu")")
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
# The core's tests spend much of their time waiting on the programs they start, so the fuzz
# targets build beside them, in the time they leave idle.
if [ -f fuzz/CMakeLists.txt ]; then
  background_stage "fuzz: build" fuzz_build
fi
stage "core: tests" ctest --preset dev -j "$jobs"
if [ -f fuzz/CMakeLists.txt ]; then
  finish_background_stage
  stage "fuzz: bounded run" bash scripts/run-fuzzers.sh build/fuzz "${NUVOR_FUZZ_SECONDS:-20}"
fi
if [ -f ui/package.json ]; then
  stage "interface: tests" ui_tests
fi

echo "== stage times (seconds)"
printf '%-34s %9s %9s\n' "stage" "wall" "cpu"
printf '%s\n' "${stage_table[@]}"
echo "== all tests passed"
