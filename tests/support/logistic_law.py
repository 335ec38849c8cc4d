"""The law of the LOGISTIC mode, written out in NumPy for its tests and benchmarks.

A column that loses k of its eligible cells keeps the k largest keys strength x eta + logit(u),
u uniform, eta the shape of the cell's standardised score. The noise logit(u) is logistic, so
for a fixed cut t a cell's key passes it with probability sigma(strength x eta - t); the exact
count puts the cut where the expected count is k. As the column grows, each cell's chance of
removal therefore tends to sigma(strength x eta_i - t), where
sum_i sigma(strength x eta_i - t) = k."""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

Floats = npt.NDArray[np.float64]

SHAPES = ("RIGHT", "LEFT", "MID", "TAIL")


def sigmoid(x: Floats) -> Floats:
    return 0.5 + 0.5 * np.tanh(0.5 * x)


def standardised(scores: Floats) -> Floats:
    """z = (x - mean) / sd with the population sd."""
    mean = scores.mean()
    return (scores - mean) / np.sqrt(((scores - mean) ** 2).mean())


def shaped(z: Floats, shape: str) -> Floats:
    return {"RIGHT": z, "LEFT": -z, "MID": -np.abs(z), "TAIL": np.abs(z)}[shape]


def cut(logits: Floats, k: float) -> float:
    """The t with sum_i sigma(logits_i - t) = k, 0 < k < len(logits): Newton's steps kept
    inside a bisection bracket (a step that leaves it halves the bracket instead)."""
    lo, hi = float(logits.min()) - 40.0, float(logits.max()) + 40.0
    t = float(np.quantile(logits, 1.0 - k / logits.size))
    for _ in range(200):
        p = sigmoid(logits - t)
        excess = p.sum() - k
        if excess > 0:
            lo = t
        else:
            hi = t
        slope = (p * (1.0 - p)).sum()
        step = t + excess / slope if slope > 0 else lo - 1.0
        if abs(step - t) <= 1e-13 * max(1.0, abs(t)):
            return step
        t = step if lo < step < hi else 0.5 * (lo + hi)
    return t


def removal_chances(scores: Floats, shape: str, strength: float, k: int) -> Floats:
    """Each cell's limiting chance of removal, sigma(strength x eta - t)."""
    logits = strength * shaped(standardised(scores), shape)
    return sigmoid(logits - cut(logits, k))


def model_mask(scores: Floats, shape: str, strength: float, k: int,
               rng: np.random.Generator) -> npt.NDArray[np.bool_]:
    """The mechanism itself on one column of scores, with NumPy's uniforms for the noise."""
    u = rng.random(scores.size)
    keys = strength * shaped(standardised(scores), shape) + np.log(u / (1.0 - u))
    mask = np.zeros(scores.size, dtype=bool)
    mask[np.argsort(-keys, kind="stable")[:k]] = True
    return mask


def deciles(scores: Floats) -> npt.NDArray[np.intp]:
    """The decile (0 to 9) of each score by rank, ties to the earlier row."""
    rank = np.empty(scores.size, dtype=np.intp)
    rank[np.argsort(scores, kind="stable")] = np.arange(scores.size)
    return rank * 10 // scores.size


def by_decile(values: Floats, decile: npt.NDArray[np.intp]) -> Floats:
    """The mean of `values` in each decile."""
    return np.bincount(decile, weights=values, minlength=10) / np.bincount(decile, minlength=10)


def binomial_sd(chances: Floats, decile: npt.NDArray[np.intp], draws: int) -> Floats:
    """The sd of a decile's removal rate averaged over `draws` independent calls if every cell
    went independently with its chance: sqrt(sum p(1 - p) / draws) / cells. The exact count
    correlates the cells negatively, which only lowers it."""
    spread = np.bincount(decile, weights=chances * (1.0 - chances), minlength=10)
    return np.sqrt(spread / draws) / np.bincount(decile, minlength=10)
