#!/usr/bin/env bash
# The main job on the shipped example: the table script, validation, then the
# table files in out/example/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh >/dev/null
plank=build/src/main/plank
cfg=examples/table.yaml
data=examples/orders.csv

echo "== plank -c $cfg -d $data create_table"
"$plank" -c "$cfg" -d "$data" create_table
echo
echo "== plank -c $cfg -d $data validate"
PLANK_LOG=info "$plank" -c "$cfg" -d "$data" validate
echo
echo "== plank -c $cfg -d $data insert_values -o out/example"
mkdir -p out/example
"$plank" -c "$cfg" -d "$data" insert_values -o out/example
ls -l out/example
