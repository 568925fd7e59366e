#!/usr/bin/env bash
# Installs the Python module with pip into a fresh virtual environment, from a
# copy of the source tree and without the network, then imports it there.
# Usage: check-pip.sh SOURCE_DIR LIBRARY VERSION
set -euo pipefail
src=$1
library=$2
version=$3
python=/usr/bin/python3
if ! "$python" -c 'import ensurepip, venv, setuptools, wheel' 2>/dev/null; then
  echo "SKIP: python3-venv, python3-setuptools or python3-wheel is missing (scripts/install-deps)"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir "$work/src"
cp -r "$src/pyproject.toml" "$src/README.md" "$src/LICENSE" "$src/python" "$work/src/"
# Debian's setuptools and wheel from the system, so that nothing is fetched.
"$python" -m venv --system-site-packages "$work/venv"
"$work/venv/bin/pip" install --quiet --no-index --no-build-isolation "$work/src"

cd "$work"
got=$(VORN_LIBRARY="$library" "$work/venv/bin/python" -c \
  'import vorn; print(vorn.__file__.startswith("'"$work/venv/"'"), vorn.__version__, vorn.version())')
test "$got" = "True $version $version" || { echo "installed module: got '$got', want 'True $version $version'"; exit 1; }
"$work/venv/bin/pip" show vorn >"$work/show"
grep -qx "Version: $version" "$work/show" || { echo "pip does not report version $version"; exit 1; }
echo "pip installed vorn $version into a virtual environment"
