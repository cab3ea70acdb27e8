#!/usr/bin/env bash
# The vibrator bindings: a manager in another loopback process, found by name
# and called through its proxy, then the same manager in this process.
set -euo pipefail
"$BUILD/hardware/interfaces/vibrator/tests/vibrator_demo"
