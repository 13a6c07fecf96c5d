#!/usr/bin/env bash
# Times plank against the server's own fastest bulk load on the same CSV files.
#
#   bash bench/run.sh [SIZE_MB] [RUNS] [SHAPES]      defaults: 1024 3 "ints mixed wide"
#
# For each shape it generates a deterministic CSV of SIZE_MB (kept in
# $BENCH_DIR, default /tmp/plank-bench, and reused), then, alternating within
# each run: a raw copy of the file (cat > file), a durable copy (cp, then sync
# of the copy: what the disk needs to write the same bytes safely), plank
# insert_values with 1 and 2 threads, with the default settings (insert_def:
# 4 threads) and with the default settings on one core (insert_1core: taskset
# -c 0), plank validate, and COPY ... FREEZE into a table created in the same
# transaction on a throwaway PostgreSQL 15 cluster with wal_level=minimal.
# It prints medians: MB/s of CSV, rows/s, CPU time over wall time, CPU seconds
# (user + system, all threads) per GiB of CSV, peak resident memory of the
# plank process, and the ratios to COPY, to the raw copy and to the durable
# copy (insert_values syncs its files, so its time is a durable load's).
#
# It also times, alternating within each run, the whole way from the CSV file to
# a placed, durable, all-visible table on a second throwaway cluster that syncs
# its writes (fsync=on, synchronous_commit=on, full_page_writes=on, with
# wal_level=minimal and max_wal_senders=0, the server's best case for a load):
#   plank:  insert_values, pg_ctl stop, place_files --move, pg_ctl start,
#           psql -f after.sql, VACUUM (the table was made by the create_table
#           script in a fresh database beforehand, untimed);
#   server: BEGIN; CREATE TABLE; COPY ... FREEZE; COMMIT, then VACUUM.
# It prints the medians with and without the server's stop and start, the ratio
# server / plank, and the WAL each VACUUM and each whole path wrote.
# BENCH_CHECKSUMS=1 gives that cluster data checksums (default: none, as
# initdb's default; plank's pages then carry none either).
#
# Last it writes the end-to-end medians (MB/s of CSV) to bench/chart.dat and
# draws them as bench/chart.svg with gnuplot (bench/chart.gp), which it
# installs (gnuplot-nox) when run as root; without gnuplot it skips the chart.
#
# PLANK_BUILD_DIR names an existing build to time instead of building build/
# with scripts/build.sh. On a shared machine, BENCH_WAIT_IDLE=SECONDS makes
# every run first wait (up to that long) until the processors are idle.
set -euo pipefail
cd "$(dirname "$0")/.."
size_mb=${1:-1024}
runs=${2:-3}
shapes=${3:-"ints mixed wide"}
bench_dir=${BENCH_DIR:-/tmp/plank-bench}
checksums=${BENCH_CHECKSUMS:-0}
export LC_NUMERIC=C  # EPOCHREALTIME with a decimal point

if [[ -n ${PLANK_BUILD_DIR:-} ]]; then
  plank=$(cd "$PLANK_BUILD_DIR" && pwd)/src/main/plank
else
  bash scripts/build.sh >/dev/null
  plank=$PWD/build/src/main/plank
fi
pg_bin=${PLANK_PG_BINDIR:-/usr/lib/postgresql/15/bin}

# gnuplot for the chart, installed before anything is timed.
if ! command -v gnuplot >/dev/null && [[ $(id -u) -eq 0 ]]; then
  echo "installing gnuplot-nox for the chart..." >&2
  apt-get install -y -q --no-install-recommends gnuplot-nox >/dev/null 2>&1 ||
    { apt-get update -q >/dev/null 2>&1 && apt-get install -y -q --no-install-recommends gnuplot-nox >/dev/null 2>&1; } ||
    echo "could not install gnuplot-nox" >&2
fi

