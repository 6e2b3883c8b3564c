#!/usr/bin/env bash
# Configures and builds one build tree: scripts/build.sh [release|sanitize]
set -euo pipefail
cd "$(dirname "$0")/.."

kind="${1:-release}"
case "$kind" in
  release) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  sanitize) flags=(-DCMAKE_BUILD_TYPE=Debug -DRAVLEN_SANITIZE=ON -DRAVLEN_BUILD_BENCHMARKS=OFF) ;;
  *) echo "unknown build kind: $kind (release or sanitize)" >&2; exit 2 ;;
esac

cmake -S . -B "build/$kind" -G Ninja -DRAVLEN_WERROR=ON "${flags[@]}" >/dev/null
cmake --build "build/$kind"
