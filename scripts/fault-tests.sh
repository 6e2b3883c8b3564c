#!/usr/bin/env bash
# Fault injection against real transfers of a table several chunks long: loaders killed, database
# servers ended abruptly as source and as target, cancels at random moments, a temporary folder on a
# small filesystem that fills up, SIGTERM to a command-line transfer, a server that accepts
# connections and never answers (cancelled over the API, and SIGTERM on the command line), a list
# of definitions refused as a whole, and many transfers in a row for the server's memory. After each
# it checks that the transfer ended "error" or "cancelled" with a reason (or "complete" with every
# row), that the final status showed only once the transfer's server sessions were gone, that a
# cancel's answer agrees with how the transfer ended, that no thread, child process or folder of it
# is left, and that the server still answers. One line per scenario, then "N passed, M failed"; exit
# status 1 when any failed.
#
#   bash scripts/fault-tests.sh
#
# It runs its own throwaway servers (ports 26432 and 24306, under /tmp/ravlen-fault-servers), so it
# can end them without disturbing the test servers, and needs root for the small filesystem (tmpfs).
set -uo pipefail
cd "$(dirname "$0")/.."

export RAVLEN_TEST_SERVERS_DIR="${RAVLEN_FAULT_SERVERS_DIR:-/tmp/ravlen-fault-servers}"
export RAVLEN_TEST_PG_PORT="${RAVLEN_FAULT_PG_PORT:-26432}"
export RAVLEN_TEST_MYSQL_PORT="${RAVLEN_FAULT_MYSQL_PORT:-24306}"
port="${RAVLEN_FAULT_API_PORT:-29100}"
rows="${RAVLEN_FAULT_ROWS:-600000}"  # about 90 MB of pipe files: nine chunks

bash scripts/install-deps.sh >/dev/null 2>&1 || { echo "installing the packages failed: run scripts/install-deps.sh"; exit 1; }
bash scripts/build.sh release >/dev/null || { echo "the build failed"; exit 1; }
servers_env="$(bash scripts/test-servers.sh start 2>/dev/null)" || { echo "the fault-test servers did not start"; exit 1; }
eval "$servers_env"

ravlen="$PWD/build/release/src/ravlen"
work="$(mktemp -d /tmp/ravlen-fault-XXXXXX)"
passed=0
failed=0
server_pid=""
small_server_pid=""

cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  [ -n "$small_server_pid" ] && kill "$small_server_pid" 2>/dev/null && wait "$small_server_pid" 2>/dev/null
  mountpoint -q "$work/small" 2>/dev/null && umount "$work/small"
  rm -rf "$work"
}
trap cleanup EXIT

pg() { psql -X -q -t -A "$RAVLEN_TEST_PG_URI" -c "$1" 2>&1; }
my() { mariadb --no-defaults -N -B --protocol=TCP -h 127.0.0.1 -P "$RAVLEN_TEST_MYSQL_PORT" -uravlen -pravlen-test-pw ravlen_test -e "$1" 2>&1; }
servers_up() { bash scripts/test-servers.sh start >/dev/null 2>&1; }

result() {  # name, ok (0/1), detail (shortened to one line)
  local detail="${3//$'\n'/ }"
  detail="${detail//$'\t'/}"
  [ "${#detail}" -le 220 ] || detail="${detail:0:100} ... ${detail: -110}"
  if [ "$2" -eq 0 ]; then
    passed=$((passed + 1))
    echo "PASS  $1: $detail"
  else
    failed=$((failed + 1))
    echo "FAIL  $1: $detail"
  fi
}

# ---- the API server and its transfers

start_server() {  # port, tmpdir; prints the pid
  mkdir -p "$2"
  TMPDIR="$2" "$ravlen" -port "$1" -state-dir "$2/state" >>"$work/server-$1.out" 2>>"$work/server-$1.err" &
  local pid=$!
  for _ in $(seq 100); do
    curl -sf "localhost:$1/healthcheck" >/dev/null && break
    sleep 0.1
  done
  echo "$pid"
}

threads() { awk '/^Threads:/ {print $2}' "/proc/$1/status" 2>/dev/null; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null; }

