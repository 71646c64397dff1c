"""veltrano on Dask: many files, or huge ones, aggregated on a cluster.

>>> from distributed import Client, LocalCluster
>>> with LocalCluster(n_workers=2) as cluster, Client(cluster) as client:
...     totals = veltrano.dask.aggregate("shards/*.txt", client=client)
...     totals = veltrano.dask.aggregate("s3://bucket/shards/*.txt", storage_options={"anon": True})

Every file is cut into byte ranges of about ``split_bytes``; each range is one
task, which aggregates the rows that start in it on one thread (the workers'
threads are the parallelism), and the partial Totals are merged in a tree of
tasks on the cluster. Local files are read by the workers themselves, by
absolute path: they must see them where the caller does. A file whose size
says nothing of its bytes (a FIFO, a device, a file of /proc or /sys) is one
task that reads it to its end. A URL with a protocol (``file://``,
``memory://``, ``http://``, ``https://``, ``s3://``, ...) is read through
fsspec: each task reads its range (and the rest of its last row) and
aggregates the bytes in memory.
"""

from __future__ import annotations

import errno
import glob
import operator
import os
import re
import stat
import sys
import warnings
from typing import Any, Dict, Iterable, List, Literal, NamedTuple, Optional, Tuple, Union, overload

import dask
from dask.delayed import Delayed

import veltrano
from veltrano import _core
from veltrano._errors import MalformedInputError, _prefix, malformed_input_error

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

# How much more a URL's task reads first to find the end of the last row
# that starts in its range (rows are far shorter); each further read is
# twice as long, up to the engine's bound on a row.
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
    that one task aggregates. A compressed file (gzip, zstd, xz, bzip2: by
    the rule of veltrano.aggregate) is one task that reads it whole, as it is
    decompressed, whatever the split; a damaged one raises
    CompressedDataError.

    The files are listed and their sizes taken now, on the caller: a file that
    does not exist, or a pattern that matches nothing, raises
    FileNotFoundError before any task runs; a directory, IsADirectoryError. A
    file whose size has changed when its tasks read it raises OSError(EIO),
    and so does a URL that has bytes after the size its server gave. A local
    file whose size says nothing of its bytes (not a regular file, or one of
    a file system such as /proc or /sys) is one task that reads it to its
    end. A URL whose server does not honour range requests is one task that
    reads it whole, with a RuntimeWarning that says so.

    On a distributed client, the workers are first asked to import veltrano;
    ImportError names those that cannot, and how to start them so that they
    can.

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
    for file in _files(paths, dict(storage_options or {}), split):
        first = len(ranges)
        ranged = file.ranged and not file.compressed
        cuts = _cuts(file.size, split if ranged else max(file.size, 1)) if file.size is not None else [(0, 0)]
        for start, end in cuts:
            ranges.append(
                _Range(len(ranges), first, file.path, file.local, file.remote, start, end, file.size, file.compressed)
            )
    tasks = [dask.delayed(_aggregate_range, pure=False)(r) for r in ranges]
    while len(tasks) > 1:
        tasks = [
            dask.delayed(_merge_parts, pure=False)(*tasks[i : i + _MERGE_FAN_IN])
            for i in range(0, len(tasks), _MERGE_FAN_IN)
        ]
    root = tasks[0] if tasks else _Part(veltrano.Totals(), {}, None)
    result = dask.delayed(_finish, pure=False)(root)
    if client is not None:
        _check_workers(client)
    if not compute:
        return result
    if client is None:
        client = _running_client()
        if client is not None:
            _check_workers(client)
    if client is None:
        # The tasks release the GIL, so threads run them in parallel.
        return result.compute(scheduler="threads")
    return client.compute(result, sync=True)


# --- Planning -------------------------------------------------------------------


class _Range(NamedTuple):
    """One task's range [start, end) of a file of ``size`` bytes, or, with
    ``size`` None, the whole of a file read to its end."""

    index: int  # its place among all ranges: paths in order, then by offset
    first: int  # the index of its file's first range
    path: Any  # what errors name: the local path or the URL
    local: Any  # the local path that veltrano.aggregate reads, or None
    remote: Any  # else (fsspec filesystem, its path there)
    start: int
    end: int
    size: Optional[int]
    compressed: bool = False  # the whole file, decompressed as it is read


