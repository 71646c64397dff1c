"""The Python module beside the command, on a warm page cache.

    /usr/bin/python3 bench/python.py FILE [--shards PATTERN --concatenated FILE] [--runs N] [--build DIR]
    /usr/bin/python3 bench/python.py --stations N [--runs N] [--build DIR]

1. veltrano.aggregate(FILE) in a new interpreter (start-up and import
   included), against the command on FILE; then in this interpreter (the
   aggregation alone), against the command again.
2. With --shards: veltrano.dask.aggregate(PATTERN) on a LocalCluster of two
   worker processes of one thread, against the command on CONCATENATED (the
   shards one after the other). The cluster's start-up is timed apart; the
   aggregations run on the started cluster.

3. With --stations N: the Python side of totals of N distinct names (a
   file of one row per name, a few more rows for some, written to a
   temporary directory): veltrano.aggregate of it, then Totals.to_pandas(),
   a first iteration of .items() (which builds the Station of every name)
   and a second one, each on a new Totals unpickled from the first.

Each pair is timed in turns (A, B, A, B, ...) after a warm-up of both, so
that a change of load on a shared machine weighs on both alike; medians and
minimums of wall-clock time are printed. Both reports are checked equal
first. Needs a build's module (-DVELTRANO_PYTHON=ON): by default that of
scripts/test, in build-test.
"""

import argparse
import compileall
import os
import resource
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def timed(run):
    """Wall-clock seconds of run(), and the processor seconds (user and
    system) of the child processes it waited for."""
    children = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    run()
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, (after.ru_utime - children.ru_utime) + (after.ru_stime - children.ru_stime)


def in_turns(name_a, run_a, name_b, run_b, runs):
    """Times run_a and run_b in turns after one warm-up of each; prints and
    returns the ratio of the median wall-clock times."""
    run_a(), run_b()
    times = {name_a: [], name_b: []}
    for _ in range(runs):
        times[name_a].append(timed(run_a))
        times[name_b].append(timed(run_b))
    for name, values in times.items():
        wall = [w for w, _ in values]
        cpu = statistics.median(c for _, c in values)
        print(f"  {name:<52} median {statistics.median(wall):.3f} s, min {min(wall):.3f} s, "
              f"max {max(wall):.3f} s ({runs} runs); processor time of child processes: median {cpu:.3f} s")
    ratio = statistics.median(w for w, _ in times[name_a]) / statistics.median(w for w, _ in times[name_b])
    print(f"  ratio of medians: {ratio:.3f}")
    return ratio


def many_stations(veltrano, count, runs):
    """Times the Python side of the totals of `count` distinct names."""
    import pickle
    import random
    import tempfile

    rng = random.Random(18)
    names = [b"%x" % i if i % 16 else b"a long name shared by many:%x" % i for i in range(count)]
    rows = [b"%s;%d.%d\n" % (name, rng.randrange(-99, 100), rng.randrange(10)) for name in names]
    rows += [b"%s;-0.5\n" % rng.choice(names) for _ in range(count // 50)]
    rng.shuffle(rows)
    with tempfile.TemporaryDirectory() as directory:
        path = Path(directory) / "stations.txt"
        path.write_bytes(b"".join(rows))
        del names, rows
        totals = veltrano.aggregate(path)
    packed = pickle.dumps(totals)

    def fresh():
        return pickle.loads(packed)

    def items_twice(totals):
        first = timed(lambda: sum(1 for _ in totals.items()))[0]
        return first, timed(lambda: sum(1 for _ in totals.items()))[0]

    veltrano.Totals().to_pandas()  # pandas imported before the timing
    print(f"the Python side of totals of {count} stations, medians of {runs} runs:")
    to_pandas = [timed(fresh().to_pandas)[0] for _ in range(runs)]
    items = [items_twice(fresh()) for _ in range(runs)]
    for name, values in [
        ("Totals.to_pandas()", to_pandas),
        ("first iteration of .items()", [first for first, _ in items]),
        ("second iteration of .items()", [second for _, second in items]),
    ]:
        print(f"  {name:<30} median {statistics.median(values):.3f} s, min {min(values):.3f} s")


def command(build, path):
    return [str(build / "src" / "veltrano"), str(path)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("file", nargs="?")
    parser.add_argument("--stations", type=int)
    parser.add_argument("--shards")
    parser.add_argument("--concatenated")
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--build", default=str(ROOT / "build-test"))
    args = parser.parse_args()
    build = Path(args.build).resolve()
    # Byte-compiled, as an installed package is (even under PYTHONDONTWRITEBYTECODE).
    compileall.compile_dir(str(build / "python"), quiet=1)
    sys.path.insert(0, str(build / "python"))
    os.environ["PYTHONPATH"] = str(build / "python")
    import veltrano

    if args.stations:
        many_stations(veltrano, args.stations, args.runs)
        return
    if not args.file:
        parser.error("FILE is needed without --stations")

    def report_of(path):
        return subprocess.run(command(build, path), check=True, capture_output=True, text=True).stdout

    print(f"load average {os.getloadavg()[0]:.2f}, {os.cpu_count()} processors")
    print(f"veltrano.aggregate in a new interpreter beside the command, on {args.file}:")
    assert veltrano.aggregate(args.file).report() + "\n" == report_of(args.file)
    script = f"import veltrano; veltrano.aggregate({args.file!r})"
    in_turns(
        "python3 -c 'import veltrano; veltrano.aggregate(...)'",
        lambda: subprocess.run([sys.executable, "-c", script], check=True),
        "veltrano FILE",
        lambda: subprocess.run(command(build, args.file), check=True, stdout=subprocess.DEVNULL),
        args.runs,
    )
    in_turns(
        "veltrano.aggregate(FILE) in this interpreter",
        lambda: veltrano.aggregate(args.file),
        "veltrano FILE",
        lambda: subprocess.run(command(build, args.file), check=True, stdout=subprocess.DEVNULL),
        args.runs,
    )

    if not args.shards:
        return
    import distributed
    import veltrano.dask

    print(f"veltrano.dask.aggregate({args.shards!r}) on a LocalCluster, beside the command on {args.concatenated}:")
    start = time.perf_counter()
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None
    ) as cluster, distributed.Client(cluster) as client:
        client.wait_for_workers(2)
        print(f"  cluster start-up (2 worker processes): {time.perf_counter() - start:.3f} s")
        assert veltrano.dask.aggregate(args.shards, client=client).report() + "\n" == report_of(args.concatenated)
        in_turns(
            "veltrano.dask.aggregate(shards), 2 workers",
            lambda: veltrano.dask.aggregate(args.shards, client=client),
            "veltrano CONCATENATED",
            lambda: subprocess.run(command(build, args.concatenated), check=True, stdout=subprocess.DEVNULL),
            args.runs,
        )


if __name__ == "__main__":
    main()
