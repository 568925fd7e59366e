#!/usr/bin/env bash
# Builds the Debian package from the build tree and checks its file list.
# Usage: check-deb.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cpack --config "$build/CPackConfig.cmake" -B "$work" >/dev/null
deb=$(ls "$work"/vorn_*.deb)
lista=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/include/vorn/cVornDll.hpp ./usr/include/vorn/vorn.h ./usr/include/vorn/version.hpp \
         ./usr/bin/vornctl ./usr/bin/vorn-sim ./usr/lib/cmake/vorn/vornConfig.cmake \
         ./usr/lib/cmake/vorn/vornConfigVersion.cmake ./usr/lib/pkgconfig/vorn.pc; do
  grep -qx "$f" <<<"$lista" || { echo "missing from the package: $f"; exit 1; }
done
grep -q '^./usr/lib/libvorn.so.0.1.0$' <<<"$lista" || grep -q 'libvorn.so.0' <<<"$lista" || { echo "no library"; exit 1; }
dpkg-deb -f "$deb" Depends | grep -q libc6 || { echo "no computed dependencies"; exit 1; }
echo "$(basename "$deb"): $(wc -l <<<"$lista") entries"