connection() {  # system, name
  if [ "$1" = postgresql ]; then
    jq -n --arg cs "$RAVLEN_TEST_PG_URI" --arg name "$2" \
      '{name: $name, type: "postgresql", "connection-string": $cs, schema: "public"}'
  else
    jq -n --arg cs "$RAVLEN_TEST_MYSQL_DSN" --arg name "$2" '{name: $name, type: "mysql", "connection-string": $cs}'
  fi
}

# api port, source system, source table, target system, target table[, more target-info keys as JSON];
# prints the id
create() {
  jq -n --argjson src "$(connection "$2" src)" --argjson dst "$(connection "$4" dst)" --arg st "$3" --arg tt "$5" \
    --argjson more "${6:-"{}"}" \
    '[{name: "fault", "source-info": {"source-connection": $src, "source-table": $st},
       "target-info": ({"target-connection": $dst, "target-table": $tt, "target-table-drop-if-exists": true,
                        "target-table-create-if-not-exists": true} + $more)}]' |
    curl -s -X POST "localhost:$1/transfers/create" -d @- | jq -r '.transfers | keys[0] // empty'
}

show() { curl -s "localhost:$1/transfers/show/$2"; }
status_of() { show "$1" "$2" | jq -r '.transfer.status // empty'; }

# The server sessions of user ravlen on both servers but the one asking: once a transfer shows its
# final status, none of its sessions may be left (a client that sees the end may run the next
# transfer into the same table at once). The server notices a closed connection within moments, so
# a session still listed gets one short second look.
# A server that is down (a scenario ended it) holds no session.
sessions_on_both() {
  local on_pg on_my
  on_pg="$(pg "SELECT count(*) FROM pg_stat_activity WHERE usename = 'ravlen' AND pid <> pg_backend_pid()")"
  on_my="$(my "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = 'ravlen' AND ID <> CONNECTION_ID()")"
  [[ "$on_pg" =~ ^[0-9]+$ ]] || on_pg=0
  [[ "$on_my" =~ ^[0-9]+$ ]] || on_my=0
  echo $((on_pg + on_my))
}
open_sessions() {
  local count
  count="$(sessions_on_both)"
  if [ "$count" -ne 0 ]; then
    sleep 0.3
    count="$(sessions_on_both)"
  fi
  echo "$count"
}

# Prints the final status and the sessions open the moment it showed ("complete 0"), or
# "still-<status> -" after the time.
wait_end() {  # api port, id, seconds
  local deadline=$((SECONDS + $3)) status
  while :; do
    status="$(status_of "$1" "$2")"
    case "$status" in queued | running) ;; *) echo "$status $(open_sessions)"; return ;; esac
    [ "$SECONDS" -ge "$deadline" ] && { echo "still-$status -"; return; }
    sleep 0.05
  done
}

wait_for() {  # seconds, command...: until the command succeeds
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -ge "$deadline" ] && return 1
    sleep 0.1
  done
}

# Whether a server session is copying into the table (waiting or working), by psql or the client library.
pg_copying() { [ "$(pg "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE 'COPY %$1%'")" -gt 0 ]; }

target_rows() {  # system, table
  if [ "$1" = postgresql ]; then pg "SELECT count(*) FROM public.$2"; else my "SELECT COUNT(*) FROM $2"; fi
}

# What every API scenario ends with: the final status and its reason, and nothing of the transfer
# left behind. Prints the verdict's detail; returns 1 on any fault.
check_end() {  # api port, server pid, tmpdir, id, target system, target table, baseline threads, allowed statuses
  local api="$1" pid="$2" tmp="$3" id="$4" target="$5" table="$6" baseline="$7" allowed="$8"
  local status error problems="" ended sessions
  ended="$(wait_end "$api" "$id" 120)"
  status="${ended% *}"
  sessions="${ended##* }"
  [ "$sessions" = 0 ] || [ "$sessions" = - ] || problems+="$sessions server sessions still open when it showed $status; "
  # A client's cancel shows at once; the run records its reason when it has ended.
  wait_for 30 bash -c "[ \"\$(awk '/^Threads:/ {print \$2}' /proc/$pid/status)\" -le $baseline ]" ||
    problems+="$(threads "$pid") threads, $baseline before; "
  error="$(show "$api" "$id" | jq -r '.transfer.error // empty')"
  if [[ " $allowed " != *" $status "* ]]; then
    problems+="status $status (wanted $allowed); "
  elif [ "$status" = complete ]; then
    local got
    got="$(target_rows "$target" "$table")"
    [ "$got" = "$rows" ] || problems+="complete with $got of $rows rows; "
  elif [ -z "$error" ]; then
    problems+="$status without a reason; "
  fi
  [ -z "$(pgrep -P "$pid")" ] || problems+="child processes left: $(pgrep -P "$pid" | tr '\n' ' '); "
  [ ! -e "$tmp/ravlen/$id" ] || problems+="its folder is left; "
  curl -sf "localhost:$api/healthcheck" >/dev/null || problems+="the server does not answer; "
  if [ -n "$problems" ]; then
    echo "$problems"
    return 1
  fi
  echo "$status :: $error"
}

