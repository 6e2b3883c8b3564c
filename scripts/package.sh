#!/usr/bin/env bash
# Builds the program alone in build/package and makes its Debian package there with CPack; prints the
# package's path on standard output, and everything else on standard error.
set -euo pipefail
cd "$(dirname "$0")/.."

tree=build/package
cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAVLEN_WERROR=ON \
  -DRAVLEN_BUILD_TESTS=OFF -DRAVLEN_BUILD_BENCHMARKS=OFF >&2
cmake --build "$tree" >&2

# A package left by an earlier run would otherwise pass for this one.
rm -f "$tree"/*.deb
(cd "$tree" && cpack -G DEB) >&2

shopt -s nullglob
debs=("$PWD/$tree"/*.deb)
if [ "${#debs[@]}" -ne 1 ]; then
  echo "cpack made ${#debs[@]} .deb files in $tree, expected one" >&2
  exit 1
fi
echo "${debs[0]}"
