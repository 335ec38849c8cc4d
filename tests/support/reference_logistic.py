"""A plain NumPy transcription of the smooth (LOGISTIC) per-column removal: MCAR keys from the
ChaCha12 stream with nonce 1, the logit of their uniform draws by the same logarithm in float64
steps, the column's standardisation from math.fsum, and the cells ordered by a stable lexsort."""

import math
from fractions import Fraction

import numpy as np

from support.random_source import chacha12_blocks, pcg32_key

LN2_HI = float.fromhex("0x1.62e42feep-1")
LN2_LO = float.fromhex("0x1.a39ef35793c76p-33")
LG = [float.fromhex(h) for h in ("0x1.5555555555593p-1", "0x1.999999997fa04p-2", "0x1.2492494229359p-2",
                                 "0x1.c71c51d8e78afp-3", "0x1.7466496cb03dep-3", "0x1.39a09d078c69fp-3",
                                 "0x1.2f112df3e5244p-3")]
ROOT2 = float.fromhex("0x1.6a09e667f3bcdp+0")
MANTISSA = np.uint64((1 << 52) - 1)
ONE_BITS = np.uint64(0x3FF0000000000000)


def mcar_keys(seed, column, rows):
    """The MCAR key of each of the first `rows` rows of a column: the (r mod 8)-th 64-bit value
    (low word first) of the block with counter column * 2^40 + r // 8."""
    blocks = chacha12_blocks(pcg32_key(seed), column << 40, max(1, -(-rows // 8)), nonce=1).astype(np.uint64)
    keys = blocks[:, 0::2] | (blocks[:, 1::2] << np.uint64(32))
    return keys.ravel()[:rows]


def ratio_log(q):
    """log(q) for q in [1, 2^53], each step one float64 operation."""
    q = np.asarray(q, dtype=np.float64)
    bits = q.view(np.uint64)
    k = (bits >> np.uint64(52)).astype(np.int64) - 1023
    m = ((bits & MANTISSA) | ONE_BITS).view(np.float64)
    big = m > ROOT2
    m = np.where(big, m * 0.5, m)
    k = k + big
    f = m - 1.0
    s = f / (2.0 + f)
    z = s * s
    w = z * z
    t1 = w * (LG[1] + w * (LG[3] + w * LG[5]))
    t2 = z * (LG[0] + w * (LG[2] + w * (LG[4] + w * LG[6])))
    r = t2 + t1
    hfsq = 0.5 * f * f
    dk = k.astype(np.float64)
    return dk * LN2_HI - ((hfsq - (s * (hfsq + r) + dk * LN2_LO)) - f)


def logit(keys):
    """logit(u), u = 1 - w, w = ((key >> 12) + 0.5) 2^-52: log((1 - w) / w) below w = 1/2,
    else -log(w / (1 - w))."""
    w = ((np.asarray(keys, dtype=np.uint64) >> np.uint64(12)).astype(np.float64) + 0.5) * 2.0**-52
    low = w < 0.5
    with np.errstate(divide="ignore"):
        q = np.where(low, (1.0 - w) / w, w / (1.0 - w))
    value = ratio_log(q)
    return np.where(low, value, -value)


def standardise(scores):
    """(mean, sd, constant) of the finite scores: mean = fsum / n, sd = sqrt(fsum of squared
    deviations / n); constant without a finite score, with sd 0 or when a sum overflows."""
    finite = [float(x) for x in scores if math.isfinite(x)]
    if not finite:
        return math.nan, math.nan, True
    n = len(finite)

    def fsum(values):
        try:
            return math.fsum(values)
        except OverflowError:  # fsum's partial sums overflowed: the exact sum decides
            total = sum(map(Fraction, values))
            try:
                return float(total)
            except OverflowError:
                return math.copysign(math.inf, total)

    mean = fsum(finite) / n
    sd = math.sqrt(fsum([(x - mean) * (x - mean) for x in finite]) / n)
    return mean, sd, not (sd > 0) or not math.isfinite(mean) or not math.isfinite(sd)


SHAPES = {"RIGHT": lambda z: z, "LEFT": lambda z: -z, "MID": lambda z: -np.abs(z), "TAIL": np.abs}


def logistic_columns(image, score_of, picks, shape, strength, seed, scores=None, protected=None, nan_last=False):
    """(mask, removed, candidates, constant, means, sds), as the native call gives them."""
    rows, cols = image.shape
    mask = np.zeros((rows, cols), dtype=bool)
    removed = np.zeros(cols, dtype=np.uint64)
    candidates = np.zeros(cols, dtype=np.uint64)
    constant = np.zeros(cols, dtype=bool)
    means = np.full(cols, np.nan)
    sds = np.full(cols, np.nan)
    for j in range(cols):
        if score_of[j] < 0:
            continue
        source = image[:, score_of[j]] if score_of[j] < cols else scores[:, score_of[j] - cols]
        keep = ~np.isnan(image[:, j])
        if protected is not None:
            keep &= np.asarray(protected) != j
        if not nan_last:
            keep &= ~np.isnan(source)
        rows_in = np.flatnonzero(keep)
        x = source[rows_in]
        mean, sd, flat = standardise(x)
        candidates[j], constant[j], means[j], sds[j] = len(rows_in), flat, mean, sd
        k = mcar_keys(seed, j, rows)[rows_in]
        noise = logit(k)
        if flat or strength == 0:
            key = noise
        else:
            with np.errstate(invalid="ignore", over="ignore"):
                key = strength * SHAPES[shape]((x - mean) / sd) + noise
        second = np.isnan(x)
        key = np.where(second, 0.0, key)
        order = np.lexsort((rows_in, k, -key, second))
        take = min(int(picks[j]), len(rows_in))
        mask[rows_in[order[:take]], j] = True
        removed[j] = take
    return mask, removed, candidates, constant, means, sds
