#!/usr/bin/env bash
# Installs what ravlen needs, builds it and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/build.sh release

ravlen=build/release/src/ravlen
"$ravlen" -version
"$ravlen" -h