class _File(NamedTuple):
    """A file as planned: ``size`` None for one read to its end (by
    veltrano.aggregate, from ``local``); ``ranged`` False for one range;
    ``compressed`` for one range too, read whole: its rows lie at no offset
    of its bytes."""

    path: Any
    local: Any
    remote: Any
    size: Optional[int]
    ranged: bool = True
    compressed: bool = False


def _files(paths: Any, options: Dict[str, Any], split: int) -> List[_File]:
    """The files that paths name or match, in order; checked before any task
    is made."""
    if isinstance(paths, (str, bytes, os.PathLike)):
        paths = [paths]
    files: List[_File] = []
    for path in paths:
        path = os.fspath(path)
        if _URL.match(os.fsdecode(path)):
            files.extend(_url_files(os.fsdecode(path), options, split))
        else:
            files.extend(_local_files(path))
    return files


def _local_files(path: Any) -> List[_File]:
    magic = _GLOB_MAGIC_BYTES if isinstance(path, bytes) else _GLOB_MAGIC
    if os.path.exists(path) or not magic.search(path):
        matches = [path]
    else:
        matches = sorted(glob.glob(path))
        if not matches:
            raise FileNotFoundError(errno.ENOENT, "no file matches the pattern", path)
    files = []
    for match in matches:
        local = os.path.abspath(match)
        size = _telling_size(local)
        # A file whose size says nothing is one task anyway, and is not
        # read twice (it may be a FIFO).
        compressed = size is not None and _compressed(lambda start, end: _read_local(local, start, end), size)
        files.append(_File(local, local, None, size, compressed=compressed))
    return files


def _read_local(path: Any, start: int, end: int) -> bytes:
    with open(path, "rb") as file:
        file.seek(start)
        return file.read(end - start)


def _compressed(read: Any, size: int) -> bool:
    """Whether a file of ``size`` bytes is compressed, by the core's rule on
    its first bytes, which ``read(start, end)`` gives: read from its start,
    more each time, until they decide."""
    want = _core.INPUT_START_BYTES
    while True:
        want = min(want, size)
        try:
            data = read(0, want)
        except Exception:
            # The tasks meet the failure in its place, after any earlier
            # file's.
            return False
        if len(data) != want:
            # Not the bytes asked for: the tasks meet that in its place too.
            return False
        format = _core.input_compression(bytes(data), want == size)
        if format is not None:
            return format != ""
        want *= 64


def _telling_size(path: Any) -> Optional[int]:
    """The size of a local file, or None when it says nothing of the file's
    bytes: not a regular file (a FIFO, a device), one of size 0 (as those of
    /proc are, which hold bytes all the same), or one of a file system that
    has no blocks to hold bytes (/proc, /sys: its files are made as they are
    read, and the size of those of /sys is a page whatever they hold)."""
    info = os.stat(path)
    if stat.S_ISDIR(info.st_mode):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
    if not stat.S_ISREG(info.st_mode) or info.st_size == 0 or os.statvfs(path).f_blocks == 0:
        return None
    return info.st_size


def _url_files(url: str, options: Dict[str, Any], split: int) -> List[_File]:
    try:
        import fsspec.core
        from fsspec.implementations.local import LocalFileSystem
    except ImportError as error:
        raise ImportError(
            f"veltrano.dask reads {url} through fsspec; install it (on Debian: apt install python3-fsspec)"
        ) from error
    fs, path = fsspec.core.url_to_fs(url, **options)
    if not _GLOB_MAGIC.search(path) or _exists(fs, path):
        matches = [path]
    else:
        matches = sorted(fs.glob(path))
        if not matches:
            raise FileNotFoundError(errno.ENOENT, "no file matches the pattern", url)
    # A web server may ignore the Range header; an object store, or a
    # filesystem of files, reads any range.
    web = not {"http", "https"}.isdisjoint(_protocols(fs))
    files = []
    for match in matches:
        name = url if match == path else fs.unstrip_protocol(match)
        if isinstance(fs, LocalFileSystem) and os.path.exists(match):
            size = _telling_size(match)
            if size is None:
                files.append(_File(name, match, None, None))
                continue
        try:
            info = fs.info(match)
        except FileNotFoundError:
            raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), name) from None
        if info.get("type") == "directory":
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), name)
        if info.get("size") is None:
            raise OSError(errno.EIO, "the file's size is unknown, and its ranges are planned by it", name)
        size = int(info["size"])
        ranged = size <= split or not web or _honours_ranges(fs, match, size)
        if not ranged:
            warnings.warn(
                f"{name}: the server does not honour range requests; the file is read whole, in one task",
                RuntimeWarning,
                stacklevel=4,
            )
        compressed = _compressed(lambda start, end: fs.cat_file(match, start=start, end=end), size)
        files.append(_File(name, None, (fs, match), size, ranged, compressed))
    return files


