#!/usr/bin/env bash
# The throwaway MariaDB server that stands in for MySQL in ravlen's tests (ravlen's mysql type), on
# loopback, in $RAVLEN_TEST_SERVERS_DIR/mysql. scripts/test-servers.sh runs it along with the other
# servers beside it, and names it mysql after this file (kill-mysql); it also works alone:
#
#   scripts/servers/20-mysql.sh start   install the packages if missing, create and start the server
#                                       unless it answers, then print its env lines
#   scripts/servers/20-mysql.sh env [connection|odbc|server]
#   scripts/servers/20-mysql.sh stop | clean | kill
#
# Settings (environment): RAVLEN_TEST_MYSQL_PORT, the port on 127.0.0.1 (23306), and the shared ones
# described in common.sh. The env lines: RAVLEN_TEST_MYSQL_DSN, RAVLEN_TEST_MYSQL_ODBC, ODBCSYSINI,
# RAVLEN_TEST_MYSQL_PORT, RAVLEN_TEST_MYSQL_SOCKET.
set -euo pipefail

# shellcheck source=scripts/servers/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

mysql_port="${RAVLEN_TEST_MYSQL_PORT:-23306}"
require_number mysql_port
check_common_settings

mysql_dir="$dir/mysql"
mysql_data="$mysql_dir/data"
mysql_log="$mysql_dir/server.log"
mysql_socket="$mysql_dir/mysqld.sock"
mysql_pid_file="$mysql_dir/mysqld.pid"
mysql_ready="$mysql_dir/ready"
server_dir="$mysql_dir"

check_socket_path "$mysql_socket"

# ---- connection strings

server_env() {  # group
  case "$1" in
    connection)
      env_line RAVLEN_TEST_MYSQL_DSN "$user:$password@tcp($host:$mysql_port)/$database?parseTime=true&loc=UTC"
      ;;
    odbc)
      env_line RAVLEN_TEST_MYSQL_ODBC "Driver={MariaDB Unicode};Server=$host;Port=$mysql_port;Database=$database;Uid=$user;Pwd=$(odbc_value "$password");"
      ;;
    server)
      env_line RAVLEN_TEST_MYSQL_PORT "$mysql_port"
      env_line RAVLEN_TEST_MYSQL_SOCKET "$mysql_socket"
      ;;
  esac
}

server_description() { echo "MariaDB on $host:$mysql_port"; }

server_missing() {
  missing_programs mariadbd mariadb-install-db mariadb mariadb-admin mariadb-tzinfo-to-sql
  missing_odbc_drivers "MariaDB Unicode"
}

# ---- the server

# The server runs as the calling user; as root it must be told so. The install step creates an
# account of that name that logs in over the unix socket without a password.
mysql_os_user_args=(--user="$os_user")

server_answers() {
  mariadb --no-defaults --connect-timeout=3 --protocol=TCP -h "$host" -P "$mysql_port" -u "$user" \
    -p"$password" "$database" -e 'select 1' >/dev/null 2>&1
}

mysql_pid() {  # the server's process id, when it runs
  local pid
  pid="$(cat "$mysql_pid_file" 2>/dev/null || true)"
  [ -n "$pid" ] && [ "$(cat "/proc/$pid/comm" 2>/dev/null || true)" = mariadbd ] && echo "$pid"
}

mysql_admin_sql() {  # runs the mariadb client as the socket-authenticated administrator
  mariadb --no-defaults --socket="$mysql_socket" -u "$os_user" "$@"
}

mysql_ping() {
  mariadb-admin --no-defaults --socket="$mysql_socket" -u "$os_user" --connect-timeout=2 ping >/dev/null 2>&1
}

mysql_init() {
  say "creating MariaDB in $mysql_dir"
  local pid
  if pid="$(mysql_pid)"; then mysql_stop_pid "$pid"; fi
  rm -rf "$mysql_dir"
  mkdir -p "$mysql_dir"
  chmod 700 "$mysql_dir"
  if ! mariadb-install-db --no-defaults "${mysql_os_user_args[@]}" --datadir="$mysql_data" \
      --auth-root-authentication-method=socket --skip-test-db --skip-name-resolve \
      >"$mysql_dir/install.log" 2>&1; then
    show_log_tail "$mysql_dir/install.log" "mariadb-install-db's output"
    die "mariadb-install-db failed"
  fi
}

