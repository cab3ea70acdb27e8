#!/usr/bin/env bash
# The binder stand-in: an echo service in a loopback process, registered with
# the service manager, found by name and called through its proxy; a binder
# passed out and back, a descriptor passed through, the caller's identity,
# a service-specific error and an unknown code.
set -euo pipefail
"$BUILD/platform/libbinder_ndk/binder_demo"
