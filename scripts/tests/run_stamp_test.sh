#!/usr/bin/env bash
# scripts/run.sh starts the program at once when nothing changed since the build it finished,
# and builds again after a source, an interface file or the program changed. Run on a copy of
# the script in a scratch tree whose dependency step, interface build, cmake and program are
# stand-ins that note each time they run.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
tree=$(mktemp -d)
log=$(mktemp)
trap 'rm -rf "$tree" "$log"' EXIT

mkdir -p "$tree/scripts" "$tree/ui/src" "$tree/core" "$tree/bin" "$tree/build/release/nuvor-desktop"
cp "$here/scripts/run.sh" "$tree/scripts/run.sh"
echo 'echo deps >>"'"$log"'"' >"$tree/scripts/install-deps.sh"
cat >"$tree/ui/package.json" <<'EOF'
{ "name": "stand-in", "private": true, "scripts": { "build": "echo interface >>LOG && mkdir -p dist && date +%s%N >dist/index.html" } }
EOF
sed -i "s#LOG#$log#" "$tree/ui/package.json"
echo 'export const x = 1;' >"$tree/ui/src/main.ts"
echo 'int main() {}' >"$tree/core/main.cpp"
# cmake: a configure does nothing; a build writes the program anew.
cat >"$tree/bin/cmake" <<EOF
#!/usr/bin/env bash
if [ "\$1" = --build ]; then
  echo program >>"$log"
  printf '#!/bin/sh\necho started >>"%s"\n' "$log" >"$tree/build/release/nuvor-desktop/nuvor"
  chmod +x "$tree/build/release/nuvor-desktop/nuvor"
fi
EOF
chmod +x "$tree/bin/cmake"

run() {
  : >"$log"
  PATH="$tree/bin:$PATH" bash "$tree/scripts/run.sh" >/dev/null
  tr '\n' ' ' <"$log" | sed 's/ $//'
}
expect() {
  local got
  got=$(run)
  if [ "$got" != "$2" ]; then
    echo "FAIL $1: ran '$got', expected '$2'"
    exit 1
  fi
  echo "ok   $1"
}

expect "a first start builds" "deps interface program started"
expect "an unchanged tree starts at once" "started"
expect "again" "started"
sleep 0.01
echo 'export const x = 2;' >"$tree/ui/src/main.ts"
expect "a changed interface file builds" "deps interface program started"
expect "then starts at once" "started"
touch "$tree/core/main.cpp"
expect "a touched core file builds" "deps interface program started"
echo 'int y;' >"$tree/core/new.cpp"
expect "a new file builds" "deps interface program started"
rm "$tree/build/release/nuvor-desktop/nuvor"
expect "a missing program builds" "deps interface program started"
echo '#!/bin/sh' >>"$tree/build/release/nuvor-desktop/nuvor"
expect "a changed program builds" "deps interface program started"
expect "then starts at once" "started"
echo "all passed"
