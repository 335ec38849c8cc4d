"""A plain transcription of response-pattern amputation on a numeric image: candidates, group
sizes by largest remainder in exact fractions, rows to patterns by the nonce-2 stream, amputed
rows per group, each driver standardised over the group with math.fsum, the weighted sum
standardised again, the keys strength * eta + logit(u) with u from the nonce-3 stream, and the
rows taken by a stable lexsort."""

import math
from fractions import Fraction

import numpy as np

from support.random_source import chacha12_blocks, pcg32_key
from support.reference_logistic import SHAPES, logit, standardise


def stream_keys(seed, nonce, group, count):
    """The keys of items 0 .. count - 1 of group `group`: the (i mod 8)-th 64-bit value (low word
    first) of the block with counter group * 2^40 + i // 8."""
    blocks = chacha12_blocks(pcg32_key(seed), group << 40, max(1, -(-count // 8)), nonce=nonce).astype(np.uint64)
    keys = blocks[:, 0::2] | (blocks[:, 1::2] << np.uint64(32))
    return keys.ravel()[:count]


def shares(total, weights):
    """`total` split in proportion to `weights`: floors, then one more to the largest
    remainders, the earlier first on a tie."""
    whole = sum(weights, Fraction(0))
    if total == 0:
        return [0] * len(weights)
    exact = [Fraction(total) * w / whole for w in weights]
    out = [math.floor(q) for q in exact]
    for p in sorted(range(len(exact)), key=lambda p: (out[p] - exact[p], p))[:total - sum(out)]:
        out[p] += 1
    return out


def fsum_standardised(x):
    mean, sd, flat = standardise(x)
    return np.zeros(len(x)) if flat else (x - mean) / sd


def ampute_patterns(image, patterns, rate, seed, unit="rows", outside=None):
    """The mask. Each pattern: {"incomplete": [positions], "freq": float, "mechanism": str,
    "weights": [(driver, w)], "shape": str, "strength": float}; a driver is a position of the
    image or a name of `outside`."""
    outside = outside or {}
    rows, cols = image.shape

    def values(driver):
        return outside[driver] if isinstance(driver, str) else image[:, driver]

    used = [values(j) for p in patterns for j in p["incomplete"]]
    used += [values(d) for p in patterns if p["mechanism"] != "MCAR" for d, w in p["weights"] if w != 0]
    complete = np.ones(rows, dtype=bool)
    for column in used:
        complete &= ~np.isnan(column)
    candidates = np.flatnonzero(complete)
    n = len(candidates)
    sizes = shares(n, [Fraction(p["freq"]) for p in patterns])
    if unit == "rows":
        amputed = shares(math.floor(rate * n + 0.5), [Fraction(m) for m in sizes])
    else:
        wanted = math.floor(rate * rows * cols + 0.5)
        quotas = [wanted * Fraction(p["freq"]) / len(p["incomplete"]) for p in patterns]
        amputed = shares(math.floor(sum(quotas) + Fraction(1, 2)), quotas)
    keys = stream_keys(seed, 2, 0, rows)[candidates]
    order = np.lexsort((candidates, keys))
    group = np.empty(n, dtype=np.int64)
    bounds = np.cumsum([0] + sizes)
    for p in range(len(patterns)):
        group[order[bounds[p]:bounds[p + 1]]] = p
    mask = np.zeros((rows, cols), dtype=bool)
    for p, pattern in enumerate(patterns):
        members = candidates[group == p]
        noise = stream_keys(seed, 3, p, rows)[members]
        key = logit(noise)
        if pattern["mechanism"] != "MCAR":
            score = np.zeros(len(members))
            for d, w in pattern["weights"]:
                if w != 0:
                    score = score + w * fsum_standardised(values(d)[members])
            mean, sd, flat = standardise(score)
            if not flat and pattern["strength"] != 0:
                key = pattern["strength"] * SHAPES[pattern["shape"]]((score - mean) / sd) + key
        taken = members[np.lexsort((members, noise, -key))[:amputed[p]]]
        mask[np.ix_(taken, pattern["incomplete"])] = True
    return mask
