#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: unit tests and the
# end-to-end tests that start a throwaway PostgreSQL 15 cluster.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
ctest --test-dir build --output-on-failure -j2
