#!/usr/bin/env bash
# The haptic output stream writer: streams played through a fake vibrator
# service over three shared-memory queues, in synchronous and asynchronous
# mode, stopped in the middle, and against a service that refuses a Burst.
# The service prints the command sequence it received.
set -euo pipefail
"$BUILD/frameworks/native/libs/vibrator/writer/vibrator_writer_demo"
