"""Byte ranges, merging and pickling: however a file is split, the merged
parts are exactly the whole."""

import errno
import itertools
import pickle
import random
import struct
import threading

import pytest

import veltrano
from veltrano import _core
from support import INPUTS, same_totals


def cut_points(data, seed):
    """Cuts of a file: random offsets, offsets right on a newline and right
    after one, and the ends (0 and the size)."""
    rng = random.Random(seed)
    size = len(data)
    newlines = [i for i in (data.find(b"\n", rng.randrange(size)) for _ in range(6)) if i >= 0] if size else []
    cuts = {0, size}
    cuts.update(rng.randrange(size + 1) for _ in range(6))
    cuts.update(newlines)
    cuts.update(i + 1 for i in newlines)
    return sorted(cuts)


def range_parts(path, cuts, threads=None):
    """The parts of the ranges between the cuts, and the one from the last
    cut to the end of the file."""
    return [veltrano.aggregate(path, threads=threads, start=a, end=b) for a, b in zip(cuts, cuts[1:] + [None])]


@pytest.mark.parametrize("name", sorted(INPUTS))
@pytest.mark.parametrize("seed", [1, 2])
def test_ranges_merge_to_the_whole(inputs, name, seed):
    path = inputs(name)
    whole = veltrano.aggregate(path)
    parts = range_parts(path, cut_points(path.read_bytes(), seed), threads=seed)
    merged = veltrano.merge(parts)
    assert same_totals(merged, whole)
    assert merged == whole
    assert sum(len(part) > 0 for part in parts) >= min(len(whole), 2)  # a real split


def test_range_edges(inputs):
    path = inputs("rounding")  # "m;0.5\n" is the first row, 6 bytes
    rows = path.read_bytes().count(b"\n")
    count = lambda **bounds: sum(s.count for s in veltrano.aggregate(path, **bounds).values())
    assert count(start=0, end=1) == 1  # a row belongs to the range of its first byte
    assert count(start=1, end=6) == 0  # starts inside the first row, ends on its newline
    assert count(start=1, end=7) == 1  # the byte after a newline starts a row
    assert count(start=5, end=5) == 0  # empty range
    assert count(start=6) == rows - 1
    assert count(end=6) == 1
    assert count(start=len(path.read_bytes())) == 0
    # A range past the end was planned for another file: no silent loss.
    for bounds in ({"start": 2**70}, {"start": 0, "end": path.stat().st_size + 1}):
        with pytest.raises(OSError) as raised:
            veltrano.aggregate(path, **bounds)
        assert raised.value.errno == errno.EIO and raised.value.filename == path


