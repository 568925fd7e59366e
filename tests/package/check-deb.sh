#!/usr/bin/env bash
# Builds the Debian packages from the build tree, checks what each holds and
# depends on, runs lintian on them and, as root, installs them, builds the
# consumers against them and removes them again.
# Usage: check-deb.sh BUILD_DIR SOURCE_DIR VERSION
set -euo pipefail
build=$1
src=$2
version=$3
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
lib=usr/lib/$multiarch
work=$(mktemp -d)
installed=""
cleanup() {
  if [ -n "$installed" ]; then
    apt-get purge -y -qq -o DPkg::Lock::Timeout=300 libvorn0 libvorn-dev vorn-tools python3-vorn >/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

cpack --config "$build/CPackConfig.cmake" -B "$work" >/dev/null

# package, architecture, then the files it must hold. vornd is in
# vorn-tools when the build has it.
vornd_files=""
if [ -x "$build/tools/vornd/vornd" ]; then
  vornd_files=" ./usr/bin/vornd ./usr/share/man/man8/vornd.8.gz ./usr/lib/systemd/system/vornd.service
     ./usr/share/doc/vorn-tools/examples/vornd.toml"
fi
expect=(
  "libvorn0 $arch ./$lib/libvorn.so.0 ./$lib/libvorn.so.$version ./usr/share/doc/libvorn0/copyright
     ./usr/share/doc/libvorn0/changelog.gz"
  "libvorn-dev $arch ./$lib/libvorn.so ./usr/include/vorn/cVornDll.hpp ./usr/include/vorn/vorn.h
     ./usr/include/vorn/version.hpp ./$lib/cmake/vorn/vornConfig.cmake ./$lib/cmake/vorn/vornConfigVersion.cmake
     ./$lib/pkgconfig/vorn.pc ./$lib/pkgconfig/vorn-c.pc
     ./usr/share/doc/libvorn-dev/copyright"
  "vorn-tools $arch ./usr/bin/vornctl ./usr/bin/vorn-sim ./usr/share/man/man1/vornctl.1.gz
     ./usr/share/man/man1/vorn-sim.1.gz ./usr/share/bash-completion/completions/vornctl
     ./usr/share/doc/vorn-tools/copyright$vornd_files"
  "python3-vorn all ./usr/lib/python3/dist-packages/vorn/__init__.py ./usr/share/doc/python3-vorn/copyright"
)
debs=()
for row in "${expect[@]}"; do
  read -r -a words <<<"$row"
  name=${words[0]} a=${words[1]}
  deb="$work/${name}_${version}_${a}.deb"
  test -f "$deb" || { echo "no package $(basename "$deb"); built: $(cd "$work" && ls ./*.deb)"; exit 1; }
  debs+=("$deb")
  files=$(dpkg-deb -c "$deb" | awk '{print $6}')
  for f in "${words[@]:2}"; do
    grep -qxF "$f" <<<"$files" || { echo "$name lacks $f"; exit 1; }
  done
  # Every file in one package only, and nothing outside /usr.
  if grep -v '^\./usr/' <<<"$files" | grep -qv '^\./$'; then echo "$name installs outside /usr"; exit 1; fi
  echo "$name: $(grep -cv '/$' <<<"$files") files"
done
all_files=$(for d in "${debs[@]}"; do dpkg-deb -c "$d" | awk '$1 !~ /^d/ {print $6}'; done | sort)
dups=$(uniq -d <<<"$all_files")
test -z "$dups" || { echo "in more than one package: $dups"; exit 1; }

# The programs are stripped; the library package is found by what links it.
dpkg-deb -x "$work/vorn-tools_${version}_$arch.deb" "$work/x"
for p in "$work"/x/usr/bin/*; do
  file "$p" | grep -q ', stripped' || { echo "not stripped: $p"; exit 1; }
done
depends() { dpkg-deb -f "$1" Depends; }
depends "$work/libvorn0_${version}_$arch.deb" | grep -q 'libc6' || { echo "libvorn0: no computed dependencies"; exit 1; }
depends "$work/libvorn-dev_${version}_$arch.deb" | grep -qF "libvorn0 (= $version)" || { echo "libvorn-dev: no libvorn0"; exit 1; }
depends "$work/vorn-tools_${version}_$arch.deb" | grep -qF "libvorn0 (= $version)" || { echo "vorn-tools: no libvorn0"; exit 1; }
depends "$work/python3-vorn_${version}_all.deb" | grep -q 'libvorn0' || { echo "python3-vorn: no libvorn0"; exit 1; }
dpkg-deb -I "$work/libvorn0_${version}_$arch.deb" shlibs | grep -qx "libvorn 0 libvorn0 (>= $version)" ||
  { echo "libvorn0: no shlibs entry"; exit 1; }

# lintian: no errors (warnings are listed).
lintian --fail-on error "${debs[@]}" 2>&1 | tee "$work/lintian.log"
echo "lintian: $(grep -c '^E:' "$work/lintian.log" || true) errors, $(grep -c '^W:' "$work/lintian.log" || true) warnings"

if [ "$(id -u)" -ne 0 ]; then
  echo "not root: the packages are not installed"
  exit 0
fi
if dpkg-query -W -f='${Status}\n' libvorn0 libvorn-dev vorn-tools python3-vorn 2>/dev/null | grep -q 'ok installed'; then
  echo "vorn packages already installed on this machine: the install step is left out"
  exit 0
fi
installed=yes
apt-get install -y -qq -o DPkg::Lock::Timeout=300 --no-install-recommends "${debs[@]}" >/dev/null
vornctl --help >/dev/null
vorn-sim --help >/dev/null
if [ -n "$vornd_files" ]; then
  vornd --config /usr/share/doc/vorn-tools/examples/vornd.toml --check-config >/dev/null
  if command -v systemd-analyze >/dev/null; then
    systemd-analyze verify /usr/lib/systemd/system/vornd.service
  fi
fi
bash -c 'source /usr/share/bash-completion/completions/vornctl && complete -p vornctl' >/dev/null
test "$(cd / && /usr/bin/python3 -c 'import vorn; print(vorn.__version__, vorn.version())')" = "$version $version"
"$src/tests/consumer/run.sh" system "$src/tests/consumer" "$version"
echo "installed, used and removed: ${debs[*]##*/}"
