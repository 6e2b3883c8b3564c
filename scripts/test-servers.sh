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
# Each server has a script of its own in scripts/servers/ (10-postgresql.sh, 20-mysql.sh for
# MariaDB), with the same verbs for that server alone; the helpers they share are in
# scripts/servers/common.sh. This script runs a verb for every server script there, in the order of
# their names, and kill-NAME for the one named NN-NAME.sh: another server is one more file there.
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

servers_dir="$(cd "$(dirname "$0")" && pwd)/servers"
# shellcheck source=scripts/servers/common.sh
source "$servers_dir/common.sh"

env_file="$dir/servers.env"

list_servers() {
  local LC_ALL=C script
  servers=()
  names=()
  for script in "$servers_dir"/*.sh; do
    [ "${script##*/}" != common.sh ] || continue
    servers+=("$script")
    local name="${script##*/}"
    name="${name%.sh}"
    names+=("${name#[0-9][0-9]-}")
  done
}
list_servers

# A bad setting of any server stops the command before any server is touched.
for server in "${servers[@]}"; do
  bash "$server" check
done

usage() {
  local verbs="start|stop|env|clean" name
  for name in "${names[@]}"; do verbs+="|kill-$name"; done
  echo "usage: $0 $verbs" >&2
  exit 2
}

# One kind of env line for every server, then the next kind: the order the output has always had,
# whatever the number of servers.
env_lines() {
  local group server
  for group in connection odbc; do
    for server in "${servers[@]}"; do bash "$server" env "$group" || exit; done
  done
  odbc_env_lines
  for server in "${servers[@]}"; do bash "$server" env server || exit; done
}

all_answer() {
  local server
  for server in "${servers[@]}"; do bash "$server" status || return 1; done
}

already_answer_message() {
  case "${#servers[@]}" in
    1) echo "the server already answers" ;;
    2) echo "both servers already answer" ;;
    *) echo "all ${#servers[@]} servers already answer" ;;
  esac
}

ready_message() {
  local server descriptions=() i text=""
  for server in "${servers[@]}"; do descriptions+=("$(bash "$server" describe)"); done
  for i in "${!descriptions[@]}"; do
    if [ "$i" -eq 0 ]; then
      text="${descriptions[$i]}"
    elif [ "$i" -eq $((${#descriptions[@]} - 1)) ]; then
      text+=" and ${descriptions[$i]}"
    else
      text+=", ${descriptions[$i]}"
    fi
  done
  if [ "${#descriptions[@]}" -eq 1 ]; then
    echo "$text is ready (folder $dir)"
  else
    echo "$text are ready (folder $dir)"
  fi
}

case "${1:-}" in
  start)
    missing=()
    for server in "${servers[@]}"; do
      server_missing="$(bash "$server" missing)"
      [ -z "$server_missing" ] || mapfile -t -O "${#missing[@]}" missing <<<"$server_missing"
    done
    install_packages "${missing[@]}"
    with_lock
    ensure_odbc_config
    if all_answer; then
      say "$(already_answer_message)"
    else
      # A server that already answers is left as it is by its own start.
      for server in "${servers[@]}"; do bash "$server" start >/dev/null; done
      write_odbc_config
      say "$(ready_message)"
    fi
    lines="$(env_lines)"
    printf '%s\n' "$lines" >"$env_file"
    printf '%s\n' "$lines"
    ;;
  env)
    lines="$(env_lines)"
    printf '%s\n' "$lines"
    ;;
  stop | clean)
    if [ -d "$dir" ]; then
      with_lock
      for server in "${servers[@]}"; do bash "$server" "$1"; done
      [ "$1" != clean ] || rm -rf "$dir"
    fi
    ;;
  kill-*)
    for i in "${!names[@]}"; do
      if [ "${names[$i]}" = "${1#kill-}" ]; then
        bash "${servers[$i]}" kill
        exit
      fi
    done
    usage
    ;;
  *)
    usage
    ;;
esac
