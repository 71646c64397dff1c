"""veltrano on Dask: many files, or huge ones, aggregated on a cluster.

>>> from distributed import Client, LocalCluster
>>> with LocalCluster(n_workers=2) as cluster, Client(cluster) as client:
...     totals = veltrano.dask.aggregate("shards/*.txt", client=client)

Every file is cut into byte ranges of about ``split_bytes``; each range is one
task, which aggregates the rows that start in it on one thread (the workers'
threads are the parallelism), and the partial Totals are merged in a tree of
tasks on the cluster. The workers read the files themselves, by absolute path:
they must see them where the caller does.
"""

import errno
import glob
import operator
import os
import re
import stat

import dask

import veltrano

# Partial Totals merged by one task of the tree: a few levels even for
# thousands of ranges, and little to ship to any one task.
_MERGE_FAN_IN = 8

_GLOB_MAGIC = re.compile(r"[*?[]")
_GLOB_MAGIC_BYTES = re.compile(rb"[*?[]")


def aggregate(paths, *, client=None, split_bytes=256 * 2**20):
    """The Totals of all the rows of ``paths``: one file or glob pattern (str,
    bytes or os.PathLike) or an iterable of them, each file counted once for
    every time it is named or matched.

    Runs on ``client``, else on the running distributed client if there is
    one, else on Dask's local threaded scheduler. A file that does not exist,
    or a pattern that matches nothing, raises FileNotFoundError before any task
    runs; a directory, IsADirectoryError.
    """
    split = operator.index(split_bytes)
    if split < 1:
        raise ValueError(f"split_bytes must be at least 1, not {split}")
    tasks = [
        dask.delayed(_aggregate_range)(path, start, end)
        for path, size in _files(paths)
        for start, end in _ranges(size, split)
    ]
    if not tasks:
        return veltrano.Totals()
    while len(tasks) > 1:
        tasks = [
            dask.delayed(_merge_parts)(*tasks[i : i + _MERGE_FAN_IN])
            for i in range(0, len(tasks), _MERGE_FAN_IN)
        ]
    if client is None:
        client = _running_client()
    if client is None:
        # The tasks release the GIL, so threads run them in parallel.
        return dask.compute(tasks[0], scheduler="threads")[0]
    return client.compute(tasks[0], sync=True)


def _aggregate_range(path, start, end):
    return veltrano.aggregate(path, threads=1, start=start, end=end)


def _merge_parts(*parts):
    return veltrano.merge(parts)


def _running_client():
    try:
        from distributed import default_client
    except ImportError:
        return None
    try:
        return default_client()
    except ValueError:
        return None


def _files(paths):
    """(absolute path, size) of every file that paths name or match, in order;
    checked before any task is made."""
    if isinstance(paths, (str, bytes, os.PathLike)):
        paths = [paths]
    files = []
    for path in paths:
        path = os.fspath(path)
        magic = _GLOB_MAGIC_BYTES if isinstance(path, bytes) else _GLOB_MAGIC
        if magic.search(path):
            matches = sorted(glob.glob(path))
            if not matches:
                raise FileNotFoundError(errno.ENOENT, "no file matches the pattern", path)
        else:
            matches = [path]
        for match in matches:
            info = os.stat(match)
            if stat.S_ISDIR(info.st_mode):
                raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), match)
            files.append((os.path.abspath(match), info.st_size))
    return files


def _ranges(size, split):
    """[start, end) ranges of equal length, at most ``split`` bytes each, that
    cover a file of ``size`` bytes; the last one is open (end None), so that
    rows after the planned size are not lost."""
    count = max(1, -(-size // split))
    cuts = [size * k // count for k in range(count)]
    return list(zip(cuts, cuts[1:] + [None]))
