"""Side by side with pyampute: MAR, MNAR and five response patterns at missing_rate 0.3 on
float64 tables of 10,000, 100,000 and 1,000,000 rows x 20 columns. Run with
``./dev bench --peers [--sizes 10000,...]``.

Each (size, mechanism) runs in its own child process, which builds the table once and times
this library and then pyampute on it, printing every run as it ends; the parent gives each run
two minutes and skips the rest of a peer's size when a run takes longer. The closest settings:

Both tools are timed the way their users call them: this library through
``lacuna_kit.ampute``.

- MAR: ``ampute(a, 0.3, "MAR", mode="MAX")`` (the cells of ``MAR(mode="MAX")``) makes ceil(20 x 0.3 / 0.8) = 8 columns incomplete, each losing 75%
  of its cells where its most correlated complete column is largest. pyampute: one pattern with
  8 incomplete columns, mechanism MAR (weights 1 on the 12 observed columns), "sigmoid-right",
  prop 0.75 of the rows, so 0.75 x 8 of 20 cells per row = 30% of the cells are expected.
- MNAR: ``ampute(a, 0.3, "MNAR", mode="MAX")`` removes 30% of every column, its largest values. pyampute: 20
  patterns, pattern k with the 10 columns k .. k+9 (mod 20) incomplete, mechanism MNAR (weights
  1 on those columns), "sigmoid-right", prop 0.6: each column is expected to lose 30%, but whole
  patterns of 10 cells per row at once.
- 5 patterns: the five response patterns of bench/five_patterns.py (ten incomplete columns
  under MAR, MNAR, MCAR and MAR+MNAR, each with its own weights and shape) through
  ``lacuna_kit.ampute(a, 0.3, patterns=...)``, 0.3 of the rows; pyampute: the same patterns,
  prop 0.3. Goal on 1,000,000 rows: at least 10x faster than pyampute.

pyampute draws each row's missingness at random with the requested expectation, so its count
of missing cells only comes near the target; this library removes exactly ceil(cells x rate)
(MAR, MNAR) or each pattern's exact rows (5 patterns).
"""

import argparse
import json
import math
import os
import platform
import selectors
import statistics
import subprocess
import sys
import time
import warnings

import five_patterns
import numpy as np

RATE = 0.3
COLS = 20
SIZES = (10_000, 100_000, 1_000_000)
PEER_LIMIT = 120.0  # seconds one peer run may take
REPEATS = {10_000: 7, 100_000: 5, 1_000_000: 3}
PEER_BUDGET = 120.0  # seconds of peer runs per size and mechanism before repeats stop
MECHANISMS = ("MAR", "MNAR", "5 patterns")
PATTERNS_GOAL = 10.0  # how many times faster than pyampute five patterns should be (1M rows)
GOAL_ROWS = 1_000_000


def table(rows):
    return np.random.default_rng(rows).normal(size=(rows, COLS))


def lacuna_generator(mechanism):
    """This library as users call it: through ``lacuna_kit.ampute`` (MAR and MNAR in the table
    form, the cells of ``lacuna.MAR`` and ``lacuna.MNAR`` with the same seed)."""
    import lacuna_kit

    if mechanism == "5 patterns":
        patterns = five_patterns.kit()
        return lambda a: lacuna_kit.ampute(a, five_patterns.RATE, patterns=patterns,
                                           random_state=1)
    return lambda a: lacuna_kit.ampute(a, RATE, mechanism, mode="MAX", random_state=1)


def pyampute_generator(mechanism):
    from pyampute.ampute import MultivariateAmputation

    if mechanism == "5 patterns":
        patterns, prop = five_patterns.pyampute(), five_patterns.RATE
    elif mechanism == "MAR":
        patterns = [{"incomplete_vars": list(range(8)), "mechanism": "MAR",
                     "score_to_probability_func": "sigmoid-right"}]
        prop = 0.75
    else:
        patterns = [{"incomplete_vars": [(k + i) % COLS for i in range(10)], "mechanism": "MNAR",
                     "score_to_probability_func": "sigmoid-right"} for k in range(COLS)]
        prop = 0.6
    return lambda a: MultivariateAmputation(prop=prop, patterns=patterns, seed=1).fit_transform(a)


