"""veltrano.dask.aggregate without a cluster: Dask's local scheduler."""

import pytest

import veltrano
import veltrano.dask
from dask_support import SPLIT_BYTES, shards  # noqa: F401 (fixture)


def test_local_scheduler_gives_the_commands_report(shards):
    paths, whole, expected = shards
    assert veltrano.dask.aggregate(paths, split_bytes=SPLIT_BYTES).report() == expected
    assert veltrano.dask.aggregate(whole, split_bytes=12_345).report() == expected


def test_each_range_is_a_task(shards, monkeypatch):
    paths, _, _ = shards
    calls = []
    aggregate = veltrano.aggregate
    monkeypatch.setattr(veltrano, "aggregate", lambda *a, **k: calls.append(k) or aggregate(*a, **k))
    veltrano.dask.aggregate(paths, split_bytes=SPLIT_BYTES)
    sizes = [path.stat().st_size for path in paths]
    assert len(calls) == sum(-(-size // SPLIT_BYTES) for size in sizes)
    assert all(call["threads"] == 1 for call in calls)


@pytest.mark.parametrize("missing", ["missing.txt", "missing-*.txt"])
def test_missing_file_fails_before_any_task(shards, monkeypatch, missing):
    paths, _, _ = shards
    calls = []
    monkeypatch.setattr(veltrano, "aggregate", lambda *a, **k: calls.append(a))
    path = str(paths[0].parent / missing)
    with pytest.raises(FileNotFoundError) as caught:
        veltrano.dask.aggregate([paths[0], path])
    assert caught.value.filename == path and calls == []


def test_directory_fails(tmp_path):
    with pytest.raises(IsADirectoryError):
        veltrano.dask.aggregate(tmp_path)


def test_nothing_to_aggregate():
    assert veltrano.dask.aggregate([]).report() == "{}"


@pytest.mark.parametrize("split, error", [(0, ValueError), (-1, ValueError), (1.5, TypeError)])
def test_bad_split(shards, split, error):
    with pytest.raises(error):
        veltrano.dask.aggregate(shards[0], split_bytes=split)
