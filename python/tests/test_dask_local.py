"""veltrano.dask.aggregate without a cluster: Dask's local scheduler, over
local paths and URLs."""

import bz2
import errno
import gzip
import lzma
import os
import sys
import warnings

import dask
import pytest
from dask.delayed import Delayed

import veltrano
import veltrano.dask
from dask_support import (  # noqa: F401 (fixtures)
    KINDS,
    SERVED,
    TOKEN,
    fifo_with,
    http_root,
    locate,
    outcome,
    put_memory,
    reads,
    rows_of,
    shards,
    with_bad_rows,
)
from support import COMPRESSORS, command_report, compressed, generated, same_totals

SPLIT = veltrano.dask.MIN_SPLIT_BYTES
MAX_ROW = veltrano._core.MAX_ROW_BYTES


@pytest.mark.parametrize("kind", KINDS)
def test_gives_the_commands_report(shards, http_root, kind):
    paths, whole, expected = shards
    listed, pattern = locate(paths, kind, http_root, "report")
    assert veltrano.dask.aggregate(listed, split_bytes=SPLIT).report() == expected
    assert veltrano.dask.aggregate(pattern, split_bytes=SPLIT).report() == expected
    # One file named twice counts twice.
    twice = veltrano.dask.aggregate([listed[0], listed[0]])
    assert same_totals(twice, veltrano.aggregate(paths[0]) + veltrano.aggregate(paths[0]))


@pytest.mark.parametrize("kind", ["memory", "file", "http"])
def test_url_ranges_cut_anywhere(inputs, http_root, monkeypatch, kind):
    """Ranges of a few bytes: rows that span ranges, ranges that start on a
    newline or inside a row, a file without a final newline, names that
    start with a byte-order mark (skipped at the file's start only) or a
    compressed format's magic bytes (text, wherever they are); each row is
    counted once."""
    monkeypatch.setattr(veltrano.dask, "MIN_SPLIT_BYTES", 1)
    marks = inputs("rounding").parent / "marks.txt"
    bom = b"\xef\xbb\xbf"
    # Names that begin as a compressed file does (bzip2, gzip, zstd, xz):
    # rows all the same.
    magic = b"BZh91AY&SY;1.0\n\x1f\x8b\x08;2.0\n\x28\xb5\x2f\xfd;3.0\n\xfd7zXZ\x00;4.0\n"
    marks.write_bytes(
        bom + b"a;1.0\n" + bom + b"a;2.0\nb;3.0\n" + bom + bom + b"b;-4.5\n" + magic + bom + b"a;5.0\n" + magic
    )
    names = ["rounding", "one_row_no_newline", "empty", "marks", "invalid_names"]
    files = [inputs(name) if name != "marks" else marks for name in names]
    listed, _ = locate(files, kind, http_root, "cuts")
    for (name, path, url) in zip(names, files, listed):
        for split in [1, 5, 6, 7, 64] if name != "invalid_names" else [2**20 + 3]:
            assert same_totals(veltrano.dask.aggregate(url, split_bytes=split), veltrano.aggregate(path)), (name, split)


