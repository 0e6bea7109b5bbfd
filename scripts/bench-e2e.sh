#!/usr/bin/env bash
# The program's start-up, measured end to end in an optimised build under a private X server:
# start to the first painted AAPL 1d chart from a warm cache and start to the painted interface
# on an empty data folder, beside the start of a bare web view page (testing/bare_page.cpp) and of
# the bare page showing each figure's own screen saved as static HTML and drawn again from its saved
# elements by React alone (ui/bench-pages), started in turn in one run,
# with the medians' ratios and a timeline; and on empty folders the
# start to the painted legal notice beside the start to the first live BTCUSDT bar painted,
# through the notice and onboarding; and on a folder with a trade plan holding a position, each
# start after a kill -9 of the one before, the start to the painted interface beside the start to
# the plan's card live again (the end-to-end tests' bench mode).
# Usage: bash scripts/bench-e2e.sh [runs, default 7]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
(cd ui && npm run --silent build && npm run --silent build:bench-pages)
dir=build/bench-e2e
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DNUVOR_TESTS=ON >/dev/null
cmake --build "$dir" -j "$(nproc)" --target nuvor_desktop_lib_tests
# The X server must not reset when one start closes its last connection while the next program
# is opening its own: that program would find no display.
NUVOR_E2E_BENCH="${1:-7}" xvfb-run -a -s "-screen 0 1600x1000x24 -noreset" \
  "$dir/nuvor-desktop/nuvor_desktop_lib_tests" --gtest_brief=1 --gtest_filter='E2eTest.Bench*:E2eProduct.Bench*'
