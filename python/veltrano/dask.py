"""veltrano on Dask: many files, or huge ones, aggregated on a cluster.

>>> from distributed import Client, LocalCluster
>>> with LocalCluster(n_workers=2) as cluster, Client(cluster) as client:
...     totals = veltrano.dask.aggregate("shards/*.txt", client=client)
...     totals = veltrano.dask.aggregate("s3://bucket/shards/*.txt", storage_options={"anon": True})

Every file is cut into byte ranges of about ``split_bytes``; each range is one
task, which aggregates the rows that start in it on one thread (the workers'
threads are the parallelism), and the partial Totals are merged in a tree of
tasks on the cluster. Local files are read by the workers themselves, by
absolute path: they must see them where the caller does. A URL with a
protocol (``file://``, ``memory://``, ``http://``, ``https://``, ``s3://``,
...) is read through fsspec: each task reads its range (and the rest of its
last row) and aggregates the bytes in memory.
"""

from __future__ import annotations

import errno
import glob
import operator
import os
import re
import stat
from typing import Any, Dict, Iterable, List, Literal, NamedTuple, Optional, Tuple, Union, overload

import dask
from dask.delayed import Delayed

import veltrano
from veltrano import _core
from veltrano._errors import MalformedInputError, malformed_input_error

__all__ = ["aggregate", "DEFAULT_SPLIT_BYTES", "MIN_SPLIT_BYTES"]

#: The size of the ranges when none is given: long enough that a range's
#: fixed costs vanish, short enough to spread a few GB over a cluster.
DEFAULT_SPLIT_BYTES = 256 * 2**20

#: The smallest ``split_bytes``: 4 MiB, two of the engine's 2 MiB chunks. A
#: range costs a millisecond or two whatever its size (the task's scheduling,
#: the thread's station table), about what aggregating 1 to 2 MiB takes on
#: one thread, so below this a cluster mostly schedules.
MIN_SPLIT_BYTES = 4 * 2**20

# Partial results merged by one task of the tree: a few levels even for
# thousands of ranges, and little to ship to any one task.
_MERGE_FAN_IN = 8

# How much more a URL's task reads at a time to find the end of the last row
# that starts in its range (rows are far shorter).
_TAIL_STEP = 64 * 2**10

_BYTE_ORDER_MARK = b"\xef\xbb\xbf"

_URL = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*://")
_GLOB_MAGIC = re.compile(r"[*?[]")
_GLOB_MAGIC_BYTES = re.compile(rb"[*?[]")

_Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


@overload
def aggregate(
    paths: Union[_Path, Iterable[_Path]],
    *,
    client: Any = None,
    split_bytes: int = DEFAULT_SPLIT_BYTES,
    storage_options: Optional[Dict[str, Any]] = None,
    compute: Literal[True] = True,
) -> veltrano.Totals: ...


@overload
def aggregate(
    paths: Union[_Path, Iterable[_Path]],
    *,
    client: Any = None,
    split_bytes: int = DEFAULT_SPLIT_BYTES,
    storage_options: Optional[Dict[str, Any]] = None,
    compute: Literal[False],
) -> Delayed: ...


