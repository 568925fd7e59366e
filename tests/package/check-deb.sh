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
    # Those still installed: a purged local package is unknown to apt.
    left=$({ dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' libvorn0 libvorn-dev vorn-tools python3-vorn 2>/dev/null ||
      true; } | awk '$2 ~ /^.[ic]/ {print $1}')
    if [ -n "$left" ]; then
      # shellcheck disable=SC2086
      apt-get purge -y -qq -o DPkg::Lock::Timeout=300 $left >/dev/null
    fi
    if [ -z "$had_state" ]; then rm -rf /var/lib/vornd; fi
    if [ -z "$had_etc" ]; then rm -rf /etc/vornd; fi
    if [ -z "$had_user" ] && getent passwd vornd >/dev/null; then deluser --quiet --system vornd >/dev/null 2>&1; fi
    if [ -z "$had_user" ] && getent group vornd >/dev/null; then delgroup --quiet --system vornd >/dev/null 2>&1; fi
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
     ./usr/share/doc/vorn-tools/examples/vornd.toml ./usr/share/man/man5/vornd.toml.5.gz
     ./usr/share/doc/vorn-tools/examples/vornd-alerts.yml ./usr/share/doc/vorn-tools/openapi.json"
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
depends "$work/vorn-tools_${version}_$arch.deb" | grep -qw 'adduser' || { echo "vorn-tools: no adduser"; exit 1; }
dpkg-deb -I "$work/libvorn0_${version}_$arch.deb" shlibs | grep -qx "libvorn 0 libvorn0 (>= $version)" ||
  { echo "libvorn0: no shlibs entry"; exit 1; }

# vornd's unit: its own user, and a sandbox that systemd rates "OK" (an
# exposure of at most 3.0 out of 10).
if [ -n "$vornd_files" ]; then
  for script in postinst prerm postrm; do
    dpkg-deb -I "$work/vorn-tools_${version}_$arch.deb" "$script" >/dev/null || { echo "vorn-tools: no $script"; exit 1; }
  done
  unit=$work/x/usr/lib/systemd/system/vornd.service
  grep -qx 'User=vornd' "$unit" || { echo "vornd.service: not run as vornd"; exit 1; }
  if command -v systemd-analyze >/dev/null; then
    exposure=$(systemd-analyze security --offline=yes "$unit" 2>&1 |
      sed -n 's/.*Overall exposure level for vornd\.service: \([0-9.]*\).*/\1/p')
    test -n "$exposure" || { echo "vornd.service: systemd-analyze security gave no exposure level"; exit 1; }
    awk -v e="$exposure" 'BEGIN { exit !(e <= 3.0) }' || { echo "vornd.service: exposure $exposure, above 3.0"; exit 1; }
    echo "vornd.service: exposure $exposure"
  fi
fi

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
# vornd's user and state: what the packages create is taken away again
# afterwards, what was there before is left alone. A state directory as an
# older vornd (run as root) left it is made the new user's.
had_user=$(getent passwd vornd >/dev/null && echo yes || true)
had_state=$(test -e /var/lib/vornd && echo yes || true)
had_etc=$(test -e /etc/vornd && echo yes || true)
if [ -n "$vornd_files" ] && [ -z "$had_state" ]; then
  mkdir -p /var/lib/vornd
  (umask 022 && echo old >/var/lib/vornd/records.db)
fi
if [ -n "$vornd_files" ] && [ -z "$had_etc" ]; then
  mkdir -p /etc/vornd
  (umask 077 && echo '# an older site configuration' >/etc/vornd/vornd.toml)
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
  check_vornd_user() {
    # user, group, home, shell; the groups; the directories' owners and modes
    test "$(getent passwd vornd | cut -d: -f6,7)" = "/var/lib/vornd:/usr/sbin/nologin" ||
      { echo "vornd user: $(getent passwd vornd)"; exit 1; }
    test "$(id -gn vornd)" = vornd || { echo "vornd user: primary group $(id -gn vornd)"; exit 1; }
    id -nG vornd | tr ' ' '\n' | grep -qx dialout || { echo "vornd user: not in dialout"; exit 1; }
    test "$(stat -c '%a %U:%G' /var/lib/vornd)" = "750 vornd:vornd" ||
      { echo "/var/lib/vornd: $(stat -c '%a %U:%G' /var/lib/vornd)"; exit 1; }
    test "$(stat -c '%a %U:%G' /etc/vornd)" = "750 root:vornd" || { echo "/etc/vornd: $(stat -c '%a %U:%G' /etc/vornd)"; exit 1; }
    if [ -z "$had_state" ]; then
      test "$(stat -c '%a %U:%G' /var/lib/vornd/records.db)" = "640 vornd:vornd" ||
        { echo "an older store: $(stat -c '%a %U:%G' /var/lib/vornd/records.db)"; exit 1; }
    fi
    if [ -z "$had_etc" ]; then
      test "$(stat -c '%a %U:%G' /etc/vornd/vornd.toml)" = "640 root:vornd" ||
        { echo "an older configuration: $(stat -c '%a %U:%G' /etc/vornd/vornd.toml)"; exit 1; }
    fi
  }
  check_vornd_user
  # Installed again, as an upgrade would: the same user, once.
  dpkg -i "$work/vorn-tools_${version}_$arch.deb" >/dev/null
  check_vornd_user
  test "$(getent passwd | grep -c '^vornd:')" = 1 || { echo "vornd user: more than one"; exit 1; }
fi
bash -c 'source /usr/share/bash-completion/completions/vornctl && complete -p vornctl' >/dev/null
test "$(cd / && /usr/bin/python3 -c 'import vorn; print(vorn.__version__, vorn.version())')" = "$version $version"
"$src/tests/consumer/run.sh" system "$src/tests/consumer" "$version"
if [ -n "$vornd_files" ]; then
  # Purged, vorn-tools leaves the user and the site's records.
  apt-get purge -y -qq -o DPkg::Lock::Timeout=300 vorn-tools >/dev/null
  getent passwd vornd >/dev/null || { echo "purging vorn-tools removed the vornd user"; exit 1; }
  if [ -z "$had_state" ]; then
    test -f /var/lib/vornd/records.db || { echo "purging vorn-tools removed the store"; exit 1; }
  fi
  if [ -z "$had_etc" ]; then
    test -f /etc/vornd/vornd.toml || { echo "purging vorn-tools removed the configuration"; exit 1; }
  fi
fi
echo "installed, used and removed: ${debs[*]##*/}"
