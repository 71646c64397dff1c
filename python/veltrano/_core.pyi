"""The C++ core of veltrano (module.cpp); use the package veltrano, not this module."""

import os
from typing import Any, Iterable, Optional, Tuple, Union

_Path = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]

__version__: str
MAX_ROW_BYTES: int

class Table:
    """The totals of some rows, never changed once made."""

    def __init__(self) -> None: ...
    def __len__(self) -> int: ...
    def entries(self) -> list[Tuple[str, int, int, int, int]]:
        """(name, min, max, sum, count) of every station in report order, in tenths."""
    def rows(self) -> int:
        """The number of rows the totals are of."""
    def report(self) -> str:
        """The report line without its newline."""
    def pack(self) -> bytes:
        """The totals as bytes that unpack reads."""

def aggregate(
    path: _Path,
    threads: Optional[int] = None,
    start: Optional[int] = None,
    end: Optional[int] = None,
    expected_size: Optional[int] = None,
    skip_header: bool = False,
) -> Table:
    """veltrano.aggregate's table."""

def aggregate_buffer(
    data: Any,
    threads: Optional[int] = None,
    start: Optional[int] = None,
    end: Optional[int] = None,
    skip_header: bool = False,
) -> Table:
    """veltrano.aggregate_buffer's table; of the rows that start in [start, end) of the buffer."""

def display_path(path: _Path) -> str:
    """The path as the command's messages show it: control characters,
    bidirectional overrides and bytes that are not UTF-8 as \\xHH."""

def merge(tables: Iterable[Table]) -> Table:
    """The totals of all the rows of the tables."""

def unpack(packed: bytes) -> Table:
    """The table that pack wrote; ValueError for anything else."""
