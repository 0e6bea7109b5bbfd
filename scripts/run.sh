#!/usr/bin/env bash
# Builds and starts Nuvor on Debian 12 with a desktop session: installs what is missing, builds
# the interface and the release program, then runs it. The data lives in
# ~/.local/share/com.nuvor.desktop (nuvor.sqlite).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh

echo "== interface"
(cd ui && npm run --silent build)

echo "== program (release)"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
cmake --preset release >/dev/null
cmake --build --preset release --target nuvor -j "$(nproc)"

exec "$root/build/release/nuvor-desktop/nuvor"
