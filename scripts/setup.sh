#!/usr/bin/env bash
# Installs what the build needs (only what is missing), fetches PDFium, and
# builds the tree into build/.
#   scripts/setup.sh            configure and build
#   BUILD_DIR=... CMAKE_ARGS=... scripts/setup.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# Libraries and tools by Debian package; node and npm by command, since a
# machine may carry them from elsewhere (Debian's npm would conflict).
packages=(g++ clang cmake ninja-build pkg-config libgtest-dev libgmock-dev googletest
          libbenchmark-dev openjdk-17-jdk-headless zlib1g-dev python3
          libclang-rt-14-dev util-linux zip unzip strace)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Outside dependencies fetched from package registries (never committed).
for fetch in scripts/deps/*.sh; do
  [ -e "$fetch" ] || continue
  bash "$fetch"
done

build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DKORVANE_WERROR=ON ${CMAKE_ARGS:-} >/dev/null
cmake --build "$build_dir" -j"$(nproc)"
