#!/usr/bin/env bash
# One large table copied as four partitions submitted to a real Slurm as a job array, between the
# test servers: PostgreSQL -> MariaDB and MariaDB -> PostgreSQL.
#
#   scripts/scale-out-test.sh [rows]      (default 1000000)
#
# For each direction: -prepare-only makes the target table, `sbatch --array=0-3 --wait` runs one
# partition per array task (the index from SLURM_ARRAY_TASK_ID), -verify-only compares the counts,
# and the script compares a checksum of both tables (count, sum of ids, sum of text lengths, sum of
# amounts). For PostgreSQL -> MariaDB it then prepares again, cancels one array task while it loads
# (`scancel`, which ends ravlen with SIGTERM), checks that -verify-only now fails, resubmits that
# index alone and checks the copy is exact again.
#
# It installs slurm-wlm, munge and procps when they are missing (root), starts the test servers, and runs
# munged (unless one runs), slurmctld and slurmd on loopback with a throwaway configuration in a
# temporary folder; every daemon it started is ended on exit, whatever happens.
#
# Settings (environment):
#   RAVLEN_BIN   the ravlen program    build/release/src/ravlen (built when missing)
set -euo pipefail

rows="${1:-1000000}"
repo_root="$(cd "$(dirname "$0")/.." && pwd)"
ravlen="${RAVLEN_BIN:-$repo_root/build/release/src/ravlen}"
partitions=4

say() { printf 'scale-out: %s\n' "$*" >&2; }
die() { say "FAILED: $*"; exit 1; }

if [ ! -x "$ravlen" ]; then
  say "building ravlen"
  bash "$repo_root/scripts/build.sh" release >/dev/null
fi
# The array tasks run it from wherever Slurm starts them.
ravlen="$(realpath "$ravlen")"
# scripts/install-deps.sh installs these; this script also runs on its own.
if ! command -v slurmctld >/dev/null 2>&1 || ! command -v munged >/dev/null 2>&1 || ! command -v pgrep >/dev/null 2>&1; then
  say "installing slurm-wlm, munge and procps"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends slurm-wlm munge procps >/dev/null
fi
bash "$repo_root/scripts/test-servers.sh" start >/dev/null
eval "$(bash "$repo_root/scripts/test-servers.sh" env)"

work="$(mktemp -d "${TMPDIR:-/tmp}/ravlen-scale-out.XXXXXX")"
chmod 755 "$work"
started_munged=""
cleanup() {
  local pid_file
  for pid_file in "$work/slurmd.pid" "$work/slurmctld.pid"; do
    [ -s "$pid_file" ] && kill "$(cat "$pid_file")" 2>/dev/null || true
  done
  [ -n "$started_munged" ] && pkill -x munged 2>/dev/null || true
  sleep 1
  rm -rf "$work"
}
trap cleanup EXIT

# ---- the throwaway one-node cluster
host="$(hostname -s)"
mkdir -p "$work/state" "$work/spool"
cat >"$work/slurm.conf" <<EOF
ClusterName=ravlen-test
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=26817
SlurmdPort=26818
AuthType=auth/munge
SlurmUser=root
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/slurmctld.log
SlurmdLogFile=$work/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
SelectType=select/cons_tres
ReturnToService=2
NodeName=$host NodeAddr=127.0.0.1 CPUs=2 RealMemory=2000
PartitionName=main Nodes=$host Default=YES State=UP
EOF
export SLURM_CONF="$work/slurm.conf"
if ! pgrep -x munged >/dev/null; then
  # The package makes its folders at boot (tmpfiles.d), which a container never had.
  mkdir -p /run/munge && chown munge:munge /run/munge 2>/dev/null || true
  munged --force
  started_munged=1
fi
munge -n | unmunge >/dev/null || die "munge does not answer"
slurmctld -f "$SLURM_CONF"
slurmd -f "$SLURM_CONF"
for _ in $(seq 60); do
  sinfo -h -o %t 2>/dev/null | grep -q idle && break
  sleep 1
done
sinfo -h -o %t | grep -q idle || die "the Slurm node is not idle: $(sinfo 2>&1)"
say "Slurm is up on $host"

# ---- the databases
dsn_pattern='^([^:]*):(.*)@tcp\(([^:]+):([0-9]+)\)/([^?]*)'
[[ "$RAVLEN_TEST_MYSQL_DSN" =~ $dsn_pattern ]] || die "cannot read the MySQL DSN"
my_sql() {
  MYSQL_PWD="${BASH_REMATCH[2]}" mariadb --no-defaults --protocol=TCP -h "${BASH_REMATCH[3]}" \
    -P "${BASH_REMATCH[4]}" -u "${BASH_REMATCH[1]}" --batch --skip-column-names "${BASH_REMATCH[5]}" "$@"
}
pg_sql() {
  PGOPTIONS='-c client_min_messages=warning -c search_path=public' \
    psql -X -q -t -A -v ON_ERROR_STOP=1 -d "$RAVLEN_TEST_PG_CONNINFO" "$@"
}
# The connection strings go to the partitions as files only their owner reads.
umask 077
printf '%s' "$RAVLEN_TEST_PG_URI" >"$work/pg.conn"
printf '%s' "$RAVLEN_TEST_MYSQL_DSN" >"$work/my.conn"
umask 022

