"""qor export and qor cat, read back with Python's csv, json and struct modules: every row must be
the record it stands for. Run by ctest with the qor binary's path."""

import csv
import io
import json
import math
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

QOR = sys.argv[1]
FMT = "<IhfdB3sx?"
NAMES = ["count", "delta", "gain", "level", "flags", "tag", "ok"]


def record(timestamp: int, data: bytes) -> bytes:
    return struct.pack("<II", timestamp, len(data)) + data


def payload(i: int) -> bytes:
    return struct.pack(FMT, i * 7919, -i, i / 10, math.pi * i, i % 256, bytes([65 + i % 26, 0, 10]), i % 2 == 0)


def run(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run([QOR, *args], capture_output=True, check=False)


def main() -> int:
    failures = []

    def check(cond: bool, what: str) -> None:
        if not cond:
            failures.append(what)

    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "Cam.0.qor"
        # Timestamps that wrap at 2^32 in the middle, one record too short for the format, and a
        # partial record at the end.
        stamps = [0xFFFFFF00 + 0x40 * i if i < 4 else (i - 4) * 0x40 for i in range(40)]
        records = [(stamps[i], payload(i)) for i in range(40)]
        records[17] = (records[17][0], b"\x01\x02")
        path.write_bytes(b"".join(record(t, d) for t, d in records) + record(9, b"abcdef")[:10])

        out = run("export", str(path), "--csv", "--struct", FMT, "--names", ",".join(NAMES), "--tick-hz", "1000")
        check(out.returncode == 0, f"export --struct exit {out.returncode}: {out.stderr!r}")
        check(b"partial record" in out.stderr, "the partial tail is reported")
        check(b"1 records shorter" in out.stderr, "the short record is reported")
        rows = list(csv.DictReader(io.StringIO(out.stdout.decode())))
        check(len(rows) == len(records), f"{len(rows)} rows for {len(records)} records")
        wraps = 0
        for i, (row, (ts, data)) in enumerate(zip(rows, records)):
            if i > 0 and ts < records[i - 1][0]:
                wraps += 1
            check(int(row["index"]) == i and int(row["timestamp"]) == ts and int(row["size"]) == len(data), f"row {i} header")
            check(float(row["time_s"]) == ((wraps << 32) + ts) / 1000, f"row {i} time across the wrap")
            if len(data) < struct.calcsize(FMT):
                check(all(row[n] == "" for n in NAMES), f"row {i}: a short record's fields are empty")
                continue
            want = struct.unpack(FMT, data)
            got = [int(row["count"]), int(row["delta"]), float(row["gain"]), float(row["level"]), int(row["flags"]),
                   bytes.fromhex(row["tag"]), row["ok"] == "True"]
            check(list(want) == got, f"row {i}: {got} != {list(want)}")

        out = run("export", str(path), "--jsonl")
        lines = out.stdout.decode().splitlines()
        check(len(lines) == len(records), "one JSON line per record")
        for i, (line, (ts, data)) in enumerate(zip(lines, records)):
            obj = json.loads(line)
            check(obj == {"index": i, "timestamp": ts, "size": len(data), "data_hex": data.hex()}, f"json row {i}")

        out = run("export", str(path), "-o", str(Path(tmp) / "out.csv"))
        rows = list(csv.DictReader(open(Path(tmp) / "out.csv", newline="")))
        check([bytes.fromhex(r["data_hex"]) for r in rows] == [d for _, d in records], "hex payloads in -o FILE")

        out = run("cat", str(path))
        check(out.returncode == 0 and out.stdout == b"".join(d for _, d in records), "cat writes the payloads back to back")

        for bad in (["export", str(path), "--struct", ">I"], ["export", str(path), "--struct", "<I", "--names", "a,b"],
                    ["export", str(path), "--bogus"], ["export", str(path), "--tick-hz", "0"], ["cat", "--json", str(path)]):
            out = run(*bad)
            check(out.returncode == 2 and out.stderr.startswith(b"qor: "), f"{bad[2:]} refused: {out.returncode} {out.stderr!r}")

    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
