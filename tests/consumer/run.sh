#!/usr/bin/env bash
# Builds and runs consumers of an installed vorn: C++ through find_package
# and through pkg-config (vorn.pc), C through vorn-c.pc; and checks that the C++ header
# refuses a standard below C++20.
# Usage: run.sh tree BUILD_DIR SOURCE_DIR VERSION   (installs BUILD_DIR into a scratch prefix)
#        run.sh system SOURCE_DIR VERSION           (the installed Debian packages, under /usr)
#        run.sh subdir VORN_SOURCE SOURCE_DIR       (vorn built inside a consumer by add_subdirectory)
set -euo pipefail
mode=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

case $mode in
  tree)
    build=$1 src=$2 version=$3
    prefix="$work/prefix"
    cmake --install "$build" --prefix "$prefix" >/dev/null
    libdir=$(dirname "$(find "$prefix" -name libvorn.so | head -n 1)")
    for f in include/vorn/cVornDll.hpp include/vorn/vorn.h include/vorn/version.hpp; do
      test -f "$prefix/$f" || { echo "not installed: $f"; exit 1; }
    done
    test -x "$prefix/bin/vornctl" && test -x "$prefix/bin/vorn-sim"
    export LD_LIBRARY_PATH="$libdir"
    export PKG_CONFIG_PATH="$libdir/pkgconfig"
    cmake_prefix=(-DCMAKE_PREFIX_PATH="$prefix")
    want_cflags="-std=c++20 -I$prefix/include"
    ;;
  subdir)
    # Every dependency of the tools and vornd is installed here: the
    # consumer's configure must not need them, nor build them.
    vorn=$1 src=$2
    shift 2
    cmake -S "$src/subdir" -B "$work/subdir-build" -DVORN_SOURCE_DIR="$vorn" "$@" >"$work/configure.log" ||
      { cat "$work/configure.log"; exit 1; }
    cmake --build "$work/subdir-build" -j 2 >"$work/build.log" || { tail -n 40 "$work/build.log"; exit 1; }
    built=$(find "$work/subdir-build" -type f -executable \( -name vornctl -o -name vorn-sim -o -name vornd \))
    test -z "$built" || { echo "built without being asked: $built"; exit 1; }
    "$work/subdir-build/consumer"
    "$work/subdir-build/c-consumer"
    echo "a consumer built vorn by add_subdirectory and ran against it"
    exit 0
    ;;
  system)
    src=$1 version=$2
    cmake_prefix=()
    want_cflags="-std=c++20"   # /usr/include needs no -I
    ;;
  *) echo "usage: run.sh tree BUILD_DIR SOURCE_DIR VERSION | run.sh system SOURCE_DIR VERSION | run.sh subdir VORN_SOURCE SOURCE_DIR [CMAKE_ARGS...]"; exit 2 ;;
esac

cmake -S "$src/cmake" -B "$work/cmake-build" "${cmake_prefix[@]}" -DVORN_VERSION="$version" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
"$work/cmake-build/consumer"

test "$(pkg-config --modversion vorn)" = "$version" || { echo "pkg-config reports $(pkg-config --modversion vorn)"; exit 1; }
cflags=$(pkg-config --cflags vorn | xargs)
test "$cflags" = "$want_cflags" || { echo "pkg-config --cflags: '$cflags', want '$want_cflags'"; exit 1; }
# shellcheck disable=SC2046 # the flags are words
c++ "$src/main.cpp" -o "$work/pc-consumer" $(pkg-config --cflags --libs vorn)
"$work/pc-consumer"

# A C host, through vorn-c.pc.
test "$(pkg-config --modversion vorn-c)" = "$version"
# shellcheck disable=SC2046
cc -std=c11 -Wall -Werror "$src/main.c" -o "$work/c-consumer" $(pkg-config --cflags --libs vorn-c)
"$work/c-consumer"

# shellcheck disable=SC2046
if c++ $(pkg-config --cflags vorn) -std=c++17 -fsyntax-only "$src/main.cpp" 2>"$work/c++17.log"; then
  echo "the C++ header compiled as C++17"
  exit 1
fi
grep -q "needs C++20" "$work/c++17.log" || { echo "no plain message below C++20:"; cat "$work/c++17.log"; exit 1; }
echo "consumers built and ran against vorn $version ($mode)"
