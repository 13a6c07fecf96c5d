#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Seeds are the examples of the documentation and the shapes the unit tests
use, encoded the way each target reads its input (see the targets' headers).
Run from anywhere; rewrites the corpus folders.
"""
import gzip
import hashlib
import pathlib
import struct

ROOT = pathlib.Path(__file__).resolve().parent
REPO = ROOT.parent
CORPUS = ROOT / "corpus"

KINDS = ["bool", "integer", "varchar", "smallint", "bigint", "real", "double", "numeric", "numeric_ps", "oid",
         "smallserial", "serial", "bigserial", "varchar_n", "char_n", "text", "date", "timestamp", "time",
         "timetz", "uuid", "bytea", "xml"]


def write(target, data):
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    (folder / hashlib.sha1(data).hexdigest()[:16]).write_bytes(data)


def csv_seeds():
    orders = (REPO / "examples" / "orders.csv").read_bytes()
    texts = [
        orders,
        b"h\na;b;c\n", b"h\na,b,c\n", b'h\n"ab""cd"\n', b'h\n"a\\"b"\n', b"#c\nh\n#c\na\n",
        b"\n\r\nh\n\na\r\n\r\nb", b'h\n"";;x;\n', b'h\na"b";c"\n', b'h\n"a"b"c;d"\n', b"a;b;c",
        b"\xef\xbb\xbfh\na\n", b'h\n"abc;d\ne\n', b'h\n"ab\\', b"h\na\xff;b\n", b"h\xc3\xa9\n\xc3\xa9;\xe2\x82\n",
        b'h\r"a\r\nb";c\rd', b"h;h\na\nb;c;d\ne;f\n",
    ]
    # mode (bit 0 double quote, bit 1 text mode, bits 2.. small buffer), delimiter, escape, comment
    for i, t in enumerate(texts):
        for mode in (0, 1, 2, 3):
            write("csv", bytes([mode | (i % 16) << 2]) + b";\\#" + t)
    write("csv", bytes([3]) + b",!%" + b'h\n"a!"b",c\n%x\n')
    write("csv", bytes([2]) + b"\t\\#" + b"h\ta\tb\n1\t\"x\ty\"\n")
    # Found by fuzzing: an empty last field after a quoted one.
    write("csv", bytes([0]) + b"\0\\#" + b'\0\0\0\0\0\x002\xe9\r\x7f\0"\xea\r"\0')


def block_seeds():
    texts = [
        b"h\na;b;c\n", b'h\n"ab""cd";e\n', b'h\n"a\\"b";c\n', b"#c\nh\n#c\na\n", b"\n\r\nh\n\na\r\n\r\nb",
        b'h\n"";;x;\n', b'h\na"b";c"\n', b"\xef\xbb\xbfh\na\n", b'h\n"abc;d\ne\n', b'h\n"ab\\',
        b'h\r"a\r\nb";c\rd', b"h\n" + b"12;345;6789;0\r\n" * 12, b"h\n" + b'1;"2";3\n' * 10 + b"#x\n" * 3,
        b"h\n" + b"x" * 300 + b";y\nz\n",
    ]
    # mode (bit 0 double quote, bits 2.. small buffer), delimiter, escape, comment, target and record limit
    for i, t in enumerate(texts):
        for sizes in (0x00, 0x03, 0x10, 0xFF):
            write("block", bytes([(i & 1) | (i % 16) << 2]) + b";\\#" + bytes([sizes]) + t)
    write("block", bytes([1]) + b'"\\#' + bytes([0x01]) + b'h\na"b\n"c""d"\n')
    write("block", bytes([0]) + b"\n\r#" + bytes([0x02]) + b'h\na\nb\r"c\rd"\n\n')


def type_string_seeds():
    for s in ["uuid", "boolean", "bool", "oid", "date", 'date "%d.%m.%Y"', 'date ""', 'date "%Y\\"x"', "numeric",
              "numeric(10)", "decimal( 10 , 2 )", "numeric(10,)", "numeric()", "numeric(0)", "dec(1000,2000)",
              "bytea", "xml", "bigint", "int8", "smallint", "int2", "integer", "int4", "int", "INTEGER [nullable]",
              "integer[NULLABLE]", "integer\t[nullable]", "[nullable] integer", "bigserial", "serial8",
              "smallserial", "serial2", "serial4", "serial", "real", "float4", "float8", "double precision",
              "double  precision", "float", "float(24)", "float(25)", "float(54)", "float(0)", "float( 5)",
              "varchar", "varchar(10)", "varchar (10)", "varchar( 10)", "varchar(10 )", "varchar(0)",
              "character varying(5)", "character", "char", "character(3)", "char(4294967296)", "text",
              "timestamp", 'timestamp "%Y-%m-%d %H:%M:%S%.f"', "timestamptz", "time with time zone",
              'time with time zone "%H:%M:%S%:z"', "time without time zone", "time", 'time "%H%M"', "timetz",
              "integers", "integer \n", "text [nullable] \u3000"]:
        write("type_string", s)


def convert_seeds():
    def seed(kind, field, flags=0, params=b""):
        return bytes([flags, KINDS.index(kind)]) + params + field

    fmt = lambda f: f.encode() + b"\0"
    seeds = [
        seed("bool", b"true"), seed("bool", b"t"), seed("bool", b"off"), seed("bool", b"maybe"),
        seed("integer", b"-2147483648"), seed("integer", b" 42 "), seed("integer", b"2147483648"),
        seed("smallint", b"-32768"), seed("bigint", b"9223372036854775807"), seed("oid", b"4294967295"),
        seed("smallserial", b"7"), seed("serial", b"-1"), seed("bigserial", b"18446744073709551615"),
        seed("real", b"3.4e38"), seed("real", b"NaN"), seed("double", b"-Infinity"), seed("double", b"1e-320"),
        seed("numeric", b"12.345"), seed("numeric", b"NaN"), seed("numeric", b"-0.000001e-3"),
        seed("numeric", b"12abc"), seed("numeric", b"1e100000"),
        seed("numeric_ps", b"1234.565", params=bytes([10, 2])), seed("numeric_ps", b"99.995", params=bytes([4, 2])),
        seed("numeric_ps", b"0.5", params=bytes([0, 0])), seed("numeric_ps", b"123", params=bytes([2, 5])),
        seed("varchar", b"Ada Lovelace"), seed("varchar", b"", flags=2), seed("varchar", b"\xff"),
        seed("varchar_n", "\u00e9t\u00e9".encode(), params=bytes([2])), seed("char_n", b"A-100", params=bytes([8])),
        seed("text", b"gift wrap", flags=1), seed("xml", b"<a/>"),
        seed("bytea", b"\\x00ff10"), seed("bytea", b"\\xzz"), seed("bytea", b"plain\\\\text"),
        seed("uuid", b"0b6e5b8c-5d43-4c1e-9a4f-3c2e8f1d2a10"), seed("uuid", b"{1d2c3b4a5e6f4a1b8c9d0e1f2a3b4c5d}"),
        seed("uuid", b"urn:uuid:0b6e5b8c-5d43-4c1e-9a4f-3c2e8f1d2a10"),
        seed("date", b"2024-03-05", params=fmt("%Y-%m-%d")), seed("date", b"infinity", params=fmt("%Y-%m-%d")),
        seed("date", b"05.03.2024", params=fmt("%d.%m.%Y")), seed("date", b"2024-060", params=fmt("%Y-%j")),
        seed("date", b"2024-W10-2", params=fmt("%G-W%V-%u")), seed("date", b"-4713-11-24", params=fmt("%Y-%m-%d")),
        seed("timestamp", b"2024-03-05 14:07:09", params=fmt("%Y-%m-%d %H:%M:%S%.f")),
        seed("timestamp", b"2024-03-06 09:00:00.250", params=fmt("%Y-%m-%d %H:%M:%S%.f")),
        seed("timestamp", b"946684800", params=fmt("%s")), seed("timestamp", b"epoch", params=fmt("%s")),
        seed("timestamp", b"Tue, 5 Mar 2024 14:07:09 +0100", params=fmt("%a, %e %b %Y %H:%M:%S %z")),
        seed("timestamp", b"2024-03-05T14:07:09.5+01:00", params=fmt("%+")),
        seed("time", b"23:59:60.999999999", params=fmt("%H:%M:%S%.f")), seed("time", b"12:00 PM", params=fmt("%I:%M %p")),
        seed("timetz", b"10:11:12+05:30", params=fmt("%H:%M:%S%:z")), seed("timetz", b"10:11:12 -0800", params=fmt("%H:%M:%S %z")),
    ]
    for s in seeds:
        write("convert", s)


def config_seeds():
    write("config", (REPO / "examples" / "table.yaml").read_bytes())
    minimal = "general: {}\noutput: {oid: 1}\ntable: {name: t, fields: {id: integer}}\n"
    write("config", minimal)
    write("config", minimal + "input: {delimiter: \"\\t\", double_quote: true, escape: '!', comment: '%'}\n")
    write("config", minimal + "data_source: {csv: {delimiter: ','}}\ninput: {delimiter: ';'}\n")
    write("config", minimal + "lob_free_oids_vec:\n  oids:\n    - {start: 100, end: 199}\n    - [300, 310]\n")
    write("config", minimal + "lob_free_oids: oids.yaml\n")
    write("config", "oids:\n  - {start: 1, end: 4294967295}\n")
    write("config", "general:\n  threads: 8\n  chunk_size: 1\n  checksum: false\noutput:\n  segment_size: 2\n"
                    "  fill_factor: 90\n  toast_max_chunk_size: 1996\n  toast_min_chunk: 0\n  oid: 16384\n"
                    "  toast_oid: 16387\n  lob_oid: 2613\n  lob_columns: [photo]\n  lob_bytes_limit: 1000\n"
                    "table:\n  name: t\n  fields:\n    b: 'varchar(20) [nullable]'\n    a: 'timestamp \"%d.%m.%Y %H:%M\"'\n"
                    "    photo: bytea\n")
    write("config", "")
    write("config", minimal + "---\n" + minimal)
    write("config", "general: {}\noutput:\n  oid: 1\n  oid: 2\ntable: {name: t, fields: {id: varchar(0)}}\n")
    # Found by fuzzing: endless documents from yaml-cpp, a lone non-ASCII byte.
    write("config", ",n:")
    write("config", minimal.encode() + b"input: {delimiter: \"\xce\"}\n")
    write("config", "general: {}\noutput: {oid: 1}\ntable:\n  name: t\n  fields:\n" +
                    "".join("    c%d: integer [nullable]\n" % i for i in range(1700)))


def lob_seeds():
    text = b"".join(b"line %d of a large object\n" % i for i in range(400))
    write("lob", gzip.compress(text))
    write("lob", gzip.compress(b"x" * 10000))
    write("lob", gzip.compress(b"a") + gzip.compress(b"b" * 3000))
    write("lob", gzip.compress(text)[:-20])
    write("lob", gzip.compress(b"") )
    broken = bytearray(gzip.compress(text))
    broken[20] ^= 0xFF
    write("lob", bytes(broken))
    write("lob", gzip.compress(text) + b"trailing")
    write("lob", b"\x1f\x8b")
    write("lob", b"plain text object " * 300)


def page_seeds():
    # reserve, checksum, block, threshold, toast oid, columns, content seed, then values
    head = lambda ff, cols, thr: bytes([ff, 1]) + struct.pack("<IHI", 7, thr, 16387) + bytes([cols]) + b"\x08abcdefgh"
    def var(kind, n):
        return bytes([KIND_VALUE.index(kind)]) + struct.pack("<H", n)
    def fixed(kind):
        return bytes([KIND_VALUE.index(kind)]) + bytes(range(1, 13)) + bytes(range(16))
    write("page", head(100, 3, 128) + (fixed("Integer") + var("Text", 5) + bytes([250])) * 20)
    write("page", head(90, 2, 128) + (var("Bytea", 0x8000 | 1000) + var("Varchar", 200)) * 4)
    write("page", head(50, 4, 2000) + (fixed("TimeTz") + fixed("UUID") + var("NumericPS", 6) + var("ByteaCompressed", 30)) * 10)
    write("page", head(100, 1, 0) + var("Text", 0x8000 | 3000) * 3)


def worker_seeds():
    # columns (kind, params, not null, large-object flag), fill factor, TOAST threshold, options, records
    def col(kind, *params, not_null=1, lob=200):
        return bytes([KINDS.index(kind), *params, not_null, lob])
    table = bytes([4]) + col("integer") + col("text", not_null=0) + col("numeric_ps", 10, 2) + col("timestamp")
    write("worker", table + bytes([100]) + struct.pack("<H", 128) + bytes([1]) +
          b"1;hello;12.34;2024-03-05 14:07:09\n2;~\x05abc;1;2024-01-01 00:00:00\n3;;x;bad")
    table = bytes([3]) + col("bigint") + col("bytea", lob=0) + col("varchar", lob=0)
    write("worker", table + bytes([90]) + struct.pack("<H", 128) + bytes([7]) + struct.pack("<I", 5000) + bytes([3]) +
          b"1;\\x1f8b00;abc\n2;~\x09zz;\"\n3;;~\x01q")
    table = bytes([2]) + col("uuid") + col("char_n", 4, not_null=0)
    write("worker", table + bytes([50]) + struct.pack("<H", 0) + bytes([0]) +
          b"0b6e5b8c-5d43-4c1e-9a4f-3c2e8f1d2a10;ab\n{1d2c3b4a5e6f4a1b8c9d0e1f2a3b4c5d};~\x02x")


KIND_VALUE = ["Bool", "Varchar", "SmallInt", "Integer", "BigInt", "SmallSerial", "Serial", "BigSerial", "Oid", "Real",
              "DoublePrecision", "Numeric", "NumericPS", "VarcharN", "CharN", "Text", "Xml", "Date", "Timestamp",
              "Time", "TimeTz", "UUID", "Bytea", "ByteaCompressed"]

if __name__ == "__main__":
    csv_seeds()
    block_seeds()
    type_string_seeds()
    convert_seeds()
    config_seeds()
    lob_seeds()
    page_seeds()
    worker_seeds()
