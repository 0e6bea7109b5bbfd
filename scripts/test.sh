#!/usr/bin/env bash
# Builds and runs every test of Nuvor: the core (Debug with sanitizers), the fuzz
# targets for a bounded time, and the interface (unit and browser tests).
# Installs whatever is missing first.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh

jobs=$(nproc)

echo "== formatting"
mapfile -t cxx < <(git ls-files -- '*.cpp' '*.hpp' '*.h' 2>/dev/null || true)
if ((${#cxx[@]})); then
  clang-format --dry-run -Werror "${cxx[@]}"
fi

echo "== core: build (dev)"
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$jobs"

echo "== core: tests"
ctest --preset dev -j "$jobs"

if [ -f fuzz/CMakeLists.txt ]; then
  echo "== fuzz targets (bounded run)"
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "$jobs"
  bash scripts/run-fuzzers.sh build/fuzz "${NUVOR_FUZZ_SECONDS:-20}"
fi

if [ -f ui/package.json ]; then
  echo "== interface: build and tests"
  (cd ui && npm run --silent build && npm run --silent test && npm run --silent test:browser)
fi
echo "== all tests passed"
