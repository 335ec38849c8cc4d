"""A plain transcription of runs in time series, cell by cell with Python integers: the slots'
keys (stream nonce 4, group = feature, item = sample * steps + step), the R smallest, selection
sampling of each segment's places by the second values (item + 2**41) and the short run at the
smallest third value (item + 2**42); blocks and dropout the same way."""

import math
from functools import lru_cache

import numpy as np

from support.random_source import chacha12_blocks, pcg32_key

SECOND = 1 << 41


@lru_cache(maxsize=None)
def _key(seed):
    return tuple(pcg32_key(seed))


def value(seed, group, item):
    """The 64-bit value of `item` of `group` in stream nonce 4."""
    block = chacha12_blocks(list(_key(seed)), (group << 40) + item // 8, 1, nonce=4)[0]
    j = item % 8
    return int(block[2 * j]) | (int(block[2 * j + 1]) << 32)


def reference_runs(a, rate, run_length, features, seed):
    """The mask of runs and the cells removed."""
    samples, steps, count = a.shape
    features = list(range(count)) if features is None else sorted(features)
    present = ~np.isnan(a)
    target = math.floor(rate * int(present[:, :, features].sum()) + 0.5)
    runs, short = divmod(target, run_length)
    segments = []  # (feature, sample, first step, length), by feature, sample, step
    for f in features:
        for s in range(samples):
            t = 0
            while t < steps:
                if present[s, t, f]:
                    b = t
                    while t < steps and present[s, t, f]:
                        t += 1
                    segments.append((f, s, b, t - b))
                else:
                    t += 1
    slots = [(value(seed, f, s * steps + b + j), f, s * steps + b + j, n)
             for n, (f, s, b, length) in enumerate(segments) for j in range(length // run_length)]
    chosen = sorted(slots)[:runs]
    take = [0] * len(segments)
    for *_, n in chosen:
        take[n] += 1
    mask = np.zeros(a.shape, dtype=bool)
    for (f, s, b, length), k in zip(segments, take):
        room, c = length - k * (run_length - 1), 0
        for t in range(room):
            key = value(seed, f, SECOND + s * steps + b + t)
            if (key * (room - t)) >> 64 < k - c:
                start = b + t + c * (run_length - 1)
                mask[s, start:start + run_length, f] = True
                c += 1
    if short and runs <= len(slots):
        free = present & ~mask
        best = None
        for f in features:
            for s in range(samples):
                for t in range(steps - short + 1):
                    if free[s, t:t + short, f].all():
                        candidate = (value(seed, f, 2 * SECOND + s * steps + t), f, s, t)
                        best = candidate if best is None or candidate < best else best
        if best is not None:
            _, f, s, t = best
            mask[s, t:t + short, f] = True
    return mask


def reference_blocks(a, rate, length, width, features, seed):
    """The mask of blocks: whole blocks shared among the samples by largest remainder (ties to
    the sample key, the second value of the sample's first cell at the first listed feature),
    each sample walking its corners by their first values (without their low bits, which hold
    the corner's number) and taking every free one until it
    has its blocks, blocks without room moved to the samples in key order, and the last block
    at the free corner with the smallest third value."""
    samples, steps, count = a.shape
    features = list(range(count)) if features is None else sorted(features)
    listed = len(features)
    present = ~np.isnan(a[:, :, features])
    total = int(present.sum())
    target = math.floor(rate * total + 0.5)
    blocks, last = divmod(target, length * width)
    taken = ~present
    block = [(dt, dj) for dt in range(length) for dj in range(width)]

    def free(s, t, j, cells):
        return all(not taken[s, t + dt, j + dj] for dt, dj in cells)

    def take(s, t, j, cells):
        for dt, dj in cells:
            taken[s, t + dt, j + dj] = True

    sample_key = [value(seed, features[0], SECOND + s * steps) for s in range(samples)]
    placed = 0
    if blocks:
        cells_of = [int(present[s].sum()) for s in range(samples)]
        wanted = [blocks * n // total for n in cells_of]
        by_remainder = sorted(range(samples),
                              key=lambda s: (-(blocks * cells_of[s] % total), sample_key[s], s))
        for s in by_remainder[:blocks - sum(wanted)]:
            wanted[s] += 1
        # Corner c = j * (steps - length + 1) + t, ordered by its key without its low b bits,
        # b the bit length of the largest c, then by c.
        corners_t = steps - length + 1
        bits = (corners_t * (listed - width + 1) - 1).bit_length()
        corners = [sorted((value(seed, features[j], s * steps + t) >> bits, j * corners_t + t, t, j)
                          for t in range(corners_t) for j in range(listed - width + 1))
                   for s in range(samples)]
        pointer = [0] * samples

        def walk(s, k):
            got = 0
            while got < k and pointer[s] < len(corners[s]):
                *_, t, j = corners[s][pointer[s]]
                pointer[s] += 1
                if free(s, t, j, block):
                    take(s, t, j, block)
                    got += 1
            return got

        got = [walk(s, wanted[s]) for s in range(samples)]
        placed = sum(got)
        for s in sorted(range(samples), key=lambda s: (sample_key[s], s)):
            if got[s] == wanted[s]:
                placed += walk(s, blocks - placed)
    if last and placed == blocks:
        full, part = divmod(last, width)
        shape = [(dt, dj) for dt in range(full) for dj in range(width)] + [
            (full, dj) for dj in range(part)]
        height = full + (part > 0)
        best = min(((value(seed, features[j], 2 * SECOND + s * steps + t), j, s, t)
                    for j in range(listed - width + 1) for s in range(samples)
                    for t in range(steps - height + 1) if free(s, t, j, shape)), default=None)
        if best is not None:
            take(best[2], best[3], best[1], shape)
    mask = np.zeros(a.shape, dtype=bool)
    mask[:, :, features] = taken & present
    return mask


def reference_dropout(a, rate, features, seed):
    """The mask of monotone dropout: series by their first values, each from its drawn step,
    the last one cut to the count; when they fall short, whole series in the same order."""
    samples, steps, count = a.shape
    features = list(range(count)) if features is None else sorted(features)
    present = ~np.isnan(a)
    target = math.floor(rate * int(present[:, :, features].sum()) + 0.5)
    series = sorted((value(seed, f, s), f, s) for f in features for s in range(samples))
    lose, taken = {}, 0
    for _, f, s in series:
        step = (value(seed, f, SECOND + s) * steps) >> 64
        lose[f, s] = min(int(present[s, step:, f].sum()), target - taken)
        taken += lose[f, s]
    for _, f, s in series:
        extra = min(int(present[s, :, f].sum()) - lose[f, s], target - taken)
        lose[f, s] += extra
        taken += extra
    mask = np.zeros(a.shape, dtype=bool)
    for (f, s), n in lose.items():
        cells = np.flatnonzero(present[s, :, f])
        mask[s, cells[len(cells) - n:], f] = True
    return mask
