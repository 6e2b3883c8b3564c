#!/usr/bin/env bash
# Throwaway PostgreSQL 15 and MariaDB servers on loopback for ravlen's tests.
#
#   scripts/test-servers.sh start   install the packages if the server programs are missing, create
#                                   and start both servers (nothing to do when both already answer),
#                                   then print the env lines
#   scripts/test-servers.sh env     print `export VAR=...` lines: eval "$(scripts/test-servers.sh env)"
#   scripts/test-servers.sh stop    stop both servers, keeping their data for a quick start
#   scripts/test-servers.sh clean   stop both servers and remove their folder
#   scripts/test-servers.sh kill-postgresql | kill-mysql
#                                   end one server abruptly, as a crash would (for fault tests);
#                                   `start` brings it back
#
# Settings (environment):
#   RAVLEN_TEST_SERVERS_DIR      folder of both servers        /tmp/ravlen-test-servers
#   RAVLEN_TEST_PG_PORT          PostgreSQL port on 127.0.0.1  25432
#   RAVLEN_TEST_MYSQL_PORT       MariaDB port on 127.0.0.1     23306
#   RAVLEN_TEST_PASSWORD         password of the user ravlen   ravlen-test-pw
#   RAVLEN_TEST_SERVERS_TIMEOUT  seconds to wait for a server  60
#
# Progress goes to standard error; standard output carries only the env lines.
set -euo pipefail

repo_root="$(cd "$(dirname "$0")/.." && pwd)"

dir="${RAVLEN_TEST_SERVERS_DIR:-/tmp/ravlen-test-servers}"
pg_port="${RAVLEN_TEST_PG_PORT:-25432}"
mysql_port="${RAVLEN_TEST_MYSQL_PORT:-23306}"
password="${RAVLEN_TEST_PASSWORD:-ravlen-test-pw}"
timeout="${RAVLEN_TEST_SERVERS_TIMEOUT:-60}"

user=ravlen
database=ravlen_test
host=127.0.0.1
pg_bin=/usr/lib/postgresql/15/bin

say() { echo "test-servers: $*" >&2; }
die() { echo "test-servers: error: $*" >&2; exit 1; }

for setting in pg_port mysql_port timeout; do
  [[ "${!setting}" =~ ^[0-9]+$ ]] || die "$setting must be a number, not '${!setting}'"