def aggregate(
    paths: Union[_Path, Iterable[_Path]],
    *,
    client: Any = None,
    split_bytes: int = DEFAULT_SPLIT_BYTES,
    storage_options: Optional[Dict[str, Any]] = None,
    compute: bool = True,
) -> Any:
    """The Totals of all the rows of ``paths``: one path, URL or glob pattern
    (str, bytes or os.PathLike) or an iterable of them, each file counted once
    for every time it is named or matched.

    A path that names an existing file is that file, even if it looks like a
    pattern. A URL with a protocol is read through fsspec, with
    ``storage_options`` for its filesystem (e.g. ``{"anon": True}`` for
    s3fs); http(s) needs aiohttp, s3 needs s3fs.

    ``split_bytes`` (at least MIN_SPLIT_BYTES) is the largest range of a file
    that one task aggregates.

    The files are listed and their sizes taken now, on the caller: a file that
    does not exist, or a pattern that matches nothing, raises
    FileNotFoundError before any task runs; a directory, IsADirectoryError. A
    file whose size has changed when its tasks read it raises OSError(EIO).

    With ``compute`` (the default), runs on ``client``, else on the running
    distributed client if there is one, else on Dask's local threaded
    scheduler, and returns the Totals. With ``compute=False``, returns a
    ``dask.delayed.Delayed`` whose result is the Totals.

    A malformed row raises MalformedInputError with the file's path and the
    row's line and offset: of all the malformed rows of all the files, always
    the first, in the order the paths were given, then by offset.
    """
    if isinstance(split_bytes, bool):
        raise TypeError("split_bytes must be an integer, not bool")
    split = operator.index(split_bytes)
    if split < MIN_SPLIT_BYTES:
        raise ValueError(f"split_bytes must be at least {MIN_SPLIT_BYTES} (MIN_SPLIT_BYTES), not {split}")
    ranges: List[_Range] = []
    for path, source, size in _files(paths, dict(storage_options or {})):
        first = len(ranges)
        for start, end in _cuts(size, split):
            ranges.append(_Range(len(ranges), first, path, source, start, end, size))
    tasks = [dask.delayed(_aggregate_range, pure=False)(r) for r in ranges]
    while len(tasks) > 1:
        tasks = [
            dask.delayed(_merge_parts, pure=False)(*tasks[i : i + _MERGE_FAN_IN])
            for i in range(0, len(tasks), _MERGE_FAN_IN)
        ]
    root = tasks[0] if tasks else _Part(veltrano.Totals(), {}, None)
    result = dask.delayed(_finish, pure=False)(root)
    if not compute:
        return result
    if client is None:
        client = _running_client()
    if client is None:
        # The tasks release the GIL, so threads run them in parallel.
        return result.compute(scheduler="threads")
    return client.compute(result, sync=True)


# --- Planning -------------------------------------------------------------------


class _Range(NamedTuple):
    """One task's range [start, end) of a file of ``size`` bytes."""

    index: int  # its place among all ranges: paths in order, then by offset
    first: int  # the index of its file's first range
    path: Any  # what errors name: the local path or the URL
    source: Any  # None for a local file, else (fsspec filesystem, its path there)
    start: int
    end: int
    size: int


def _files(paths: Any, options: Dict[str, Any]) -> List[Tuple[Any, Any, int]]:
    """(path, source, size) of every file that paths name or match, in order;
    checked before any task is made."""
    if isinstance(paths, (str, bytes, os.PathLike)):
        paths = [paths]
    files = []
    for path in paths:
        path = os.fspath(path)
        if _URL.match(os.fsdecode(path)):
            files.extend(_url_files(os.fsdecode(path), options))
        else:
            files.extend((match, None, size) for match, size in _local_files(path))
    return files


def _local_files(path: Any) -> List[Tuple[Any, int]]:
    magic = _GLOB_MAGIC_BYTES if isinstance(path, bytes) else _GLOB_MAGIC
    if os.path.exists(path) or not magic.search(path):
        matches = [path]
    else:
        matches = sorted(glob.glob(path))
        if not matches:
            raise FileNotFoundError(errno.ENOENT, "no file matches the pattern", path)
    files = []
    for match in matches:
        info = os.stat(match)
        if stat.S_ISDIR(info.st_mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), match)
        files.append((os.path.abspath(match), info.st_size))
    return files


def _url_files(url: str, options: Dict[str, Any]) -> List[Tuple[str, Any, int]]:
    try:
        import fsspec.core
    except ImportError as error:
        raise ImportError(
            f"veltrano.dask reads {url} through fsspec; install it (on Debian: apt install python3-fsspec)"
        ) from error
    fs, path = fsspec.core.url_to_fs(url, **options)
    if fs.exists(path) or not _GLOB_MAGIC.search(path):
        matches = [path]
    else:
        matches = sorted(fs.glob(path))
        if not matches:
            raise FileNotFoundError(errno.ENOENT, "no file matches the pattern", url)
    files = []
    for match in matches:
        name = url if match == path else fs.unstrip_protocol(match)
        try:
            info = fs.info(match)
        except FileNotFoundError:
            raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), name) from None
        if info.get("type") == "directory":
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), name)
        if info.get("size") is None:
            raise OSError(errno.EIO, "the file's size is unknown, and its ranges are planned by it", name)
        files.append((name, (fs, match), int(info["size"])))
    return files


