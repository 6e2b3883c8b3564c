# shellcheck shell=bash
# Variables set here are read by the scripts that source this file; server_dir is set by them.
# shellcheck disable=SC2034,SC2154
# Shared by scripts/test-servers.sh and the server scripts beside this file (sourced, not run): the
# settings every server uses, messages, quoting, package installation, waiting, the folder's lock
# and the ODBC driver list the servers' ODBC connection strings rely on.
#
# Settings (environment), shared by every server:
#   RAVLEN_TEST_SERVERS_DIR      folder of the servers         /tmp/ravlen-test-servers
#   RAVLEN_TEST_PASSWORD         password of the user ravlen   ravlen-test-pw
#   RAVLEN_TEST_SERVERS_TIMEOUT  seconds to wait for a server  60
#
# A server script reads its own port, calls require_number on it and then check_common_settings, so
# that a bad setting is reported before anything starts or stops.

repo_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

dir="${RAVLEN_TEST_SERVERS_DIR:-/tmp/ravlen-test-servers}"
password="${RAVLEN_TEST_PASSWORD:-ravlen-test-pw}"
timeout="${RAVLEN_TEST_SERVERS_TIMEOUT:-60}"

user=ravlen
database=ravlen_test
host=127.0.0.1

case "$dir" in
  /*) ;;
  *) dir="$(pwd)/$dir" ;;
esac
dir="${dir%/}"
odbc_dir="$dir/odbc"

# Every server script speaks as test-servers, so that its messages read the same whether it runs on
# its own or under scripts/test-servers.sh.
say() { echo "test-servers: $*" >&2; }
die() { echo "test-servers: error: $*" >&2; exit 1; }

require_number() {  # the name of a variable
  [[ "${!1}" =~ ^[0-9]+$ ]] || die "$1 must be a number, not '${!1}'"
}

check_common_settings() {
  require_number timeout
  [ -n "$password" ] || die "RAVLEN_TEST_PASSWORD must not be empty"
  [[ "$password" != *[[:cntrl:]]* ]] || die "RAVLEN_TEST_PASSWORD must not contain control characters"
}

check_socket_path() {  # Unix socket paths longer than 107 bytes make the servers refuse to start.
  [ "${#1}" -lt 108 ] ||
    die "socket path $1 is ${#1} bytes, more than 107: choose a shorter RAVLEN_TEST_SERVERS_DIR"
}

is_root() { [ "$(id -u)" -eq 0 ]; }
os_user="$(id -un)"
export PATH="$PATH:/usr/sbin:/sbin"

# ---- quoting for the connection strings and the env lines

shell_quote() { printf "'%s'" "${1//\'/\'\\\'\'}"; }

env_line() {  # name, value
  printf 'export %s=%s\n' "$1" "$(shell_quote "$2")"
}

odbc_value() {  # ODBC attribute value: braces when needed, with } doubled
  local value="$1"
  if [[ "$value" =~ [\;\{\}=[:space:]] ]]; then
    printf '{%s}' "${value//\}/\}\}}"
  else
    printf '%s' "$value"
  fi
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

missing_programs() {  # prints each program (a path or a name on PATH) that cannot be run
  local program
  for program; do
    case "$program" in
      /*) [ -x "$program" ] || echo "$program" ;;
      *) command -v "$program" >/dev/null 2>&1 || echo "$program" ;;
    esac
  done
}

missing_odbc_drivers() {  # prints each driver name the system's ODBC driver list lacks
  local drivers name
  drivers="$(system_odbcinst_ini)"
  for name; do
    grep -q "^\[$name\]" "$drivers" 2>/dev/null || echo "ODBC driver $name"
  done
}

install_packages() {  # what is missing; nothing to do when empty
  if [ "$#" -gt 0 ]; then
    say "missing $*: installing the packages"
    bash "$repo_root/scripts/install-deps.sh" >&2
  fi
}

# ---- waiting

wait_until() {  # interval in seconds, command: 0 once the command succeeds, 1 after the timeout
  local interval="$1" deadline=$((SECONDS + timeout))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep "$interval"
  done
}

# ---- the folder's lock

with_lock() {  # one start or stop at a time for this folder
  # Under scripts/test-servers.sh the lock is already held on the descriptor this script inherited;
  # opening the file again would wait for that very lock.
  if [ "/proc/$$/fd/9" -ef "$dir/lock" ]; then
    flock 9
    return
  fi
  mkdir -p "$dir"
  if [ ! -w "$dir" ] || [ ! -O "$dir" ]; then
    die "$dir belongs to another user: choose another RAVLEN_TEST_SERVERS_DIR"
  fi
  chmod 755 "$dir"
  exec 9>"$dir/lock"
  flock 9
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

ensure_odbc_config() {
  [ -f "$odbc_dir/odbcinst.ini" ] || write_odbc_config
}

odbc_env_lines() {
  env_line ODBCSYSINI "$odbc_dir"
}

# ---- the verbs of a server script

# A server script defines these functions and then hands its arguments to server_main:
#   server_missing        prints, one a line, what it needs and cannot find (programs, ODBC drivers)
#   server_answers        succeeds when the server takes logins with the current settings
#   server_start          creates the server when needed and starts it, until it takes logins
#   server_stop           stops it, keeping its data
#   server_kill           ends it abruptly, as a crash would
#   server_env GROUP      prints its env lines of one group: connection (native connection strings),
#                         odbc (ODBC connection strings) or server (programs, ports, sockets)
#   server_description    prints what and where it is, as in "PostgreSQL on 127.0.0.1:25432"
# and sets server_dir, its own folder under $dir.
# The groups let scripts/test-servers.sh print every server's lines of one kind together, so that
# its output keeps the order it has always had.

server_usage() {
  echo "usage: $0 start|env [connection|odbc|server]|stop|clean|kill|check|missing|status|describe" >&2
  exit 2
}

server_main() {
  case "${1:-}" in
    start)
      local -a missing=()
      mapfile -t missing < <(server_missing)
      install_packages "${missing[@]}"
      with_lock
      ensure_odbc_config
      server_answers || server_start
      server_main env
      ;;
    env)
      case "${2:-}" in
        "")
          server_env connection
          server_env odbc
          odbc_env_lines
          server_env server
          ;;
        connection | odbc | server) server_env "$2" ;;
        *) server_usage ;;
      esac
      ;;
    stop | kill | clean)
      if [ -d "$dir" ]; then
        with_lock
        case "$1" in
          stop) server_stop ;;
          kill) server_kill ;;
          clean)
            server_stop
            rm -rf "$server_dir"
            ;;
        esac
      fi
      ;;
    # For scripts/test-servers.sh: the settings were checked on the way here.
    check) ;;
    missing) server_missing ;;
    status) server_answers ;;
    describe) server_description ;;
    *) server_usage ;;
  esac
}