def test_each_range_is_a_task(shards, monkeypatch):
    paths, _, _ = shards
    calls = []
    aggregate = veltrano.aggregate
    monkeypatch.setattr(veltrano, "aggregate", lambda *a, **k: calls.append(k) or aggregate(*a, **k))
    veltrano.dask.aggregate(paths, split_bytes=SPLIT)
    sizes = [path.stat().st_size for path in paths]
    assert sorted(call["start"] for call in calls if call["start"] == 0) == [0, 0, 0]
    assert len(calls) == sum(-(-size // SPLIT) for size in sizes)
    assert all(call["threads"] == 1 and call["expected_size"] in sizes for call in calls)


def test_an_existing_name_is_never_a_pattern(tmp_path):
    (tmp_path / "day[1].txt").write_bytes(b"a;1.0\n")
    (tmp_path / "day1.txt").write_bytes(b"b;2.0\n")
    put_memory("names/day[1].txt", b"a;1.0\n")
    put_memory("names/day1.txt", b"b;2.0\n")
    for given in [tmp_path / "day[1].txt", str(tmp_path / "day[1].txt").encode(), "memory://names/day[1].txt"]:
        assert veltrano.dask.aggregate(given).report() == "{a=1.0/1.0/1.0}"
    # What names no file is a pattern.
    assert veltrano.dask.aggregate(tmp_path / "day[12].txt").report() == "{b=2.0/2.0/2.0}"
    assert veltrano.dask.aggregate("memory://names/day[12].txt").report() == "{b=2.0/2.0/2.0}"


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("missing", ["missing.txt", "missing-*.txt"])
def test_missing_file_fails_before_any_task(shards, http_root, monkeypatch, kind, missing):
    paths, _, _ = shards
    calls = []
    monkeypatch.setattr(veltrano, "aggregate", lambda *a, **k: calls.append(a))
    monkeypatch.setattr(veltrano._core, "aggregate_buffer", lambda *a, **k: calls.append(a))
    listed, _ = locate(paths[:1], kind, http_root, "missing")
    path = listed[0].replace(paths[0].name, missing)
    with pytest.raises(FileNotFoundError) as caught:
        veltrano.dask.aggregate([listed[0], path], compute=False)
    assert caught.value.filename == path and calls == []


def test_directory_fails(tmp_path):
    for given in [tmp_path, f"file://{tmp_path}"]:
        with pytest.raises(IsADirectoryError):
            veltrano.dask.aggregate(given)


@pytest.mark.parametrize("path", ["/sys/kernel/mm/transparent_hugepage/enabled", "/proc/self/status"])
def test_pseudo_files_are_read_for_their_bytes(path):
    """Their sizes read 0 or a page whatever they hold: the module and the
    ranges Dask plans by that size read the bytes, here not rows."""
    if not os.path.isfile(path):
        pytest.skip(f"no {path} here")
    with open(path, "rb") as f:
        first = f.readline().rstrip(b"\n")
    for aggregate in [veltrano.aggregate, lambda p: veltrano.dask.aggregate(p, compute=False).compute(scheduler="sync")]:
        with pytest.raises(veltrano.MalformedInputError) as caught:
            aggregate(path)
        assert (caught.value.line, caught.value.offset) == (1, 0)
        assert str(caught.value).endswith(f": {first!r}")


def test_nothing_to_aggregate():
    assert veltrano.dask.aggregate([]).report() == "{}"
    assert veltrano.dask.aggregate([], compute=False).compute().report() == "{}"


@pytest.mark.parametrize(
    "split, error", [(0, ValueError), (-1, ValueError), (SPLIT - 1, ValueError), (1.5, TypeError), (True, TypeError)]
)
def test_bad_split(shards, split, error):
    with pytest.raises(error):
        veltrano.dask.aggregate(shards[0], split_bytes=split)


def test_compute_false_gives_a_delayed(shards):
    paths, _, expected = shards
    delayed = veltrano.dask.aggregate(paths, split_bytes=SPLIT, compute=False)
    assert isinstance(delayed, Delayed)
    assert delayed.compute(scheduler="threads").report() == expected
    assert dask.compute(delayed, scheduler="sync")[0].report() == expected


@pytest.mark.parametrize("kind", ["local", "memory", "http"])
@pytest.mark.parametrize("change", ["shorter", "longer"])
def test_a_file_that_changes_size_after_planning_fails(shards, http_root, tmp_path, kind, change):
    """Never the totals of part of a file: a file cut after its ranges were
    planned loses the rows of its last ranges, unless its size is checked."""
    paths, _, _ = shards
    victim = tmp_path / "victim.txt"
    data = paths[0].read_bytes()
    victim.write_bytes(data)
    listed, _ = locate([paths[1], victim], kind, http_root, f"change-{change}")
    delayed = veltrano.dask.aggregate(listed, split_bytes=SPLIT, compute=False)
    changed = data[: len(data) // 3] if change == "shorter" else data + b"Oslo;1.0\n"
    {
        "local": lambda: victim.write_bytes(changed),
        "memory": lambda: put_memory(f"change-{change}/victim.txt", changed),
        "http": lambda: (http_root[0] / f"change-{change}" / "victim.txt").write_bytes(changed),
    }[kind]()
    with pytest.raises(OSError) as caught:
        delayed.compute(scheduler="threads")
    assert caught.value.errno == errno.EIO and caught.value.filename == listed[1]


@pytest.mark.parametrize("kind", KINDS)
def test_the_first_malformed_row_is_reported(tmp_path, http_root, kind):
    """Of the bad rows of two files, always the first: in the order the paths
    are given, then by offset; with the file's path and the row's line,
    counted over the ranges before it; whatever the number of threads that
    run the tasks."""
    paths, bad = with_bad_rows(tmp_path, [(0, 0.6), (0, 0.9), (1, 0.1)])
    listed, _ = locate(paths, kind, http_root, f"bad-{kind}")
    for order in [(0, 1), (1, 0)]:
        first = order[0]
        line, offset = bad[first][0]
        messages = set()
        for workers in [1, 2, 3, 8]:
            with pytest.raises(veltrano.MalformedInputError) as caught, dask.config.set(num_workers=workers):
                veltrano.dask.aggregate([listed[i] for i in order], split_bytes=SPLIT)
            error = caught.value
            assert (error.path, error.line, error.offset) == (listed[first], line, offset)
            messages.add(str(error))
        assert messages == {f"{listed[first]}: line {line} (byte {offset}): no '.' in the temperature: b'Oslo;12'"}


def test_a_url_s_body_is_read_by_ranges_only(shards, http_root):
    """Every GET of a file asks for a range and reads it: a GET of a whole
    file whose body is dropped unread (fsspec's HTTP exists) may leave
    aiohttp's connection in its pool with its reading paused, and the next
    request on it waits for an answer that is never read."""
    paths, _, _ = shards
    listed, pattern = locate(paths, "http", http_root, "ranges-only")
    del SERVED[:]
    veltrano.dask.aggregate(listed + [pattern], split_bytes=SPLIT)
    files = {url.removeprefix(http_root[1]) for url in listed}
    gets = [(path, ranged) for method, path, ranged in SERVED if method == "GET" and path in files]
    assert gets and all(ranged for _, ranged in gets), gets


def test_storage_options_reach_the_filesystem(shards, http_root):
    paths, _, _ = shards
    root, url = http_root
    with open(paths[2], "rb") as source, open(root / "private" / "shard.txt", "wb") as copy:
        copy.write(source.read())
    private = f"{url}/private/shard.txt"
    expected = command_report(paths[2])
    assert veltrano.dask.aggregate(private, storage_options={"headers": TOKEN}).report() == expected
    with pytest.raises(Exception):
        veltrano.dask.aggregate(private)


def test_s3_needs_s3fs():
    try:
        import s3fs  # noqa: F401
    except ImportError:
        with pytest.raises(ImportError, match="s3fs"):
            veltrano.dask.aggregate("s3://bucket/measurements.txt", storage_options={"anon": True})
    else:
        pytest.skip("s3fs is installed, and there is no S3 to reach here")


def test_urls_need_fsspec(monkeypatch):
    # A None entry makes the import fail as if it were not installed.
    monkeypatch.setitem(sys.modules, "fsspec", None)
    monkeypatch.setitem(sys.modules, "fsspec.core", None)
    with pytest.raises(ImportError, match="install"):
        veltrano.dask.aggregate("memory://anything.txt")


def _row(length):
    """A row of `length` bytes before its newline."""
    return b"x" * (length - 4) + b";1.0"


# Files of two ranges (cut at half their size, unless a split is given)
# with a row that starts just before the cut and runs on past it: of the
# longest length there may be, or one byte more, with a newline or ending
# the file; and a file without any newline.
LONG_ROWS = {
    "longest": (rows_of(3 * 2**20 - 1) + _row(MAX_ROW) + b"\n" + rows_of(3 * 2**20 - MAX_ROW), None),
    "one_too_long": (rows_of(3 * 2**20 - 1) + _row(MAX_ROW + 1) + b"\n" + rows_of(3 * 2**20 - MAX_ROW - 1), None),
    "longest_ends_the_file": (rows_of(MAX_ROW - 2) + _row(MAX_ROW), None),
    "one_too_long_ends_the_file": (rows_of(MAX_ROW - 2) + _row(MAX_ROW + 1), None),
    "no_newline": (b"\0" * (4 * SPLIT), SPLIT),
}


@pytest.mark.parametrize("kind", KINDS)
def test_long_rows_across_a_range_end(tmp_path, http_root, monkeypatch, reads, kind):
    """A row has at most MAX_ROW_BYTES bytes before its newline, also one that
    runs on past its range: the outcome is the command's, and a task reads
    at most that far past its range, however far the next newline is."""
    monkeypatch.setattr(veltrano.dask, "MIN_SPLIT_BYTES", 1)
    paths = []
    for name, (data, _) in LONG_ROWS.items():
        paths.append(tmp_path / f"{name}.txt")
        paths[-1].write_bytes(data)
    listed, _ = locate(paths, kind, http_root, f"long-{kind}")
    seen = reads(listed[0]) if kind != "local" else []
    for path, url, (data, split) in zip(paths, listed, LONG_ROWS.values()):
        split = split or -(-len(data) // 2)
        del seen[:]
        got = outcome(lambda: veltrano.dask.aggregate(url, split_bytes=split))
        assert got == outcome(lambda: veltrano.aggregate(path)), path.name
        ranges = -(-len(data) // split)
        assert sum(end - start for start, end in seen) <= len(data) + ranges * (MAX_ROW + 2), path.name


@pytest.mark.parametrize("kind", KINDS)
def test_a_compressed_file_is_one_task(tmp_path, http_root, monkeypatch, kind):
    """A compressed file, in each format and in several members, gives what
    veltrano.aggregate gives of it, whatever the split, in one task; damaged,
    the same error; after the first malformed row of an earlier path, that
    row's error, as every failure. An uncompressed file is still split."""
    monkeypatch.setattr(veltrano.dask, "MIN_SPLIT_BYTES", 1)
    plain = tmp_path / "plain.txt"
    data = generated(60_000, seed=3)(plain)
    paths = [tmp_path / "bad.txt"]
    paths[0].write_bytes(b"a;1.0\nOslo;12\n")
    for format in COMPRESSORS:
        # No suffix that a web server takes for a Content-Encoding (.gz,
        # .xz): the file is served as it is.
        paths.append(tmp_path / f"rows-{format}")
        paths[-1].write_bytes(compressed(format, data, [len(data) // 3, len(data) // 3 + 1]))
        paths.append(tmp_path / f"damaged-{format}")
        paths[-1].write_bytes(compressed(format, data)[:-5])
    paths.append(plain)
    listed, _ = locate(paths, kind, http_root, f"compressed-{kind}")
    calls = []
    aggregate_buffer = veltrano._core.aggregate_buffer
    aggregate = veltrano.aggregate

    def counted(function):
        def call(*args, **kwargs):
            calls.append(args[1:])
            return function(*args, **kwargs)

        return call

    monkeypatch.setattr(veltrano._core, "aggregate_buffer", counted(aggregate_buffer))
    monkeypatch.setattr(veltrano, "aggregate", counted(aggregate))
    for path, url in zip(paths[1:], listed[1:]):
        expected = outcome(lambda: aggregate(path))
        assert expected[0] == ("totals" if path.name.startswith(("rows", "plain")) else "CompressedDataError")
        for split in [100_000, 2**30]:
            del calls[:]
            assert outcome(lambda: veltrano.dask.aggregate(url, split_bytes=split)) == expected, (path.name, split)
            tasks = 1 if path != plain or split >= len(data) else -(-len(data) // split)
            assert len(calls) == tasks, (path.name, split, kind)
        with pytest.raises(veltrano.MalformedInputError) as caught:
            veltrano.dask.aggregate([listed[0], url])
        assert (caught.value.path, caught.value.line) == (listed[0], 2)


def test_a_name_that_could_drive_a_terminal_is_shown_escaped_once(tmp_path):
    """A file:// URL read by its local path: the message names the URL once,
    its control characters and bidirectional override as \\xHH, as the
    command shows a file name."""
    path = tmp_path / "bad\x1b[2J\u202e.txt"
    path.write_bytes(b"a;1.0\nOslo;12\n")
    for given in [f"file://{path}", f"file://{path}.gz"]:
        if given.endswith(".gz"):
            (tmp_path / f"{path.name}.gz").write_bytes(gzip.compress(b"a;1.0\n")[:-3])
        with pytest.raises(veltrano.MalformedInputError) as caught:
            veltrano.dask.aggregate(given)
        shown = veltrano._core.display_path(given)
        assert "\\x1B[2J\\xE2\\x80\\xAE" in shown
        assert str(caught.value).startswith(f"{shown}: ")
        assert str(caught.value).count("bad") == 1


@pytest.mark.parametrize("kind", ["local", "file"])
def test_a_path_whose_size_says_nothing_is_read_as_a_stream(tmp_path, kind):
    """A FIFO, a file of /proc (size 0) or /sys (a size that is not its
    bytes') and an empty file: one task each, that reads it to its end as
    veltrano.aggregate does."""
    data = b"a;1.0\nb;-2.5\n" * 20_000 + b"a;3.0\n"
    named = (lambda path: str(path)) if kind == "local" else (lambda path: f"file://{path}")
    with fifo_with(tmp_path / "fifo", data) as fifo:
        assert outcome(lambda: veltrano.dask.aggregate(named(fifo))) == outcome(
            lambda: veltrano.aggregate_buffer(data)
        )
    (tmp_path / "empty.txt").write_bytes(b"")
    for path in ["/proc/cpuinfo", "/sys/kernel/mm/transparent_hugepage/enabled", tmp_path / "empty.txt"]:
        try:
            expected = outcome(lambda: veltrano.aggregate(path))
        except FileNotFoundError:
            continue
        assert outcome(lambda: veltrano.dask.aggregate(named(path), split_bytes=SPLIT)) == expected, path


def test_a_body_cut_short_fails_in_its_place(shards, tmp_path, http_root):
    """A server that closes the connection halfway through a body: OSError
    for the file, after the first malformed row of an earlier one."""
    root, url = http_root
    (root / "cut").mkdir()
    (root / "cut" / "bad.txt").write_bytes(b"a;1.0\nOslo;12\n")
    (root / "cut" / "shard.txt").write_bytes(shards[0][0].read_bytes())
    bad, cut = f"{url}/cut/bad.txt", f"{url}/truncated/cut/shard.txt"
    for order in [[cut], [cut, bad]]:
        with pytest.raises(OSError) as caught:
            veltrano.dask.aggregate(order, split_bytes=SPLIT)
        assert caught.value.errno == errno.EIO and caught.value.filename == cut
    with pytest.raises(veltrano.MalformedInputError) as caught:
        veltrano.dask.aggregate([bad, cut], split_bytes=SPLIT)
    assert (caught.value.path, caught.value.line) == (bad, 2)


def test_a_server_that_serves_more_than_its_size_fails(shards, http_root):
    """Never the totals of part of a file: bytes after the size the server
    gives are read for, and their being there is OSError(EIO)."""
    root, url = http_root
    (root / "lying").mkdir()
    (root / "lying" / "shard.txt").write_bytes(shards[0][0].read_bytes())
    lying = f"{url}/lying/lying/shard.txt"
    for split in [SPLIT, 2**30]:
        with pytest.raises(OSError, match="after the size") as caught:
            veltrano.dask.aggregate(lying, split_bytes=split)
        assert caught.value.errno == errno.EIO and caught.value.filename == lying


def test_a_server_that_ignores_ranges_is_read_whole(shards, http_root):
    """A server that answers a range request with the whole file: the file is
    one range, and a warning says so, once."""
    root, url = http_root
    (root / "whole").mkdir()
    (root / "whole" / "shard.txt").write_bytes(shards[0][0].read_bytes())
    whole = f"{url}/no-ranges/whole/shard.txt"
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        totals = veltrano.dask.aggregate(whole, split_bytes=SPLIT)
    assert totals.report() == command_report(shards[0][0])
    assert [str(warning.message) for warning in caught] == [
        f"{whole}: the server does not honour range requests; the file is read whole, in one task"
    ]