# ---- the data: the same table on both servers

echo "making $rows rows on both servers"
pg "DROP TABLE IF EXISTS public.fault_src; CREATE TABLE public.fault_src (id int PRIMARY KEY, v text, n numeric(12,2));
    INSERT INTO public.fault_src SELECT i, repeat(md5(i::text), 4), i * 1.5 FROM generate_series(1, $rows) i" >/dev/null
my "DROP TABLE IF EXISTS fault_src; CREATE TABLE fault_src (id int PRIMARY KEY, v text, n decimal(12,2));
    INSERT INTO fault_src SELECT seq, REPEAT(MD5(seq), 4), seq * 1.5 FROM seq_1_to_$rows" >/dev/null
pg "CREATE TABLE IF NOT EXISTS public.fault_small (id int, v text); TRUNCATE public.fault_small;
    INSERT INTO public.fault_small SELECT i, 'v' || i FROM generate_series(1, 1000) i" >/dev/null

server_pid="$(start_server "$port" "$work/tmp")"
baseline="$(threads "$server_pid")"

# ---- scenarios

# Stops one of the server's psql loaders where it is, then kills it: a stopped psql cannot finish
# its file, so the kill always lands mid-load however busy the machine is. A psql that ended between
# being seen and being stopped is passed over for the next.
stop_then_kill_a_loader() {  # server pid
  local pid
  for pid in $(pgrep -P "$1" psql); do
    kill -STOP "$pid" 2>/dev/null || continue
    [ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)" = T ] || continue
    kill -KILL "$pid"
    return 0
  done
  return 1
}

scenario_killed_loader() {
  local id detail ok=0
  id="$(create "$port" postgresql fault_src postgresql fault_dst_killed '{"target-use-loader-program": true}')"
  wait_for 60 stop_then_kill_a_loader "$server_pid" || { ok=1; detail="no psql could be stopped; "; }
  detail+="$(check_end "$port" "$server_pid" "$work/tmp" "$id" postgresql fault_dst_killed "$baseline" error)" || ok=1
  [[ $ok -ne 0 || "$detail" == *"signal: killed"* ]] || { ok=1; detail="no killed psql in: $detail"; }
  result "psql killed mid-load" "$ok" "$detail"
}

# The server ends the loader's connection in the middle of its copy: the transfer fails and, its
# files going in one transaction, leaves no row in the target.
scenario_ended_load_connection() {
  local id detail ok=0 left
  id="$(create "$port" postgresql fault_src postgresql fault_dst_ended)"
  wait_for 60 pg_copying fault_dst_ended
  # Between two chunks the loader's session is idle in its transaction, its last query still the
  # copy: it is ended whichever of the two it is in.
  pg "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE state IN ('active', 'idle in transaction') AND query LIKE 'COPY %fault_dst_ended%'" \
    >/dev/null
  detail="$(check_end "$port" "$server_pid" "$work/tmp" "$id" postgresql fault_dst_ended "$baseline" error)" || ok=1
  left="$(target_rows postgresql fault_dst_ended)"
  [[ $ok -ne 0 || "$left" == 0 ]] || { ok=1; detail="$left rows left in the target: $detail"; }
  result "loader connection ended mid-load" "$ok" "$detail"
}

