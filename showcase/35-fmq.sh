#!/usr/bin/env bash
# Two processes exchange messages through fast message queues with an event
# flag: counts and checksums on both sides must match.
set -euo pipefail
"$BUILD/system/vodara/vodara_demo"
