"""Benchmarks: each case's median time over several runs and its ratio to a NumPy or pandas
baseline measured in the same process, then the peak memory of one call per generator mode.
Run with ``./dev bench [filter ...]``; a filter is a substring of a suite title or a case name."""

import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import dataport_cases  # noqa: E402
import interrupt_cases  # noqa: E402
import kit_cases  # noqa: E402
import mar_cases  # noqa: E402
import memory_cases  # noqa: E402
import mnar_cases  # noqa: E402

SUITES = [dataport_cases, mar_cases, mnar_cases, kit_cases]


def median_seconds(fn, repeats):
    fn()  # warm up: first-touch page faults, imports, pool start
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main(filters):
    print(f"{'case':<58} {'median':>10} {'baseline':>10} {'ratio':>7}")
    for suite in SUITES:
        whole_suite = not filters or any(f in suite.TITLE for f in filters)
        print(f"-- {suite.TITLE}")
        for case in suite.cases():
            if not whole_suite and not any(f in case.name for f in filters):
                continue
            t = median_seconds(case.run, case.repeats)
            b = median_seconds(case.baseline, case.repeats)
            print(f"{case.name:<58} {t * 1e3:>8.1f}ms {b * 1e3:>8.1f}ms {t / b:>6.2f}x"
                  f"  (vs {case.baseline_name})", flush=True)
            case.close()
    memory_cases.report(filters)
    interrupt_cases.report(filters)


if __name__ == "__main__":
    main(sys.argv[1:])