done
[ -n "$password" ] || die "RAVLEN_TEST_PASSWORD must not be empty"
[[ "$password" != *[[:cntrl:]]* ]] || die "RAVLEN_TEST_PASSWORD must not contain control characters"
case "$dir" in
  /*) ;;
  *) dir="$(pwd)/$dir" ;;
esac
dir="${dir%/}"

pg_dir="$dir/pg"
pg_data="$pg_dir/data"
pg_log="$pg_dir/server.log"
pg_socket_dir="$pg_dir"
pg_ready="$pg_dir/ready"
mysql_dir="$dir/mysql"
mysql_data="$mysql_dir/data"
mysql_log="$mysql_dir/server.log"
mysql_socket="$mysql_dir/mysqld.sock"
mysql_pid_file="$mysql_dir/mysqld.pid"
mysql_ready="$mysql_dir/ready"
odbc_dir="$dir/odbc"
env_file="$dir/servers.env"

# Unix socket paths longer than 107 bytes make both servers refuse to start.
for socket in "$pg_socket_dir/.s.PGSQL.$pg_port" "$mysql_socket"; do
  [ "${#socket}" -lt 108 ] ||
    die "socket path $socket is ${#socket} bytes, more than 107: choose a shorter RAVLEN_TEST_SERVERS_DIR"
done

is_root() { [ "$(id -u)" -eq 0 ]; }
os_user="$(id -un)"
export PATH="$PATH:/usr/sbin:/sbin"

# ---- quoting for the connection strings and the env lines

shell_quote() { printf "'%s'" "${1//\'/\'\\\'\'}"; }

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

odbc_value() {  # ODBC attribute value: braces when needed, with } doubled
  local value="$1"
  if [[ "$value" =~ [\;\{\}=[:space:]] ]]; then
    printf '{%s}' "${value//\}/\}\}}"
  else
    printf '%s' "$value"
  fi
}

env_lines() {
  local pw_conninfo pw_odbc
  pw_conninfo="$(conninfo_value "$password")"
  pw_odbc="$(odbc_value "$password")"
  local -a names=(RAVLEN_TEST_PG_CONNINFO RAVLEN_TEST_PG_URI RAVLEN_TEST_MYSQL_DSN RAVLEN_TEST_PG_ODBC
                  RAVLEN_TEST_MYSQL_ODBC ODBCSYSINI RAVLEN_TEST_PG_BIN RAVLEN_TEST_PG_PORT
                  RAVLEN_TEST_MYSQL_PORT RAVLEN_TEST_MYSQL_SOCKET)
  local -a values=(
    "host=$host port=$pg_port dbname=$database user=$user password=$pw_conninfo"
    "postgres://$user:$(percent_encode "$password")@$host:$pg_port/$database"
    "$user:$password@tcp($host:$mysql_port)/$database?parseTime=true&loc=UTC"
    "Driver={PostgreSQL Unicode};Server=$host;Port=$pg_port;Database=$database;Uid=$user;Pwd=$pw_odbc;UseDeclareFetch=1;Fetch=10000;"
    "Driver={MariaDB Unicode};Server=$host;Port=$mysql_port;Database=$database;Uid=$user;Pwd=$pw_odbc;"
    "$odbc_dir"
    "$pg_bin"
    "$pg_port"
    "$mysql_port"
    "$mysql_socket"
  )
  local i
  for i in "${!names[@]}"; do
    printf 'export %s=%s\n' "${names[$i]}" "$(shell_quote "${values[$i]}")"
  done
}

show_log_tail() {  # file, what
  if [ -s "$1" ]; then
    echo "---- last lines of $2 ($1):" >&2
    tail -n 40 "$1" >&2
    echo "----" >&2
  else
    echo "($2 $1 is empty or missing)" >&2
  fi
}

# ---- packages

ensure_packages() {
  local missing=()
  local program
  for program in "$pg_bin/initdb" "$pg_bin/pg_ctl" "$pg_bin/postgres"; do
    [ -x "$program" ] || missing+=("$program")
  done
  for program in psql pg_isready mariadbd mariadb-install-db mariadb mariadb-admin mariadb-tzinfo-to-sql; do
    command -v "$program" >/dev/null 2>&1 || missing+=("$program")
  done
  local drivers
  drivers="$(system_odbcinst_ini)"
  grep -q '^\[PostgreSQL Unicode\]' "$drivers" 2>/dev/null || missing+=("ODBC driver PostgreSQL Unicode")
  grep -q '^\[MariaDB Unicode\]' "$drivers" 2>/dev/null || missing+=("ODBC driver MariaDB Unicode")
  if [ "${#missing[@]}" -gt 0 ]; then
    say "missing ${missing[*]}: installing the packages"
    bash "$repo_root/scripts/install-deps.sh" >&2
  fi
}

# ---- ODBC: the system's driver entries, with psqlODBC's communication and debug logs off

system_odbcinst_ini() {
  local path=""
  if command -v odbcinst >/dev/null 2>&1; then
    path="$(env -u ODBCSYSINI -u ODBCINSTINI odbcinst -j 2>/dev/null | sed -n 's/^DRIVERS\.*: *//p')"
  fi
  printf '%s' "${path:-/etc/odbcinst.ini}"
}

