"""Min, mean and max temperature per station of ``<station>;<temperature>`` files.

>>> totals = veltrano.aggregate("measurements.txt")   # veltrano-gen -n 1e6
>>> totals["Oslo"]
Station(min=-27.7, mean=5.925757575757576, max=44.0, count=1386, sum=8213.1)
>>> totals.report()[:40]          # the line the veltrano command prints
'{A Coruña=-16.5/14.8/46.8, Aarhus=-24.4/'

``aggregate`` reads a whole file, or the rows that start in a byte range of it,
with one thread per processor and without holding the GIL. ``Totals`` add up
exactly (``a + b``, ``sum(parts)``, ``veltrano.merge``), in any order, and
pickle compactly; ``veltrano.dask.aggregate`` spreads files, local or behind
fsspec URLs, over a Dask cluster.

Station names are ``str``: names that are UTF-8 decode as they are; bytes that
are not UTF-8 decode with Python's "surrogateescape" error handler (each such
byte becomes a lone surrogate, U+DC80 to U+DCFF), so that two names which
differ only there stay two keys, and ``name.encode("utf-8", "surrogateescape")``
gives the name's bytes back. ``Totals.report()`` prints such bytes as U+FFFD,
exactly as the command does.
"""

from __future__ import annotations

import collections.abc as _abc
import io as _io
import os as _os
import sys  # as sys, for type checkers' version checks
import typing as _typing
from typing import (
    TYPE_CHECKING, Any, ItemsView, Iterable, Iterator, KeysView, NamedTuple, Optional, Tuple, Union, ValuesView,
)

from veltrano._errors import CompressedDataError, MalformedInputError, VeltranoError
from veltrano import _core

if not _core.main_interpreter():
    # _core is a copy of the main interpreter's, whose calls would wait for
    # ever here (see module.cpp).
    raise ImportError("veltrano works in the main interpreter only, not in a sub-interpreter")

if TYPE_CHECKING:
    import pandas  # type: ignore[import]  # pandas has no types of its own

# What aggregate_buffer takes: any object with the buffer protocol, which
# type checkers tell from a str. Before Python 3.12 only the checkers' own
# stubs name it (no package is needed at run time).
if sys.version_info >= (3, 12):
    from collections.abc import Buffer as _Buffer
elif TYPE_CHECKING:
    from _typeshed import ReadableBuffer as _Buffer
else:
    _Buffer = Any

__all__ = [
    "aggregate",
    "aggregate_buffer",
    "merge",
    "Totals",
    "Station",
    "MalformedInputError",
    "CompressedDataError",
    "VeltranoError",
    "__version__",
]

#: The version of veltrano, the command's and the module's.
__version__: str = _core.__version__

#: What ``aggregate`` takes for a path.
StrOrBytesPath = Union[str, bytes, "_os.PathLike[str]", "_os.PathLike[bytes]"]
#: What ``aggregate`` takes for a file object.
BinaryFile = _typing.BinaryIO


class Station(NamedTuple):
    """One station's totals, in degrees: ``min`` and ``max`` as the report
    prints them (e.g. -3.7), ``mean`` the exact mean ``sum / count`` as the
    nearest float (the report rounds it to one decimal), ``count`` the number
    of rows and ``sum`` the exact sum of their temperatures, as the nearest
    float."""

    min: float
    mean: float
    max: float
    count: int  # type: ignore[assignment]  # a field, where tuples have a method
    sum: float