# Ends one server while a transfer reads from or loads into it; `when` waits for the moment.
scenario_server_ends() {  # name, source system, target system, server to end, target table
  local id ok=0 detail
  id="$(create "$port" "$2" fault_src "$3" "$5")"
  # Mid-transfer. A source ends once its first rows are read: MariaDB streams its whole result, and
  # the rows already on their way would otherwise let the read finish before the server is gone.
  # A target ends once its first chunk is being loaded.
  if [ "$4" = "$2" ]; then
    wait_for 60 bash -c "[ \"\$(curl -s localhost:$port/transfers/show/$id | jq '.transfer.progress[\"rows-read\"] // 0')\" -gt 0 ]"
  elif [ "$3" = postgresql ]; then
    wait_for 60 pg_copying "$5"
  else
    wait_for 60 bash -c "[ \"\$(mariadb --no-defaults -N -B --protocol=TCP -h 127.0.0.1 -P $RAVLEN_TEST_MYSQL_PORT \
      -uravlen -pravlen-test-pw -e \"SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'load data%'\" \
      2>/dev/null)\" -gt 0 ]"
  fi
  bash scripts/test-servers.sh "kill-$4" 2>/dev/null
  detail="$(check_end "$port" "$server_pid" "$work/tmp" "$id" "$3" "$5" "$baseline" error)" || ok=1
  servers_up
  result "$1" "$ok" "$detail"
}

# A cancel answers once the transfer has ended, and says how: 200 "cancelled", or, when the load's
# commit came first, 400 naming "complete"; the answer must agree with the final status.
scenario_random_cancels() {
  local ok=0 details="" i id delay status answer code said
  for i in 1 2 3 4 5 6; do
    local source=postgresql
    [ $((i % 2)) -eq 0 ] && source=mysql
    id="$(create "$port" "$source" fault_src mysql "fault_dst_cancel$i")"
    # From the moment it runs (a queued transfer cannot be cancelled) to about its end.
    delay="$(awk -v seed="$RANDOM" 'BEGIN { srand(seed); printf "%.2f", 0.3 + rand() * 6 }')"
    sleep "$delay"
    answer="$(curl -s -w '\n%{http_code}' -X PATCH "localhost:$port/transfers/cancel/$id")"
    code="${answer##*$'\n'}"
    said="$(printf '%s' "${answer%$'\n'*}" | jq -r '.transfer.status // .error')"
    local detail
    if detail="$(check_end "$port" "$server_pid" "$work/tmp" "$id" mysql "fault_dst_cancel$i" "$baseline" \
      "cancelled complete")"; then
      status="${detail%% ::*}"
      case "$status:$code:$said" in
        "cancelled:200:cancelled" | "complete:400:cannot cancel transfer with status of complete") ;;
        *) ok=1 ;;
      esac
      details+="${delay}s from $source: $status ($code); "
    else
      ok=1
      details+="${delay}s $source: $detail; "
    fi
  done
  result "cancels at random moments" "$ok" "$details"
}

scenario_full_filesystem() {
  local ok=0 detail id small="$work/small"
  mkdir -p "$small"
  if ! mount -t tmpfs -o size=12m tmpfs "$small" 2>/dev/null; then
    result "temporary folder on a full filesystem" 1 "cannot mount a small tmpfs (needs root)"
    return
  fi
  small_server_pid="$(start_server $((port + 1)) "$small")"
  local small_baseline
  small_baseline="$(threads "$small_server_pid")"
  id="$(create $((port + 1)) postgresql fault_src postgresql fault_dst_full)"
  detail="$(check_end $((port + 1)) "$small_server_pid" "$small" "$id" postgresql fault_dst_full "$small_baseline" \
    error)" || ok=1
  [[ $ok -ne 0 || "$detail" == *"No space left on device"* ]] || { ok=1; detail="no full disk in: $detail"; }
  kill "$small_server_pid"
  wait "$small_server_pid" 2>/dev/null
  small_server_pid=""
  umount "$small"
  result "temporary folder on a full filesystem" "$ok" "$detail"
}

