#!/usr/bin/env bash
# Builds the release preset and runs the benchmarks; each baseline runs in the same process.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target nuvor_bench
exec build/release/bench/nuvor_bench "$@"
