#!/usr/bin/env bash
# Builds the optimised tree, starts the test servers and runs the hot-path benchmarks:
# scripts/bench.sh [extra Google Benchmark options, e.g. --benchmark_filter=postgresql]
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh >/dev/null
bash scripts/build.sh release
eval "$(bash scripts/test-servers.sh start)"
./build/release/bench/ravlen_benchmarks "$@"
