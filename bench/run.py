"""Benchmarks: each case's median time over several runs and its ratio to a NumPy or pandas
baseline measured in the same process (the two timed in turn), with the ratio it should stay within where it has one;
then the peak memory of one call per generator mode against its goal.
Run with ``./dev bench [filter ...]``; a filter is a substring of a suite title or a case name.
With ``--serve`` the script measures the same cases one at a time for bench/side_by_side.py."""

import json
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


def selected(filters, title=lambda suite: None):
    """The cases that the filters select, suite by suite and in order (`title` is called with each
    suite before its cases are made)."""
    for suite in SUITES:
        whole_suite = not filters or any(f in suite.TITLE for f in filters)
        title(suite)
        for case in suite.cases():
            if whole_suite or any(f in case.name for f in filters):
                yield suite, case
            else:
                case.close()


def measure(case):
    """The case's median time and its baseline's, in seconds."""
    return case.measure() if case.measure else paired_medians(case.run, case.baseline, case.repeats)


def main(filters):
    print(f"lacuna from {Path(mnar_cases.lacuna.__file__).parent}")
    print(f"{'case':<58} {'median':>10} {'baseline':>10} {'ratio':>7} {'goal':>7} {'':>7}")
    for _, case in selected(filters, lambda suite: print(f"-- {suite.TITLE}", flush=True)):
        t, b = measure(case)
        print(f"{case.name:<58} {t * 1e3:>8.1f}ms {b * 1e3:>8.1f}ms {t / b:>6.2f}x "
              f"{goal_columns(t / b, case.goal)}  (vs {case.baseline_name})", flush=True)
        case.close()
    memory_cases.report(filters)
    interrupt_cases.report(filters)


def serve(filters):
    """The selected cases for bench/side_by_side.py: first a JSON line naming where lacuna comes
    from, then for each line read from standard input the next case measured, as a JSON line
    (suite, name, baseline, goal, seconds of both), or an empty object once none is left.
    Whatever the suites print goes to standard error."""
    out, sys.stdout = sys.stdout, sys.stderr

    def answer(**fields):
        print(json.dumps(fields), file=out, flush=True)

    answer(lacuna=str(Path(mnar_cases.lacuna.__file__).parent))
    for suite, case in selected(filters):
        if not sys.stdin.readline():
            return
        t, b = measure(case)
        case.close()
        answer(suite=suite.TITLE, name=case.name, baseline=case.baseline_name, goal=case.goal,
               seconds=t, baseline_seconds=b)
    if sys.stdin.readline():
        answer()


if __name__ == "__main__":
    if sys.argv[1:2] == ["--serve"]:
        serve(sys.argv[2:])
    else:
        main(sys.argv[1:])
