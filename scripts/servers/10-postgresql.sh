#!/usr/bin/env bash
# The throwaway PostgreSQL 15 server of ravlen's tests, on loopback, in $RAVLEN_TEST_SERVERS_DIR/pg.
# scripts/test-servers.sh runs it along with the other servers beside it; it also works alone:
#
#   scripts/servers/10-postgresql.sh start   install the packages if missing, create and start the
#                                            server unless it answers, then print its env lines
#   scripts/servers/10-postgresql.sh env [connection|odbc|server]
#   scripts/servers/10-postgresql.sh stop | clean | kill
#
# Settings (environment): RAVLEN_TEST_PG_PORT, the port on 127.0.0.1 (25432), and the shared ones
# described in common.sh. The env lines: RAVLEN_TEST_PG_CONNINFO, RAVLEN_TEST_PG_URI,
# RAVLEN_TEST_PG_ODBC, ODBCSYSINI, RAVLEN_TEST_PG_BIN, RAVLEN_TEST_PG_PORT.
set -euo pipefail

# shellcheck source=scripts/servers/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

pg_port="${RAVLEN_TEST_PG_PORT:-25432}"
require_number pg_port
check_common_settings

pg_bin=/usr/lib/postgresql/15/bin
pg_dir="$dir/pg"
pg_data="$pg_dir/data"
pg_log="$pg_dir/server.log"
pg_socket_dir="$pg_dir"
pg_ready="$pg_dir/ready"
server_dir="$pg_dir"

check_socket_path "$pg_socket_dir/.s.PGSQL.$pg_port"

# ---- connection strings

