#!/usr/bin/env bash
# Times plank against the server's own fastest bulk load on the same CSV files.
#
#   bash bench/run.sh [SIZE_MB] [RUNS] [SHAPES]      defaults: 1024 3 "ints mixed wide"
#
# For each shape it generates a deterministic CSV of SIZE_MB (kept in
# $BENCH_DIR, default /tmp/plank-bench, and reused), then, alternating within
# each run: a raw copy of the file (cat > file), plank insert_values with 1 and
# 2 threads and with the default settings (insert_def: 4 threads), plank
# validate, and COPY ... FREEZE into a table created in the same transaction
# on a throwaway PostgreSQL 15 cluster with wal_level=minimal.
# It prints medians: MB/s of CSV, rows/s, CPU time over wall time, peak
# resident memory of the plank process, and the ratios to COPY and to the raw
# copy. PLANK_BUILD_DIR names an existing build to time instead of building
# build/ with scripts/build.sh. On a shared machine, BENCH_WAIT_IDLE=SECONDS
# makes every run first wait (up to that long) until the processors are idle.
set -euo pipefail
cd "$(dirname "$0")/.."
size_mb=${1:-1024}
runs=${2:-3}
shapes=${3:-"ints mixed wide"}
bench_dir=${BENCH_DIR:-/tmp/plank-bench}

if [[ -n ${PLANK_BUILD_DIR:-} ]]; then
  plank=$(cd "$PLANK_BUILD_DIR" && pwd)/src/main/plank
else
  bash scripts/build.sh >/dev/null
  plank=$PWD/build/src/main/plank
fi
pg_bin=${PLANK_PG_BINDIR:-/usr/lib/postgresql/15/bin}

mkdir -p "$bench_dir"
chmod 755 "$bench_dir"
work=$(mktemp -d /tmp/plank-bench-run-XXXXXX)
chmod 755 "$work"
cleanup() {
  if [[ -f "$work/pg/postmaster.pid" ]]; then
    as_pg "$pg_bin/pg_ctl" -D "$work/pg" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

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
: > "$results"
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
    echo "$shape insert_t1 $(measure "$plank" -c "$work/$shape.1.yaml" -d "$csv" insert_values -o "$work/out") $bytes $rows" >> "$results"
    rm -rf "$work/out"; mkdir -p "$work/out"
    echo "$shape insert_t2 $(measure "$plank" -c "$work/$shape.2.yaml" -d "$csv" insert_values -o "$work/out") $bytes $rows" >> "$results"
    rm -rf "$work/out"; mkdir -p "$work/out"
    echo "$shape insert_def $(measure "$plank" -c "$work/$shape.default.yaml" -d "$csv" insert_values -o "$work/out") $bytes $rows" >> "$results"
    rm -rf "$work/out"
    echo "$shape validate $(measure "$plank" -c "$work/$shape.1.yaml" -d "$csv" validate) $bytes $rows" >> "$results"
    sql="BEGIN; $(cat "$bench_dir/$shape.sql") COPY bench_$shape FROM '$csv' WITH (FREEZE, FORMAT csv, HEADER true, DELIMITER ';'); COMMIT;"
    sync
    start=$(date +%s.%N)
    psql_run -c "$sql" >/dev/null
    end=$(date +%s.%N)
    echo "$shape copy_freeze $(python3 -c "print($end - $start)") 0 0+0 $bytes $rows" >> "$results"
    psql_run -c "DROP TABLE bench_$shape; CHECKPOINT;" >/dev/null
  done
done

python3 - "$results" <<'PY'
import collections, statistics, sys
data = collections.defaultdict(list)
meta = {}
for line in open(sys.argv[1]):
    shape, what, secs, kb, cpu, size, rows = line.split()
    data[(shape, what)].append((float(secs), int(kb), sum(map(float, cpu.split("+")))))
    meta[shape] = (int(size), int(rows))
order = ["insert_t1", "insert_t2", "insert_def", "validate", "copy_freeze", "raw_copy"]
print("%-6s %-12s %9s %10s %12s %8s %9s %9s %9s" % ("shape", "what", "seconds", "MB/s", "rows/s", "cpu/wall",
                                                   "peak MB", "x COPY", "x raw"))
for shape in dict.fromkeys(s for s, _ in data):
    size, rows = meta[shape]
    med = {w: statistics.median(s for s, _, _ in data[(shape, w)]) for w in order if (shape, w) in data}
    for w in order:
        if w not in med:
            continue
        secs = med[w]
        plank = w.startswith(("insert", "validate"))
        peak = max(kb for _, kb, _ in data[(shape, w)]) / 1024
        cpu = statistics.median(c / s for s, _, c in data[(shape, w)])
        print("%-6s %-12s %9.2f %10.1f %12.0f %8s %9s %9.2f %9.2f" % (
            shape, w, secs, size / 1048576 / secs, rows / secs, ("%.2f" % cpu) if plank else "-",
            ("%.0f" % peak) if plank else "-",
            med["copy_freeze"] / secs, med["raw_copy"] / secs))
PY
