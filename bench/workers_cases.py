"""What the worker pool gains: every mode of both generators on 1,000,000 x 20 float64 at
missing_rate 0.3, run with the process bound to one CPU (`taskset -c 0`, so that the pool has
one worker) against two CPUs. Each side runs in a fresh interpreter that makes the table, warms
up and reports the median of its runs; the ratio is the gain, reported without a goal."""

import json
import os
import statistics
import subprocess
import sys
import time
import warnings

from case import Case

TITLE = "workers"
ROWS, COLS, RATE, REPEATS = 1_000_000, 20, 0.3, 5
MODES = [("MNAR", name, kwargs) for name, kwargs in (
    ("GM", dict(mode="GM")), ("GM var=0.5", dict(mode="GM", variance=0.5)), ("MAX", dict(mode="MAX")),
    ("MIN", dict(mode="MIN")), ("BLOCK", dict(mode="BLOCK")), ("BLOB", dict(mode="BLOB")))]
MODES += [("MAR", name, kwargs) for name, kwargs in (
    ("GM", dict(mode="GM")), ("GM var=0.5", dict(mode="GM", variance=0.5)), ("MAX", dict(mode="MAX")),
    ("MIN", dict(mode="MIN")))]


def probe(class_name, kwargs):
    """Runs in the fresh interpreter: the median seconds of the call, printed as JSON."""
    import numpy as np
    import lacuna

    a = np.random.default_rng(ROWS).normal(size=(ROWS, COLS))
    generator = getattr(lacuna, class_name)(**kwargs, random_seed=1)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        generator(a, RATE)
        times = []
        for _ in range(REPEATS):
            start = time.perf_counter()
            generator(a, RATE)
            times.append(time.perf_counter() - start)
    print(json.dumps({"seconds": statistics.median(times)}))


def timed_on(cpus, class_name, kwargs):
    command = ["taskset", "-c", ",".join(map(str, cpus)), sys.executable, __file__,
               json.dumps([class_name, kwargs])]
    # This file's folder on the path by name: under PYTHONSAFEPATH (the wheel's bench) a script's
    # own folder is not, and the probe imports `case` from it.
    here = os.path.dirname(os.path.abspath(__file__))
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(filter(None, [here, os.environ.get("PYTHONPATH")]))}
    done = subprocess.run(command, capture_output=True, text=True, check=True, env=env)
    return json.loads(done.stdout)["seconds"]


def cases():
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2:
        print(f"   (skipped: this process may run on {len(cpus)} CPU only)")
        return
    for class_name, name, kwargs in MODES:
        def measure(c=class_name, k=kwargs):
            return timed_on(cpus[:1], c, k), timed_on(cpus[:2], c, k)
        yield Case(f"{class_name} {name} {ROWS:,} x {COLS}, 1 worker", None, "2 workers", None, measure=measure)


if __name__ == "__main__":
    probe(*json.loads(sys.argv[1]))
