#!/usr/bin/env bash
# Installs the built tree into a scratch prefix, then builds and runs two
# consumers against it: one through find_package, one through pkg-config.
# Usage: run.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
test -f "$work/prefix/include/vorn/cVornDll.hpp"
test -f "$work/prefix/include/vorn/vorn.h"
test -f "$work/prefix/include/vorn/version.hpp"
ls "$work/prefix"/lib*/libvorn.so.* >/dev/null
test -x "$work/prefix/bin/vornctl"
test -x "$work/prefix/bin/vorn-sim"

libdir=$(dirname "$(ls "$work/prefix"/lib*/libvorn.so | head -n 1)")

cmake -S "$src/cmake" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
LD_LIBRARY_PATH="$libdir" "$work/cmake-build/consumer"

export PKG_CONFIG_PATH="$libdir/pkgconfig"
test "$(pkg-config --modversion vorn)" = "$(grep -o '"[0-9.]*"' "$work/prefix/include/vorn/version.hpp" | tr -d '"')"
c++ -std=c++20 "$src/main.cpp" -o "$work/pc-consumer" $(pkg-config --cflags --libs vorn)
LD_LIBRARY_PATH="$libdir" "$work/pc-consumer"
echo "consumers built and ran against the installed tree"
