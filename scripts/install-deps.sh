#!/usr/bin/env bash
# Installs, on Debian 12, every package that building and testing Nuvor needs.
# Idempotent: it skips what is present and runs apt-get update once, only when
# something is missing. Then it installs the interface's locked npm packages.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  # toolchain
  build-essential cmake ninja-build ccache clang libclang-rt-14-dev lld pkg-config git
  # core libraries
  libboost1.81-dev libssl-dev libcurl4-openssl-dev libsqlite3-dev
  libhowardhinnant-date-dev tzdata zlib1g-dev libbrotli-dev brotli libicu-dev
  libexpected-dev libfmt-dev
  # desktop shell
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev libsecret-1-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
  xvfb xauth chromium imagemagick fonts-wqy-zenhei
  # a real Secret Service for the push channel key: the keyring daemon on a private session bus
  gnome-keyring dbus
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Node.js and npm may come from the machine image rather than from Debian.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if ((${#missing[@]})); then
  echo "[deps] installing: ${missing[*]}"
  # A desktop user is not root: the package manager then runs through sudo.
  sudo=()
  if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ -f "$here/ui/package-lock.json" ]; then
  stamp="$here/ui/node_modules/.nuvor-lock-stamp"
  if [ ! -f "$stamp" ] || ! cmp -s "$here/ui/package-lock.json" "$stamp"; then
    (cd "$here/ui" && npm ci --no-audit --no-fund)
    cp "$here/ui/package-lock.json" "$stamp"
  fi
fi
