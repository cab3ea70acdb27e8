#!/usr/bin/env bash
# Runs one group of the bridge's JVM tests under -Xcheck:jni and fails on
# any JNI warning, even when every case passed.
#   run_jvm_test.sh JAVA CLASSES LIBDIR FIXTURES GROUP
set -uo pipefail
java=$1 classes=$2 libdir=$3 fixtures=$4 group=$5
log=$(mktemp)
trap 'rm -f "$log"' EXIT
"$java" -Xcheck:jni -Xss4m --add-opens java.base/java.io=ALL-UNNAMED \
  -Djava.library.path="$libdir" -cp "$classes" \
  com.korvane.printdesk.pdf.PdfSessionTests "$fixtures" "$group" >"$log" 2>&1
status=$?
cat "$log"
if grep -qE 'WARNING|FATAL ERROR|hs_err' "$log"; then
  echo "run_jvm_test: JNI check reported problems" >&2
  exit 1
fi
exit $status