def _exists(fs: Any, path: str) -> bool:
    """fs.exists(path), asked by fs.info (a HEAD over http). fsspec's HTTP
    filesystem answers exists with a GET whose body it never reads; when
    all of that body is in the socket at aiohttp's first read (a file of
    some 128 to 256 KiB over a busy connection), aiohttp 3.8 pauses reading
    at its high-water mark, sees the message end, and keeps the connection,
    its reading still paused, for the next request, which then waits for an
    answer that no one reads (until aiohttp's total timeout)."""
    try:
        fs.info(path)
    except Exception:
        return False
    return True


def _honours_ranges(fs: Any, path: str, size: int) -> bool:
    """Whether a read of one byte in the middle of the file gives one byte:
    a web server that ignores the Range header sends the whole file. A read
    that fails says nothing: the tasks meet the failure in its place."""
    try:
        return len(fs.cat_file(path, start=size // 2, end=size // 2 + 1)) == 1
    except Exception:
        return True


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
        if r.local is None:
            totals = _aggregate_url_range(r)
        elif r.size is None:
            totals = veltrano.aggregate(r.local, threads=1)
        elif r.compressed:
            totals = veltrano.aggregate(r.local, threads=1, expected_size=r.size)
        else:
            totals = veltrano.aggregate(r.local, threads=1, start=r.start, end=r.end, expected_size=r.size)
    except (OSError, MalformedInputError) as error:
        # Kept, not raised, so that the first failure of all is the one
        # reported, however the tasks are scheduled.
        return _Part(None, {}, (r, _renamed(error, r.path)))
    return _Part(totals, {r.index: totals._table.rows()}, None)


def _renamed(error: BaseException, path: Any) -> BaseException:
    """The error, naming ``path`` (a file:// URL read by its local path, a
    buffer read for a URL) where it names another file or none."""
    if isinstance(error, MalformedInputError) and error.path != path:
        message = str(error).removeprefix(_prefix(error.path))
        named = type(error)(f"{_prefix(path)}{message}", error.line, error.offset, path)
        named._row = error._row
        return named
    if isinstance(error, OSError) and error.errno is not None and error.filename != path:
        return OSError(error.errno, error.strerror, path)
    return error


def _aggregate_url_range(r: _Range) -> veltrano.Totals:
    fs, path = r.remote
    size = _filesystem(r, fs, lambda: fs.size(path))
    if size != r.size:
        raise OSError(errno.EIO, "the file's size is not the one it was planned with", r.path)
    if r.compressed:
        return veltrano.Totals._of(_core.aggregate_buffer(_read(fs, path, r, 0, r.size), 1))
    # The bytes from just before the range, which say whether a row starts at
    # its start, to the end of the row that holds its last byte, aggregated
    # as the rows that start in the range. A range that starts within a
    # byte-order mark's length reads from the file's start, which says where
    # its first row starts. Any other window is given a newline before its
    # first byte, which no range of it holds: the core takes a window's first
    # bytes for a file's, where a byte-order mark is skipped and a compressed
    # file is told by its magic, and these are a row's.
    base = 0 if r.start <= len(_BYTE_ORDER_MARK) else r.start - 2
    data = bytearray(b"\n" if base > 0 else b"")
    data += _read(fs, path, r, base + len(data), r.end)
    # The last row's end: a row of more than MAX_ROW_BYTES bytes before its
    # newline is malformed, so no further than that past the range, where
    # one that starts in the range and has no newline yet is found too long.
    bound = min(r.end + _core.MAX_ROW_BYTES, r.size)
    position, step = r.end, _TAIL_STEP
    while position < bound and data[-1:] != b"\n":
        piece = _read(fs, path, r, position, min(position + step, bound))
        newline = piece.find(b"\n")
        data += piece if newline < 0 else piece[: newline + 1]
        position = bound if newline >= 0 else position + len(piece)
        step *= 2
    try:
        return veltrano.Totals._of(_core.aggregate_buffer(data, 1, r.start - base, r.end - base))
    except MalformedInputError as error:
        if error._row is None:
            raise _renamed(error, r.path) from None
        row_index, reason, text = error._row
        raise malformed_input_error(r.path, 0, base + (error.offset or 0), reason, text, row_index) from None


def _protocols(fs: Any) -> Tuple[str, ...]:
    return (fs.protocol,) if isinstance(fs.protocol, str) else tuple(fs.protocol)


def _missing(fs: Any) -> str:
    """Why a planned file is not there for a task."""
    if "memory" in _protocols(fs):
        return (
            "not in this process's memory:// filesystem: a memory:// file is in the memory of the process "
            "that wrote it, so it serves Dask's local scheduler and clusters of threads, not worker processes"
        )
    return "the file is gone"


def _read(fs: Any, path: str, r: _Range, start: int, end: int) -> bytes:
    """Bytes [start, end) of the file, all of them. A read that reaches the
    planned size asks for one byte more, which must not come: a server may
    give a smaller size than it serves."""
    asked = end + 1 if end == r.size else end
    try:
        data = _filesystem(r, fs, lambda: fs.cat_file(path, start=start, end=asked))
    except OSError as error:
        # A range past the end of an empty file: HTTP's 416, "Range Not
        # Satisfiable".
        if start < r.size or getattr(error.__cause__, "status", None) != 416:
            raise
        data = b""
    if len(data) < end - start:
        raise OSError(errno.EIO, "the file became shorter while it was being read", r.path)
    if len(data) > asked - start:
        raise OSError(errno.EIO, "the server sent more than the range asked for: it does not honour ranges", r.path)
    if len(data) > end - start:
        raise OSError(errno.EIO, "the file has bytes after the size it was planned with", r.path)
    return bytes(data)


def _filesystem(r: _Range, fs: Any, call: Any) -> Any:
    """``call()``, a call of the file's filesystem ``fs``, whose failures are
    OSError naming the URL: an error of the filesystem's own (aiohttp's
    ClientPayloadError for a body cut short, ...) is OSError(EIO)."""
    try:
        return call()
    except FileNotFoundError as error:
        raise FileNotFoundError(errno.ENOENT, _missing(fs), r.path) from error
    except OSError as error:
        raise OSError(error.errno or errno.EIO, error.strerror or str(error), r.path) from error
    except Exception as error:
        raise OSError(errno.EIO, f"reading failed: {type(error).__name__}: {error}", r.path) from error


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


def _check_workers(client: Any) -> None:
    """ImportError, at once, when any worker of the client cannot import
    veltrano: a worker that cannot unpickle a task is lost with it, and the
    tasks wait for another one without end. Not for an asynchronous client,
    whose calls the caller awaits."""
    if getattr(client, "asynchronous", False):
        return

    def can_import() -> Optional[str]:
        # Nested, so that Dask pickles the function itself, not a reference
        # to this module, which the worker may not have.
        try:
            import veltrano.dask  # noqa: F401
        except Exception as error:
            return f"{type(error).__name__}: {error}"
        return None

    failed = {worker: why for worker, why in client.run(can_import).items() if why is not None}
    if failed:
        workers = ", ".join(sorted(failed))
        raise ImportError(
            f"veltrano cannot be imported on the Dask worker(s) {workers} ({next(iter(failed.values()))}): "
            "start every worker with the Python of an environment that has veltrano, "
            f"as `{sys.executable} -m dask worker SCHEDULER-ADDRESS`, or install python3-veltrano on every node"
        )


def _running_client() -> Any:
    try:
        from distributed import default_client
    except ImportError:
        return None
    try:
        return default_client()
    except ValueError:
        return None