write_odbc_config() {
  local source
  source="$(system_odbcinst_ini)"
  [ -r "$source" ] || die "cannot read the system's ODBC driver list $source"
  mkdir -p "$odbc_dir"
  # In every section whose driver is psqlODBC, drop CommLog and Debug lines and add them as 0.
  awk '
    function finish() {
      if (psql) { print "CommLog=0"; print "Debug=0" }
      for (; blanks > 0; blanks--) print ""
    }
    /^[[:space:]]*$/ { blanks++; next }
    /^[[:space:]]*\[/ { finish(); psql = 0; print; next }
    { for (; blanks > 0; blanks--) print "" }
    /^[[:space:]]*[Dd]river[[:space:]]*=.*psqlodbc/ { psql = 1 }
    /^[[:space:]]*([Cc]omm[Ll]og|[Dd]ebug)[[:space:]]*=/ { next }
    { print }
    END { finish() }
  ' "$source" >"$odbc_dir/odbcinst.ini.new"
  mv "$odbc_dir/odbcinst.ini.new" "$odbc_dir/odbcinst.ini"
  [ -e "$odbc_dir/odbc.ini" ] || : >"$odbc_dir/odbc.ini"
  chmod 755 "$odbc_dir"
  chmod 644 "$odbc_dir/odbcinst.ini" "$odbc_dir/odbc.ini"
}

# ---- PostgreSQL

as_pg() {  # runs a command as the owner of the PostgreSQL files
  if is_root; then
    (cd / && runuser -u postgres -- "$@")
  else
    "$@"
  fi
}

pg_answers() {
  PGCONNECT_TIMEOUT=3 psql -X -q -t -A -d "$(env_value RAVLEN_TEST_PG_CONNINFO)" -c 'select 1' >/dev/null 2>&1
}

pg_running() { [ -f "$pg_data/PG_VERSION" ] && as_pg "$pg_bin/pg_ctl" status -D "$pg_data" >/dev/null 2>&1; }

pg_superuser_psql() {  # runs psql as the superuser over the unix socket
  as_pg psql -X -q -v ON_ERROR_STOP=1 -h "$pg_socket_dir" -p "$pg_port" -U postgres -d postgres "$@"
}

pg_write_settings() {
  local socket_dir_sql="${pg_socket_dir//\'/\'\'}"
  as_pg tee "$pg_data/ravlen.conf" >/dev/null <<EOF
# Written by scripts/test-servers.sh at every start: a throwaway server for tests.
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

pg_start() {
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
    # 9>&-: the server must not inherit (and so hold) this script's lock.
    if ! as_pg "$pg_bin/pg_ctl" start -D "$pg_data" -l "$pg_log" -w -t "$timeout" >/dev/null 2>&1 9>&-; then
      show_log_tail "$pg_log" "PostgreSQL's log"
      die "PostgreSQL did not start on $host:$pg_port (waited up to ${timeout}s; its log is above)"
    fi
  fi
  local deadline=$((SECONDS + timeout))
  until as_pg pg_isready -q -h "$pg_socket_dir" -p "$pg_port"; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      show_log_tail "$pg_log" "PostgreSQL's log"
      die "PostgreSQL did not answer on $pg_socket_dir within ${timeout}s"
    fi
    sleep 0.2
  done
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
  if ! pg_answers; then
    show_log_tail "$pg_log" "PostgreSQL's log"
    die "PostgreSQL runs but $user cannot log in with the password over TCP on $host:$pg_port"
  fi
}

pg_stop() {
  if pg_running; then
    say "stopping PostgreSQL"
    if ! as_pg "$pg_bin/pg_ctl" stop -D "$pg_data" -m fast -w -t "$timeout" >/dev/null 2>&1; then
      show_log_tail "$pg_log" "PostgreSQL's log"
      die "PostgreSQL did not stop within ${timeout}s"
    fi
  fi
}

# ---- MariaDB

# The server runs as the calling user; as root it must be told so. The install step creates an
# account of that name that logs in over the unix socket without a password.
mysql_os_user_args=(--user="$os_user")

mysql_answers() {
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

mysql_start() {
  if [ ! -f "$mysql_ready" ] || [ ! -d "$mysql_data/mysql" ]; then mysql_init; fi
  local pid
  if ! pid="$(mysql_pid)"; then
    say "starting MariaDB on $host:$mysql_port"
    # Detached from this shell, its output and its lock, so that neither callers reading our output
    # nor the next start are held.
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
  local deadline=$((SECONDS + timeout))
  until mariadb-admin --no-defaults --socket="$mysql_socket" -u "$os_user" --connect-timeout=2 \
      ping >/dev/null 2>&1; do
    if ! kill -0 "$pid" 2>/dev/null; then
      show_log_tail "$mysql_log" "MariaDB's log"
      die "MariaDB exited while starting on $host:$mysql_port"
    fi
    if [ "$SECONDS" -ge "$deadline" ]; then
      show_log_tail "$mysql_log" "MariaDB's log"
      die "MariaDB did not answer on $mysql_socket within ${timeout}s"
    fi
    sleep 0.2
  done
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
  if ! mysql_answers; then
    show_log_tail "$mysql_log" "MariaDB's log"
    die "MariaDB runs but $user cannot log in with the password over TCP on $host:$mysql_port"
  fi
}

mysql_stop_pid() {
  local pid="$1" deadline=$((SECONDS + timeout))
  kill -TERM "$pid" 2>/dev/null || return 0
  while kill -0 "$pid" 2>/dev/null; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      show_log_tail "$mysql_log" "MariaDB's log"
      die "MariaDB (process $pid) did not stop within ${timeout}s"
    fi
    sleep 0.1
  done
}

mysql_stop() {
  local pid
  if pid="$(mysql_pid)"; then
    say "stopping MariaDB"
    mysql_stop_pid "$pid"
  fi
}

# ---- commands

env_value() {  # the value of one env line, for this script's own checks
  local line
  line="$(env_lines | grep "^export $1=")"
  eval "${line#export }"
  printf '%s' "${!1}"
}

with_lock() {  # one start or stop at a time for this folder
  mkdir -p "$dir"
  [ -w "$dir" ] && [ -O "$dir" ] ||
    die "$dir belongs to another user: choose another RAVLEN_TEST_SERVERS_DIR"
  chmod 755 "$dir"
  exec 9>"$dir/lock"
  flock 9
}

case "${1:-}" in
  start)
    ensure_packages
    with_lock
    [ -f "$odbc_dir/odbcinst.ini" ] || write_odbc_config
    if pg_answers && mysql_answers; then
      say "both servers already answer"
    else
      pg_answers || pg_start
      mysql_answers || mysql_start
      write_odbc_config
      say "PostgreSQL on $host:$pg_port and MariaDB on $host:$mysql_port are ready (folder $dir)"
    fi
    env_lines >"$env_file"
    env_lines
    ;;
  env)
    env_lines
    ;;
  stop)
    if [ -d "$dir" ]; then
      with_lock
      pg_stop
      mysql_stop
    fi
    ;;
  kill-postgresql)
    if [ -d "$dir" ]; then
      with_lock
      if pg_running; then
        say "ending PostgreSQL abruptly"
        as_pg "$pg_bin/pg_ctl" stop -D "$pg_data" -m immediate -w -t "$timeout" >/dev/null 2>&1 ||
          die "PostgreSQL did not stop within ${timeout}s"
      fi
    fi
    ;;
  kill-mysql)
    if [ -d "$dir" ]; then
      with_lock
      if pid="$(mysql_pid)"; then
        say "ending MariaDB abruptly"
        kill -KILL "$pid" 2>/dev/null || true
        while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
      fi
    fi
    ;;
  clean)
    if [ -d "$dir" ]; then
      with_lock
      pg_stop
      mysql_stop
      rm -rf "$dir"
    fi
    ;;
  *)
    echo "usage: $0 start|stop|env|clean|kill-postgresql|kill-mysql" >&2
    exit 2
    ;;
esac
