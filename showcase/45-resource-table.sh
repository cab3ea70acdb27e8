#!/usr/bin/env bash
# The resource library and the manifest scan: a package archive is written,
# its compiled resource table loaded and checked, and the resources its
# manifest reaches at start-up are listed.
set -euo pipefail
"$BUILD/frameworks/base/libs/korvanefw/manifest_scan_demo"
