"""Benchmarks: each case's median time over several runs and its ratio to a NumPy or pandas
baseline measured in the same process (the two timed in turn), with the ratio it should stay within where it has one;
then the peak memory of one call per generator mode against its goal.
Run with ``./dev bench [filter ...]``; a filter is a substring of a suite title or a case name."""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import dataport_cases  # noqa: E402
import diagnose_cases  # noqa: E402
import growth_cases  # noqa: E402
import interrupt_cases  # noqa: E402
import kit_cases  # noqa: E402
import mar_cases  # noqa: E402
import memory_cases  # noqa: E402
import mnar_cases  # noqa: E402
import series_cases  # noqa: E402
import workers_cases  # noqa: E402
from case import goal_columns, paired_medians  # noqa: E402

# One suite a line, in the order they run.
SUITES = [
    dataport_cases,
    mar_cases,
    mnar_cases,
    kit_cases,
    series_cases,
    diagnose_cases,
    growth_cases,
    workers_cases,
]


def main(filters):
    print(f"lacuna from {Path(mnar_cases.lacuna.__file__).parent}")
    print(f"{'case':<58} {'median':>10} {'baseline':>10} {'ratio':>7} {'goal':>7} {'':>7}")
    for suite in SUITES:
        whole_suite = not filters or any(f in suite.TITLE for f in filters)
        print(f"-- {suite.TITLE}", flush=True)
        for case in suite.cases():
            if not whole_suite and not any(f in case.name for f in filters):
                continue
            t, b = case.measure() if case.measure else paired_medians(case.run, case.baseline, case.repeats)
            print(f"{case.name:<58} {t * 1e3:>8.1f}ms {b * 1e3:>8.1f}ms {t / b:>6.2f}x "
                  f"{goal_columns(t / b, case.goal)}  (vs {case.baseline_name})", flush=True)
            case.close()
    memory_cases.report(filters)
    interrupt_cases.report(filters)


if __name__ == "__main__":
    main(sys.argv[1:])
