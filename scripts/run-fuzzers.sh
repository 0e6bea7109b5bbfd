#!/usr/bin/env bash
# Runs every fuzz target in a build folder for a bounded time, on its seed corpus, as many at
# once as the machine has cores (each target runs for the same time either way). A target's
# output is printed whole once it ends; the run fails if any target failed.
set -euo pipefail
build=$1
seconds=${2:-20}
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${NUVOR_FUZZ_JOBS:-$(nproc)}
shopt -s nullglob
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# run_one <exe>: one target on a copy of its seeds; its last lines and status go to $logs.
run_one() {
  local exe=$1 name work status=0
  name=$(basename "$exe")
  work=$(mktemp -d)
  seeds="$root/fuzz/corpus/${name#fuzz_}"
  [ -d "$seeds" ] && cp -r "$seeds"/. "$work"/
  "$exe" -max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 -print_final_stats=1 "$work" \
    >"$logs/$name.out" 2>&1 || status=$?
  echo "$status" >"$logs/$name.status"
  rm -rf "$work"
}

names=()
for exe in "$build"/fuzz/fuzz_*; do
  [ -x "$exe" ] || continue
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
  names+=("$(basename "$exe")")
  run_one "$exe" &
done
wait

failed=0
for name in "${names[@]}"; do
  echo "-- $name for ${seconds}s"
  tail -n 12 "$logs/$name.out"
  status=$(cat "$logs/$name.status")
  if [ "$status" != 0 ]; then
    echo "-- $name failed (exit $status)"
    failed=1
  fi
done
exit "$failed"
