#!/usr/bin/env bash
# Builds and starts Nuvor on Debian 12 with a desktop session: installs what is missing, builds
# the interface and the release program, then runs it. The data lives in
# ~/.local/share/com.nuvor.desktop (nuvor.sqlite).
#
# When no source file has changed since the last build that this script finished (a stamp of
# every file's name, size and time, the build outputs left out, and of the program), it starts
# the program at once.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

program="$root/build/release/nuvor-desktop/nuvor"
stamp="$root/build/release/.run-stamp"

# The digest of what the program is built from, and of the program itself.
inputs_digest() {
  {
    find . \( -path ./build -o -path ./.git -o -path ./ui/node_modules -o -path './ui/dist*' \
      -o -path ./ui/test-results -o -name .cache \) -prune -o -type f -printf '%P %s %T@\n' |
      LC_ALL=C sort
    stat -c '%s %Y' "$program" 2>/dev/null || true
  } | sha256sum | cut -d' ' -f1
}

if [ -x "$program" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$(inputs_digest)" ]; then
  echo "== nothing changed since the last build: starting"
  exec "$program"
fi

bash scripts/install-deps.sh

echo "== interface"
(cd ui && npm run --silent build)

echo "== program (release)"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
cmake --preset release >/dev/null
cmake --build --preset release --target nuvor -j "$(nproc)"

inputs_digest >"$stamp"
exec "$program"
