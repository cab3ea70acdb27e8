#!/usr/bin/env bash
# The CPU statistics client: a test writer publishes a UID, a process and a
# thread map in sealed memfds; the client maps them read-only and reads
# per-UID, per-process and per-thread counters, a batch and a sweep.
set -euo pipefail
"$BUILD/frameworks/native/libs/cpustats/demo/cpustats_demo"
