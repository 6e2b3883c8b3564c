#!/usr/bin/env bash
# Installs what ravlen needs, builds it and serves the HTTP API on port 9000 (RAVLEN_PORT to
# change it) until stopped.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/build.sh release

# psql on Debian's PATH is a Perl wrapper that costs about 45 ms for each chunk it loads; the
# client's own binary is the same program without that cost.
for psql_dir in /usr/lib/postgresql/*/bin; do
  if [[ -x "$psql_dir/psql" ]]; then PATH="$psql_dir:$PATH"; fi
done
export PATH

ravlen=build/release/src/ravlen
"$ravlen" -version
exec "$ravlen" -port "${RAVLEN_PORT:-9000}"