def _cuts(size: int, split: int) -> List[Tuple[int, int]]:
    """[start, end) ranges of equal length, at most ``split`` bytes each, that
    cover a file of ``size`` bytes; an empty file has one empty range."""
    count = max(1, -(-size // split))
    cuts = [size * k // count for k in range(count + 1)]
    return list(zip(cuts, cuts[1:]))


# --- The tasks -----------------------------------------------------------------


class _Part(NamedTuple):
    """What a task gives: the totals of its ranges, the rows of each (by
    index), and the earliest failure of any (None for none)."""

    totals: Optional[veltrano.Totals]
    rows: Dict[int, int]
    failure: Optional[Tuple[_Range, BaseException]]


def _aggregate_range(r: _Range) -> _Part:
    try:
        if r.source is None:
            totals = veltrano.aggregate(r.path, threads=1, start=r.start, end=r.end, expected_size=r.size)
        else:
            totals = _aggregate_url_range(r)
    except (OSError, MalformedInputError) as error:
        # Kept, not raised, so that the first failure of all is the one
        # reported, however the tasks are scheduled.
        return _Part(None, {}, (r, error))
    return _Part(totals, {r.index: totals._table.rows()}, None)


def _aggregate_url_range(r: _Range) -> veltrano.Totals:
    fs, path = r.source
    if fs.size(path) != r.size:
        raise OSError(errno.EIO, "the file's size is not the one it was planned with", r.path)
    # The bytes from just before the range, which say whether a row starts at
    # its start, to the end of the row that holds its last byte; aggregated
    # as the rows that start in the range. An input may start with a
    # byte-order mark, which its first row follows: a range that starts
    # within the mark's length reads from the file's start, which says
    # where that row starts; any other window starts one byte earlier still
    # where its first bytes would be a mark, which a row that starts there
    # must not lose.
    first = 0 if r.start <= len(_BYTE_ORDER_MARK) else r.start - 1
    data = bytearray(_read(fs, path, r, first, r.end))
    if first > 0 and data.startswith(_BYTE_ORDER_MARK):
        first -= 1
        data[:0] = _read(fs, path, r, first, first + 1)
    position = r.end
    while position < r.size and data[-1:] != b"\n":
        piece = _read(fs, path, r, position, min(position + _TAIL_STEP, r.size))
        newline = piece.find(b"\n")
        data += piece if newline < 0 else piece[: newline + 1]
        position = r.size if newline >= 0 else position + len(piece)
    try:
        return veltrano.Totals._of(_core.aggregate_buffer(data, 1, r.start - first, r.end - first))
    except MalformedInputError as error:
        assert error._row is not None and error.offset is not None
        row_index, reason, text = error._row
        raise malformed_input_error(r.path, 0, first + error.offset, reason, text, row_index) from None


def _read(fs: Any, path: str, r: _Range, start: int, end: int) -> bytes:
    data = fs.cat_file(path, start=start, end=end)
    if len(data) != end - start:
        raise OSError(errno.EIO, "the file became shorter while it was being read", r.path)
    return bytes(data)


def _merge_parts(*parts: _Part) -> _Part:
    rows = {index: n for part in parts for index, n in part.rows.items()}
    failures = [part.failure for part in parts if part.failure is not None]
    if failures:
        return _Part(None, rows, min(failures, key=lambda failure: failure[0].index))
    return _Part(veltrano.merge(part.totals for part in parts if part.totals is not None), rows, None)


def _finish(part: _Part) -> veltrano.Totals:
    if part.failure is None:
        assert part.totals is not None
        return part.totals
    r, error = part.failure
    if isinstance(error, MalformedInputError) and error._row is not None:
        # Its line: the rows of the file's earlier ranges, which all
        # succeeded (else one of them would be the first failure), then its
        # place among the rows of its range.
        row_index, reason, text = error._row
        line = sum(part.rows[index] for index in range(r.first, r.index)) + row_index + 1
        raise malformed_input_error(r.path, line, error.offset, reason, text, row_index)
    raise error


def _running_client() -> Any:
    try:
        from distributed import default_client
    except ImportError:
        return None
    try:
        return default_client()
    except ValueError:
        return None
