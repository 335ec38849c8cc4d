"""LOGISTIC's law, measured at length, and set beside pyampute's per-row probabilities. Run with
``./dev bench logistic`` (in the peers venv, beside pyampute).

On 200,000 rows of a normal and a lognormal driver, at rates 0.1, 0.3 and 0.5, for every shape
at strength 1, over 8 seeds:

- the kit's removal rate in each decile of the driver, averaged over the seeds, against the
  mean in that decile of sigma(strength x eta - t), t solved on the real scores so that the
  expected count is the exact count (tests/support/logistic_law.py); MNAR on the driver's own
  column and MAR with the driver weighted alone, in the per-column form (on seeds of its own:
  the two forms key column 0 by the same noise for a seed, so with the same seeds they would
  remove the same cells);
- the same MAR rates against pyampute's per-row probabilities for the same driver: one
  pattern, the amputed column alone, mechanism MAR (weight 1 on the driver), sigmoid of the
  same shape, prop = the rate. pyampute runs from an empty folder, so that it finds no
  data/shift_lookup.csv and solves its shift by binary search on the real scores; the
  probabilities are the ones its own routine computed during fit_transform
  (``probs_per_pattern[0]``), not estimates from masks;
- pyampute's achieved rate (rows amputed over rows), its mean and range over the same 8 seeds,
  against the rate asked; and, for comparison, the rate expected when its shift is calibrated
  on standard-normal scores instead (its lookup table's way, and mice's): its own binary
  search run on 1,000,000 standard-normal draws, the shift then applied to the real scores.

Each figure that has a goal is printed with MET or NOT MET."""

from __future__ import annotations

import logging
import math
import os
import sys
import tempfile
import warnings
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from support.logistic_law import (SHAPES, by_decile, deciles, removal_chances,  # noqa: E402
                                  sigmoid, standardised)

ROWS = 200_000
SEEDS = range(1, 9)
MAR_SEEDS = range(101, 109)
RATES = (0.1, 0.3, 0.5)
STRENGTH = 1.0
GOAL = 0.005  # the largest deviation of a decile's rate that each comparison should stay within


def drivers():
    return {"normal": np.random.default_rng(1).normal(size=ROWS),
            "lognormal": np.random.default_rng(2).lognormal(size=ROWS)}


def kit_decile_rates(mechanism, driver, rate, shape, decile):
    """The kit's removal rate per decile over the seeds, and whether every count was exact."""
    import lacuna_kit

    k = math.floor(ROWS * rate + 0.5)
    hits = np.zeros(ROWS)
    exact = True
    # Both forms key column 0's cells by the same noise for a seed, and the driver's score is
    # the column's own: MAR takes other seeds, or its figures would repeat MNAR's.
    for seed in SEEDS if mechanism == "MNAR" else MAR_SEEDS:
        if mechanism == "MNAR":
            _, mask = lacuna_kit.ampute(driver, rate, "MNAR", mode="LOGISTIC", shape=shape,
                                        strength=STRENGTH, random_state=seed, return_mask=True)
        else:
            table = np.column_stack([np.random.default_rng(seed).normal(size=ROWS), driver])
            _, mask = lacuna_kit.ampute(table, {0: rate}, "MAR", mode="LOGISTIC", shape=shape,
                                        strength=STRENGTH, weights={1: 1.0}, random_state=seed,
                                        return_mask=True)
            mask = mask[:, 0]
        exact &= int(mask.sum()) == k
        hits += mask
    return by_decile(hits / len(SEEDS), decile), exact


def pyampute_run(driver, rate, shape):
    """pyampute's per-row probabilities and its achieved rate on each seed."""
    from pyampute.ampute import MultivariateAmputation

    table = np.column_stack([np.random.default_rng(0).normal(size=ROWS), driver])
    patterns = [{"incomplete_vars": [0], "mechanism": "MAR",
                 "score_to_probability_func": f"sigmoid-{shape.lower()}"}]
    achieved, probabilities = [], None
    for seed in SEEDS:
        amputer = MultivariateAmputation(prop=rate, patterns=patterns, seed=seed)
        out = amputer.fit_transform(table)
        assert amputer.shift_lookup_table is None, "pyampute found a lookup table"
        achieved.append(float(np.isnan(out[:, 0]).mean()))
        p = np.asarray(amputer.probs_per_pattern[0], dtype=np.float64)
        assert probabilities is None or np.array_equal(p, probabilities)
        probabilities = p
    return probabilities, np.array(achieved)


