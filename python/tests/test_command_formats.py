"""The command's JSON and CSV reports, parsed back with Python's own readers:
names that the one-line report cannot show unambiguously come back exactly
(as the report decodes them), with the report's values, counts and exact sums."""

import csv
import io
import json
import subprocess
from decimal import Decimal

import pytest

import support

# Names with the characters that end a name, a value or a field elsewhere,
# control bytes (not a newline, which ends a row) and bytes that are not UTF-8.
ROWS = (
    b'q"uote;1.0\nco,mma;-2.5\nequals=/, x;0.0\ntab\tx\x01\x1f;99.9\nbad\xff\xfe;-99.9\n'
    b'cr\rx;5.0\n\\back;7.7\nq"uote;3.0\nZ\xc3\xbcrich;12.3\n\xf0\x9f\x8c\xa7;-0.1\n'
)
EXPECTED = {
    'q"uote': (1.0, 2.0, 3.0, 2, Decimal("4.0")),
    "co,mma": (-2.5, -2.5, -2.5, 1, Decimal("-2.5")),
    "equals=/, x": (0.0, 0.0, 0.0, 1, Decimal("0.0")),
    "tab\tx\x01\x1f": (99.9, 99.9, 99.9, 1, Decimal("99.9")),
    "bad\ufffd\ufffd": (-99.9, -99.9, -99.9, 1, Decimal("-99.9")),
    "cr\rx": (5.0, 5.0, 5.0, 1, Decimal("5.0")),
    "\\back": (7.7, 7.7, 7.7, 1, Decimal("7.7")),
    "Z\u00fcrich": (12.3, 12.3, 12.3, 1, Decimal("12.3")),
    "\U0001f327": (-0.1, -0.1, -0.1, 1, Decimal("-0.1")),
}


def run(path, fmt):
    done = subprocess.run([support.COMMAND, "--format", fmt, path], check=True, capture_output=True)
    assert done.stderr == b""
    return done.stdout


def text_order(path):
    """The stations in the order of the one-line report: its names, found
    through the known names (the line alone is ambiguous)."""
    line = run(path, "text").decode("utf-8")
    return sorted(EXPECTED, key=lambda name: line.index(name + "="))


@pytest.fixture
def names_file(tmp_path):
    path = tmp_path / "names.txt"
    path.write_bytes(ROWS)
    return path


def test_json_parses_back(names_file):
    stations = json.loads(run(names_file, "json").decode("utf-8"), parse_float=Decimal)
    assert [s["station"] for s in stations] == text_order(names_file)
    for s in stations:
        low, mean, high, count, total = EXPECTED[s["station"]]
        assert list(s) == ["station", "min", "mean", "max", "count", "sum"]
        assert (float(s["min"]), float(s["mean"]), float(s["max"])) == (low, mean, high)
        assert s["count"] == count and s["sum"] == total


def test_csv_parses_back(names_file):
    out = run(names_file, "csv")
    assert out.endswith(b"\r\n")
    records = list(csv.reader(io.StringIO(out.decode("utf-8"), newline="")))
    assert records[0] == ["station", "min", "mean", "max", "count", "sum"]
    assert [r[0] for r in records[1:]] == text_order(names_file)
    for name, low, mean, high, count, total in records[1:]:
        assert (float(low), float(mean), float(high), int(count), Decimal(total)) == EXPECTED[name]


def test_large_sums_are_exact(tmp_path):
    # 300,000 rows of 99.9: a sum of 29,970,000.0 degrees, printed whole.
    path = tmp_path / "hot.txt"
    path.write_bytes(b"hot;99.9\n" * 300_000)
    (station,) = json.loads(run(path, "json"), parse_float=Decimal)
    assert station["sum"] == Decimal("29970000.0") and station["count"] == 300_000
