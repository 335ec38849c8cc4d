"""Benchmark cases for MAR: GM, MAX and MIN on float64 tables of 10,000, 100,000 and 1,000,000
rows x 20 columns at missing_rate 0.3, against a.copy() of the same table; then the plain Python
transcription of the tests (tests/support/reference_mar.py) against the extension on 1,000 x 20.
The 1,000,000-row cases carry their goal, as in mnar_cases."""

import lacuna
from mnar_cases import extension_case, reference_case

from support import reference_mar  # noqa: E402  (on the path through mnar_cases)

TITLE = "mar"

MODES = [("GM", dict(mode="GM")), ("GM var=0.5", dict(mode="GM", variance=0.5)), ("MAX", dict(mode="MAX")),
         ("MIN", dict(mode="MIN"))]
GOALS = {"GM": 3, "GM var=0.5": 15, "MAX": 3, "MIN": 3}
REFERENCE_MODES = {"GM": ("GM", 0.5, 0.0), "MAX": ("MAX",)}


def cases():
    for rows in (10_000, 100_000, 1_000_000):
        for name, kwargs in MODES:
            yield extension_case(f"MAR {name}", kwargs, rows, lacuna.MAR, GOALS[name])
    for name, mode in REFERENCE_MODES.items():
        yield reference_case(f"MAR {name}", dict(MODES)[name], mode, reference_mar.mar_call, lacuna.MAR)