scenario_sigterm_cli() {
  local ok=0 problems="" tmp="$work/cli-tmp" pid code
  mkdir -p "$tmp"
  TMPDIR="$tmp" "$ravlen" -cli-transfer -source-name src -source-type postgresql \
    -source-connection-string "$RAVLEN_TEST_PG_URI" -source-schema public -source-table fault_src \
    -target-name dst -target-type postgresql -target-connection-string "$RAVLEN_TEST_PG_URI" -target-schema public \
    -target-table fault_dst_sigterm -target-drop-table-if-exists -target-create-table-if-not-exists \
    -target-use-loader-program >"$work/cli.out" 2>"$work/cli.err" &
  pid=$!
  # The loader's psql, not the start-up check of its version.
  wait_for 60 pgrep -P "$pid" -f 'copy' >/dev/null || problems+="no psql started; "
  local loader
  loader="$(pgrep -P "$pid" -f 'copy' | head -n 1)"
  kill -TERM "$pid"
  wait "$pid"
  code=$?
  [ "$code" -eq 1 ] || problems+="exit status $code; "
  grep -q "context cancelled" "$work/cli.err" || problems+="no \"context cancelled\" on standard error; "
  grep -q "received Terminated" "$work/cli.out" || problems+="the signal was not logged; "
  [ -z "$loader" ] || ! kill -0 "$loader" 2>/dev/null || problems+="its psql $loader survived; "
  [ -z "$(ls -A "$tmp/ravlen" 2>/dev/null)" ] || problems+="its folder is left; "
  [ -z "$problems" ] || ok=1
  result "SIGTERM to a command-line transfer" "$ok" "${problems:-exit 1 :: $(grep -o 'error running transfer.*' "$work/cli.err")}"
}

# A list whose second definition is refused starts nothing: a client that sends it again, mended,
# must not copy the first twice.
scenario_refused_list() {
  local ok=0 problems="" before after answer code
  before="$(curl -s "localhost:$port/transfers/list" | jq '.transfers | length')"
  answer="$(jq -n --argjson src "$(connection postgresql src)" --argjson dst "$(connection postgresql dst)" \
    --argjson my "$(connection mysql my)" \
    '[{name: "first", "source-info": {"source-connection": $src, "source-table": "fault_small"},
       "target-info": {"target-connection": $dst, "target-table": "fault_refused_dst",
                       "target-table-create-if-not-exists": true}},
      {name: "second", "source-info": {"source-connection": $src, "source-table": "fault_small"},
       "target-info": {"target-connection": $my, "target-table": "fault_refused_dst",
                       "target-use-loader-program": true}}]' |
    curl -s -w '\n%{http_code}' -X POST "localhost:$port/transfers/create" -d @-)"
  code="${answer##*$'\n'}"
  [ "$code" = 422 ] || problems+="answered $code; "
  printf '%s' "${answer%$'\n'*}" | jq -e '.error | has("[1] second: target-use-loader-program")' >/dev/null ||
    problems+="the refusal does not name the second definition: ${answer%$'\n'*}; "
  sleep 1
  after="$(curl -s "localhost:$port/transfers/list" | jq '.transfers | length')"
  [ "$after" = "$before" ] || problems+="$((after - before)) transfers registered; "
  [ "$(pg "SELECT to_regclass('public.fault_refused_dst') IS NULL")" = t ] || problems+="the first one ran; "
  [ -z "$(ls -A "$work/tmp/ravlen" 2>/dev/null)" ] || problems+="folders left; "
  [ -z "$problems" ] || ok=1
  result "a refused list starts nothing" "$ok" "${problems:-422 naming [1] second, nothing started}"
}

# A server that accepts connections and never answers (MariaDB stopped with SIGSTOP: the kernel still
# completes the handshake): a cancel over the API ends the transfer at once, and SIGTERM ends a
# command-line transfer at once, both while the connect waits.
mysql_server_pid() { cat "$RAVLEN_TEST_SERVERS_DIR/mysql/mysqld.pid"; }

