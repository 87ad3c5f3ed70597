#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/<target>/ from the cases the tests use.

Run it again after changing it; the files it writes are kept in the repository, so
fuzzing needs no Python.
"""
import hashlib
import pathlib
import shutil
import struct

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
CORPUS = HERE / "corpus"


def varint(v):
    out = bytearray()
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def field(number, value):
    return varint(number << 3) + varint(value & 0xFFFFFFFFFFFFFFFF)


EXAMPLE_HEADER = bytes.fromhex("08 01 50 E8 07 A0 01 80 E2 CF AA 06 A8 01 90 FE CF AA 06")


def block(header):
    return struct.pack(">i", len(header)) + header


def record(payload):
    return b"~" + struct.pack(">I", len(payload)) + b"~" + payload


def header_seeds():
    return [
        EXAMPLE_HEADER,
        bytes.fromhex("08 00"),
        bytes.fromhex("0A 00"),
        bytes.fromhex("08 05 08 07"),
        bytes.fromhex("08 FF FF FF FF FF FF FF FF FF 01"),
        bytes.fromhex("50 85 80 80 80 10"),
        bytes.fromhex("08 01 0A 02 41 42 50 03 1B 1C"),
        # A group holding a nested group and one field of each wire type.
        bytes.fromhex("1B 23 08 01 24 09") + bytes(8) + bytes.fromhex("15") + bytes(4) + bytes.fromhex("1C"),
        field(20, -(1 << 63)) + field(21, (1 << 63) - 1),
    ]


def queue_seeds():
    payloads = [
        b'{"b":1,"a":[true,null,"x<y"],"c":{},"d":[],"b":2}',
        b"ping",
        b"",
        b"[1.0, 1E+2, 1e21, -0.0, 1e-400, \"caf\\u00e9\"]",
    ]
    whole = block(EXAMPLE_HEADER) + b"".join(record(p) for p in payloads)
    return [
        whole,
        (ROOT / "examples" / "orders.billing.push.1.log").read_bytes(),
        block(EXAMPLE_HEADER),
        block(bytes.fromhex("08 00")) + record(b"a") + record(b"bcdef")[:8],
        block(EXAMPLE_HEADER) + record(b"a") + b"X" + record(b"b")[1:],
        block(EXAMPLE_HEADER) + record(b"a") + bytes.fromhex("7E 00 A0 00 01 7E"),
        block(EXAMPLE_HEADER) + bytes.fromhex("7E FF FF FF FF 7E"),
        bytes.fromhex("00 00 00 0A 08 00 08"),
        bytes.fromhex("7F FF FF FF 08 00"),
        block(field(10, 1001) + field(21, 1 << 62)),
        # An empty object as the first payload of a listing; see json_seeds.
        block(EXAMPLE_HEADER) + record(b"{}") + record(b'{"k":{}}'),
    ]


def json_seeds():
    return [
        b'{"b":1,"a":[true,null,"x<y"],"c":{},"d":[],"b":2}',
        b'{"k":"tab\\there \\/ \\u00e9","9":"\\u001b\\b\\f","10":"a&b","<":1,"K":2}',
        b"\xef\xbb\xbf \r\n[1.0, 1E+2, 1e20, 1e21, 999999999999999999999, 0.000001, 1e-7, 100e-9, 0.1, "
        b"-0.0, 1e-400, 9007199254740993, 12345678901234567890, 1.5e300]",
        b'{"a":1,"\\u0061":2,"":3,"\xff":4,"\\ud83d\\ude00":5,"\\ud800x":6}',
        b'[{"b":{"d":1,"c":2},"a":0},{"z":1,"y":2}]',
        b'["\\u2028\\u2029", "\xe2\x80\xa8", "\xc0\x80\xed\xa0\x80\xf4\x90\x80\x80", "\\u0000"]',
        b"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]",
        b'[1.7976931348623157e308, 5e-324, -9.999e-7, 1e400]',
        b'{"a":1,}',
        b"[01]",
        # An empty object read before any key has been: once stepped past the end of the
        # reader's (then unallocated) key list.
        b"{}",
    ]


def options_seeds():
    lists = [
        ["-h"],
        ["--help=1"],
        ["-file", "/q/s.d.m.1.log"],
        ["--file=/a", "-pos=p.pos", "--limit=3", "-header=false", "--pretty=0"],
        ["-file=a=b", "-pos", "-limit"],
        ["-limit", "-0x_7FFF_FFFF_FFFF_FFFF"],
        ["-limit", "0o17", "-limit=0b1_0", "-limit=017"],
        ["-header", "false", "-file", "x"],
        ["-limit=4", "--", "-file", "x"],
        ["---x"],
        ["-=5"],
        ["-limit", "9223372036854775808"],
        ["-limit=\t\xff"],
        ["--pretty=yes"],
        ["-header=\"on\""],
        ["-nope=\u00a0\u200b\U0001F600"],
    ]
    out = [b"\0".join(a.encode("utf-8", "surrogateescape") for a in args) for args in lists]
    out[12] = b"-limit=\t\xff"
    return out + [b"-9223372036854775808", b"1_000", b"0x_1F"]


def zone_seeds():
    seeds = []
    for name in ["UTC", "Europe/Berlin", "Asia/Kolkata", "America/New_York", "Australia/Lord_Howe"]:
        path = pathlib.Path("/usr/share/zoneinfo") / name
        if path.exists():
            seeds.append(path.read_bytes())

    def tzif_header(version, timecnt, typecnt, charcnt):
        return b"TZif" + version + bytes(15) + struct.pack(">6I", 0, 0, 0, timecnt, typecnt, charcnt)

    def tzif_block(version, transitions, types, time_size):
        out = tzif_header(version, len(transitions), len(types), 4)
        fmt = ">q" if time_size == 8 else ">i"
        out += b"".join(struct.pack(fmt, t) for t, _ in transitions)
        out += bytes(i for _, i in transitions)
        out += b"".join(struct.pack(">iBB", off, dst, 0) for off, dst in types)
        return out + b"LMT\0"

    def tzif(transitions, types, footer):
        return (tzif_block(b"2", [], [(0, 0)], 4) + tzif_block(b"2", transitions, types, 8) +
                b"\n" + footer + b"\n")

    seeds.append(tzif_block(b"\0", [], [(10800, 0)], 4))
    seeds.append(tzif([(-(1 << 59), 0), (0, 1)], [(3600, 0), (7200, 0)], b""))
    seeds.append(tzif([(0, 0)], [(3600, 0)], b"CET-1CEST,M3.5.0,M10.5.0/3"))
    seeds.append(tzif([], [(-59, 0)], b"<-00>0:00:59"))
    seeds.append(tzif_header(b"\0", 0x7FFFFFFF, 1, 4) + bytes(64))
    return seeds


def write(target, seeds):
    directory = CORPUS / target
    shutil.rmtree(directory, ignore_errors=True)
    directory.mkdir(parents=True)
    for seed in seeds:
        (directory / hashlib.sha1(seed).hexdigest()).write_bytes(seed)


write("header_fuzzer", header_seeds())
write("queue_file_fuzzer", queue_seeds())
write("pretty_json_fuzzer", json_seeds())
write("options_fuzzer", options_seeds())
write("zone_fuzzer", zone_seeds())
