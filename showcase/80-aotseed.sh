#!/usr/bin/env bash
# aotseed seeds the runtime cache from a fake second system partition. It
# runs as on a device, in a private mount namespace where /data is a tmpfs
# and the partition another (so every copy crosses file systems); the
# host's /data is never reached.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin="$BUILD/system/extras/aotseed/aotseed"
if [ "$(id -u)" != 0 ]; then
  echo "skipped: a private mount namespace needs root"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat > "$work/inner.sh" <<EOF
set -eu
log() { sed -E 's/^[0-9-]+ [0-9:.]+ +[0-9]+ +[0-9]+ //'; }
mkdir /postinstall
mount -t tmpfs fake-system-other /postinstall
cd /postinstall
mkdir -p system/app/Maps/oat/x86_64 system/priv-app/Phone/oat/arm64 \
         system/framework/oat/x86_64 system/app/Radio/oat/x86
head -c 3000000 /dev/urandom > system/app/Maps/oat/x86_64/Maps.obcx
head -c 120000 /dev/urandom > system/app/Maps/oat/x86_64/Maps.vbcx
head -c 40000 /dev/urandom > system/priv-app/Phone/oat/arm64/Phone.vmi
chmod 0755 system/priv-app/Phone/oat/arm64/Phone.vmi
head -c 900000 /dev/urandom > system/framework/oat/x86_64/services.obcx
echo "no x86 cache directory" > system/app/Radio/oat/x86/Radio.obcx
echo "not pre-compiled" > system/app/Maps/Maps.bnd
mkdir -p /data/brenna-cache/x86_64 /data/brenna-cache/arm64

echo "--- without the marker"
status=0; $bin /postinstall 2> /tmp/aotseed.log || status=\$?
log < /tmp/aotseed.log; echo "exit status \$status"

touch system-other-obcx-marker
echo "--- the partition at /postinstall"
find . -type f -printf '%m %8s %P\n' | sort -k3
echo "--- aotseed /postinstall"
status=0; $bin /postinstall 2> /tmp/aotseed.log || status=\$?
log < /tmp/aotseed.log; echo "exit status \$status"
echo "--- what landed in /data/brenna-cache (mode, size, name)"
cd /data/brenna-cache && find . -printf '%y %m %8s %P\n' | sort -k4 | grep -v ' \$'
echo "--- contents compared with their sources"
cmp x86_64/system@app@Maps@Maps.bnd@classes.bcx /postinstall/system/app/Maps/oat/x86_64/Maps.obcx
cmp x86_64/system@app@Maps@Maps.bnd@classes.vbcx /postinstall/system/app/Maps/oat/x86_64/Maps.vbcx
cmp arm64/system@priv-app@Phone@Phone.bnd@classes.vmi /postinstall/system/priv-app/Phone/oat/arm64/Phone.vmi
cmp x86_64/system@framework@services.bnd@classes.bcx /postinstall/system/framework/oat/x86_64/services.obcx
echo "identical; no temporary file left: \$(find /data -name '*.tmp' | wc -l)"
EOF
# /tmp inside is the host's: keep the program's log in our own directory.
sed -i "s|/tmp/aotseed.log|$work/aotseed.log|g" "$work/inner.sh"
"$root/system/extras/aotseed/tests/with_private_data.sh" -b "$bin" -b "$root" -- /bin/bash "$work/inner.sh"
