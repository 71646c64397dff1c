"""Compressed input read by the module as it is decompressed: every format,
in one member and in several, through a path, a file object and a buffer,
with any threads, against the same rows uncompressed; damaged data raised
as CompressedDataError; a byte range of a compressed file refused; names
that are a format's magic read as text."""

import io
import os

import pytest

import veltrano
from support import COMPRESSORS, STREAM_CHUNK_BYTES, compressed, generated, same_totals

FORMATS = list(COMPRESSORS)


@pytest.fixture(scope="module")
def plain(tmp_path_factory):
    """Rows over several stream chunks, and their totals."""
    path = tmp_path_factory.mktemp("compressed") / "m.txt"
    data = generated(300_000, seed=5)(path)
    assert len(data) > 2 * STREAM_CHUNK_BYTES
    return data, veltrano.aggregate(path)


def ways_in(path, data):
    """Every way the module reads one input: a path (str and bytes), a file
    object with a descriptor, one read through readinto, and a buffer."""
    for threads in [1, 2, 3, 8]:
        yield f"path, {threads}", lambda: veltrano.aggregate(path, threads=threads)
        yield f"bytes path, {threads}", lambda: veltrano.aggregate(os.fsencode(path), threads=threads)
        yield f"buffer, {threads}", lambda: veltrano.aggregate_buffer(data, threads=threads)

        def file_object():
            with open(path, "rb") as file:
                return veltrano.aggregate(file, threads=threads)

        yield f"file object, {threads}", file_object
        yield f"readinto, {threads}", lambda: veltrano.aggregate(io.BytesIO(data), threads=threads)


@pytest.mark.parametrize("format", FORMATS)
def test_the_same_totals_as_the_plain_rows(plain, tmp_path, format):
    """In one member, and in several cut mid-row and at a stream chunk's
    edge."""
    data, expected = plain
    cuts = [7, STREAM_CHUNK_BYTES - 1, STREAM_CHUNK_BYTES, STREAM_CHUNK_BYTES + 1, len(data) // 2 + 3]
    for members in [(), cuts]:
        packed = compressed(format, data, members)
        path = tmp_path / f"m.{format}"
        path.write_bytes(packed)
        for how, call in ways_in(path, packed):
            assert same_totals(call(), expected), (format, len(members), how)


@pytest.mark.parametrize("format", FORMATS)
def test_damaged_data_is_named(tmp_path, format):
    """Cut short, a byte changed, bytes after the last member: the error
    names the file and what is wrong, whatever the way in."""
    data = compressed(format, b"".join(b"Station %d;%d.5\n" % (i % 97, i % 50) for i in range(50_000)))
    flipped = bytearray(data)
    flipped[-2] ^= 1  # a check of the plain bytes, or the data before it
    cases = {"ends before": data[: len(data) // 2], "followed by": data + b"garbage!", "": bytes(flipped)}
    for says, damaged in cases.items():
        path = tmp_path / f"m.{format}"
        path.write_bytes(damaged)
        for how, call in ways_in(path, damaged):
            with pytest.raises(veltrano.CompressedDataError) as caught:
                call()
            error = caught.value
            assert isinstance(error, veltrano.MalformedInputError)
            assert f"the {format} data " in str(error) and says in str(error), (how, str(error))
            named = how.startswith(("path", "bytes path", "file object"))
            assert (error.path is not None) == named and (error.line, error.offset) == (None, None), how
            if how.startswith("path"):
                assert str(error).startswith(f"{path}: the {format} data ")


def test_a_byte_range_of_a_compressed_file_is_refused(tmp_path):
    path = tmp_path / "m.gz"
    path.write_bytes(compressed("gzip", b"a;1.0\n" * 1000))
    for bounds in [{"start": 1}, {"end": 10}, {"start": 0, "end": path.stat().st_size}]:
        with pytest.raises(ValueError, match="gzip-compressed file is read whole") as caught:
            veltrano.aggregate(path, **bounds)
        assert not isinstance(caught.value, veltrano.MalformedInputError)
    assert veltrano.aggregate(path, start=0).report() == "{a=1.0/1.0/1.0}"


@pytest.mark.parametrize(
    "magic", [b"\x1f\x8b\x08", b"\x28\xb5\x2f\xfd", b"\xfd7zXZ\x00", b"BZh91AY&SY"], ids=["gzip", "zstd", "xz", "bzip2"]
)
def test_a_name_that_is_a_magic_is_text(tmp_path, magic):
    """The same totals as the same rows in another order."""
    path = tmp_path / "m.txt"
    path.write_bytes(magic + b";12.3\nOslo;1.0\n")
    other = veltrano.aggregate_buffer(b"Oslo;1.0\n" + magic + b";12.3\n")
    for how, call in ways_in(path, path.read_bytes()):
        assert same_totals(call(), other), how


# The peak is VmHWM, this process image's own: ru_maxrss would count the
# parent's memory too, which a process keeps through exec.
BOMB = """
import sys
import veltrano
r = veltrano.aggregate(sys.argv[1], threads=2)
peak = [line.split()[1] for line in open("/proc/self/status") if line.startswith("VmHWM:")][0]
print(r["Oslo"].count, peak)
"""


def test_a_bomb_of_rows_costs_no_more_memory_than_a_few_chunks(tmp_path):
    """1 GiB of rows in a 1 MiB-ish gzip file (one small member repeated):
    the run's peak memory stays a small fraction of the plain bytes, since
    they are decoded into a few chunks at a time."""
    import subprocess
    import sys
    import zlib

    import support

    piece = b"Oslo;1.5\n" * (1 << 17)  # 1.1 MiB of rows
    packer = zlib.compressobj(1, zlib.DEFLATED, 31)
    member = packer.compress(piece) + packer.flush()
    copies = (1 << 30) // len(piece)
    path = tmp_path / "bomb.gz"
    path.write_bytes(member * copies)
    done = subprocess.run(
        [sys.executable, "-c", BOMB, str(path)],
        capture_output=True,
        timeout=300,
        env={} if support.INSTALLED else {"PYTHONPATH": str(support.PACKAGE_DIR)},
    )
    assert done.returncode == 0, done.stderr.decode(errors="replace")[-2000:]
    rows, peak_kib = map(int, done.stdout.split())
    assert rows == copies * (1 << 17)
    assert peak_kib < 160 << 10, f"peak {peak_kib} KiB for {copies * len(piece)} plain bytes"
