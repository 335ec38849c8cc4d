"""Peak memory of amputating a 1,000,000 x 20 float64 table at missing_rate 0.3, per generator
and mode, bare and through lacuna_kit. Native allocations are invisible to tracemalloc, so each case runs in a fresh
interpreter that makes the table, warms up on a small table (imports, worker pool), resets the
kernel's peak of its resident memory, amputates the table once and reports how far the peak
rose above the resident memory just before the call (the result included), as a multiple of the
table's size, beside the rise it should stay within: 1.3x the table for a native call (2x for GM
with variance, which keeps each replayed column's candidates), 1.5x through lacuna_kit (2.5x)."""

import json
import resource
import subprocess
import sys
import warnings
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from case import goal_columns  # noqa: E402

TITLE = "memory"

ROWS, COLS, RATE = 1_000_000, 20, 0.3
# The first case measures the method itself: a.copy() must come out at 1.00x.
CASES = [("a.copy()", None, {}), ("MNAR GM", "MNAR", dict(mode="GM")), ("MNAR GM var=0.5", "MNAR", dict(mode="GM", variance=0.5)),
         ("MNAR MAX", "MNAR", dict(mode="MAX")), ("MNAR MIN", "MNAR", dict(mode="MIN")),
         ("MNAR BLOCK", "MNAR", dict(mode="BLOCK")), ("MNAR BLOB", "MNAR", dict(mode="BLOB")),
         ("MAR GM", "MAR", dict(mode="GM")), ("MAR GM var=0.5", "MAR", dict(mode="GM", variance=0.5)),
         ("MAR MAX", "MAR", dict(mode="MAX")), ("MAR MIN", "MAR", dict(mode="MIN"))]
# The same through lacuna_kit (class name "kit MECHANISM"), on the float64 array.
CASES += [(f"kit {name}", f"kit {class_name}", kwargs) for name, class_name, kwargs in CASES[1:]]
CASES += [("kit MCAR", "kit MCAR", {})]


def goal(class_name, kwargs):
    """The peak rise, as a multiple of the table, that the case should stay within."""
    if class_name is None:
        return None  # the method's own check: 1.00x
    spread = kwargs.get("variance", 0) > 0
    if class_name.startswith("kit "):
        return 2.5 if spread else 1.5
    return 2.0 if spread else 1.3


def status_kib(field):
    """A field of /proc/self/status in KiB (VmRSS, VmHWM)."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise LookupError(field)


def reset_peak():
    """Sets the kernel's peak resident memory (VmHWM) back to the current one; False where that
    cannot be done, and the peak since the start is all there is."""
    try:
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")
        return True
    except OSError:
        return False


def probe(class_name, kwargs):
    """Runs in the fresh interpreter: one measured call; prints the figures as JSON."""
    import numpy as np
    import lacuna

    table = np.random.default_rng(1).normal(size=(ROWS, COLS))
    if class_name is None:
        def generator(t, rate):
            return t.copy()
    elif class_name.startswith("kit "):
        import lacuna_kit

        mechanism = class_name.removeprefix("kit ")

        def generator(t, rate):
            return lacuna_kit.ampute(t, rate, mechanism, random_state=1, **kwargs)
    else:
        generator = getattr(lacuna, class_name)(**kwargs, random_seed=1)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        generator(table[:2000].copy(), RATE)
        exact = reset_peak()
        before = status_kib("VmRSS")
        result = generator(table, RATE)
        peak = status_kib("VmHWM") if exact else resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"before": before * 1024, "peak": peak * 1024, "table": table.nbytes, "exact": exact,
                      "removed": int(np.isnan(result).sum())}))


def measure(class_name, kwargs):
    done = subprocess.run([sys.executable, __file__, json.dumps([class_name, kwargs])],
                          capture_output=True, text=True, check=True)
    return json.loads(done.stdout)


def report(filters):
    whole_suite = not filters or any(f in TITLE for f in filters)
    print(f"-- {TITLE}: peak rise of resident memory during one call on {ROWS:,} x {COLS} float64 "
          f"({ROWS * COLS * 8 / 2**20:.0f} MiB), result included")
    for name, class_name, kwargs in CASES:
        if not whole_suite and not any(f in name for f in filters):
            continue
        m = measure(class_name, kwargs)
        rise = m["peak"] - m["before"]
        note = "" if m["exact"] else "  (peak since start: clear_refs unavailable)"
        ratio = rise / m["table"]
        print(f"{name:<58} {rise / 2**20:>8.0f}MiB {'':>10} {ratio:>6.2f}x {goal_columns(ratio, goal(class_name, kwargs))}"
              f"  (of the table){note}", flush=True)


if __name__ == "__main__":
    probe(*json.loads(sys.argv[1]))
