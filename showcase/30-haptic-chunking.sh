#!/usr/bin/env bash
# The haptic control-point engine: a producer writes a short effect into a
# shared-memory ring (perceptual swell, a click primitive, a physical fade, a
# quiet stretch, an end marker); the engine renders 20 ms windows of packets.
set -euo pipefail
"$BUILD/frameworks/native/libs/vibrator/chunking/chunking_demo"