mkdir -p "$bench_dir"
chmod 755 "$bench_dir"
work=$(mktemp -d /tmp/plank-bench-run-XXXXXX)
chmod 755 "$work"
cleanup() {
  trap - INT TERM HUP
  local cluster
  for cluster in "$work/pg" "$work/pgsync"; do
    if [[ -f "$cluster/postmaster.pid" ]]; then
      as_pg "$pg_bin/pg_ctl" -D "$cluster" -m immediate -w stop >/dev/null 2>&1 || true
    fi
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

as_pg() {
  if [[ $(id -u) -eq 0 ]]; then runuser -u postgres -- "$@"; else "$@"; fi
}

# The server, tuned for the fastest load it offers: no WAL for a table created
# in the loading transaction, no fsync.
[[ $(id -u) -eq 0 ]] && chown postgres: "$work"
as_pg "$pg_bin/initdb" -D "$work/pg" -A trust -U postgres -E UTF8 --locale=C --no-sync >/dev/null
cat >> "$work/pg/postgresql.auto.conf" <<CONF
listen_addresses = ''
unix_socket_directories = '$work'
wal_level = minimal
max_wal_senders = 0
fsync = off
synchronous_commit = off
full_page_writes = off
shared_buffers = 256MB
max_wal_size = 8GB
CONF
as_pg "$pg_bin/pg_ctl" -D "$work/pg" -l "$work/pg.log" -w start >/dev/null
psql_run() { "$pg_bin/psql" -X -q -h "$work" -U postgres -d postgres -v ON_ERROR_STOP=1 "$@"; }

# The cluster for the end-to-end rows: every write synced, as a user runs it;
# wal_level=minimal and max_wal_senders=0 let COPY into a table created in the
# same transaction skip the WAL (the files are synced at commit instead).
sync_settings="fsync=on, synchronous_commit=on, full_page_writes=on, wal_level=minimal, max_wal_senders=0, shared_buffers=256MB, max_wal_size=8GB"
initdb_checksums=()
if [[ $checksums == 1 ]]; then
  initdb_checksums=(-k)
  sync_settings+=", data checksums on"
else
  sync_settings+=", data checksums off"
fi
as_pg "$pg_bin/initdb" -D "$work/pgsync" -A trust -U postgres -E UTF8 --locale=C --no-sync "${initdb_checksums[@]}" >/dev/null
cat >> "$work/pgsync/postgresql.auto.conf" <<CONF
listen_addresses = ''
unix_socket_directories = '$work'
port = 5433
wal_level = minimal
max_wal_senders = 0
fsync = on
synchronous_commit = on
full_page_writes = on
shared_buffers = 256MB
max_wal_size = 8GB
CONF
pgsync_ctl() { as_pg "$pg_bin/pg_ctl" -D "$work/pgsync" -l "$work/pgsync.log" -w "$@" >/dev/null; }
pgsync_ctl start
psql_sync() { PGOPTIONS="-c client_min_messages=warning" "$pg_bin/psql" -X -q -h "$work" -p 5433 -U postgres -v ON_ERROR_STOP=1 "$@"; }
wal_lsn() { psql_sync -d postgres -At -c "SELECT pg_current_wal_lsn()"; }
wal_bytes() { psql_sync -d postgres -At -c "SELECT pg_wal_lsn_diff('$2', '$1')::bigint"; }
load_average() { cut -d' ' -f1-3 /proc/loadavg; }
load_start=$(load_average)

# A fresh database for each path, after the last one's files are gone and
# nothing dirty is left for the timed commands to write out.
fresh_database() {
  psql_sync -d postgres -c "DROP DATABASE IF EXISTS bench_e2e" -c "CREATE DATABASE bench_e2e" -c "CHECKPOINT"
}
# Runs a step of an end-to-end path and appends "SHAPE PATH RUN STEP SECONDS".
step() {
  local shape=$1 path=$2 run=$3 name=$4 start end
  shift 4
  start=$EPOCHREALTIME
  "$@" >"$work/step.out" 2>"$work/stderr" ||
    { echo "failed: $* ($(head -c 500 "$work/stderr"))" >&2; exit 1; }
  end=$EPOCHREALTIME
  echo "$shape $path $run $name $(awk "BEGIN { printf \"%.3f\", $end - $start }")" >> "$e2e"
}

# plank's way: the create_table script in a fresh database (untimed), then the
# load, the placement with the server stopped, after.sql and a VACUUM.
plank_path() {
  local shape=$1 run=$2 csv=$3 node toast output lsn0 lsn1 lsn2
  fresh_database
  # Its last query fails when the server gave the table no TOAST table (ints);
  # the node query below fails if anything that matters did.
  "$plank" -c "$work/$shape.default.yaml" -d "$csv" create_table |
    psql_sync -d bench_e2e -v ON_ERROR_STOP=0 >/dev/null 2>"$work/create_table.err"
  read -r node toast < <(psql_sync -d bench_e2e -At -F ' ' -c "SELECT c.relfilenode, coalesce(t.relfilenode, 0)
      FROM pg_class c LEFT JOIN pg_class t ON t.oid = c.reltoastrelid WHERE c.oid = 'public.bench_$shape'::regclass")
  output="output: {oid: $node"
  if (( toast != 0 )); then output+=", toast_oid: $toast"; fi  # no TOAST table: leave toast_oid out
  output+="}"
  sed -e "s/^output: .*/$output/" -e "s/{threads: THREADS}/{checksum: $([[ $checksums == 1 ]] && echo true || echo false)}/" \
    "$bench_dir/$shape.yaml" > "$work/$shape.e2e.yaml"
  rm -rf "$work/out"; mkdir -p "$work/out"
  lsn0=$(wal_lsn)
  sync
  step "$shape" plank "$run" insert_values "$plank" -c "$work/$shape.e2e.yaml" -d "$csv" insert_values -o "$work/out"
  step "$shape" plank "$run" stop pgsync_ctl stop
  step "$shape" plank "$run" place_files "$plank" -c "$work/$shape.e2e.yaml" -d "$csv" place_files -o "$work/out" \
    -D "$work/pgsync" --move
  cp "$work/step.out" "$work/after.sql"
  step "$shape" plank "$run" start pgsync_ctl start
  step "$shape" plank "$run" after_sql psql_sync -d bench_e2e -f "$work/after.sql"
  lsn1=$(wal_lsn)
  step "$shape" plank "$run" vacuum psql_sync -d bench_e2e -c "VACUUM bench_$shape"
  lsn2=$(wal_lsn)
  echo "$shape plank $run vacuum_wal $(wal_bytes "$lsn1" "$lsn2")" >> "$e2e"
  echo "$shape plank $run total_wal $(wal_bytes "$lsn0" "$lsn2")" >> "$e2e"
  rm -rf "$work/out"
}

# The server's way: COPY FREEZE into a table created in the same transaction,
# then a VACUUM; the same table definition as plank's.
server_path() {
  local shape=$1 run=$2 csv=$3 lsn0 lsn1 lsn2 sql
  fresh_database
  sql="BEGIN; $("$plank" -c "$work/$shape.default.yaml" -d "$csv" create_table | sed '/^$/q')
COPY bench_$shape FROM '$csv' WITH (FREEZE, FORMAT csv, HEADER true, DELIMITER ';'); COMMIT;"
  lsn0=$(wal_lsn)
  sync
  step "$shape" server "$run" copy_freeze psql_sync -d bench_e2e -c "$sql"
  lsn1=$(wal_lsn)
  step "$shape" server "$run" vacuum psql_sync -d bench_e2e -c "VACUUM bench_$shape"
  lsn2=$(wal_lsn)
  echo "$shape server $run vacuum_wal $(wal_bytes "$lsn1" "$lsn2")" >> "$e2e"
  echo "$shape server $run total_wal $(wal_bytes "$lsn0" "$lsn2")" >> "$e2e"
}

# Waits until the processors were at least 90% idle over two seconds, or
# until BENCH_WAIT_IDLE seconds have passed; says which.
wait_idle() {
  local limit=${BENCH_WAIT_IDLE:-0} start=$SECONDS busy0 idle0 busy1 idle1 pct
  (( limit > 0 )) || return 0
  while :; do
    read -r _ u n s i w x y z _ < /proc/stat; busy0=$((u + n + s + x + y + z)); idle0=$((i + w))
    sleep 2
    read -r _ u n s i w x y z _ < /proc/stat; busy1=$((u + n + s + x + y + z)); idle1=$((i + w))
    pct=$(( 100 * (idle1 - idle0) / (busy1 - busy0 + idle1 - idle0 + 1) ))
    if (( pct >= 90 )); then echo "  idle ${pct}%" >&2; return 0; fi
    if (( SECONDS - start > limit )); then echo "  not idle (${pct}%), running anyway" >&2; return 0; fi
    sleep 3
  done
}

# seconds, peak RSS (KB) and CPU seconds of a command: "SECONDS KB CPU".
# Dirty pages left by the previous command are written out first, so no
# command pays for another one's writeback.
measure() {
  sync
  /usr/bin/time -o "$work/time" -f "%e %M %U+%S" "$@" >/dev/null 2>"$work/stderr" ||
    { echo "failed: $* ($(head -c 500 "$work/stderr"))" >&2; exit 1; }
  cat "$work/time"
}

results="$work/results.txt"
e2e="$work/e2e.txt"
: > "$results"
: > "$e2e"
for shape in $shapes; do
  csv="$bench_dir/$shape.csv"
  if [[ ! -f "$csv" || $(( $(stat -c %s "$csv") / 1048576 )) -lt $(( size_mb * 99 / 100 )) ||
        $(( $(stat -c %s "$csv") / 1048576 )) -gt $(( size_mb + 1 )) ]]; then
    echo "generating $shape ($size_mb MB)..." >&2
    python3 bench/gen_csv.py "$shape" "$size_mb" "$bench_dir"
  fi
  chmod 644 "$bench_dir"/*
  rows=$(cat "$bench_dir/$shape.rows")
  bytes=$(stat -c %s "$csv")
  for threads in 1 2; do
    sed "s/THREADS/$threads/" "$bench_dir/$shape.yaml" > "$work/$shape.$threads.yaml"
  done
  # The settings an administrator gets without tuning: 4 threads, chunks of 80.
  sed "s/{threads: THREADS}/{}/" "$bench_dir/$shape.yaml" > "$work/$shape.default.yaml"
  for run in $(seq 1 "$runs"); do
    echo "$shape run $run/$runs..." >&2
    wait_idle
    rm -rf "$work/out"; mkdir -p "$work/out"
    echo "$shape raw_copy $(measure sh -c "cat '$csv' > '$work/out/raw'") $bytes $rows" >> "$results"
    rm -rf "$work/out"; mkdir -p "$work/out"
    # A real copy of the bytes (no shared extents), then fsync of the copy.
    echo "$shape cp_sync $(measure sh -c "cp --reflink=never '$csv' '$work/out/raw' && sync '$work/out/raw'") $bytes $rows" >> "$results"
    rm -rf "$work/out"; mkdir -p "$work/out"
    echo "$shape insert_t1 $(measure "$plank" -c "$work/$shape.1.yaml" -d "$csv" insert_values -o "$work/out") $bytes $rows" >> "$results"
    rm -rf "$work/out"; mkdir -p "$work/out"
    echo "$shape insert_t2 $(measure "$plank" -c "$work/$shape.2.yaml" -d "$csv" insert_values -o "$work/out") $bytes $rows" >> "$results"
    rm -rf "$work/out"; mkdir -p "$work/out"
    echo "$shape insert_def $(measure "$plank" -c "$work/$shape.default.yaml" -d "$csv" insert_values -o "$work/out") $bytes $rows" >> "$results"
    rm -rf "$work/out"; mkdir -p "$work/out"
    echo "$shape insert_1core $(measure taskset -c 0 "$plank" -c "$work/$shape.default.yaml" -d "$csv" insert_values -o "$work/out") $bytes $rows" >> "$results"
    rm -rf "$work/out"
    echo "$shape validate $(measure "$plank" -c "$work/$shape.1.yaml" -d "$csv" validate) $bytes $rows" >> "$results"
    sql="BEGIN; $(cat "$bench_dir/$shape.sql") COPY bench_$shape FROM '$csv' WITH (FREEZE, FORMAT csv, HEADER true, DELIMITER ';'); COMMIT;"
    sync
    start=$(date +%s.%N)
    psql_run -c "$sql" >/dev/null
    end=$(date +%s.%N)
    echo "$shape copy_freeze $(python3 -c "print($end - $start)") 0 0+0 $bytes $rows" >> "$results"
    psql_run -c "DROP TABLE bench_$shape; CHECKPOINT;" >/dev/null
    # End to end, the two paths in turns: plank first in odd runs, the server first in even ones.
    if (( run % 2 )); then
      plank_path "$shape" "$run" "$csv"; server_path "$shape" "$run" "$csv"
    else
      server_path "$shape" "$run" "$csv"; plank_path "$shape" "$run" "$csv"
    fi
  done
done
psql_sync -d postgres -c "DROP DATABASE IF EXISTS bench_e2e"

python3 - "$results" <<'PY'
import collections, statistics, sys
data = collections.defaultdict(list)
meta = {}
for line in open(sys.argv[1]):
    shape, what, secs, kb, cpu, size, rows = line.split()
    # /usr/bin/time counts hundredths: a tiny file can take "0.00" seconds.
    data[(shape, what)].append((max(float(secs), 0.01), int(kb), sum(map(float, cpu.split("+")))))
    meta[shape] = (int(size), int(rows))
order = ["insert_t1", "insert_t2", "insert_def", "insert_1core", "validate", "copy_freeze", "raw_copy", "cp_sync"]
line = "%-6s %-12s %8s %8s %10s %8s %9s %8s %7s %7s %11s"
print(line % ("shape", "what", "seconds", "MB/s", "rows/s", "cpu/wall", "cpu s/GiB", "peak MB", "x COPY", "x raw",
              "of cp+sync"))
for shape in dict.fromkeys(s for s, _ in data):
    size, rows = meta[shape]
    med = {w: statistics.median(s for s, _, _ in data[(shape, w)]) for w in order if (shape, w) in data}
    for w in order:
        if w not in med:
            continue
        secs = med[w]
        plank = w.startswith(("insert", "validate"))
        peak = max(kb for _, kb, _ in data[(shape, w)]) / 1024
        cpu_wall = statistics.median(c / s for s, _, c in data[(shape, w)])
        cpu_gib = statistics.median(c for _, _, c in data[(shape, w)]) / (size / 2**30)
        # insert_values syncs every file it writes: its time is a durable load's.
        durable = w.startswith("insert")
        print(line % (
            shape, w, "%.2f" % secs, "%.1f" % (size / 1048576 / secs), "%.0f" % (rows / secs),
            ("%.2f" % cpu_wall) if plank else "-", ("%.2f" % cpu_gib) if plank else "-",
            ("%.0f" % peak) if plank else "-",
            "%.2f" % (med["copy_freeze"] / secs), "%.2f" % (med["raw_copy"] / secs),
            ("%.2fx" % (secs / med["cp_sync"])) if durable else "-"))
PY

echo
python3 bench/e2e_summary.py "$e2e" "$bench_dir" "$sync_settings" "$load_start" "$(load_average)" "$work/chart.dat"

if [[ -s $work/chart.dat ]]; then
  cp "$work/chart.dat" bench/chart.dat
  if command -v gnuplot >/dev/null; then
    medians="medians of $runs runs"; (( runs == 1 )) && medians="1 run"
    cluster="fsync on"; [[ $checksums == 1 ]] && cluster+=" and data checksums"
    if gnuplot -e "subtitle='$size_mb MB of CSV per shape, $medians, cluster with $cluster'" bench/chart.gp; then
      echo "chart: bench/chart.svg (data: bench/chart.dat)"
    else
      echo "gnuplot failed: chart not drawn; data in bench/chart.dat"
    fi
  else
    echo "no gnuplot (Debian package gnuplot-nox): chart not drawn; data in bench/chart.dat"
  fi
fi
