"""Shard files for the Dask tests, and the command's report of all of them."""

import pytest

import support

# Three shards of different seeds and stations, each ending with a newline
# as veltrano-gen writes them; split_bytes cuts each into several ranges.
SHARDS = [
    support.generated(150_000, seed=11),
    support.generated(100_000, seed=12, stations=3_000),
    support.generated(120_000, seed=13),
]
SPLIT_BYTES = 2**19


@pytest.fixture(scope="module")
def shards(tmp_path_factory):
    """(shard paths, the concatenated file, its command report)."""
    directory = tmp_path_factory.mktemp("shards")
    paths = []
    for i, make in enumerate(SHARDS):
        paths.append(directory / f"shard-{i}.txt")
        make(paths[-1])
    whole = directory.parent / f"{directory.name}-all.txt"
    whole.write_bytes(b"".join(path.read_bytes() for path in paths))
    assert all(path.stat().st_size > 2 * SPLIT_BYTES for path in paths)
    return paths, whole, support.command_report(whole)