scenario_silent_server() {
  local ok=0 problems="" id started answer code said waited mysqld
  mysqld="$(mysql_server_pid)"
  kill -STOP "$mysqld"
  id="$(create "$port" mysql fault_src postgresql fault_dst_silent)"
  wait_for 10 bash -c "[ \"\$(curl -s localhost:$port/transfers/show/$id | jq -r .transfer.status)\" = running ]"
  sleep 1  # well inside the connect
  started=$SECONDS
  answer="$(curl -s -m 30 -w '\n%{http_code}' -X PATCH "localhost:$port/transfers/cancel/$id")"
  waited=$((SECONDS - started))
  code="${answer##*$'\n'}"
  said="$(printf '%s' "${answer%$'\n'*}" | jq -r '.transfer.status // .error')"
  [ "$code:$said" = "200:cancelled" ] || problems+="the cancel answered $code $said; "
  [ "$waited" -le 2 ] || problems+="the cancel took ${waited}s; "
  wait_for 5 bash -c "[ \"\$(awk '/^Threads:/ {print \$2}' /proc/$server_pid/status)\" -le $baseline ]" ||
    problems+="$(threads "$server_pid") threads, $baseline before; "

  local tmp="$work/cli-silent-tmp" pid code_cli
  mkdir -p "$tmp"
  TMPDIR="$tmp" "$ravlen" -cli-transfer -source-name src -source-type mysql \
    -source-connection-string "$RAVLEN_TEST_MYSQL_DSN" -source-table fault_src \
    -target-name dst -target-type postgresql -target-connection-string "$RAVLEN_TEST_PG_URI" -target-schema public \
    -target-table fault_dst_silent_cli -target-create-table-if-not-exists >"$work/cli-silent.out" 2>"$work/cli-silent.err" &
  pid=$!
  sleep 2
  started=$SECONDS
  kill -TERM "$pid"
  wait "$pid"
  code_cli=$?
  waited=$((SECONDS - started))
  kill -CONT "$mysqld"
  [ "$code_cli" -eq 1 ] || problems+="the command line exited $code_cli; "
  [ "$waited" -le 2 ] || problems+="SIGTERM took ${waited}s; "
  grep -q "context cancelled" "$work/cli-silent.err" || problems+="no \"context cancelled\" on standard error; "
  [ -z "$(ls -A "$tmp/ravlen" 2>/dev/null)" ] || problems+="its folder is left; "
  [ -z "$problems" ] || ok=1
  result "a server that never answers" "$ok" "${problems:-the cancel answered 200 cancelled and SIGTERM ended the command line, each within 2 s}"
}

# After a first 300 transfers have settled the allocator, 1,000 more leave the resident size within
# 5 MB (their records in the registry among it). Transfers that each take little memory settle it
# slowly: the resident size still climbs by about 3 MB from the 50th to the 300th.
scenario_memory() {
  local before after id i ok=0
  for i in $(seq 300); do
    id="$(create "$port" postgresql fault_small postgresql "fault_small_dst$((i % 5))")"
    wait_end "$port" "$id" 60 >/dev/null
  done
  before="$(rss_kb "$server_pid")"
  for i in $(seq 1000); do
    id="$(create "$port" postgresql fault_small postgresql "fault_small_dst$((i % 5))")"
    [ $((i % 5)) -eq 0 ] && wait_end "$port" "$id" 60 >/dev/null
  done
  wait_end "$port" "$id" 60 >/dev/null
  wait_for 30 bash -c "[ \"\$(awk '/^Threads:/ {print \$2}' /proc/$server_pid/status)\" -le $baseline ]"
  after="$(rss_kb "$server_pid")"
  local complete
  complete="$(curl -s "localhost:$port/transfers/list?status=complete" | jq '.transfers | length')"
  [ $((after - before)) -lt 5120 ] || ok=1
  result "resident memory over 1000 transfers" "$ok" \
    "$((before / 1024)) MB after 300 transfers, $((after / 1024)) MB after 1300 ($complete complete)"
}

scenario_killed_loader
scenario_ended_load_connection
scenario_server_ends "PostgreSQL ended as source" postgresql mysql postgresql fault_dst_pg_src
scenario_server_ends "PostgreSQL ended as target" mysql postgresql postgresql fault_dst_pg_dst
scenario_server_ends "MariaDB ended as source" mysql postgresql mysql fault_dst_my_src
scenario_server_ends "MariaDB ended as target" postgresql mysql mysql fault_dst_my_dst
scenario_random_cancels
scenario_full_filesystem
scenario_sigterm_cli
scenario_refused_list
scenario_silent_server
scenario_memory

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
