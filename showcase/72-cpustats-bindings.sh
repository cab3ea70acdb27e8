#!/usr/bin/env bash
# The CPU statistics bindings: a service in a stand-in process hands out its
# three sealed maps through ICpuStatsReader; a client fetches them over the
# loopback transport, each descriptor its own, and opens them with the
# client library, which never links the bindings.
set -euo pipefail
"$BUILD/frameworks/native/libs/cpustats/ifgen/tests/cpustats_stubs_demo"
