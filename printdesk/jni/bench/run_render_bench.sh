#!/usr/bin/env bash
# Runs the render benchmark: the bridge against a plain PDFium loop and
# against pdftoppm, which this script installs (poppler-utils) if missing.
#   printdesk/jni/bench/run_render_bench.sh [BUILD_DIR] [benchmark flags]
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
build=${1:-$root/build}
shift || true
if ! command -v pdftoppm >/dev/null; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq --no-install-recommends poppler-utils
fi
cmake --build "$build" --target printpdf_render_bench pdf_fixtures pdf_java_classes >/dev/null
jni="$build/printdesk/jni"
exec "$jni/bench/printpdf_render_bench" "$jni/tests/classes" "$jni" \
  "$jni/tests/fixtures/dense.pdf" "$@"
