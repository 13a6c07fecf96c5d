#!/usr/bin/env bash
# The main job on the shipped example: the table script, validation, the table
# files in out/example/; then, when PostgreSQL 15 is on the machine, the files
# are put into a throwaway cluster the documented way and read back.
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
run the create_table script in psql, stop the server, copy out/example/NODE over
the table's path (and the TOAST file over the TOAST path) with the server's owner
and mode 0600, start the server, and REINDEX the TOAST table (see README.md,
"Putting the files in place").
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
echo "-- 3. stop the server, copy the files over the table's files (owner and mode of the server), start it"
as_pg "$pg_bin/pg_ctl" -D "$work/pg" -w stop >/dev/null
for file in "$work"/out/*; do
  name=$(basename "$file")
  suffix=${name#"${name%%.*}"}
  if [[ ${name%%.*} == "$node" ]]; then target=${paths[0]}$suffix; else target=${paths[1]}$suffix; fi
  install -m 600 -o "$(stat -c %U "$work/pg")" -g "$(stat -c %G "$work/pg")" "$file" "$work/pg/$target"
done
as_pg "$pg_bin/pg_ctl" -D "$work/pg" -l "$work/server.log" -w start >/dev/null
echo "-- 4. rebuild the TOAST table's index"
psql_run -c "REINDEX TABLE pg_toast.pg_toast_$(psql_run -c "SELECT oid FROM pg_class WHERE relname = 'orders'")"
echo "-- the server reads:"
"$pg_bin/psql" -X -h "$work" -U postgres -d postgres -c "SELECT * FROM orders ORDER BY id LIMIT 5"