say "making $rows rows in each source"
pg_sql -c "DROP TABLE IF EXISTS public.scale_src;
  CREATE TABLE public.scale_src (id bigint, v text, amount numeric(12,2));
  INSERT INTO public.scale_src SELECT i, md5(i::text), i / 100.0 FROM generate_series(1, $rows) i;
  INSERT INTO public.scale_src VALUES (NULL, 'no id', NULL);" >/dev/null
my_sql -e "DROP TABLE IF EXISTS scale_src;
  CREATE TABLE scale_src (id bigint, v varchar(40), amount decimal(12,2));
  INSERT INTO scale_src SELECT seq, MD5(seq), seq / 100 FROM seq_1_to_$rows;
  INSERT INTO scale_src VALUES (NULL, 'no id', NULL);"

pg_checksum() {
  pg_sql -c "SELECT COUNT(*) || ' ' || COALESCE(SUM(id), 0) || ' ' || COALESCE(SUM(length(v)), 0) || ' ' ||
             COALESCE(SUM(amount), 0) FROM public.$1"
}
my_checksum() {
  my_sql -e "SELECT CONCAT(COUNT(*), ' ', COALESCE(SUM(id), 0), ' ', COALESCE(SUM(CHAR_LENGTH(v)), 0), ' ',
             COALESCE(SUM(amount), 0)) FROM $1"
}

# The options every step of one direction shares.
options_for() {
  local source=$1 target=$2
  local -a source_options target_options
  if [ "$source" = pg ]; then
    source_options=(-source-type postgresql -source-connection-string-file "$work/pg.conn" -source-schema public)
  else
    source_options=(-source-type mysql -source-connection-string-file "$work/my.conn")
  fi
  if [ "$target" = pg ]; then
    target_options=(-target-type postgresql -target-connection-string-file "$work/pg.conn" -target-schema public)
  else
    target_options=(-target-type mysql -target-connection-string-file "$work/my.conn")
  fi
  options=(-source-name src "${source_options[@]}" -source-table scale_src
           -target-name dst "${target_options[@]}" -target-table scale_dst
           -source-partition-column id -source-partitions "$partitions")
}

# The array task: one partition, its index from Slurm.
write_job() {
  {
    echo '#!/usr/bin/env bash'
    printf 'exec %q -cli-transfer' "$ravlen"
    printf ' %q' "${options[@]}"
    echo ' -source-partition-index "$SLURM_ARRAY_TASK_ID"'
  } >"$work/job.sh"
  chmod 755 "$work/job.sh"
}

prepare() {
  "$ravlen" -prepare-only "${options[@]}" -target-drop-table-if-exists -target-create-table-if-not-exists \
    >"$work/prepare.log" 2>&1 || { cat "$work/prepare.log" >&2; die "prepare failed"; }
}

check_exact() {
  local source=$1 target=$2
  "$ravlen" -verify-only "${options[@]}" >"$work/verify.log" 2>&1 || { tail -3 "$work/verify.log" >&2; die "verify failed"; }
  local expected actual
  expected=$("${source}_checksum" scale_src)
  actual=$("${target}_checksum" scale_dst)
  [ "$expected" = "$actual" ] || die "checksums differ: source $expected, target $actual"
  say "$source -> $target exact: $actual"
}

for direction in pg:my my:pg; do
  source=${direction%:*}
  target=${direction#*:}
  options_for "$source" "$target"
  write_job
  prepare
  started=$(date +%s)
  sbatch --wait --array=0-$((partitions - 1)) -o "$work/out-%a.txt" "$work/job.sh" >/dev/null ||
    { tail -n 5 "$work"/out-*.txt >&2; die "an array task failed"; }
  say "$source -> $target: $partitions partitions in $(($(date +%s) - started)) s"
  check_exact "$source" "$target"
done

# ---- a partition cancelled mid-load, then run again alone
# Fixed bounds give the last partition nearly every row, so that it is still loading when cancelled.
options_for pg my
options+=(-source-partition-bounds 1,4)
write_job
prepare
job=$(sbatch --parsable --array=0-$((partitions - 1)) -o "$work/out-%a.txt" "$work/job.sh")
victim=$((partitions - 1))
for _ in $(seq 240); do
  [ "$(squeue -h -j "${job}_$victim" -o %T 2>/dev/null)" = RUNNING ] && grep -q "reads partition" "$work/out-$victim.txt" 2>/dev/null && break
  sleep 0.25
done
sleep 0.5
scancel "${job}_$victim"
for _ in $(seq 600); do
  [ -z "$(squeue -h -j "$job" 2>/dev/null)" ] && break
  sleep 1
done
[ -z "$(squeue -h -j "$job" 2>/dev/null)" ] || die "the array did not end"
if "$ravlen" -verify-only "${options[@]}" >"$work/verify.log" 2>&1; then
  die "the copy verified although partition $victim was cancelled"
fi
say "after cancelling partition $victim: $(grep -o 'the source holds.*' "$work/verify.log" | head -1)"
sbatch --wait --array="$victim" -o "$work/rerun-%a.txt" "$work/job.sh" >/dev/null ||
  { tail -n 5 "$work/rerun-$victim.txt" >&2; die "the rerun of partition $victim failed"; }
check_exact pg my
say "passed"
