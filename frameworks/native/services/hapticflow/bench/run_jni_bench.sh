#!/usr/bin/env bash
# nativeAdvancePlayhead from 8 threads on 8 streams against an empty native
# call in the same JVM (the suite's host library provides both).
#   bench/run_jni_bench.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/../../../../.." && pwd)
build=${1:-$root/build}
dir="$build/frameworks/native/services/hapticflow/tests"
java -Dhapticflow.library=hapticflow_jvmhost -Djava.library.path="$dir" -cp "$dir/classes" \
  com.korvane.server.vibrator.HapticFlowBench
