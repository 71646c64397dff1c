"""aggregate() against the command, and what Totals show of the totals."""

import collections.abc
import pathlib
import re
import struct
import subprocess
import sys
from fractions import Fraction

import pytest

import veltrano
from support import CHUNK_BYTES, COMMAND, INPUTS, ROOT, command_report, lossy, same_totals


@pytest.mark.parametrize("name", sorted(INPUTS))
@pytest.mark.parametrize("threads", [None, 1, 3])
def test_report_is_the_commands(inputs, name, threads):
    path = inputs(name)
    assert veltrano.aggregate(path, threads=threads).report() == command_report(path)


def test_inputs_span_several_chunks(inputs):
    for name in ["multichunk", "stations10k", "invalid_names"]:
        assert inputs(name).stat().st_size > 3 * CHUNK_BYTES


def exact_stations(data):
    """Station of every name of a file's bytes, computed from its rows with
    exact fractions, rounded to floats once at the end."""
    rows = {}
    for row in data.split(b"\n"):
        if row:
            name, _, value = row.rpartition(b";")
            rows.setdefault(name.decode("utf-8", "surrogateescape"), []).append(int(value.replace(b".", b"")))
    return {
        name: veltrano.Station(
            min(t) / 10, float(Fraction(sum(t), 10 * len(t))), max(t) / 10, len(t), float(Fraction(sum(t), 10))
        )
        for name, t in rows.items()
    }


@pytest.mark.parametrize("name", sorted(INPUTS))
def test_stations_are_exact(inputs, name):
    """min and max are the floats whose repr the report prints; mean and sum
    the floats nearest the exact values; the order is the report's."""
    path = inputs(name)
    totals = veltrano.aggregate(path)
    assert dict(totals) == exact_stations(path.read_bytes())
    assert all(type(s.min) is float and type(s.mean) is float and type(s.count) is int for s in totals.values())
    line = ", ".join(f"{lossy(name)}={station.min!r}/" for name, station in totals.items())
    assert line == ", ".join(re.findall(r"(?:^\{|, )(.*?=-?[0-9]+\.[0-9]/)", totals.report()))


def test_counts_add_up_to_the_rows(inputs):
    path = inputs("multichunk")
    assert sum(station.count for station in veltrano.aggregate(path).values()) == 1_000_000


def test_names_not_utf8_are_distinct_and_reversible(inputs):
    totals = veltrano.aggregate(inputs("invalid_names"), threads=2)
    # b"x\xfe" and b"x\xff" both print as "x\ufffd"; as keys they stay two.
    assert totals["x\udcfe"] == veltrano.Station(min=1.0, mean=2.25, max=3.5, count=6, sum=13.5)
    assert totals["x\udcff"] == veltrano.Station(min=-2.0, mean=-2.0, max=-2.0, count=3, sum=-6.0)
    assert totals["x\ufffd"].count == 3
    assert totals["Z\u00fcrich Nord"] == veltrano.Station(min=-3.7, mean=-3.7, max=-3.7, count=3, sum=-11.1)
    assert "\udcc3(" in totals and "ab\udce2\udc82" in totals and "\udced\udca0\udc80z" in totals
    assert totals.report().count("x\ufffd=") == 3
    names = [name.encode("utf-8", "surrogateescape") for name in totals]
    assert len(set(names)) == len(totals)
    assert {b"x\xfe", b"x\xff", b"\xff", b"x\xef\xbf\xbd"} <= set(names)


def test_mapping(inputs):
    path = inputs("rounding")
    totals = veltrano.aggregate(path)
    assert isinstance(totals, collections.abc.Mapping)
    assert len(totals) == 3
    assert list(totals) == list(totals.keys()) == ["m", "n", "p"]
    assert list(totals.values()) == [totals["m"], totals["n"], totals["p"]]
    assert list(totals.items())[1] == ("n", veltrano.Station(-0.6, -0.55, -0.5, 2, -1.1))
    # The sum of m is 3.3 over 6 rows: the mean is 0.55, which the report
    # rounds to 0.5.
    assert totals["m"] == veltrano.Station(min=0.5, mean=0.55, max=0.6, count=6, sum=3.3)
    assert totals.report() == "{m=0.5/0.5/0.6, n=-0.6/-0.5/-0.5, p=0.0/0.0/0.0}"
    assert repr(totals["p"]) == "Station(min=0.0, mean=0.0, max=0.0, count=1, sum=0.0)"
    assert repr(totals) == "<veltrano.Totals of 3 stations>"
    assert "m" in totals and "q" not in totals and b"m" not in totals and 3 not in totals
    assert totals.get("q") is None and totals.get("q", 1) == 1
    with pytest.raises(KeyError):
        totals["q"]
    with pytest.raises(TypeError):
        totals["q"] = totals["m"]
    with pytest.raises(AttributeError):
        totals["m"].count = 0
    assert totals == dict(totals.items())


