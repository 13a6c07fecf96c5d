#!/usr/bin/env python3
"""Prints the end-to-end table of bench/run.sh: medians of each path from the
CSV file to a placed, durable, all-visible table, the ratio server / plank and
the WAL written.

usage: e2e_summary.py E2E_RESULTS BENCH_DIR SETTINGS LOAD_START LOAD_END [CHART_DATA]
E2E_RESULTS lines: SHAPE PATH RUN STEP VALUE (seconds, or bytes for *_wal).
CHART_DATA, when given, receives the medians for bench/chart.gp, one line per
shape: SHAPE PLANK_MBS PLANK_KEPT_UP_MBS SERVER_MBS RUNS (MB = 2^20 bytes).
"""
import collections
import os
import statistics
import sys

PLANK_STEPS = ["insert_values", "stop", "place_files", "start", "after_sql", "vacuum"]
SERVER_STEPS = ["copy_freeze", "vacuum"]
SERVER_CONTROL = {"stop", "start"}


def main():
    results, bench_dir, settings, load_start, load_end = sys.argv[1:6]
    chart_data = sys.argv[6] if len(sys.argv) > 6 else None
    runs = collections.defaultdict(dict)  # (shape, path, run) -> {step: value}
    for line in open(results):
        shape, path, run, step, value = line.split()
        runs[(shape, path, run)][step] = float(value)
    if not runs:
        return
    print("End to end: CSV file to a placed, durable, all-visible table")
    print("  cluster: %s" % settings)
    print("  plank:  insert_values (default settings), pg_ctl stop, place_files --move, pg_ctl start,")
    print("          psql -f after.sql (checks, TOAST index rebuild, ANALYZE), VACUUM")
    print("  server: BEGIN; CREATE TABLE; COPY ... WITH (FREEZE); COMMIT, then VACUUM")
    print("  load average (1, 5, 15 min): %s at start, %s at end" % (load_start, load_end))
    print()
    header = "%-6s %-27s %8s %8s  %s" % ("shape", "path", "seconds", "MB/s", "median of each step (s)")
    print(header)
    ratios = []
    chart_rows = []
    for shape in dict.fromkeys(s for s, _, _ in runs):
        size = os.path.getsize(os.path.join(bench_dir, shape + ".csv")) / 1048576

        def per_run(path):
            return [steps for (s, p, _), steps in runs.items() if s == shape and p == path]

        plank, server = per_run("plank"), per_run("server")
        if not plank or not server:
            continue
        plank_all = statistics.median(sum(r[s] for s in PLANK_STEPS) for r in plank)
        plank_up = statistics.median(sum(r[s] for s in PLANK_STEPS if s not in SERVER_CONTROL) for r in plank)
        server_all = statistics.median(sum(r[s] for s in SERVER_STEPS) for r in server)

        def steps_text(rows, names):
            return " ".join("%s %.2f" % (n, statistics.median(r[n] for r in rows)) for n in names)

        def wal_text(rows):
            return "VACUUM WAL %s, whole path WAL %s" % (
                human(statistics.median(r["vacuum_wal"] for r in rows)),
                human(statistics.median(r["total_wal"] for r in rows)))

        print("%-6s %-27s %8.2f %8.1f  %s" % (shape, "plank", plank_all, size / plank_all,
                                              steps_text(plank, PLANK_STEPS)))
        print("%-6s %-27s %8.2f %8.1f  (no pg_ctl stop/start)" % (shape, "plank, server kept up", plank_up,
                                                                   size / plank_up))
        print("%-6s %-27s %8.2f %8.1f  %s" % (shape, "server COPY FREEZE", server_all, size / server_all,
                                              steps_text(server, SERVER_STEPS)))
        print("%-6s %-27s %s" % (shape, "WAL, plank", wal_text(plank)))
        print("%-6s %-27s %s" % (shape, "WAL, server", wal_text(server)))
        ratios.append((shape, server_all / plank_all, server_all / plank_up, len(plank)))
        chart_rows.append("%s %.1f %.1f %.1f %d" % (shape, size / plank_all, size / plank_up, size / server_all,
                                                   len(plank)))
    print()
    print("server / plank (higher: plank faster), medians of %s runs:" % ", ".join(
        "%d %s" % (n, s) for s, _, _, n in ratios))
    for shape, with_control, without, _ in ratios:
        print("  %-6s %5.2fx with pg_ctl stop/start, %5.2fx without" % (shape, with_control, without))
    if chart_data:
        with open(chart_data, "w") as out:
            out.write("# CSV file to a placed, durable, all-visible table: medians in MB/s of CSV (MB = 2^20 bytes)\n")
            out.write("# cluster: %s\n" % settings)
            out.write("# shape plank plank_server_kept_up server_copy_freeze runs\n")
            out.write("".join(row + "\n" for row in chart_rows))


def human(n):
    for unit in ("B", "kB", "MB", "GB"):
        if abs(n) < 1024 or unit == "GB":
            return ("%.0f %s" if unit == "B" else "%.1f %s") % (n, unit)
        n /= 1024


if __name__ == "__main__":
    main()
