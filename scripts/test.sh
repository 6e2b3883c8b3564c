#!/usr/bin/env bash
# Installs what ravlen needs, builds it twice (optimised, and with address and undefined-behaviour
# sanitizers) and runs every test against both builds.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# Throwaway PostgreSQL and MariaDB servers on loopback for the tests; they keep running afterwards.
echo "=== test servers"
bash scripts/test-servers.sh start >/dev/null
servers_env="$(bash scripts/test-servers.sh env)"
eval "$servers_env"

for kind in release sanitize; do
  echo "=== $kind build"
  bash scripts/build.sh "$kind"
done

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
for kind in release sanitize; do
  echo "=== $kind tests"
  ctest --test-dir "build/$kind" --output-on-failure -j2
done

# One large table copied as four partitions by a real Slurm job array, both directions, with a
# cancelled partition run again alone (about two minutes, and one more to install Slurm).
echo "=== scale-out on Slurm"
RAVLEN_BIN="build/release/src/ravlen" bash scripts/scale-out-test.sh 1000000

# The Debian package built, installed on this machine, checked and purged again (a program-only build
# in build/package, a few minutes).
echo "=== Debian package"
bash scripts/package-test.sh
