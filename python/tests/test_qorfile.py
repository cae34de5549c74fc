"""qorfile on record files that the real program recorded from the simulator, and on the files
that go wrong: cut short, not a record file at all."""

import os
import re
import shutil
import signal
import struct
import subprocess
import time
from pathlib import Path

import numpy as np
import pytest

import qorfile

RECORDS = 500
SIZE = 64


def parse_by_hand(data: bytes):
    """An independent reading of the format: (timestamp, data) of each whole record, and the
    offset where the whole records end."""
    out, at = [], 0
    while len(data) - at >= 8:
        ts, n = struct.unpack_from("<II", data, at)
        if len(data) - at - 8 < n:
            break
        out.append((ts, data[at + 8 : at + 8 + n]))
        at += 8 + n
    return out, at


@pytest.fixture(scope="session")
def recorded(tmp_path_factory) -> Path:
    """Two streams recorded by durid-ideraz over TCP from the simulator."""
    work = tmp_path_factory.mktemp("rec")
    program = subprocess.Popen([os.environ["DURID_PROGRAM"], "socket", "--ipaddr", "127.0.0.1", "--port", "0"],
                               cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               text=True)
    try:
        port = None
        deadline = time.monotonic() + 60
        while port is None and time.monotonic() < deadline:
            line = program.stdout.readline()
            if not line:
                break
            m = re.search(r"listening on 127\.0\.0\.1:(\d+)\.\.\.", line)
            port = int(m.group(1)) if m else None
        assert port, "the program did not start listening"
        sim = subprocess.run([os.environ["DURID_SIM"], "--port", str(port), "--streams", "2", "--records", str(RECORDS),
                              "--size", str(SIZE), "record"], capture_output=True, text=True, timeout=120)
        assert sim.returncode == 0, sim.stdout + sim.stderr
    finally:
        program.send_signal(signal.SIGTERM)
        program.communicate(timeout=60)
    assert program.returncode == 0
    return work


def test_records_match_the_file_byte_for_byte(recorded):
    path = recorded / "Sim0.0.qor"
    expected, _ = parse_by_hand(path.read_bytes())
    with qorfile.open(path) as rec:
        assert len(rec) == RECORDS == len(expected)
        assert rec.partial_tail is None
        assert [(ts, bytes(d)) for ts, d in rec] == expected
        assert rec.timestamps.dtype == np.uint32 and rec.sizes.dtype == np.uint32 and rec.offsets.dtype == np.uint64
        assert rec.timestamps.tolist() == [ts for ts, _ in expected]
        assert (rec.sizes == SIZE).all()
        assert rec.offsets.tolist() == [i * (8 + SIZE) for i in range(RECORDS)]
        assert bytes(rec[-1][1]) == expected[-1][1]


def test_a_file_cut_short_reports_its_tail(recorded, tmp_path):
    whole = (recorded / "Sim1.0.qor").read_bytes()
    cut = tmp_path / "Cut.0.qor"
    cut.write_bytes(whole[: 10 * (8 + SIZE) + 30])  # inside the eleventh record's data
    rec = qorfile.open(cut)
    assert len(rec) == 10
    assert rec.partial_tail == qorfile.PartialTail(offset=10 * (8 + SIZE), present=30)
    header_only = tmp_path / "Hdr.0.qor"
    header_only.write_bytes(whole[: 2 * (8 + SIZE) + 5])  # inside the third header
    assert qorfile.open(header_only).partial_tail == (2 * (8 + SIZE), 5)


def test_what_is_not_a_record_file_is_named(tmp_path):
    text = tmp_path / "notes.txt"
    text.write_text("These are notes, not records; the first header announces far too much.\n")
    with pytest.raises(qorfile.NotARecordFile, match="not a record file"):
        qorfile.open(text)
    with pytest.raises(FileNotFoundError):
        qorfile.open(tmp_path / "missing.qor")
    with pytest.raises(qorfile.NotARecordFile):
        qorfile.open(tmp_path)
    empty = tmp_path / "Empty.0.qor"
    empty.write_bytes(b"")
    assert len(qorfile.open(empty)) == 0


def test_decode_fixed_size_records(recorded, tmp_path):
    path = recorded / "Sim0.0.qor"
    expected, _ = parse_by_hand(path.read_bytes())
    dtype = np.dtype([("first", "<u8"), ("second", "<u8"), ("rest", "V48")])
    rows = qorfile.open(path).decode(dtype)
    assert rows.shape == (RECORDS,)
    assert rows["first"].tolist() == [struct.unpack_from("<Q", d)[0] for _, d in expected]
    assert rows["second"].tolist() == [struct.unpack_from("<Q", d, 8)[0] for _, d in expected]
    # Records of another size cannot be decoded as one dtype.
    mixed = tmp_path / "Mixed.0.qor"
    mixed.write_bytes(struct.pack("<II", 1, 4) + b"abcd" + struct.pack("<II", 2, 2) + b"ef")
    with pytest.raises(ValueError, match="record 1 has 2 data bytes"):
        qorfile.open(mixed).decode("<u4")


def test_to_dataframe(recorded):
    pd = pytest.importorskip("pandas")
    frame = qorfile.open(recorded / "Sim0.0.qor").to_dataframe(dtype=[("first", "<u8"), ("rest", "V56")])
    assert isinstance(frame, pd.DataFrame)
    assert list(frame.columns) == ["timestamp", "size", "first", "rest"]
    assert len(frame) == RECORDS


def test_arrays_outlive_the_closed_file(recorded):
    with qorfile.open(recorded / "Sim0.0.qor") as rec:
        rows = rec.decode([("first", "<u8"), ("rest", "V56")])
        first_ts, first_data = rec[0]
    assert len(rows) == RECORDS  # still readable after the file was closed
    assert bytes(first_data)[:8] == struct.pack("<Q", int(rows["first"][0]))
