"""The installed wheel and the build side by side (``./dev bench --wheel [filter ...]``): every case
of bench/run.py that the filters select, measured by two interpreters at once, one that imports the
wheel and one that imports the build (each `run.py --serve`). They are asked for one case at a
time, in turn, the first of the two alternating from case to case, so that both see the same share
of a machine whose load drifts. Each ratio is against the baseline measured in its own process;
the wheel's ratio over the build's should stay within 1.1. Printed: both ratios, the wheel's
against the case's own goal, and the wheel's over the build's against 1.1.

Usage: side_by_side.py WHEEL_PYTHON BUILD_PATH [filter ...]: the wheel's interpreter (a venv that
has it installed; run with PYTHONSAFEPATH so that the checkout's lacuna_kit/ stays off its path),
and the folder of the build's modules, put on this interpreter's PYTHONPATH for the other."""

import json
import os
import subprocess
import sys
from pathlib import Path

from case import goal_columns

GOAL = 1.1  # the wheel's ratio over the build's
RUN = str(Path(__file__).resolve().parent / "run.py")


class Side:
    """One interpreter serving the cases in turn."""

    def __init__(self, label, command, env):
        self.label = label
        self.process = subprocess.Popen(command + [RUN, "--serve", *sys.argv[3:]], env=env, text=True,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.origin = self.answer()["lacuna"]

    def answer(self):
        line = self.process.stdout.readline()
        if not line:
            raise SystemExit(f"side_by_side: the {self.label}'s interpreter ended (exit {self.process.wait()})")
        return json.loads(line)

    def next(self):
        self.process.stdin.write("next\n")
        self.process.stdin.flush()
        return self.answer()

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def main(wheel_python, build_path):
    plain = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    wheel = Side("wheel", [wheel_python], {**plain, "PYTHONSAFEPATH": "1"})
    build = Side("build", [sys.executable], {**plain, "PYTHONPATH": build_path})
    print(f"wheel: lacuna from {wheel.origin}\nbuild: lacuna from {build.origin}")
    print(f"{'case':<58} {'build':>7} {'wheel':>7} {'goal':>7} {'':>7} {'wheel/build':>12} {'goal':>7} {'':>7}")
    suite, measured, missed = None, 0, []
    while True:
        first, second = (wheel, build) if measured % 2 == 0 else (build, wheel)
        answers = {first.label: first.next(), second.label: second.next()}
        w, b = answers["wheel"], answers["build"]
        if not w or not b:
            break
        if w["name"] != b["name"]:
            raise SystemExit(f"side_by_side: the two sides measured {w['name']!r} and {b['name']!r}")
        if w["suite"] != suite:
            suite = w["suite"]
            print(f"-- {suite}", flush=True)
        measured += 1
        rw, rb = w["seconds"] / w["baseline_seconds"], b["seconds"] / b["baseline_seconds"]
        if rw / rb > GOAL:
            missed.append(w["name"])
        print(f"{w['name']:<58} {rb:>6.2f}x {rw:>6.2f}x {goal_columns(rw, w['goal'])} {rw / rb:>11.2f}x "
              f"{goal_columns(rw / rb, GOAL)}  (vs {w['baseline']})", flush=True)
    wheel.close()
    build.close()
    print(f"wheel within {GOAL}x of the build: {measured - len(missed)} of {measured} cases"
          + (f"; NOT MET: {', '.join(missed)}" if missed else ""))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