class Totals(_abc.Mapping[str, Station]):
    """The totals of some rows: a read-only mapping from station name (str, see
    the package's documentation) to Station, in the order of the report.

    ``Totals()`` is empty; ``aggregate``, ``merge`` and ``+`` make the
    others. Two Totals are equal when they hold the same stations with the
    same totals.
    """

    __slots__ = ("_table", "_stations")

    def __init__(self) -> None:
        self._table = _core.Table()
        self._stations: Optional[dict[str, Station]] = None

    @classmethod
    def _of(cls, table: _core.Table) -> Totals:
        totals = cls.__new__(cls)
        totals._table = table
        totals._stations = None
        return totals

    def _by_name(self) -> dict[str, Station]:
        # Built on first use, by the core: a report, a merge or a pickle needs
        # no Python object per station. The totals hold tenths; each float is
        # the one nearest the exact value, as Python's int / int gives it.
        if self._stations is None:
            self._stations = self._table.stations(Station)
        return self._stations

    def __getitem__(self, name: str) -> Station:
        return self._by_name()[name]

    def __iter__(self) -> Iterator[str]:
        return iter(self._by_name())

    # The views of the dict of Stations: iterating them costs no call per
    # station, as Mapping's own views would.
    def keys(self) -> KeysView[str]:
        return self._by_name().keys()

    def values(self) -> ValuesView[Station]:
        return self._by_name().values()

    def items(self) -> ItemsView[str, Station]:
        return self._by_name().items()

    def __len__(self) -> int:
        return len(self._table)

    def __contains__(self, name: object) -> bool:
        return name in self._by_name()

    def __repr__(self) -> str:
        return f"<veltrano.Totals of {len(self)} stations>"

    def report(self) -> str:
        """The line the veltrano command prints for these rows, without its
        newline: ``{name=min/mean/max, ...}``, each value rounded to one
        decimal as the command rounds it."""
        return self._table.report()

    def merge(self, other: Totals) -> Totals:
        """The totals of the rows of both, as a new Totals; exact, and the same
        in either order. ``self + other`` is the same."""
        return merge((self, other))

    def __add__(self, other: Totals) -> Totals:
        if not isinstance(other, Totals):
            return NotImplemented
        return merge((self, other))

    def __radd__(self, other: int) -> Totals:
        # sum(parts) starts from the int 0, which adds nothing.
        if type(other) is int and other == 0:
            return self
        return NotImplemented

    def __reduce__(self) -> Tuple[Any, Tuple[bytes]]:
        # Names and the integers the totals hold (min, max, sum, count in
        # tenths), packed into one bytes object; unpacking refuses totals
        # that no rows can have.
        return (_unpack, (self._table.pack(),))

    def to_pandas(self) -> pandas.DataFrame:
        """A pandas DataFrame indexed by station name, in report order, with
        the columns min, mean, max, count and sum: the values of Station.
        Needs pandas."""
        try:
            import pandas
        except ImportError as error:
            raise ImportError(
                "Totals.to_pandas needs pandas; install it (on Debian: apt install python3-pandas)"
            ) from error
        import numpy

        # The columns as the core makes them, the values of Station.
        names, *values = self._table.columns()
        kinds = [("min", "float64"), ("mean", "float64"), ("max", "float64"), ("count", "int64"), ("sum", "float64")]
        return pandas.DataFrame(
            {name: numpy.frombuffer(column, dtype=kind) for (name, kind), column in zip(kinds, values)},
            index=pandas.Index(names, dtype=object, name="station"),
        )


def _unpack(packed: bytes) -> Totals:
    return Totals._of(_core.unpack(packed))


