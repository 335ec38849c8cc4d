"""How the time of a call grows from 1,000,000 to 10,000,000 rows x 20 float64 columns at
missing_rate 0.3, every mode of both generators: the 10,000,000-row call against the
1,000,000-row one in the same process, which should stay within x12 (ten times the cells, with
room for a selection's extra pass). The 10,000,000-row table takes 1.6 GB, its result as much.
Both sides run in turn without a warm-up call (the pool and the code are warm from the suites
before, and every call writes a fresh result anyway), which keeps the slowest modes'
10,000,000-row runs to five."""

import statistics

import lacuna
from case import Case, seconds
from mnar_cases import MODES as MNAR_MODES
from mnar_cases import RATE, quiet, table
from mar_cases import MODES as MAR_MODES

TITLE = "growth"
SMALL, LARGE = 1_000_000, 10_000_000
GOAL = 12


def growth_case(name, generator_class, kwargs):
    generator = generator_class(**kwargs, random_seed=1)

    def measure():
        # The tables are made here, untimed, so that a filter that leaves the case out does not
        # make them.
        small, large = table(SMALL), table(LARGE)
        pairs = [(seconds(quiet(lambda: generator(large, RATE))), seconds(quiet(lambda: generator(small, RATE))))
                 for _ in range(5)]
        return statistics.median(t for t, _ in pairs), statistics.median(b for _, b in pairs)

    return Case(f"{name} {SMALL:,} -> {LARGE:,} x 20", None, f"{SMALL:,} rows", None, goal=GOAL, measure=measure)


def cases():
    for name, kwargs in MNAR_MODES:
        yield growth_case(f"MNAR {name}", lacuna.MNAR, kwargs)
    for name, kwargs in MAR_MODES:
        yield growth_case(f"MAR {name}", lacuna.MAR, kwargs)
