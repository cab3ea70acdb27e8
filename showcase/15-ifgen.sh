#!/usr/bin/env bash
# The interface generator: a package's derived hash, then a generated binding
# at work across two loopback processes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
echo "== derived interface hash of the test package"
python3 "$root/tools/ifgen/ifgen.py" --defs "$root/tools/ifgen/tests/ifgen" \
  --print-hash korvane.ifgen.test
echo "== a proxy and a stub generated from it"
"$BUILD/tools/ifgen/tests/ifgen_demo"
