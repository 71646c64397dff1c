"""The C++ core of veltrano (module.cpp); use the package veltrano, not this module."""

import os
import sys
from typing import Any, Callable, Iterable, Optional, Tuple, TypeVar, Union

_Path = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]
_Station = TypeVar("_Station")

if sys.version_info >= (3, 12):
    from collections.abc import Buffer as _Buffer
else:
    from _typeshed import ReadableBuffer as _Buffer

__version__: str
MAX_ROW_BYTES: int
INPUT_START_BYTES: int

class Table:
    """The totals of some rows, never changed once made."""

    def __init__(self) -> None: ...
    def __len__(self) -> int: ...
    def stations(self, station: Callable[[float, float, float, int, float], _Station]) -> dict[str, _Station]:
        """{name: station(min, mean, max, count, sum)} of every station in report order, in degrees."""
    def columns(self) -> Tuple[list[str], bytearray, bytearray, bytearray, bytearray, bytearray]:
        """([name], min, mean, max, count, sum) in report order: native float64 (count: int64) arrays."""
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
    data: _Buffer,
    threads: Optional[int] = None,
    start: Optional[int] = None,
    end: Optional[int] = None,
    skip_header: bool = False,
) -> Table:
    """veltrano.aggregate_buffer's table; of the rows that start in [start, end) of the buffer."""

def aggregate_descriptor(
    fd: int, name: Optional[Union[str, bytes]], threads: Optional[int] = None, skip_header: bool = False
) -> Table:
    """veltrano.aggregate's table of a seekable file object, read from the descriptor's position."""

def aggregate_stream(
    file: Any, name: Optional[Union[str, bytes]], threads: Optional[int] = None, skip_header: bool = False
) -> Table:
    """veltrano.aggregate's table of a file object read through readinto."""

def display_path(path: _Path) -> str:
    """The path as the command's messages show it: control characters,
    bidirectional overrides and bytes that are not UTF-8 as \\xHH."""

def merge(tables: Iterable[Table]) -> Table:
    """The totals of all the rows of the tables."""

def unpack(packed: bytes) -> Table:
    """The table that pack wrote; ValueError for anything else."""

def input_compression(data: bytes, ended: bool) -> Optional[str]:
    """By the core's rule, whether an input whose first bytes are ``data``
    (the whole input when ``ended``) is compressed: its format ("gzip",
    "zstd", "xz", "bzip2"), "" for text, None when more bytes must decide."""

def main_interpreter() -> bool:
    """Whether the caller runs in the main interpreter, the only one the module works in."""