server_start() {
  if [ ! -f "$mysql_ready" ] || [ ! -d "$mysql_data/mysql" ]; then mysql_init; fi
  local pid
  if ! pid="$(mysql_pid)"; then
    say "starting MariaDB on $host:$mysql_port"
    # Detached from this shell, its output and the folder's lock, so that neither callers reading
    # our output nor the next start are held.
    setsid mariadbd --no-defaults "${mysql_os_user_args[@]}" --datadir="$mysql_data" \
      --port="$mysql_port" --bind-address="$host" --socket="$mysql_socket" \
      --pid-file="$mysql_pid_file" --log-error="$mysql_log" \
      --skip-log-bin --skip-name-resolve --local-infile=1 \
      --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
      --default-time-zone=+00:00 --max-allowed-packet=64M --max-connections=200 \
      --innodb-flush-log-at-trx-commit=0 --innodb-doublewrite=0 \
      </dev/null >>"$mysql_log" 2>&1 9>&- &
    pid=$!
  fi
  # Waiting ends early when the server exits, so that a failed start is reported at once.
  if ! wait_until 0.2 mysql_answers_or_ended "$pid"; then
    show_log_tail "$mysql_log" "MariaDB's log"
    die "MariaDB did not answer on $mysql_socket within ${timeout}s"
  fi
  if ! mysql_ping; then
    show_log_tail "$mysql_log" "MariaDB's log"
    die "MariaDB exited while starting on $host:$mysql_port"
  fi
  if [ ! -f "$mysql_ready" ]; then
    # Named time zones (UTC, Europe/Berlin, ...) for CONVERT_TZ and SET time_zone.
    say "loading MariaDB's time zone tables"
    if ! mariadb-tzinfo-to-sql /usr/share/zoneinfo 2>/dev/null | mysql_admin_sql mysql >&2; then
      die "could not load MariaDB's time zone tables"
    fi
  fi
  # The user and the database, made to match the current settings on every start.
  local pw_sql="${password//\\/\\\\}"
  pw_sql="${pw_sql//\'/\\\'}"
  local where sql="CREATE DATABASE IF NOT EXISTS \`$database\` CHARACTER SET utf8mb4;"
  for where in "'$user'@'127.0.0.1'" "'$user'@'localhost'"; do
    sql+="CREATE USER IF NOT EXISTS $where IDENTIFIED BY '$pw_sql';"
    sql+="ALTER USER $where IDENTIFIED BY '$pw_sql';"
    sql+="GRANT ALL PRIVILEGES ON *.* TO $where WITH GRANT OPTION;"
  done
  if ! mysql_admin_sql -e "$sql" >&2; then
    show_log_tail "$mysql_log" "MariaDB's log"
    die "could not create the MariaDB user $user and database $database"
  fi
  touch "$mysql_ready"
  if ! server_answers; then
    show_log_tail "$mysql_log" "MariaDB's log"
    die "MariaDB runs but $user cannot log in with the password over TCP on $host:$mysql_port"
  fi
}

mysql_answers_or_ended() {  # process id
  mysql_ping || ! kill -0 "$1" 2>/dev/null
}

process_ended() { ! kill -0 "$1" 2>/dev/null; }

mysql_stop_pid() {
  local pid="$1"
  kill -TERM "$pid" 2>/dev/null || return 0
  if ! wait_until 0.1 process_ended "$pid"; then
    show_log_tail "$mysql_log" "MariaDB's log"
    die "MariaDB (process $pid) did not stop within ${timeout}s"
  fi
}

server_stop() {
  local pid
  if pid="$(mysql_pid)"; then
    say "stopping MariaDB"
    mysql_stop_pid "$pid"
  fi
}

server_kill() {
  local pid
  if pid="$(mysql_pid)"; then
    say "ending MariaDB abruptly"
    kill -KILL "$pid" 2>/dev/null || true
    while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
  fi
}

server_main "$@"
