#!/usr/bin/env bash
# Compares the korvane symbols a shared library exports with a list of
# qualified names (overloads share one line). Standard library templates
# instantiated on our types (a debug build leaves them weak and visible) are
# not the library's interface and are left out.
#   check_exports.sh <library.so> <expected list>
set -euo pipefail
lib=$1
expected=$2
actual=$(nm -DC --defined-only "$lib" | awk '{ $1 = ""; $2 = ""; sub(/^ +/, ""); print }' |
  grep '^korvane::' | grep -Ev '^[^ (]+ std::' | sed -e 's/(.*//' -e 's/\[abi:[^]]*\]//g' | sort -u)
if ! diff <(grep -v '^#' "$expected" | sed '/^$/d' | sort -u) <(echo "$actual"); then
  echo "exports of $(basename "$lib") differ from $(basename "$expected") (< expected, > actual)"
  exit 1
fi
echo "$(echo "$actual" | wc -l) exported names as listed"
