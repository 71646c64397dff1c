"""What the Python tests share: the build's programs, the test inputs, and
ways of comparing Totals."""

import bz2
import gzip
import lzma
import os
import pickle
import subprocess
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
BUILD = (ROOT / os.environ.get("VELTRANO_BUILD_DIR", "build-test")).resolve()
# The build tree's importable package; unused when the tests run against an
# installed one.
PACKAGE_DIR = BUILD / "python"
INSTALLED = os.environ.get("VELTRANO_TEST_INSTALLED") == "1"
COMMAND = BUILD / "bin" / "veltrano"
GENERATOR = BUILD / "bin" / "veltrano-gen"

# The engine hands out 2 MiB chunks: inputs of more than three of them make
# every worker take several.
CHUNK_BYTES = 2 * 2**20


def command_report(path):
    """What the veltrano command prints for `path`, its newline removed."""
    out = subprocess.run([COMMAND, path], check=True, capture_output=True).stdout
    assert out.endswith(b"\n")
    return out[:-1].decode("utf-8")


def generated(rows, *, seed, stations=None):
    """The bytes of veltrano-gen's file of `rows` rows."""

    def make(path):
        command = [GENERATOR, "-n", str(rows), "--seed", str(seed), "-o", path]
        if stations is not None:
            command += ["--stations", str(stations)]
        subprocess.run(command, check=True, capture_output=True)
        return path.read_bytes()

    return make


# Rows whose names are not UTF-8: two that differ only in an invalid byte
# (both print as "x\ufffd"), a truncated sequence, an encoded surrogate, a
# valid name that sorts among them, and a name that is U+FFFD itself.
INVALID_NAME_ROWS = (
    b"x\xfe;1.0\nx\xff;-2.0\nx\xfe;3.5\n\xc3(;4.5\nab\xe2\x82;-0.1\n\xed\xa0\x80z;9.9\n"
    b"x\xef\xbf\xbd;7.0\nZ\xc3\xbcrich Nord;-3.7\n\xff;-99.9\n"
)


def _written(*parts):
    """An input of the concatenated parts: bytes, or makers of bytes."""

    def make(path):
        data = b"".join(part(path) if callable(part) else part for part in parts)
        path.write_bytes(data)
        return path

    return make


INPUTS = {
    "builtin": _written(generated(200_000, seed=1)),
    "multichunk": _written(generated(1_000_000, seed=2)),
    "stations10k": _written(generated(400_000, seed=3, stations=10_000)),
    "invalid_names": _written(
        INVALID_NAME_ROWS, generated(600_000, seed=4), INVALID_NAME_ROWS, generated(300_000, seed=5),
        INVALID_NAME_ROWS,
    ),
    "no_final_newline": _written(generated(300_000, seed=6), b"Troms\xc3\xb8;-12.5"),
    "one_row_no_newline": _written(b"a;1.0"),
    "empty": _written(b""),
    "rounding": _written(b"m;0.5\nm;0.5\nm;0.6\nm;0.6\nm;0.6\nm;0.5\nn;-0.5\nn;-0.6\np;-0.0\n"),
}


def lossy(name):
    """A name as the report prints it: its bytes, lossily decoded."""
    return name.encode("utf-8", "surrogateescape").decode("utf-8", "replace")


def same_totals(a, b):
    """Equal in everything the totals hold, sums included: the packed
    integers of a pickle, and the report."""
    return pickle.dumps(a) == pickle.dumps(b) and a.report() == b.report()


def _zstd(data):
    return subprocess.run(["zstd", "-q", "-c"], input=data, capture_output=True, check=True).stdout


# Each format's compressor: Python's own modules, and the zstd tool.
COMPRESSORS = {"gzip": gzip.compress, "zstd": _zstd, "xz": lzma.compress, "bzip2": bz2.compress}

# The bytes a stream chunk holds: a row's bound and its newline.
STREAM_CHUNK_BYTES = 2 * 2**20 + 1


def compressed(format, data, cuts=()):
    """`data` compressed in `format`, one member (frame, stream) per piece
    between the offsets `cuts`."""
    edges = [0, *cuts, len(data)]
    return b"".join(COMPRESSORS[format](data[a:b]) for a, b in zip(edges, edges[1:]))
