#!/usr/bin/env bash
# The main job on the shipped example: the table script, validation, the table
# files in out/example/; then, when PostgreSQL 15 is on the machine, the files
# are put into a throwaway cluster with place_files and read back.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh >/dev/null
plank=$PWD/build/src/main/plank
cfg=examples/table.yaml
data=examples/orders.csv

echo "== plank -c $cfg -d $data create_table"
"$plank" -c "$cfg" -d "$data" create_table
echo
echo "== PLANK_LOG=info plank -c $cfg -d $data validate"
PLANK_LOG=info "$plank" -c "$cfg" -d "$data" validate
echo
echo "== PLANK_LOG=info plank -c $cfg -d $data insert_values -o out/example"
mkdir -p out/example
PLANK_LOG=info "$plank" -c "$cfg" -d "$data" insert_values -o out/example
ls -l out/example

pg_bin=${PLANK_PG_BINDIR:-/usr/lib/postgresql/15/bin}
if [[ ! -x "$pg_bin/initdb" ]] || { [[ $(id -u) -eq 0 ]] && ! id postgres >/dev/null 2>&1; }; then
  cat <<'TEXT'

No PostgreSQL 15 server here, so the demo stops at the files. To place them:
run the create_table script in psql, load with the table's file nodes, stop the
server, run plank ... place_files -o OUT_DIR -D PGDATA > after.sql, start the
server and run psql -v ON_ERROR_STOP=1 -f after.sql (see README.md, "Putting the
files in place").
TEXT
  exit 0
fi

echo
echo "== Putting the files into a throwaway PostgreSQL 15 cluster"
work=$(mktemp -d /tmp/plank-demo-XXXXXX)
as_pg() { if [[ $(id -u) -eq 0 ]]; then runuser -u postgres -- "$@"; else "$@"; fi; }
cleanup() {
  [[ -f "$work/pg/postmaster.pid" ]] && as_pg "$pg_bin/pg_ctl" -D "$work/pg" -m immediate -w stop >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"
[[ $(id -u) -eq 0 ]] && chown postgres: "$work"
as_pg "$pg_bin/initdb" -D "$work/pg" -A trust -U postgres -E UTF8 --locale=C --data-checksums --no-sync >/dev/null
printf "listen_addresses = ''\nunix_socket_directories = '%s'\n" "$work" >> "$work/pg/postgresql.auto.conf"
as_pg "$pg_bin/pg_ctl" -D "$work/pg" -l "$work/server.log" -w start >/dev/null
psql_run() { "$pg_bin/psql" -X -q -A -t -h "$work" -U postgres -d postgres -v ON_ERROR_STOP=1 "$@"; }

echo "-- 1. create the empty table with the script; it prints where the server keeps its files"
mapfile -t paths < <("$plank" -c "$cfg" -d "$data" create_table | psql_run)
echo "   table: ${paths[0]}   TOAST table: ${paths[1]}"
node=$(psql_run -c "SELECT relfilenode FROM pg_class WHERE relname = 'orders'")
toast=$(psql_run -c "SELECT reltoastrelid FROM pg_class WHERE relname = 'orders'")
echo "-- 2. write the files for those node numbers (output.oid: $node, output.toast_oid: $toast)"
sed -e "s/^  oid: [0-9]*/  oid: $node/" -e "s/^  toast_oid: [0-9]*/  toast_oid: $toast/" "$cfg" > "$work/table.yaml"
mkdir "$work/out"
"$plank" -c "$work/table.yaml" -d "$data" insert_values -o "$work/out"
echo "-- 3. stop the server and put the files in place; place_files prints the SQL to run after the start"
as_pg "$pg_bin/pg_ctl" -D "$work/pg" -w stop >/dev/null
"$plank" -c "$work/table.yaml" -d "$data" place_files -o "$work/out" -D "$work/pg" > "$work/after.sql"
as_pg "$pg_bin/pg_ctl" -D "$work/pg" -l "$work/server.log" -w start >/dev/null
echo "-- 4. run that SQL: it checks the table, rebuilds the TOAST index and analyzes the table"
sed "s/^/   /" "$work/after.sql"
psql_run -f "$work/after.sql"
echo "-- the server reads:"
"$pg_bin/psql" -X -h "$work" -U postgres -d postgres -c "SELECT * FROM orders ORDER BY id LIMIT 5"