def test_empty_totals():
    assert len(veltrano.Totals()) == 0
    assert veltrano.Totals().report() == "{}"
    assert list(veltrano.Totals().items()) == []


@pytest.mark.parametrize("kind", [str, bytes, pathlib.Path])
def test_path_types(inputs, kind):
    path = inputs("rounding")
    given = path.as_posix().encode() if kind is bytes else kind(path)
    assert veltrano.aggregate(given).report() == command_report(path)


def test_to_pandas(inputs):
    pandas = pytest.importorskip("pandas")
    totals = veltrano.aggregate(inputs("invalid_names"))
    frame = totals.to_pandas()
    assert list(frame.columns) == ["min", "mean", "max", "count", "sum"]
    assert list(frame.index) == list(totals) and frame.index.name == "station"
    assert [tuple(row) for row in frame.itertuples(index=False)] == list(totals.values())
    assert frame["count"].dtype == "int64" and all(frame[c].dtype == "float64" for c in ["min", "mean", "max", "sum"])
    empty = veltrano.Totals().to_pandas()
    assert isinstance(empty, pandas.DataFrame) and list(empty.columns) == list(frame.columns)


def test_values_past_what_doubles_hold_exactly():
    """Sums and counts past 2^53 (where a float division of their floats is
    off, for a and b) are divided exactly, as Python's int / int does, in
    Station, the views and to_pandas alike."""
    unpack, _ = veltrano.Totals().__reduce__()
    stations = [(b"a", 999, 999, 999 * (2**53 + 1), 2**53 + 1)]
    for name, low, high, count in [(b"b", -999, 998, 9 * 10**15 + 18), (b"c", -5, 7, 1 + 2**54 // 5)]:
        stations.append((name, low, high, low * (count - 1) + high, count))
    packed = b"VLT1" + struct.pack("<Q", len(stations))
    for name, low, high, total, count in stations:
        packed += struct.pack("<I", len(name)) + name + struct.pack("<iiqQ", low, high, total, count)
    totals = unpack(packed)
    expected = {name.decode(): veltrano.Station(low / 10, total / (10 * count), high / 10, count, total / 10)
                for name, low, high, total, count in stations}
    assert dict(totals) == dict(totals.items()) == expected
    assert list(totals.keys()) == list(expected) and list(totals.values()) == list(expected.values())
    assert all(totals.get(name) == station for name, station in expected.items())
    pandas = pytest.importorskip("pandas")
    frame = totals.to_pandas()
    assert [veltrano.Station(*row) for row in frame.itertuples(index=False)] == list(expected.values())


def test_to_pandas_without_pandas(inputs, monkeypatch):
    # A None entry makes "import pandas" fail as if it were not installed.
    monkeypatch.setitem(sys.modules, "pandas", None)
    with pytest.raises(ImportError, match="install"):
        veltrano.aggregate(inputs("rounding")).to_pandas()


def test_totals_add_up(inputs):
    """+ and sum() merge exactly; sum starts from 0, which adds nothing."""
    parts = [veltrano.aggregate(inputs(name)) for name in ["builtin", "rounding", "invalid_names"]]
    merged = veltrano.merge(parts)
    assert same_totals(parts[0] + parts[1] + parts[2], merged)
    assert same_totals(sum(parts), merged)
    assert same_totals(sum(parts, veltrano.Totals()), merged)
    assert sum([parts[1]]) is parts[1]
    for other in [1, 0.0, False, None, "a", {}]:
        with pytest.raises(TypeError):
            parts[0] + other
        with pytest.raises(TypeError):
            other + parts[0]


def test_version_is_the_projects():
    """The version that CMakeLists.txt sets, which the command prints too."""
    project = re.search(r"project\(veltrano VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text()).group(1)
    assert veltrano.__version__ == project
    assert subprocess.run([COMMAND, "--version"], capture_output=True, text=True).stdout == f"veltrano {project}\n"
