#!/usr/bin/env bash
# The PDF print session bridge in the real JVM: page sizes and content
# boxes of a generated PDF, a rendered page (PPM and a text sketch), banded
# rendering, and a two-up copy that is reopened and rendered.
set -euo pipefail
jni="$BUILD/printdesk/jni"
if [ ! -f "$jni/libprintpdf_jni.so" ]; then
  echo "libprintpdf_jni was not built (PDFium is x86-64 only)"
  exit 0
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
java -Xcheck:jni --add-opens java.base/java.io=ALL-UNNAMED \
  -Djava.library.path="$jni" -cp "$jni/tests/classes" \
  com.korvane.printdesk.pdf.PdfShowcase "$jni/tests/fixtures/shapes.pdf" "$out"
echo "files written: $(cd "$out" && ls | tr '\n' ' ')"
