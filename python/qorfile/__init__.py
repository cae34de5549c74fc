"""Read DURID-Ideraz record files (.qor) in Python.

A record file is a sequence of records, each a little-endian u32 timestamp, a u32 data size N and
N data bytes. The records are found by the same C++ reader that the `qor` tool uses; their data is
read straight from a memory map of the file, without copies.

    import qorfile
    rec = qorfile.open("data/out/Cam.0.p.qor")
    frames = rec.to_dataframe(dtype=[("frame", "<u4"), ("gain", "<f4")])
"""

from __future__ import annotations

import mmap
import os
from typing import Iterator, NamedTuple, Optional, Tuple

import numpy as np

from ._qorfile import index as _index

__all__ = ["open", "RecordFile", "PartialTail", "NotARecordFile"]

HEADER_SIZE = 8


class NotARecordFile(ValueError):
    """The file is not a record file: not even its first record header holds together."""


class PartialTail(NamedTuple):
    """What follows the last whole record: where it starts and how many of its bytes are there."""

    offset: int
    present: int


class RecordFile:
    """The whole records of one record file, memory-mapped.

    len() is the number of whole records; iteration gives (timestamp, memoryview of the data).
    `timestamps`, `sizes` and `offsets` (of each record's header) are numpy arrays built in one
    pass; `partial_tail` is None or a PartialTail, never an exception.
    """

    def __init__(self, path: "os.PathLike[str] | str"):
        self.path = os.fspath(path)
        if not os.path.exists(self.path):
            raise FileNotFoundError(self.path)
        if not os.path.isfile(self.path):
            raise NotARecordFile(f"{self.path}: not a regular file")
        timestamps, sizes, offsets, tail = _index(self.path)
        self.timestamps: np.ndarray = timestamps
        self.sizes: np.ndarray = sizes
        self.offsets: np.ndarray = offsets
        self.partial_tail: Optional[PartialTail] = PartialTail(*tail) if tail is not None else None
        file_size = os.path.getsize(self.path)
        if len(sizes) == 0 and file_size > 0:
            # Not one whole record: unless the file is a lone record cut short, it is something else.
            announced = None
            if file_size >= HEADER_SIZE:
                with open_builtin(self.path, "rb") as f:
                    announced = int.from_bytes(f.read(HEADER_SIZE)[4:8], "little")
            raise NotARecordFile(
                f"{self.path}: not a record file: no whole record in its {file_size} bytes"
                + (f" (the first header announces {announced} data bytes)" if announced is not None else "")
            )
        self._file = open_builtin(self.path, "rb")
        self._map = mmap.mmap(self._file.fileno(), 0, access=mmap.ACCESS_READ) if file_size > 0 else None
        self._view = memoryview(self._map) if self._map is not None else memoryview(b"")

    def __len__(self) -> int:
        return len(self.sizes)

    def __iter__(self) -> Iterator[Tuple[int, memoryview]]:
        for i in range(len(self)):
            yield self[i]

    def __getitem__(self, i: int) -> Tuple[int, memoryview]:
        if i < 0:
            i += len(self)
        if not 0 <= i < len(self):
            raise IndexError(i)
        start = int(self.offsets[i]) + HEADER_SIZE
        return int(self.timestamps[i]), self._view[start : start + int(self.sizes[i])]

    def decode(self, dtype) -> np.ndarray:
        """The data of fixed-size records as a numpy structured array of `dtype` (one element per
        record). Every record's data must be exactly dtype's size."""
        dtype = np.dtype(dtype)
        if len(self) == 0:
            return np.empty(0, dtype=dtype)
        wrong = np.flatnonzero(self.sizes != dtype.itemsize)
        if len(wrong):
            first = int(wrong[0])
            raise ValueError(
                f"{self.path}: record {first} has {int(self.sizes[first])} data bytes, "
                f"the dtype {dtype.itemsize} ({len(wrong)} records differ)"
            )
        # Records sit at regular strides exactly when the headers are evenly spaced: then the
        # array is a strided view of the map; otherwise the records are gathered.
        stride = dtype.itemsize + HEADER_SIZE
        base = int(self.offsets[0]) + HEADER_SIZE
        whole = np.frombuffer(self._view, dtype=np.uint8)
        if np.all(np.diff(self.offsets.astype(np.int64)) == stride):
            return np.ndarray(shape=(len(self),), dtype=dtype, buffer=whole, offset=base, strides=(stride,))
        out = np.empty(len(self), dtype=dtype)
        raw = out.view(np.uint8).reshape(len(self), dtype.itemsize)
        idx = (self.offsets + HEADER_SIZE)[:, None] + np.arange(dtype.itemsize)[None, :]
        raw[:] = whole[idx]
        return out

    def to_dataframe(self, dtype=None):
        """A pandas DataFrame: index, timestamp and size, with the decoded fields of `dtype` as
        further columns, or the data as bytes in a `data` column without one."""
        try:
            import pandas as pd
        except ImportError as e:  # optional at run time
            raise ImportError("to_dataframe needs pandas (Debian: python3-pandas)") from e
        columns = {"timestamp": self.timestamps, "size": self.sizes}
        if dtype is not None:
            decoded = self.decode(dtype)
            for name in decoded.dtype.names or ():
                columns[name] = decoded[name]
        else:
            columns["data"] = [bytes(d) for _, d in self]
        return pd.DataFrame(columns)

    def close(self) -> None:
        try:
            self._view.release()
            if self._map is not None:
                self._map.close()
        except BufferError:
            pass  # arrays or views taken from the records still use the map; it goes with them
        self._file.close()

    def __enter__(self) -> "RecordFile":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __repr__(self) -> str:
        tail = f", partial tail at {self.partial_tail.offset}" if self.partial_tail else ""
        return f"<qorfile.RecordFile {self.path!r}: {len(self)} records{tail}>"


open_builtin = open


def open(path: "os.PathLike[str] | str") -> RecordFile:  # noqa: A001 - the package's entry point
    """Opens a record file: memory-mapped, its records indexed in one pass."""
    return RecordFile(path)
