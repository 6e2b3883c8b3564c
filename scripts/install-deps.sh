#!/usr/bin/env bash
# Installs everything ravlen needs to build, test and run on Debian 12, from Debian's packages only.
set -euo pipefail

packages=(
  # toolchain
  # git records the build's source revision in the version text
  g++ cmake ninja-build pkg-config git
  # database client libraries
  libpq-dev libmariadb-dev unixodbc unixodbc-dev
  # ODBC drivers (PostgreSQL and MariaDB prove the ODBC executor in tests; FreeTDS for SQL Server)
  odbc-postgresql odbc-mariadb tdsodbc
  # libraries
  nlohmann-json3-dev libcpp-httplib-dev libfmt-dev libabsl-dev
  # Unicode character classes for the identifier quoting rules
  libicu-dev
  # SHA-256 and a constant-time comparison for the API's access token (cpp-httplib links it too)
  libssl-dev
  # the API's transfer records in its state folder
  libsqlite3-dev
  # IANA time zones, read for MySQL connections' loc setting
  tzdata
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # database servers and clients the tests start on loopback; psql also loads PostgreSQL targets on request
  postgresql-15 postgresql-client-15 mariadb-server mariadb-client
  # /usr/bin/time -v: peak memory of ravlen in scripts/bench-transfer.sh
  time
  # the README's API example talks to the server with curl; scripts/fault-tests.sh reads its answers with jq
  curl jq
  # scripts/scale-out-test.sh: a one-node Slurm for job arrays, and pgrep/pkill for its daemons
  slurm-wlm munge procps
  # scripts/package.sh: CPack computes the package's dependencies with dpkg-shlibdeps (dpkg-dev), and
  # finds the binaries to run it on with file
  dpkg-dev file
  # scripts/package-test.sh checks the unit with systemd-analyze verify (works here without systemd running)
  systemd
  # tests/web/page_test.py: the web page at / in headless Chromium, driven through Selenium
  chromium chromium-driver python3-selenium
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${packages[@]}"
