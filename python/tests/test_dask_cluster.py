"""veltrano.dask.aggregate on a distributed cluster of two worker processes
on 127.0.0.1, over local paths and URLs."""

import pytest

import veltrano
import veltrano.dask
from dask_support import KINDS, http_root, locate, shards, with_bad_rows  # noqa: F401 (fixtures)

distributed = pytest.importorskip("distributed")

SPLIT = veltrano.dask.MIN_SPLIT_BYTES


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address=None
    ) as cluster, distributed.Client(cluster) as client:
        yield client


@pytest.mark.parametrize("kind", KINDS)
def test_cluster_gives_the_commands_report(client, shards, http_root, kind):
    paths, whole, expected = shards
    listed, pattern = locate(paths, kind, http_root, "cluster", client)
    for given in [listed, pattern]:
        assert veltrano.dask.aggregate(given, client=client, split_bytes=SPLIT).report() == expected
    if kind == "local":
        totals = veltrano.dask.aggregate(whole, client=client, split_bytes=SPLIT)
        assert totals.report() == expected and totals == veltrano.aggregate(whole)


def test_running_client_and_compute_false(client, shards):
    paths, _, expected = shards
    with distributed.get_task_stream(client) as tasks:
        assert veltrano.dask.aggregate(paths, split_bytes=SPLIT).report() == expected
    assert len(tasks.data) > len(paths)
    delayed = veltrano.dask.aggregate(paths, split_bytes=SPLIT, compute=False)
    assert client.compute(delayed).result().report() == expected


def test_missing_file_fails_on_the_client(client, shards, tmp_path):
    paths, _, expected = shards
    missing = tmp_path / "missing.txt"
    with pytest.raises(FileNotFoundError, match="missing.txt"):
        veltrano.dask.aggregate([*paths, missing], client=client)
    assert veltrano.dask.aggregate(paths, client=client).report() == expected


@pytest.mark.parametrize("kind", ["local", "http"])
def test_the_first_malformed_row_is_reported(client, tmp_path, http_root, kind):
    """Two workers run the ranges in any order; the error is the same."""
    paths, bad = with_bad_rows(tmp_path, [(0, 0.95), (1, 0.05)])
    listed, _ = locate(paths, kind, http_root, f"cluster-bad-{kind}", client)
    line, offset = bad[0][0]
    for _ in range(3):
        with pytest.raises(veltrano.MalformedInputError) as caught:
            veltrano.dask.aggregate(listed, client=client, split_bytes=SPLIT)
        assert (caught.value.path, caught.value.line, caught.value.offset) == (listed[0], line, offset)