def normal_calibrated_rate(driver, rate, shape):
    """The expected rate on the real scores with the shift that pyampute's binary search finds
    on 1,000,000 standard-normal scores."""
    from pyampute.ampute import MultivariateAmputation

    function = f"SIGMOID-{shape}"
    reference = standardised(np.random.default_rng(3).normal(size=1_000_000))
    shift, _ = MultivariateAmputation._binary_search(reference, function, rate, -3, 3, 100, 0.001)
    return float(MultivariateAmputation._shifted_probability_func(
        standardised(driver), shift, function).mean())


def verdict(figure):
    return "MET" if figure <= GOAL else "NOT MET"


def main():
    from importlib.metadata import version

    import lacuna_kit

    logging.disable(logging.WARNING)  # pyampute's notes on the missing lookup table
    warnings.simplefilter("ignore")
    print(f"LOGISTIC, strength {STRENGTH:g}, {ROWS:,} rows, {len(SEEDS)} seeds; "
          f"lacuna_kit from {Path(lacuna_kit.__file__).parent}; pyampute {version('pyampute')}, "
          f"NumPy {np.__version__}")
    print("max |deviation| over the 10 deciles of the driver; pyampute rows: mean (min-max) "
          "over the seeds; N(0,1)-cal: its expected rate with the shift solved on normal "
          "scores\n")
    print(f"{'driver':<10} {'rate':>4} {'shape':<5} {'MNAR-law':>9} {'MAR-law':>8} "
          f"{'MAR-pyamp':>9} {'pyamp-law':>9}  {'pyampute rows':<24} {'N(0,1)-cal':>10} exact")
    worst_law = worst_peer = 0.0
    home = os.getcwd()
    with tempfile.TemporaryDirectory() as empty:
        for name, driver in drivers().items():
            decile = deciles(driver)
            for rate in RATES:
                k = math.floor(ROWS * rate + 0.5)
                for shape in SHAPES:
                    law = by_decile(removal_chances(driver, shape, STRENGTH, k), decile)
                    mnar, mnar_exact = kit_decile_rates("MNAR", driver, rate, shape, decile)
                    mar, mar_exact = kit_decile_rates("MAR", driver, rate, shape, decile)
                    os.chdir(empty)  # no data/shift_lookup.csv: the binary search path
                    try:
                        p, achieved = pyampute_run(driver, rate, shape)
                    finally:
                        os.chdir(home)
                    peer = by_decile(p, decile)
                    calibrated = normal_calibrated_rate(driver, rate, shape)
                    d_mnar, d_mar = np.abs(mnar - law).max(), np.abs(mar - law).max()
                    d_peer, d_peer_law = np.abs(mar - peer).max(), np.abs(peer - law).max()
                    worst_law = max(worst_law, d_mnar, d_mar)
                    worst_peer = max(worst_peer, d_peer)
                    rows = f"{achieved.mean():.4f} ({achieved.min():.4f}-{achieved.max():.4f})"
                    print(f"{name:<10} {rate:>4} {shape:<5} {d_mnar:>9.4f} {d_mar:>8.4f} "
                          f"{d_peer:>9.4f} {d_peer_law:>9.4f}  {rows:<24} {calibrated:>10.4f} "
                          f"{'yes' if mnar_exact and mar_exact else 'NO'}", flush=True)
    print(f"\nkit against the law, largest over every case: {worst_law:.4f} "
          f"(goal <= {GOAL}) {verdict(worst_law)}")
    print(f"kit against pyampute's probabilities, largest over every case: {worst_peer:.4f} "
          f"(goal <= {GOAL}) {verdict(worst_peer)}")


if __name__ == "__main__":
    try:
        import pyampute  # noqa: F401
    except ImportError:
        raise SystemExit("bench logistic: pyampute is not installed for this interpreter")
    main()
