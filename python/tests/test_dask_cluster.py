"""veltrano.dask.aggregate on a distributed cluster of two worker processes
on 127.0.0.1, over local paths and URLs."""

import concurrent.futures
import errno
import os
import subprocess
import sys
import time

import pytest

import veltrano
import veltrano.dask
from dask_support import KINDS, fifo_with, http_root, locate, outcome, put_memory, shards, with_bad_rows  # noqa: F401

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


def test_a_fifo_is_read_by_one_task(client, tmp_path):
    """A FIFO's size says nothing of its rows: one task reads it to its end."""
    data = b"a;1.0\nb;-2.5\n" * 50_000
    with fifo_with(tmp_path / "fifo", data) as fifo:
        assert outcome(lambda: veltrano.dask.aggregate([fifo], client=client)) == outcome(
            lambda: veltrano.aggregate_buffer(data)
        )


def test_memory_urls_are_of_one_process(client):
    """A memory:// file that only the caller holds: FileNotFoundError naming
    the URL, which says why a worker process cannot see it."""
    put_memory("caller-only/rows.txt", b"a;1.0\n")
    url = "memory://caller-only/rows.txt"
    with pytest.raises(FileNotFoundError, match="memory://") as caught:
        veltrano.dask.aggregate(url, client=client)
    assert caught.value.errno == errno.ENOENT and caught.value.filename == url
    assert "process" in caught.value.strerror


@pytest.mark.parametrize("kind", ["file", "http"])
def test_a_compressed_file_after_a_malformed_row(client, tmp_path, http_root, kind):
    """The earlier path's malformed row is the error, whichever task the
    cluster runs first."""
    paths, bad = with_bad_rows(tmp_path, [(0, 0.9)])
    compressed = tmp_path / "rows.gz"
    compressed.write_bytes(b"\x1f\x8b\x08" + bytes(range(256)) * 100)
    listed, _ = locate([paths[0], compressed], kind, http_root, f"cluster-compressed-{kind}", client)
    for _ in range(3):
        with pytest.raises(veltrano.MalformedInputError) as caught:
            veltrano.dask.aggregate(listed, client=client, split_bytes=veltrano.dask.MIN_SPLIT_BYTES)
        assert (caught.value.path, caught.value.line) == (listed[0], bad[0][0][0])


def test_workers_that_cannot_import_veltrano_fail_at_once(shards, tmp_path):
    """A worker started with another Python, without veltrano, would be lost
    with its first task and leave the call waiting: ImportError at once,
    with how to start it."""
    hidden = tmp_path / "hidden" / "veltrano"
    hidden.mkdir(parents=True)
    (hidden / "__init__.py").write_text('raise ImportError("no veltrano in this environment")\n')
    paths, _, expected = shards
    with distributed.LocalCluster(
        n_workers=1, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address=":0"
    ) as cluster, distributed.Client(cluster) as client:
        worker = subprocess.Popen(
            [sys.executable, "-m", "distributed.cli.dask_worker", cluster.scheduler_address, "--nthreads", "1",
             "--no-dashboard", "--no-nanny", "--host", "127.0.0.1"],
            env={**os.environ, "PYTHONPATH": str(hidden.parent)},
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        try:
            client.wait_for_workers(2, timeout=60)
            # A hang guard: the call runs on a thread, which closing the
            # client ends if it waits.
            with concurrent.futures.ThreadPoolExecutor(1) as pool:
                call = pool.submit(veltrano.dask.aggregate, paths, client=client)
                try:
                    call.result(timeout=120)
                except concurrent.futures.TimeoutError:
                    client.close()
                    pytest.fail("veltrano.dask.aggregate waited for a worker that cannot import veltrano")
                except ImportError as error:
                    message = str(error)
                else:
                    pytest.fail("veltrano.dask.aggregate ran on a worker that cannot import veltrano")
            assert "no veltrano in this environment" in message and "-m dask worker" in message
            assert "python3-veltrano" in message
        finally:
            worker.terminate()
            worker.wait(timeout=60)
        # Without that worker, the same call succeeds.
        deadline = time.monotonic() + 60
        while len(client.scheduler_info()["workers"]) > 1 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert veltrano.dask.aggregate(paths, client=client).report() == expected
