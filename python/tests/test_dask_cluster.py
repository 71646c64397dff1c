"""veltrano.dask.aggregate on a distributed cluster of two worker processes."""

import pytest

import veltrano.dask
from dask_support import SPLIT_BYTES, shards  # noqa: F401 (fixture)

distributed = pytest.importorskip("distributed")


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None
    ) as cluster, distributed.Client(cluster) as client:
        yield client


@pytest.mark.parametrize("given", ["list", "pattern", "concatenated"])
def test_cluster_gives_the_commands_report(client, shards, given):
    paths, whole, expected = shards
    what = {"list": paths, "pattern": str(paths[0].parent / "shard-*.txt"), "concatenated": whole}[given]
    totals = veltrano.dask.aggregate(what, client=client, split_bytes=SPLIT_BYTES)
    assert totals.report() == expected
    assert totals == veltrano.aggregate(whole)


def test_running_client_is_used(client, shards):
    paths, _, expected = shards
    with distributed.get_task_stream(client) as tasks:
        assert veltrano.dask.aggregate(paths, split_bytes=SPLIT_BYTES).report() == expected
    assert len(tasks.data) > len(paths)


def test_missing_file_fails_on_the_client(client, shards, tmp_path):
    paths, _, expected = shards
    missing = tmp_path / "missing.txt"
    with pytest.raises(FileNotFoundError, match="missing.txt"):
        veltrano.dask.aggregate([*paths, missing], client=client)
    assert veltrano.dask.aggregate(paths, client=client).report() == expected