percent_encode() {
  local LC_ALL=C text="$1" out="" char i
  for ((i = 0; i < ${#text}; i++)); do
    char="${text:i:1}"
    case "$char" in
      [A-Za-z0-9._~-]) out+="$char" ;;
      *) out+="$(printf '%%%02X' "'$char")" ;;
    esac
  done
  printf '%s' "$out"
}

conninfo_value() {  # libpq key=value: quote when needed, with \ and ' escaped
  local value="$1"
  if [[ "$value" =~ ^[^[:space:]\'\\]+$ ]]; then
    printf '%s' "$value"
  else
    value="${value//\\/\\\\}"
    printf "'%s'" "${value//\'/\\\'}"
  fi
}

pg_conninfo() {
  printf '%s' "host=$host port=$pg_port dbname=$database user=$user password=$(conninfo_value "$password")"
}

server_env() {  # group
  case "$1" in
    connection)
      env_line RAVLEN_TEST_PG_CONNINFO "$(pg_conninfo)"
      env_line RAVLEN_TEST_PG_URI "postgres://$user:$(percent_encode "$password")@$host:$pg_port/$database"
      ;;
    odbc)
      env_line RAVLEN_TEST_PG_ODBC "Driver={PostgreSQL Unicode};Server=$host;Port=$pg_port;Database=$database;Uid=$user;Pwd=$(odbc_value "$password");UseDeclareFetch=1;Fetch=10000;"
      ;;
    server)
      env_line RAVLEN_TEST_PG_BIN "$pg_bin"
      env_line RAVLEN_TEST_PG_PORT "$pg_port"
      ;;
  esac
}

server_description() { echo "PostgreSQL on $host:$pg_port"; }

server_missing() {
  missing_programs "$pg_bin/initdb" "$pg_bin/pg_ctl" "$pg_bin/postgres" psql pg_isready
  missing_odbc_drivers "PostgreSQL Unicode"
}

# ---- the server

as_pg() {  # runs a command as the owner of the PostgreSQL files
  if is_root; then
    (cd / && runuser -u postgres -- "$@")
  else
    "$@"
  fi
}

server_answers() {
  PGCONNECT_TIMEOUT=3 psql -X -q -t -A -d "$(pg_conninfo)" -c 'select 1' >/dev/null 2>&1
}

pg_running() { [ -f "$pg_data/PG_VERSION" ] && as_pg "$pg_bin/pg_ctl" status -D "$pg_data" >/dev/null 2>&1; }

pg_superuser_psql() {  # runs psql as the superuser over the unix socket
  as_pg psql -X -q -v ON_ERROR_STOP=1 -h "$pg_socket_dir" -p "$pg_port" -U postgres -d postgres "$@"
}

pg_write_settings() {
  local socket_dir_sql="${pg_socket_dir//\'/\'\'}"
  as_pg tee "$pg_data/ravlen.conf" >/dev/null <<EOF
# Written by scripts/servers/10-postgresql.sh at every start: a throwaway server for tests.
listen_addresses = '$host'
port = $pg_port
unix_socket_directories = '$socket_dir_sql'
unix_socket_permissions = 0700
timezone = 'UTC'
log_timezone = 'UTC'
fsync = off
synchronous_commit = off
full_page_writes = off
max_connections = 200
EOF
}

pg_init() {
  say "creating PostgreSQL 15 in $pg_dir"
  if pg_running; then as_pg "$pg_bin/pg_ctl" stop -D "$pg_data" -m immediate -w >/dev/null 2>&1 || true; fi
  rm -rf "$pg_dir"
  mkdir -p "$pg_dir"
  chmod 700 "$pg_dir"
  if is_root; then
    chown postgres: "$pg_dir"
    runuser -u postgres -- test -w "$pg_dir" ||
      die "the user postgres cannot reach $pg_dir: choose a RAVLEN_TEST_SERVERS_DIR that every user can enter"
  fi
  if ! as_pg "$pg_bin/initdb" -D "$pg_data" -U postgres --encoding=UTF8 --locale=C.UTF-8 \
      --auth-local=trust --auth-host=scram-sha-256 >"$pg_dir/initdb.log" 2>&1; then
    show_log_tail "$pg_dir/initdb.log" "initdb's output"
    die "initdb failed"
  fi
  echo "include_if_exists = 'ravlen.conf'" | as_pg tee -a "$pg_data/postgresql.conf" >/dev/null
}

pg_isready_on_socket() { as_pg pg_isready -q -h "$pg_socket_dir" -p "$pg_port"; }

server_start() {
  if [ ! -f "$pg_ready" ] || [ ! -f "$pg_data/PG_VERSION" ]; then pg_init; fi
  if ! pg_running; then
    # A lock file left by a server that died with the machine may name a process that is not ours.
    local pid
    pid="$(head -n 1 "$pg_data/postmaster.pid" 2>/dev/null || true)"
    if [ -n "$pid" ] && [ "$(cat "/proc/$pid/comm" 2>/dev/null || true)" != postgres ]; then
      rm -f "$pg_data/postmaster.pid"
    fi
    pg_write_settings
    say "starting PostgreSQL on $host:$pg_port"
    # 9>&-: the server must not inherit (and so hold) the folder's lock.
    if ! as_pg "$pg_bin/pg_ctl" start -D "$pg_data" -l "$pg_log" -w -t "$timeout" >/dev/null 2>&1 9>&-; then
      show_log_tail "$pg_log" "PostgreSQL's log"
      die "PostgreSQL did not start on $host:$pg_port (waited up to ${timeout}s; its log is above)"
    fi
  fi
  if ! wait_until 0.2 pg_isready_on_socket; then
    show_log_tail "$pg_log" "PostgreSQL's log"
    die "PostgreSQL did not answer on $pg_socket_dir within ${timeout}s"
  fi
  # The user and the database, made to match the current settings on every start.
  if ! pg_superuser_psql -v user="$user" -v password="$password" -v database="$database" >&2 <<'SQL'
SELECT format('CREATE ROLE %I', :'user')
  WHERE NOT EXISTS (SELECT FROM pg_roles WHERE rolname = :'user') \gexec
ALTER ROLE :"user" WITH LOGIN CREATEDB PASSWORD :'password';
SELECT format('CREATE DATABASE %I OWNER %I ENCODING %L TEMPLATE template0', :'database', :'user', 'UTF8')
  WHERE NOT EXISTS (SELECT FROM pg_database WHERE datname = :'database') \gexec
ALTER DATABASE :"database" OWNER TO :"user";
SQL
  then
    show_log_tail "$pg_log" "PostgreSQL's log"
    die "could not create the PostgreSQL user $user and database $database"
  fi
  as_pg touch "$pg_ready"
  if ! server_answers; then
    show_log_tail "$pg_log" "PostgreSQL's log"
    die "PostgreSQL runs but $user cannot log in with the password over TCP on $host:$pg_port"
  fi
}

server_stop() {
  if pg_running; then
    say "stopping PostgreSQL"
    if ! as_pg "$pg_bin/pg_ctl" stop -D "$pg_data" -m fast -w -t "$timeout" >/dev/null 2>&1; then
      show_log_tail "$pg_log" "PostgreSQL's log"
      die "PostgreSQL did not stop within ${timeout}s"
    fi
  fi
}

server_kill() {
  if pg_running; then
    say "ending PostgreSQL abruptly"
    as_pg "$pg_bin/pg_ctl" stop -D "$pg_data" -m immediate -w -t "$timeout" >/dev/null 2>&1 ||
      die "PostgreSQL did not stop within ${timeout}s"
  fi
}

server_main "$@"
