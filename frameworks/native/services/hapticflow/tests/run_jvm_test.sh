#!/usr/bin/env bash
# Runs one group of the haptic JVM suite under -Xcheck:jni and fails on any
# JNI warning, even when every case passed.
#   run_jvm_test.sh JAVA CLASSES LIBDIR GROUP
set -uo pipefail
java=$1 classes=$2 libdir=$3 group=$4
log=$(mktemp)
trap 'rm -f "$log"' EXIT
"$java" -Xcheck:jni -Dhapticflow.library=hapticflow_jvmhost -Djava.library.path="$libdir" \
  -cp "$classes" com.korvane.server.vibrator.HapticFlowTests "$group" >"$log" 2>&1
status=$?
cat "$log"
if grep -qE 'WARNING|FATAL ERROR|hs_err' "$log"; then
  echo "run_jvm_test: JNI check reported problems" >&2
  exit 1
fi
exit $status
