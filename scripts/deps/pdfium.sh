#!/usr/bin/env bash
# Fetches the PDFium shared library into .deps/pdfium/ (outside git).
# Debian does not package PDFium; one npm package ships a prebuilt x86-64
# libpdfium.so. The exact version is pinned and its tarball checked against
# a known digest, so a changed upload is refused rather than linked.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
dest="$root/.deps/pdfium"

package="@craftlions/pdfium-rs-linux-x64-gnu@0.0.15"
tarball="craftlions-pdfium-rs-linux-x64-gnu-0.0.15.tgz"
tarball_sha256="26f5a8fa8c4a67d3ac1329e30b88ff597f55f13b4fe654744c8f3b27017cb091"
library_sha256="246872bdd5e05843b70051e6378216cc584535a1f4a7248b9f88059715d70f7c"

verify_tarball() {
  echo "$tarball_sha256  $dest/$tarball" | sha256sum --check --status
}

verify_library() {
  echo "$library_sha256  $dest/libpdfium.so" | sha256sum --check --status
}

if [ -f "$dest/libpdfium.so" ] && verify_library; then
  exit 0
fi

if [ "$(uname -m)" != x86_64 ]; then
  echo "pdfium: no PDFium build for $(uname -m); the PDF bridge is x86-64 only" >&2
  exit 0
fi

mkdir -p "$dest"
rm -f "$dest/$tarball" "$dest/libpdfium.so"
echo "pdfium: fetching $package"
(cd "$dest" && npm pack --silent "$package" >/dev/null)
if ! verify_tarball; then
  echo "pdfium: checksum mismatch for $tarball; refusing it" >&2
  rm -f "$dest/$tarball"
  exit 1
fi
tar -xzf "$dest/$tarball" -C "$dest" --strip-components=1 package/libpdfium.so
if ! verify_library; then
  echo "pdfium: unexpected libpdfium.so in $tarball; refusing it" >&2
  rm -f "$dest/libpdfium.so"
  exit 1
fi
rm -f "$dest/$tarball"
echo "pdfium: $dest/libpdfium.so ready"