def test_merge_is_the_same_in_any_order(inputs):
    path = inputs("invalid_names")
    whole = veltrano.aggregate(path)
    size = path.stat().st_size
    parts = range_parts(path, [0, size // 5, size // 2, size // 2 + 1])
    for order in itertools.permutations(parts):
        assert same_totals(veltrano.merge(order), whole)
    a, b, c, d = parts
    assert same_totals(a.merge(b).merge(c.merge(d)), whole)
    assert same_totals(d.merge(a).merge(c).merge(b), whole)


def test_merge_holds_what_it_reads():
    """The core's merge reads its tables without the GIL: a generator's
    items, or a list that another thread empties meanwhile, must live
    until it is done."""
    rows = [b"a;1.0\nb;-2.0\nc%d;3.0\n" % i for i in range(200)]
    expected = veltrano.aggregate_buffer(b"".join(rows))
    merged = _core.merge(_core.aggregate_buffer(data, 1) for data in rows)
    assert same_totals(veltrano.Totals._of(merged), expected)

    tables = [_core.aggregate_buffer(data, 1) for data in rows] * 50
    emptied = threading.Event()

    def empty():
        while not emptied.is_set():
            del tables[:]
            tables.extend(_core.aggregate_buffer(data, 1) for data in rows[:2])

    thread = threading.Thread(target=empty)
    thread.start()
    try:
        for _ in range(20):
            merged = veltrano.Totals._of(_core.merge(tables))
            # Each table has one row of a and one of b; the list may be empty.
            assert merged.get("a", 0) == merged.get("b", 0) == 0 or merged["a"].count == merged["b"].count
    finally:
        emptied.set()
        thread.join()


def test_merge_of_disjoint_and_empty():
    assert same_totals(veltrano.merge([]), veltrano.Totals())
    assert veltrano.merge(iter([])).report() == "{}"


def test_merge_keeps_its_operands(inputs):
    a = veltrano.aggregate(inputs("builtin"))
    b = veltrano.aggregate(inputs("rounding"))
    before = pickle.dumps(a)
    merged = a.merge(b)
    assert pickle.dumps(a) == before
    assert len(merged) == len(a) + len(b)  # no name in common
    assert merged["m"] == b["m"] and all(merged[name] == a[name] for name in a)
    assert same_totals(a.merge(veltrano.Totals()), a)


@pytest.mark.parametrize("other", [None, {}, "a", [veltrano.Totals()]])
def test_merge_takes_only_totals(other):
    with pytest.raises(TypeError):
        veltrano.Totals().merge(other)


@pytest.mark.parametrize("name", ["invalid_names", "stations10k", "empty"])
def test_pickle_round_trip(inputs, name):
    totals = veltrano.aggregate(inputs(name))
    for protocol in [2, pickle.HIGHEST_PROTOCOL]:
        again = pickle.loads(pickle.dumps(totals, protocol))
        assert type(again) is veltrano.Totals
        assert same_totals(again, totals)
        assert list(again.items()) == list(totals.items())


def test_pickle_is_compact(inputs):
    """Names and four integers a station, not a Python object graph."""
    totals = veltrano.aggregate(inputs("stations10k"))
    name_bytes = sum(len(name.encode()) for name in totals)
    assert len(pickle.dumps(totals)) < name_bytes + 32 * len(totals) + 100


@pytest.mark.parametrize(
    "damage",
    [
        lambda packed: packed[:-1],
        lambda packed: packed + b"\0",
        lambda packed: b"XLT1" + packed[4:],
        lambda packed: packed[:12],
    ],
    ids=["truncated", "trailing byte", "wrong magic", "no stations"],
)
def test_unpickling_refuses_damaged_data(inputs, damage):
    unpack, (packed,) = veltrano.aggregate(inputs("rounding")).__reduce__()
    assert same_totals(unpack(packed), veltrano.aggregate(inputs("rounding")))
    with pytest.raises(ValueError, match="not a packed veltrano.Totals"):
        unpack(damage(packed))


# The most rows a station's totals may be of: any sum of that many
# temperatures (at most 999 tenths each) fits in 64 bits.
MAX_STATION_ROWS = (2**63 - 1) // 999


def packed(*stations):
    """A packed Totals of (name, min, max, sum, count) in tenths, as pack
    writes it."""
    out = b"VLT1" + struct.pack("<Q", len(stations))
    for name, low, high, total, count in stations:
        out += struct.pack("<I", len(name)) + name + struct.pack("<iiqQ", low, high, total, count)
    return out


@pytest.mark.parametrize(
    "station, valid",
    [
        ((b"a", -999, 999, 0, 2), True),  # -99.9 and 99.9
        ((b"a", -37, -37, -37, 1), True),
        ((b"a", -10, 50, 40, 2), True),
        ((b"a", -10, 50, -10 + 50 * 4, 5), True),  # all but one at the maximum
        ((b"a", -5000, 10, -4990, 2), False),  # a minimum of -500.0
        ((b"a", -10, 1000, 990, 2), False),
        ((b"a", 50, -10, 40, 2), False),  # minimum above maximum
        ((b"a", -10, 50, 500, 2), False),  # mean above the maximum
        ((b"a", -10, 50, -10 + 50 * 4 + 1, 5), False),  # more than the rows can add to
        ((b"a", -10, 50, 50 + (-10) * 4 - 1, 5), False),
        ((b"a", 5, 5, 6, 1), False),  # one row: its sum is its value
        ((b"a", 0, 0, 10, 0), False),  # no rows, yet a sum
        ((b"a", 0, 0, 0, 0), False),
        ((b"a", 999, 999, 999 * MAX_STATION_ROWS, MAX_STATION_ROWS), True),  # every 64-bit sum exact
        ((b"a", 0, 0, 0, MAX_STATION_ROWS + 1), False),
        ((b"a", 0, 0, 0, 2**63), False),  # twice that wraps to 0
        ((b"a", -999, 999, 2**63 - 10, MAX_STATION_ROWS + 1), False),  # a sum near the 64-bit limit
    ],
)
def test_unpickling_refuses_impossible_totals(station, valid):
    unpack, _ = veltrano.Totals().__reduce__()
    good = (b"b", 1, 1, 1, 1)
    data = packed(station, good)
    if valid:
        totals = unpack(data)
        name, low, high, total, count = station
        assert totals[name.decode()] == veltrano.Station(low / 10, total / (10 * count), high / 10, count, total / 10)
    else:
        with pytest.raises(ValueError, match="impossible"):
            unpack(data)


def test_a_merge_that_would_overflow_raises():
    """Totals of MAX_STATION_ROWS rows are exact; a merge past them raises
    OverflowError, in every way of merging, instead of wrapping to a count
    of 0 or a mean outside [min, max]."""
    unpack, _ = veltrano.Totals().__reduce__()
    half = MAX_STATION_ROWS // 2
    low = unpack(packed((b"a", -999, -999, -999 * half, half), (b"b", 1, 1, 1, 1)))
    rest = unpack(packed((b"a", 999, 999, 999 * (MAX_STATION_ROWS - half), MAX_STATION_ROWS - half)))
    full = low + rest
    assert full["a"].count == MAX_STATION_ROWS and full["b"].count == 1
    assert pickle.loads(pickle.dumps(full)) == full
    one_more = unpack(packed((b"a", 5, 5, 5, 1)))
    for merge in [lambda: full + one_more, lambda: sum([one_more, full]), lambda: veltrano.merge([full, one_more]),
                  lambda: one_more.merge(full)]:
        with pytest.raises(OverflowError, match="64-bit"):
            merge()
    assert full["a"].count == MAX_STATION_ROWS
