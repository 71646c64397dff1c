"""A million distinct names: the module gives the command's report, and
parts of the file merge, and totals pickle, to exactly the whole."""

import pickle
import random

import pytest

import veltrano
from support import command_report, same_totals

STATIONS = 1_000_000


@pytest.fixture(scope="module")
def million(tmp_path_factory):
    """A file of a million names, one row each, some with a few more: short
    names, and every 16th a long one that shares its first 27 bytes."""
    rng = random.Random(18)
    names = [b"%x" % i if i % 16 else b"a long name shared by many:%x" % i for i in range(STATIONS)]
    rows = [b"%s;%d.%d\n" % (name, rng.randrange(-99, 100), rng.randrange(10)) for name in names]
    rows += [b"%s;-0.5\n" % rng.choice(names) for _ in range(20_000)]
    rng.shuffle(rows)
    path = tmp_path_factory.mktemp("many") / "million.txt"
    path.write_bytes(b"".join(rows))
    return path


def test_report_is_the_commands(million):
    totals = veltrano.aggregate(million)
    assert len(totals) == STATIONS
    assert totals.report() == command_report(million)


def test_parts_merge_and_pickle_to_the_whole(million):
    whole = veltrano.aggregate(million, threads=2)
    size = million.stat().st_size
    cuts = [0, size // 3, size // 3 + 1, 2 * size // 3, size]
    parts = [veltrano.aggregate(million, threads=1, start=a, end=b) for a, b in zip(cuts, cuts[1:])]
    assert sum(len(part) for part in parts) >= STATIONS
    merged = veltrano.merge(parts)
    assert same_totals(merged, whole)
    again = pickle.loads(pickle.dumps(merged))
    assert same_totals(again, whole)
