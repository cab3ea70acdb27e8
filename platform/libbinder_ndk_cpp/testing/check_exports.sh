#!/bin/sh
# check_exports.sh LIB WANT...: a generated native-class library exports
# each WANT (a demangled name, or its start) and nothing of its dispatchers
# and binder classes.
set -eu
lib="$1"
shift
symbols=$(nm -D --defined-only "$lib" | c++filt)
fail=0
for want in "$@"; do
  if ! printf '%s\n' "$symbols" | grep -qF -- "$want"; then
    echo "missing export: $want"; fail=1
  fi
done
for unwanted in onTransact _class ICInterfaceData; do
  if printf '%s\n' "$symbols" | grep -q -- "$unwanted"; then
    echo "exported by mistake:"; printf '%s\n' "$symbols" | grep -- "$unwanted"; fail=1
  fi
done
exit $fail
