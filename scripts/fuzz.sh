#!/usr/bin/env bash
# Runs every fuzz target for longer than the test command does, from its seed
# corpus, in the AddressSanitizer build (build-asan/, set up if missing).
#   scripts/fuzz.sh [SECONDS] [ctest args]   each target for SECONDS (default 300)
#   KORVANE_FUZZ_UPDATE_SEEDS=1 scripts/fuzz.sh 60
#       also merges the new inputs that add coverage into the seed corpora
#       (`corpus/<target>/` beside each fuzzer's source), to be committed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-300}
shift || true
if [ ! -f build-asan/CTestTestfile.cmake ] || [ "${KORVANE_FUZZ_REBUILD:-1}" = 1 ]; then
  BUILD_DIR=build-asan CMAKE_ARGS="-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DKORVANE_SANITIZE=address,undefined -DKORVANE_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug" \
    scripts/setup.sh
fi
KORVANE_FUZZ_SECONDS=$seconds ctest --test-dir build-asan -L fuzz --timeout $((seconds + 600)) \
  -j"$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))" --output-on-failure "$@"
