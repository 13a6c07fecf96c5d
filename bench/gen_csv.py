#!/usr/bin/env python3
"""Writes a deterministic CSV of about SIZE megabytes in one of the benchmark
shapes, and the matching plank configuration and SQL table definition.

usage: gen_csv.py SHAPE SIZE_MB OUT_DIR
shapes: ints, mixed, wide
"""
import os
import random
import sys

SHAPES = {
    "ints": [("a", "integer"), ("b", "bigint"), ("c", "integer"), ("d", "bigint")],
    "mixed": [
        ("flag", "bool [nullable]"), ("small", "smallint [nullable]"), ("num", "integer"),
        ("big", "bigint [nullable]"), ("r", "real [nullable]"), ("d", "double precision [nullable]"),
        ("amount", "numeric(12,2) [nullable]"), ("name", "varchar(40) [nullable]"),
        ("body", "text [nullable]"), ("day", "date [nullable]"), ("at", "timestamp [nullable]"),
        ("u", "uuid [nullable]"),
    ],
    "wide": [("id", "bigint"), ("doc", "text")],
}

SQL_TYPES = {"double precision [nullable]": "double precision"}


def sql_type(type_string):
    t = type_string.replace(" [nullable]", "")
    return {"bool": "boolean"}.get(t, t)


WORDS = ("alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi rho "
         "sigma tau upsilon phi chi psi omega").split()


def quoted(text):
    return '"' + text.replace('"', '""') + '"'


def mixed_row(rng, i):
    def maybe(v):
        return "" if rng.random() < 0.05 else v
    words = " ".join(rng.choice(WORDS) for _ in range(rng.randint(3, 12)))
    if rng.random() < 0.3:
        words = words + '; "quoted"\nsecond line'
    return ";".join([
        maybe(rng.choice(("t", "f", "true", "false"))),
        maybe(str(rng.randint(-32768, 32767))),
        str(rng.randint(-2**31, 2**31 - 1)),
        maybe(str(rng.randint(-2**63, 2**63 - 1))),
        maybe("%.6g" % rng.uniform(-1e6, 1e6)),
        maybe(repr(rng.uniform(-1e12, 1e12))),
        maybe("%d.%02d" % (rng.randint(-10**9, 10**9), rng.randint(0, 99))),
        maybe(quoted(" ".join(rng.choice(WORDS) for _ in range(3))[:40])),
        maybe(quoted(words)),
        maybe("%04d-%02d-%02d" % (rng.randint(1900, 2100), rng.randint(1, 12), rng.randint(1, 28))),
        maybe("%04d-%02d-%02d %02d:%02d:%02d.%06d" % (rng.randint(1900, 2100), rng.randint(1, 12),
                                                      rng.randint(1, 28), rng.randint(0, 23), rng.randint(0, 59),
                                                      rng.randint(0, 59), rng.randint(0, 999999))),
        maybe("%08x-%04x-4%03x-%04x-%012x" % (rng.getrandbits(32), rng.getrandbits(16), rng.getrandbits(12),
                                               0x8000 | rng.getrandbits(14), rng.getrandbits(48))),
    ])


def main():
    shape, size_mb, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    os.makedirs(out, exist_ok=True)
    rng = random.Random(20261212)
    columns = SHAPES[shape]
    limit = size_mb * 1024 * 1024
    header = ";".join(name for name, _ in columns) + "\n"
    letters = "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
    blob = "".join(rng.choice(letters) for _ in range(1 << 16))
    rows = 0
    with open(os.path.join(out, shape + ".csv"), "w", buffering=1 << 20) as f:
        f.write(header)
        written = len(header)
        chunk = []
        while written < limit:
            i = rows
            if shape == "ints":
                line = "%d;%d;%d;%d" % (rng.randint(-2**31, 2**31 - 1), rng.randint(-2**63, 2**63 - 1), i,
                                        rng.randint(0, 10**12))
            elif shape == "mixed":
                line = mixed_row(rng, i)
            else:
                n = rng.randint(2048, 20480)
                start = rng.randint(0, len(blob) - n - 1)
                line = "%d;%s" % (i, blob[start:start + n])
            chunk.append(line)
            written += len(line) + 1
            rows += 1
            if len(chunk) >= 10000:
                f.write("\n".join(chunk) + "\n")
                chunk = []
        if chunk:
            f.write("\n".join(chunk) + "\n")
    fields = "\n".join("    %s: %s" % (name, t) for name, t in columns)
    with open(os.path.join(out, shape + ".yaml"), "w") as f:
        f.write("general: {threads: THREADS}\n"
                "data_source: {csv: {delimiter: \";\", double_quote: true}}\n"
                "output: {oid: 16384, toast_oid: 16385}\n"
                "table:\n  name: bench_%s\n  fields:\n%s\n" % (shape, fields))
    with open(os.path.join(out, shape + ".sql"), "w") as f:
        f.write("CREATE TABLE bench_%s (%s);\n" % (
            shape, ", ".join("%s %s" % (name, sql_type(t)) for name, t in columns)))
    with open(os.path.join(out, shape + ".rows"), "w") as f:
        f.write("%d\n" % rows)


if __name__ == "__main__":
    main()
