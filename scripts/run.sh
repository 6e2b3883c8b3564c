#!/usr/bin/env bash
# Installs what ravlen needs, builds it and serves the HTTP API on port 9000 (RAVLEN_PORT to
# change it) until stopped.
#
# Unless RAVLEN_NO_DEMO=1, it first starts the throwaway PostgreSQL and MariaDB servers the tests use
# (scripts/test-servers.sh, on 127.0.0.1), puts a small table ravlen_demo into each, and prints two
# curl commands that copy it one way and the other, so that the program can be seen at work at once.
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

port="${RAVLEN_PORT:-9000}"
ravlen=build/release/src/ravlen

# One transfer definition for curl: source system, its connection, the target's, the target table.
demo_transfer() {
  local source_type="$1" source_connection="$2" source_schema="$3" target_type="$4" target_connection="$5"
  local target_schema="$6" target_table="$7"
  jq -cn --arg st "$source_type" --arg sc "$source_connection" --arg ss "$source_schema" \
    --arg tt "$target_type" --arg tc "$target_connection" --arg ts "$target_schema" --arg table "$target_table" \
    '[{"name": ("demo to " + $tt),
       "source-info": {"source-connection": {"name": $st, "type": $st, "connection-string": $sc, "schema": $ss},
                       "source-table": "ravlen_demo"},
       "target-info": {"target-connection": {"name": $tt, "type": $tt, "connection-string": $tc, "schema": $ts},
                       "target-table": $table, "target-table-drop-if-exists": true,
                       "target-table-create-if-not-exists": true}}]'
}

if [[ "${RAVLEN_NO_DEMO:-0}" != 1 ]]; then
  bash scripts/test-servers.sh start >/dev/null
  eval "$(bash scripts/test-servers.sh env)"
  PGOPTIONS='--client-min-messages=warning' psql -X -q -v ON_ERROR_STOP=1 "$RAVLEN_TEST_PG_URI" -c "
    DROP TABLE IF EXISTS public.ravlen_demo;
    CREATE TABLE public.ravlen_demo (id int PRIMARY KEY, item text, price numeric(10,2), sold_at timestamptz);
    INSERT INTO public.ravlen_demo SELECT i, 'item ' || i, i * 2.5, timestamptz '2026-01-01 00:00+00' + i * interval '1 hour'
      FROM generate_series(1, 1000) i" >/dev/null
  MYSQL_PWD=ravlen-test-pw mariadb --no-defaults -h 127.0.0.1 -P "$RAVLEN_TEST_MYSQL_PORT" -u ravlen ravlen_test -e "
    DROP TABLE IF EXISTS ravlen_demo;
    CREATE TABLE ravlen_demo (id int PRIMARY KEY, item varchar(40), price decimal(10,2), sold_at datetime(6));
    INSERT INTO ravlen_demo SELECT seq, CONCAT('item ', seq), seq * 2.5, '2026-01-01' + INTERVAL seq HOUR FROM seq_1_to_1000"
  pg_to_mysql="$(demo_transfer postgresql "$RAVLEN_TEST_PG_URI" public mysql "$RAVLEN_TEST_MYSQL_DSN" "" ravlen_demo_from_pg)"
  mysql_to_pg="$(demo_transfer mysql "$RAVLEN_TEST_MYSQL_DSN" "" postgresql "$RAVLEN_TEST_PG_URI" public \
    ravlen_demo_from_mysql)"
  cat >&2 <<MSG

Two throwaway servers run on 127.0.0.1, each with a table ravlen_demo of 1000 rows (RAVLEN_NO_DEMO=1
skips them). Once ravlen listens, copy the table one way and the other from a second shell:

  curl -s localhost:$port/transfers/create -d '$pg_to_mysql'

  curl -s localhost:$port/transfers/create -d '$mysql_to_pg'

then watch them with: curl -s localhost:$port/transfers/list

MSG
fi

"$ravlen" -version
exec "$ravlen" -port "$port"
