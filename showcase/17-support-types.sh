#!/usr/bin/env bash
# The small interface libraries: the input processor (native-class), the
# input vibration and DRM types (Parcel-class), the secure element reset
# reasons (table-of-operations) and the queue time-out conversion.
set -euo pipefail
"$BUILD/hardware/interfaces/input/support_types_demo"
