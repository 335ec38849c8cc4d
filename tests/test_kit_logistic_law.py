"""LOGISTIC's law through lacuna_kit.ampute: a column that loses exactly k cells loses each cell
with a chance that tends to sigma(strength x eta - t), eta the shape of the cell's standardised
score (its own value under MNAR, its row's driver under MAR) and t the cut at which the expected
count is k (tests/support/logistic_law.py). The removal rate of each decile of the score,
averaged over a few seeds, is compared with the mean chance in that decile, on 200,000 rows of
a normal and a lognormal score, in the per-column form of both mechanisms, strength 0 (flat
deciles) included. The limits cell for cell (strength 0 is MCAR, a huge one MAX or MIN) are
test_kit_logistic.py's."""

from __future__ import annotations

import functools
import math

import numpy as np
import pytest

pytest.importorskip("lacuna_kit._native", reason="the kit's native module is not built")

from lacuna_kit import ampute  # noqa: E402
from support.legs import ordinary_legs_only  # noqa: E402
from support.logistic_law import (SHAPES, binomial_sd, by_decile, deciles,  # noqa: E402
                                  removal_chances)

pytestmark = ordinary_legs_only

ROWS = 200_000
# Both forms key column 0's cells by the same noise for a seed, and on a complete score the
# driver's standardised value is the column's own: MAR takes other seeds, so that its cases are
# new draws and not MNAR's cells again.
SEEDS = {"MNAR": (101, 202, 303, 404), "MAR": (505, 606, 707, 808)}
# A decile's rate over 4 seeds has a binomial sd of at most sqrt(0.25 / (4 x 20,000)) = 0.0018
# (the exact count only lowers it; the chances of the limit law are within about 1e-5 of a
# finite column's at this size). The margin is 5 of the decile's own sds: a correct build
# misses it with a chance of about 6e-7 per decile, under 1e-3 over all the deciles here.
SDS = 5.0


@functools.cache
def score(kind: str) -> np.ndarray:
    """200,000 scores; the lognormal one (strongly skewed) with every 97th cell missing, whose
    cell (MNAR) or row (MAR) is not eligible and must stay out of the standardisation."""
    rng = np.random.default_rng({"normal": 1, "lognormal": 2}[kind])
    if kind == "normal":
        return rng.normal(3.0, 2.0, size=ROWS)
    values = rng.lognormal(0.0, 1.0, size=ROWS)
    values[::97] = np.nan
    return values


@functools.cache
def mar_table(kind: str, seed: int) -> np.ndarray:
    """A column of independent noise, then the score as its driver."""
    return np.column_stack([np.random.default_rng(seed).normal(size=ROWS), score(kind)])


@functools.cache
def eligible(kind: str) -> tuple[np.ndarray, np.ndarray]:
    """The eligible cells' scores and the decile of each."""
    scores = score(kind)[~np.isnan(score(kind))]
    return scores, deciles(scores)


@functools.cache
def chances(kind: str, k: int, shape: str, strength: float) -> np.ndarray:
    """Each eligible cell's chance of removal under the law."""
    return removal_chances(eligible(kind)[0], shape, strength, k)


def removed(mechanism: str, kind: str, rate: float, seed: int, **logistic) -> np.ndarray:
    """The mask of the scored column. MNAR: the score is the column's own value. MAR: the
    column is independent noise and the score is its driver, weighted alone."""
    values = score(kind)
    if mechanism == "MNAR":
        _, mask = ampute(values, rate, "MNAR", random_state=seed, return_mask=True,
                         **logistic)
        return mask
    _, mask = ampute(mar_table(kind, seed), {0: rate}, "MAR", weights={1: 1.0}, random_state=seed,
                     return_mask=True, **logistic)
    assert not mask[:, 1].any()
    return mask[:, 0]


# (score, rate, shape, strength): every shape at two rates on both scores, then other
# strengths, strength 0 (flat deciles) among them.
CASES = ([(kind, rate, shape, 1.0) for kind in ("normal", "lognormal") for rate in (0.1, 0.4)
          for shape in SHAPES]
         + [("normal", 0.25, "RIGHT", 3.0), ("lognormal", 0.25, "MID", 0.5),
            ("lognormal", 0.3, "TAIL", 2.0), ("normal", 0.3, "LEFT", 0.0),
            ("lognormal", 0.3, "RIGHT", 0.0)])


@pytest.mark.parametrize("mechanism", ["MNAR", "MAR"])
@pytest.mark.parametrize("kind, rate, shape, strength", CASES)
def test_removal_rate_of_each_decile_follows_the_law(mechanism, kind, rate, shape, strength):
    present = ~np.isnan(score(kind))  # the eligible cells: under MAR, the rows with a driver
    scores, decile = eligible(kind)
    # The count is of the column's present cells: all of them under MAR, whose column is full.
    k = math.floor((scores.size if mechanism == "MNAR" else ROWS) * rate + 0.5)
    law = chances(kind, k, shape, strength)
    hits = np.zeros(scores.size)
    for seed in SEEDS[mechanism]:
        mask = removed(mechanism, kind, rate, seed, mode="LOGISTIC", shape=shape,
                       strength=strength)
        assert not (mask & ~present).any()
        assert mask.sum() == k
        hits += mask[present]
    observed = by_decile(hits / len(SEEDS[mechanism]), decile)
    expected = by_decile(law, decile)
    margin = SDS * binomial_sd(law, decile, len(SEEDS[mechanism]))
    assert (np.abs(observed - expected) <= margin).all(), (
        f"decile rates {np.round(observed, 4)}\nthe law      {np.round(expected, 4)}\n"
        f"margin       {np.round(margin, 4)}")
