"""Min, mean and max temperature per station of ``<station>;<temperature>`` files.

>>> totals = veltrano.aggregate("measurements.txt")   # as scripts/run makes it
>>> totals["Zürich"]
Station(min=-31.0, mean=9.3, max=53.1, count=132782)
>>> totals.report()[:40]          # the line the veltrano command prints
'{A Coruña=-26.1/14.5/60.2, Aarhus=-36.6/'

``aggregate`` reads a whole file, or the rows that start in a byte range of it,
with one thread per processor and without holding the GIL. ``Totals`` merge
exactly, in any order, and pickle compactly; ``veltrano.dask.aggregate``
spreads files over a Dask cluster.

Station names are ``str``: names that are UTF-8 decode as they are; bytes that
are not UTF-8 decode with Python's "surrogateescape" error handler (each such
byte becomes a lone surrogate, U+DC80 to U+DCFF), so that two names which
differ only there stay two keys, and ``name.encode("utf-8", "surrogateescape")``
gives the name's bytes back. ``Totals.report()`` prints such bytes as U+FFFD,
exactly as the command does.
"""

import collections as _collections
import collections.abc as _abc
import operator as _operator
import os as _os

from veltrano._errors import MalformedInputError, VeltranoError
from veltrano import _core

__all__ = ["aggregate", "merge", "Totals", "Station", "MalformedInputError", "VeltranoError"]

# Byte offsets are unsigned 64-bit numbers in the core; an end past the file
# means "to the end of the file".
_MAX_OFFSET = 2**64 - 1
# The core takes the number of threads as a C unsigned int.
_MAX_THREADS = 2**32 - 1


class Station(_collections.namedtuple("Station", "min mean max count")):
    """One station's totals: ``min``, ``mean`` and ``max`` are the floats whose
    text the report prints (e.g. -3.7); ``count`` is the number of rows."""

    __slots__ = ()


class Totals(_abc.Mapping):
    """The totals of some rows: a read-only mapping from station name (str, see
    the package's documentation) to Station, in the order of the report.

    ``Totals()`` is empty; ``veltrano.aggregate`` and ``veltrano.merge`` make
    the others.
    """

    __slots__ = ("_table", "_stations")

    def __init__(self):
        self._table = _core.Table()
        self._stations = None

    @classmethod
    def _of(cls, table):
        totals = cls.__new__(cls)
        totals._table = table
        totals._stations = None
        return totals

    def _by_name(self):
        # Built on first use: a report, a merge or a pickle needs no Python
        # object per station.
        if self._stations is None:
            self._stations = {
                name: Station(low, mean, high, count)
                for name, low, mean, high, count in self._table.entries()
            }
        return self._stations

    def __getitem__(self, name):
        return self._by_name()[name]

    def __iter__(self):
        return iter(self._by_name())

    def __len__(self):
        return len(self._table)

    def __contains__(self, name):
        return name in self._by_name()

    def __repr__(self):
        return f"<veltrano.Totals of {len(self)} stations>"

    def report(self):
        """The line the veltrano command prints for these rows, without its
        newline: ``{name=min/mean/max, ...}``."""
        return self._table.report()

    def merge(self, other):
        """The totals of the rows of both, as a new Totals; exact, and the same
        in either order."""
        return merge((self, other))

    def __reduce__(self):
        # Names and the integers the totals hold (min, max, sum, count in
        # tenths), packed into one bytes object.
        return (_unpack, (self._table.pack(),))

    def to_pandas(self):
        """A pandas DataFrame indexed by station name, in report order, with the
        columns min, mean, max (float) and count (int). Needs pandas."""
        try:
            import pandas
        except ImportError as error:
            raise ImportError(
                "Totals.to_pandas needs pandas; install it (on Debian: apt install python3-pandas)"
            ) from error
        entries = self._table.entries()
        frame = pandas.DataFrame(
            [entry[1:] for entry in entries],
            columns=["min", "mean", "max", "count"],
            index=pandas.Index([entry[0] for entry in entries], name="station", dtype=object),
        )
        return frame.astype({"min": "float64", "mean": "float64", "max": "float64", "count": "int64"})


def _unpack(packed):
    return Totals._of(_core.unpack(packed))


def _offset(what, value):
    offset = _operator.index(value)
    if offset < 0:
        raise ValueError(f"{what} must not be negative, not {offset}")
    return offset


def aggregate(path, *, threads=None, start=None, end=None):
    """The Totals of the file ``path`` (str, bytes or os.PathLike).

    With ``start`` and/or ``end``, only the rows whose first byte lies in
    [start, end): a row belongs to the range in which it starts, so the ranges
    of any split of a file count every row exactly once. ``threads``: how many
    threads aggregate (at least 1); None, one per processor.

    Raises OSError (FileNotFoundError, PermissionError, IsADirectoryError, ...)
    when the file cannot be read, MalformedInputError for a malformed row,
    VeltranoError when the core gives up, MemoryError, and ValueError or
    TypeError for bad arguments.
    """
    native = _os.fsencode(path)
    if b"\0" in native:
        raise ValueError("embedded null byte in path")
    if threads is None:
        workers = 0
    else:
        workers = _operator.index(threads)
        if not 1 <= workers <= _MAX_THREADS:
            raise ValueError(f"threads must be from 1 to {_MAX_THREADS}, not {workers}")
    first = 0 if start is None else _offset("start", start)
    last = _MAX_OFFSET if end is None else _offset("end", end)
    if end is not None and first > last:
        raise ValueError(f"start ({first}) is after end ({last})")
    return Totals._of(
        _core.aggregate(path, native, workers, min(first, _MAX_OFFSET), min(last, _MAX_OFFSET))
    )


def merge(totals):
    """The Totals of all the rows of an iterable of Totals: min of the minimums,
    max of the maximums, sums and counts added, exactly; the order does not
    matter. An empty iterable gives an empty Totals."""
    tables = []
    for part in totals:
        if not isinstance(part, Totals):
            raise TypeError(f"veltrano.merge takes Totals, not {type(part).__name__}")
        tables.append(part._table)
    return Totals._of(_core.merge(tables))
