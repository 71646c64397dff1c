"""aggregate_buffer: bytes in memory, of any object with the buffer protocol,
as a file of the same bytes."""

import mmap
import os
import subprocess
import sys
import textwrap

import pytest

import veltrano
from support import COMMAND, INPUTS, same_totals


def kinds(data, tmp_path):
    """The bytes as each kind of buffer a user has."""
    yield "bytes", data
    yield "bytearray", bytearray(data)
    yield "memoryview", memoryview(data)
    yield "slice", memoryview(b"ab" + data + b"cd")[2:-2]
    if data:
        backing = tmp_path / "mapped"
        backing.write_bytes(data)
        with open(backing, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as mapped:
            yield "mmap", mapped
    try:
        import numpy
    except ImportError:
        return
    yield "numpy", numpy.frombuffer(data, dtype=numpy.uint8).copy()


@pytest.mark.parametrize("name", sorted(INPUTS))
def test_buffer_is_its_file(inputs, tmp_path, name):
    path = inputs(name)
    whole = veltrano.aggregate(path)
    for kind, buffer in kinds(path.read_bytes(), tmp_path):
        for threads in [None, 1, 3]:
            assert same_totals(veltrano.aggregate_buffer(buffer, threads=threads), whole), (kind, threads)


@pytest.mark.parametrize(
    "data, threads, error",
    [
        ("a;1.0\n", None, TypeError),
        ([97, 59, 49], None, TypeError),
        (None, None, TypeError),
        (memoryview(b"a;1.0\nb;2.0\n")[::2], None, BufferError),
        (b"a;1.0\n", True, TypeError),
        (b"a;1.0\n", 0, ValueError),
        (b"a;1.0\n", 1.0, TypeError),
    ],
)
def test_bad_arguments(data, threads, error):
    for function in [veltrano.aggregate_buffer, veltrano._core.aggregate_buffer]:
        with pytest.raises(error):
            function(data, threads=threads)


def test_buffer_is_not_copied(inputs):
    """Aggregated in place: with address space for half a copy of the
    buffer (and the threads' stacks and tables)."""
    path = inputs("multichunk")
    script = f"""
        import resource, veltrano
        data = bytearray(open({str(path)!r}, "rb").read() * 8)
        expected = veltrano.aggregate({str(path)!r})
        size = dict(line.split(":", 1) for line in open("/proc/self/status"))["VmSize"]
        room = int(size.split()[0]) * 1024 + len(data) // 2
        resource.setrlimit(resource.RLIMIT_AS, (room, resource.RLIM_INFINITY))
        totals = veltrano.aggregate_buffer(data, threads=2)
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        assert [s.count for s in totals.values()] == [8 * s.count for s in expected.values()]
        print("in place")
    """
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True)
    assert done.stdout == "in place\n", done.stderr


def test_skip_header(inputs, tmp_path):
    """skip_header: the first line is no row, in a file, a FIFO and a buffer
    alike, as the command's --skip-header reads it; a malformed row's line
    still counts the header."""
    rows = inputs("rounding").read_bytes()
    path = tmp_path / "header.txt"
    path.write_bytes(b"\xef\xbb\xbfstation;temperature\r\n" + rows)
    expected = veltrano.aggregate_buffer(rows)
    command = subprocess.run([COMMAND, "--skip-header", path], check=True, capture_output=True).stdout
    assert command.decode() == expected.report() + "\n"
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    writer = subprocess.Popen(["cp", path, fifo])
    assert same_totals(veltrano.aggregate(fifo, skip_header=True), expected)
    assert writer.wait() == 0
    for threads in [None, 1, 3]:
        assert same_totals(veltrano.aggregate(path, threads=threads, skip_header=True), expected)
        assert same_totals(veltrano.aggregate_buffer(path.read_bytes(), threads=threads, skip_header=True), expected)
    with pytest.raises(veltrano.MalformedInputError) as caught:
        veltrano.aggregate(path)
    assert caught.value.line == 1
    path.write_bytes(b"station;temperature\na;1.0\nb;1\n")
    with pytest.raises(veltrano.MalformedInputError) as caught:
        veltrano.aggregate(path, skip_header=True)
    assert (caught.value.line, caught.value.offset) == (3, 26)
    for function, source in [(veltrano.aggregate, path), (veltrano._core.aggregate_buffer, b"a;1.0\n")]:
        with pytest.raises(TypeError):
            function(source, skip_header=1)