def child(rows, mechanism):
    """Times both tools on one table; one JSON line per finished run."""
    import logging

    logging.disable(logging.WARNING)  # pyampute logs a note per small pattern group
    warnings.simplefilter("ignore")
    a = table(rows)
    if mechanism == "5 patterns":
        import lacuna_kit

        plan = lacuna_kit.plan(a, five_patterns.RATE, patterns=five_patterns.kit(),
                               random_state=1)
        target = sum(p.cells for p in plan.patterns)
    else:
        target = math.ceil(rows * COLS * RATE)
    for tool, make in (("lacuna", lacuna_generator), ("pyampute", pyampute_generator)):
        generate = make(mechanism)
        spent = 0.0
        for i in range(REPEATS[rows] + (1 if tool == "lacuna" else 0)):
            start = time.perf_counter()
            out = np.asarray(generate(a), dtype=np.float64)
            seconds = time.perf_counter() - start
            spent += seconds
            warm_up = tool == "lacuna" and i == 0  # first-touch page faults, pool start
            print(json.dumps({"tool": tool, "seconds": seconds, "warm_up": warm_up,
                              "cells": int(np.isnan(out).sum()), "target": target}), flush=True)
            if tool == "pyampute" and spent > PEER_BUDGET:
                break


def measure(rows, mechanism, peer_limit):
    """Runs the child for one size and mechanism; returns {tool: (times, cells, target, note)}."""
    proc = subprocess.Popen([sys.executable, __file__, "--child", str(rows), mechanism],
                            stdout=subprocess.PIPE, text=True)
    results = {"lacuna": ([], set(), None, ""), "pyampute": ([], set(), None, "")}
    selector = selectors.DefaultSelector()
    selector.register(proc.stdout, selectors.EVENT_READ)
    tool = "lacuna"
    while True:
        if not selector.select(timeout=peer_limit + (60 if tool == "lacuna" else 0)):
            proc.kill()
            proc.wait()
            times, cells, target, _ = results["pyampute"]
            results["pyampute"] = (times, cells, target,
                                   f"a run took more than {peer_limit:g} s, skipped")
            break
        line = proc.stdout.readline()
        if not line:
            break
        record = json.loads(line)
        tool = record["tool"]
        times, cells, _, note = results[tool]
        if not record["warm_up"]:
            times.append(record["seconds"])
        cells.add(record["cells"])
        results[tool] = (times, cells, record["target"], note)
        if tool == "lacuna" and not record["warm_up"] and len(times) == REPEATS[rows]:
            tool = "pyampute"  # the next line is a peer run: it gets the peer's time limit
    if proc.wait() not in (0, -9):
        raise SystemExit(f"child for {rows} rows, {mechanism} failed")
    return results


def describe_cells(cells, target):
    if not cells:
        return "-"
    if cells == {target}:
        return "yes"
    shown = ", ".join(f"{c:,}" for c in sorted(cells))
    return f"no: {shown}"


def main(sizes, peer_limit):
    from importlib.metadata import version

    import lacuna

    print(f"MAR, MNAR and 5 patterns at missing_rate {RATE}, float64 tables x {COLS} columns; "
          f"median of repeated runs in one process; pyampute {version('pyampute')}, "
          f"NumPy {np.__version__}, Python {platform.python_version()}, "
          f"{len(os.sched_getaffinity(0))} cores")
    print(f"lacuna from {lacuna.__file__}\n")
    header = (f"{'rows':>10} {'mechanism':<10} {'lacuna':>10} {'pyampute':>10} {'ratio':>8}  "
              f"{'target':>10}  exact: lacuna / pyampute")
    print(header)
    for rows in sizes:
        for mechanism in MECHANISMS:
            results = measure(rows, mechanism, peer_limit)
            (lt, lc, target, _), (pt, pc, _, note) = results["lacuna"], results["pyampute"]
            lm = statistics.median(lt)
            pm = statistics.median(pt) if pt and not note else None
            peer = f"{pm:>9.3f}s" if pm is not None else f"{'-':>10}"
            ratio = f"{pm / lm:>7.1f}x" if pm is not None else f"{'-':>8}"
            goal = ""
            if mechanism == "5 patterns" and rows == GOAL_ROWS:
                met = pm is not None and pm / lm >= PATTERNS_GOAL
                goal = f"  goal >= {PATTERNS_GOAL:g}x: {'met' if met else 'NOT MET'}"
            print(f"{rows:>10,} {mechanism:<10} {lm:>9.4f}s {peer} {ratio}  {target:>10,}  "
                  f"{describe_cells(lc, target)} / {describe_cells(pc, target)}"
                  f"{'  (' + note + ')' if note else ''}"
                  f"{'  (' + str(len(pt)) + ' peer runs)' if pm is not None else ''}{goal}",
                  flush=True)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(int(sys.argv[2]), sys.argv[3])
        sys.exit(0)
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default=",".join(map(str, SIZES)),
                        help="comma-separated row counts (default: %(default)s)")
    parser.add_argument("--peer-limit", type=float, default=PEER_LIMIT,
                        help="seconds one peer run may take (default: %(default)s)")
    args = parser.parse_args()
    try:
        import pyampute  # noqa: F401
    except ImportError:
        raise SystemExit("bench --peers: pyampute is not installed for this interpreter")
    main([int(s) for s in args.sizes.split(",")], args.peer_limit)
