#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite:
#   1. an AddressSanitizer + UndefinedBehaviorSanitizer build with clang,
#      which also runs the fuzz targets briefly;
#   2. a ThreadSanitizer build with clang;
#   3. an i386 build with gcc -m32, its tests run under qemu-i386;
#   4. the release build with gcc, whose ctest summary ends the output.
# Pass ctest arguments to narrow the run, e.g. scripts/test.sh -L pkgcache
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)

if [ "${SKIP_SANITIZERS:-0}" != 1 ]; then
  BUILD_DIR=build-asan CMAKE_ARGS="-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DKORVANE_SANITIZE=address,undefined -DKORVANE_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug" \
    scripts/setup.sh
  echo "== sanitizer build: tests and fuzzers"
  # JVM-hosted tests run only in the plain build (the JVM does not load
  # sanitized libraries without preloading the runtime).
  # The fuzzers run after the other tests: each keeps a core busy for its
  # whole budget, and tests that wait on a peer thread within a fixed limit
  # should not compete with them.
  ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-asan -LE 'jvm|fuzz' -j"$jobs" \
    --output-on-failure "$@"
  ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-asan -L fuzz -j"$jobs" \
    --output-on-failure "$@"

  BUILD_DIR=build-tsan CMAKE_ARGS="-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DKORVANE_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo" \
    scripts/setup.sh
  echo "== thread sanitizer build: tests"
  TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan -LE jvm -j"$jobs" \
    --output-on-failure "$@"
fi

if [ "${SKIP_I386:-0}" != 1 ]; then
  scripts/i386-env.sh
  BUILD_DIR=build-i386 CMAKE_ARGS="-DCMAKE_TOOLCHAIN_FILE=cmake/i386.cmake" scripts/setup.sh
  echo "== i386 build: tests under qemu-i386"
  ctest --test-dir build-i386 -LE jvm -j"$jobs" --output-on-failure "$@"
fi

scripts/setup.sh
echo "== release build: tests"
ctest --test-dir build -j"$jobs" --output-on-failure "$@"