def aggregate(
    path: Union[StrOrBytesPath, BinaryFile],
    *,
    threads: Optional[int] = None,
    start: Optional[int] = None,
    end: Optional[int] = None,
    expected_size: Optional[int] = None,
    skip_header: bool = False,
) -> Totals:
    """The Totals of the file ``path`` (str, bytes or os.PathLike): a regular
    file, or a FIFO, a pipe or a device read to its end.

    ``path`` may also be a binary file object (``open(name, "rb")``, a
    socket's ``makefile("rb")``, ``io.BytesIO``, ...): its rows from its
    current position to its end, read as a stream with the rules of a file;
    what lies at that position is taken as the start of the input (a
    byte-order mark there is skipped), and the offsets and line numbers of
    errors count from it. A seekable object with a descriptor (``fileno()``)
    is read through it, any other through ``readinto``; the object is left at
    its end. ``start``, ``end`` and ``expected_size`` need a path.

    With ``start`` and/or ``end``, only the rows whose first byte lies in
    [start, end): a row belongs to the range in which it starts, so the ranges
    of any split of a file count every row exactly once. A range whose start,
    or whose given end, lies past the end of the file raises OSError(EIO):
    it was planned for another file. ``expected_size``: the file's size that
    the caller planned its ranges with; another size raises OSError(EIO).

    A file (or file object) compressed with gzip (one member or several), zstd
    (one frame or several), xz or bzip2 is read as it is decompressed, by the
    same rules. It counts as compressed when it starts with the format's magic
    bytes and its first line is not a row. It is read whole: ``start`` or
    ``end`` with a compressed file raises ValueError.
    ``threads``: how many threads aggregate (at least 1); None, one per
    processor. ``skip_header``: the file's first line is a header, not a row
    (the command's --skip-header): skipped, while a malformed row's line
    still counts it; a first line longer than a row may be is a malformed
    row.

    Ctrl-C interrupts the call, also while it waits on a pipe or a FIFO:
    the run stops, releases its buffers, and KeyboardInterrupt is raised.

    Raises OSError (FileNotFoundError, PermissionError, IsADirectoryError, ...)
    when the file cannot be read, MalformedInputError for a malformed row,
    CompressedDataError (a MalformedInputError) for damaged compressed data,
    VeltranoError when the core gives up, MemoryError,
    OverflowError for a station of more rows than its 64-bit sum keeps exact
    (about 9.2e15), and ValueError or TypeError for bad arguments (a bool is
    no count of threads and no offset).
    """
    if isinstance(path, (str, bytes, _os.PathLike)):
        return Totals._of(_core.aggregate(path, threads, start, end, expected_size, skip_header))
    if isinstance(path, _io.TextIOBase) or not hasattr(path, "readinto"):
        raise TypeError(
            f"veltrano.aggregate takes a path or a binary file object, not {type(path).__name__}"
        )
    if (start, end, expected_size) != (None, None, None):
        raise ValueError("start, end and expected_size need a path, not a file object")
    name = getattr(path, "name", None)
    name = name if isinstance(name, (str, bytes)) else None
    descriptor = _descriptor(path)
    if descriptor is None:
        return Totals._of(_core.aggregate_stream(path, name, threads, skip_header))
    # The object's logical position, which a buffered object's read-ahead
    # has passed.
    _os.lseek(descriptor, path.tell(), _os.SEEK_SET)
    try:
        return Totals._of(_core.aggregate_descriptor(descriptor, name, threads, skip_header))
    finally:
        path.seek(0, _os.SEEK_END)


def _descriptor(file: BinaryFile) -> Optional[int]:
    """The descriptor of a seekable file object whose bytes are its file's,
    else None. Only an io.FileIO, or a buffered object over one: a wrapper
    that decompresses (gzip.GzipFile, bz2.BZ2File, ...) also answers
    fileno() and tell(), but with the descriptor of its compressed file and
    a position among the bytes it gives. Unflushed writes are flushed first,
    so that the descriptor holds what tell() counts."""
    raw = file.raw if isinstance(file, (_io.BufferedReader, _io.BufferedRandom)) else file
    if not isinstance(raw, _io.FileIO):
        return None
    try:
        if not file.seekable():
            return None
        if file.writable():
            file.flush()
        return file.fileno()
    except (OSError, ValueError):
        # io.UnsupportedOperation is both an OSError and a ValueError.
        return None


def aggregate_buffer(data: _Buffer, *, threads: Optional[int] = None, skip_header: bool = False) -> Totals:
    """The Totals of the rows in ``data``: any contiguous object with the
    buffer protocol (bytes, bytearray, memoryview, mmap.mmap, a numpy uint8
    array, ...), read where it lies, without a copy and without the GIL, by
    the rules of a file and with its errors (MalformedInputError with
    ``path`` None); compressed data is read as it is decompressed. The buffer is held during the call; do not change a
    mutable one meanwhile. ``threads``, ``skip_header`` and Ctrl-C as for
    ``aggregate``.

    Raises TypeError for an object without the buffer protocol, BufferError
    for one that is not contiguous.
    """
    return Totals._of(_core.aggregate_buffer(data, threads, skip_header=skip_header))


def merge(totals: Iterable[Totals]) -> Totals:
    """The Totals of all the rows of an iterable of Totals: min of the minimums,
    max of the maximums, sums and counts added, exactly; the order does not
    matter. An empty iterable gives an empty Totals. OverflowError when a
    station would have more rows than its 64-bit sum keeps exact (about
    9.2e15: no input comes near)."""
    tables = []
    for part in totals:
        if not isinstance(part, Totals):
            raise TypeError(f"veltrano.merge takes Totals, not {type(part).__name__}")
        tables.append(part._table)
    return Totals._of(_core.merge(tables))
