#!/usr/bin/env bash
# Installs the build into a scratch prefix and builds an outside application
# against it through the CMake package and through pkg-config.
# Usage: check-install.sh <build dir> <scratch dir> <extra compiler/linker flags>
set -euo pipefail
build=$1 scratch=$2 flags=${3:-}
here=$(cd "$(dirname "$0")" && pwd)

rm -rf "$scratch"
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
cmake --install "$build" --prefix "$prefix" --component simulation >/dev/null

for dir in lib include lib/cmake/Trelvik lib/pkgconfig; do
  [ -d "$prefix/$dir" ] || { echo "missing $dir in the installed tree"; exit 1; }
done

PKG_CONFIG_PATH=$prefix/lib/pkgconfig cmake -S "$here/consumer" -B "$scratch/consumer" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
PKG_CONFIG_PATH=$prefix/lib/pkgconfig cmake --build "$scratch/consumer" >/dev/null

expected='{"gain":[1.5,2]} 3 4 31 3.03-903 (307d7a67b) 4095 408 13520'
for program in consumer consumer_pkgconfig; do
  # The libraries' installed run path names the board's /opt/trelvik, not the scratch prefix.
  actual=$(LD_LIBRARY_PATH=$prefix/lib "$scratch/consumer/$program")
  if [ "$actual" != "$expected" ]; then
    echo "$program printed '$actual', expected '$expected'"
    exit 1
  fi
done
echo "installed tree usable through find_package and pkg-config"
