"""The module under the system's limits: when threads cannot start, or
memory runs out, a call ends with a result or an exception, never with the
interpreter's death. Each case runs in a child interpreter with its limits."""

import subprocess
import sys
import textwrap

import pytest

import support

# The input comes through a pipe: a stream, whose chunks are not known
# beforehand, is read by as many workers as asked for.
CHILD = textwrap.dedent(
    """
    import os, resource, sys, threading
    limit, threads, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    import veltrano
    data = open(path, "rb").read()
    if limit:
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    for _ in range(3):
        r, w = os.pipe()
        def write():
            with os.fdopen(w, "wb") as out:
                try:
                    out.write(data)
                except BrokenPipeError:
                    pass
        writer = threading.Thread(target=write)
        writer.start()
        try:
            print(veltrano.aggregate(f"/proc/self/fd/{r}", threads=threads).report())
        except MemoryError:
            print("MemoryError")
        except veltrano.VeltranoError as error:
            print("VeltranoError", error)
        os.close(r)
        writer.join()
    """
)


@pytest.mark.parametrize(
    "limit_mib, threads",
    [(0, 2_000), (256, 10_000), (96, 64), (48, 4)],
    ids=["many threads", "many threads, little address space", "some threads, less", "few threads, very little"],
)
def test_thread_and_memory_limits_end_in_a_result_or_an_exception(tmp_path, limit_mib, threads):
    path = tmp_path / "m.txt"
    path.write_bytes(b"Oslo;1.5\nLima;-2.5\n" * 200_000)
    done = subprocess.run(
        [sys.executable, "-c", CHILD, str(limit_mib << 20), str(threads), str(path)],
        capture_output=True,
        timeout=300,
        # The package under test, and nothing of this environment's.
        env={} if support.INSTALLED else {"PYTHONPATH": str(support.PACKAGE_DIR)},
    )
    assert done.returncode == 0, done.stderr.decode(errors="replace")[-2000:]
    lines = done.stdout.decode().splitlines()
    assert len(lines) == 3
    for line in lines:
        assert line in ("{Lima=-2.5/-2.5/-2.5, Oslo=1.5/1.5/1.5}", "MemoryError") or line.startswith(
            "VeltranoError no worker thread could start"
        ), line
