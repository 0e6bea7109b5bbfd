#!/usr/bin/env bash
# Times the README's test command as CI runs it: a fresh clone, an empty compiler cache in a
# temporary folder, two cores (taskset -c 0,1). With --warm it then times a second fresh clone
# over the compiler cache the first run filled. Prints each stage's wall-clock and CPU time, the
# whole run's, the machine's load before and after, and the slowest compilations.
#
#   bash scripts/time-cold-ci.sh [--warm] [--keep] [<commit>]     (default: HEAD)
#
# Packages must be installed (scripts/install-deps.sh). Logs go to $NUVOR_TIMING_DIR or a
# temporary folder, printed at the end. NUVOR_TIMING_CPUS picks other cores (default 0,1), so
# that two measurements can run side by side.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

warm=0
keep=0
ref=HEAD
for arg in "$@"; do
  case $arg in
    --warm) warm=1 ;;
    --keep) keep=1 ;;
    -*) echo "unknown option $arg" >&2; exit 2 ;;
    *) ref=$arg ;;
  esac
done
cpus=${NUVOR_TIMING_CPUS:-0,1}
commit=$(git -C "$root" rev-parse --verify "$ref^{commit}")
out=${NUVOR_TIMING_DIR:-$(mktemp -d -t nuvor-timing.XXXXXX)}
mkdir -p "$out"
cache=$(mktemp -d -t nuvor-ccache.XXXXXX)
clones=()
cleanup() {
  rm -rf "$cache"
  if ((!keep)); then rm -rf "${clones[@]}"; fi
}
trap cleanup EXIT

# run_once <label>: one fresh clone, the whole test command on two cores.
run_once() {
  local label=$1 clone
  clone=$(mktemp -d -t nuvor-clone.XXXXXX)
  clones+=("$clone")
  git clone --quiet --no-local "$root" "$clone"
  git -C "$clone" -c advice.detachedHead=false checkout --quiet "$commit"
  echo "[$label] $(git -C "$clone" log -1 --format='%h %s' | cut -c1-100)"
  echo "[$label] cores $cpus; load before: $(uptime)"
  local status=0
  (cd "$clone" && CCACHE_DIR="$cache" taskset -c "$cpus" /usr/bin/time -v -o "$out/$label.time" \
    bash scripts/test.sh >"$out/$label.log" 2>&1) || status=$?
  echo "[$label] load after:  $(uptime)"
  [ -f "$clone/build/dev/.ninja_log" ] && cp "$clone/build/dev/.ninja_log" "$out/$label.dev.ninja_log"
  [ -f "$clone/build/fuzz/.ninja_log" ] && cp "$clone/build/fuzz/.ninja_log" "$out/$label.fuzz.ninja_log"
  sed -n '/^== stage times/,/^== all tests passed/p' "$out/$label.log"
  awk -F': ' '/Elapsed \(wall clock\)/ { print "total wall: " $2 }
              /User time/ { u = $2 } /System time/ { s = $2 }
              END { printf "total cpu:  %.0fs (user %.0fs, sys %.0fs)\n", u + s, u, s }' "$out/$label.time"
  if [ -f "$out/$label.dev.ninja_log" ]; then
    echo "slowest steps of the dev build (seconds):"
    awk -F'\t' 'NR > 1 { printf "%8.1f  %s\n", ($2 - $1) / 1000, $4 }' "$out/$label.dev.ninja_log" |
      sort -rn | head -n 12
  fi
  if ((status)); then
    echo "[$label] the test command failed (exit $status); see $out/$label.log"
    return "$status"
  fi
}

run_once cold
if ((warm)); then
  run_once warm
fi
echo "logs: $out"
