"""Plan and apply over row blocks: the kit's removal for a table held as a list of row blocks
(each a 2-D float64 numeric image, all with the same columns), with the same cells as the
single-machine call on the whole table.

The passes, each over every block in row order (a block needs only its own rows and what the
passes before it found):

1. the protected column of every row (table form), drawn from the block's place in the stream;
   a draw that takes extra stream values moves every later block on, which then draws again;
2. per-column counts (present, eligible, least and greatest value);
3. GM only: each column's centre, an exact order statistic of its present values, by histogram
   narrowing;
4. the plan from the summed counts (native, the same code as the single-machine call);
5. each column's cut: the key of its last pick, by histogram narrowing (counts below sorted
   thresholds and the ties at each), and how many ties each block gives;
6. the marking of each block.

MAR (MAX, MIN and GM with variance 0) in the table form first chooses its incomplete columns by
the stream, then its drivers by correlations whose sums run through the blocks in row order (a
pass for the means, a pass for the deviations), each block going on from the sums of the blocks
before it; its plan is then cut and marked as above, each incomplete column keyed by its
driver's values. When column 0 both loses cells and drives another column that loses some, the
cells depend on the order of the removals: that case is refused.

In the per-column form, MAR's driver of each listed column comes from the correlation sums of
its pairs with the unlisted columns over the rows where both hold a number (again a pass for the
means and one for the deviations, running through the blocks in row order).

For MNAR MAX, MIN and GM with variance 0, MCAR, and MAR MAX, MIN and GM with variance 0, in the
table form (MAR: but for the case above) and the per-column form.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt

from . import _native

__all__ = ["table_form", "column_form", "protected_draws", "find_cuts", "KeySpec"]

Block = npt.NDArray[np.float64]
Mask = npt.NDArray[np.bool_]

# Thresholds per column and round of the narrowing: a round cuts a key range by this factor.
WIDTH = 256
TOP = (1 << 64) - 1


@dataclass
class KeySpec:
    """A key image (see ``_native.key_histogram``): how each column's candidates are ordered."""

    kind: str
    by: npt.NDArray[np.uint64] | None = None
    samples: npt.NDArray[np.float64] | None = None
    both: bool = False
    seed: int = 0
    protected: list[npt.NDArray[np.uint64]] | None = None  # per block

    def arguments(self, block: int, row_offset: int) -> dict[str, Any]:
        return {"by": self.by, "samples": self.samples, "both": self.both, "seed": self.seed,
                "row_offset": row_offset,
                "protected": None if self.protected is None else self.protected[block]}


@dataclass
class Cut:
    """A column's cut: the candidates keyed below ``key``, then ``quotas[b]`` ties in block b."""

    column: int
    key: int
    quotas: list[int] = field(default_factory=list)


def _offsets(blocks: Sequence[Block]) -> list[int]:
    return [int(v) for v in np.cumsum([0] + [b.shape[0] for b in blocks])[:-1]]


def protected_draws(seed: int, cols: int, sizes: Sequence[int],
                    reject: Sequence[int] | None = None) -> tuple[list[npt.NDArray[np.uint64]], int]:
    """The protected columns of every block and the extra stream values of all draws.

    Every block first draws from its row offset as if no earlier draw took an extra value (the
    blocks are independent); then, in row order, each block after one that took extra values
    draws again from its corrected offset. ``reject`` lists stream value indices that count as
    rejected (a hook for tests)."""
    offsets = np.cumsum([0] + list(sizes))[:-1]
    drawn = [_native.protected_columns(seed, cols, int(o), int(n), 0, reject)
             for o, n in zip(offsets, sizes)]
    extra = 0
    columns = []
    for (o, n), (cells, more) in zip(zip(offsets, sizes), drawn):
        if extra:
            cells, more = _native.protected_columns(seed, cols, int(o), int(n), extra, reject)
        columns.append(cells)
        extra += more
    return columns, extra


def _counts(blocks: Sequence[Block], protected: list[npt.NDArray[np.uint64]] | None,
            cols: int) -> tuple[npt.NDArray[np.uint64], ...]:
    present = np.zeros(cols, dtype=np.uint64)
    eligible = np.zeros(cols, dtype=np.uint64)
    least = np.full(cols, TOP, dtype=np.uint64)
    greatest = np.zeros(cols, dtype=np.uint64)
    for b, block in enumerate(blocks):
        p, e, lo, hi = _native.column_counts(block, None if protected is None else protected[b])
        present += p
        eligible += e
        least = np.minimum(least, lo)
        greatest = np.maximum(greatest, hi)
    return present, eligible, least, greatest


def _thresholds(lo: int, hi: int) -> list[int]:
    """WIDTH strictly increasing thresholds from lo, spread over [lo, hi] (every key of it when
    the range is that narrow)."""
    if hi - lo < WIDTH:
        start = min(lo, TOP - WIDTH + 1)
        return list(range(start, start + WIDTH))
    return [lo + (hi - lo) * i // WIDTH for i in range(WIDTH)]


def find_cuts(blocks: Sequence[Block], keys: KeySpec,
              targets: Sequence[tuple[int, int]]) -> list[tuple[int, int, list[int]]]:
    """For each (column, rank): the key t of the column's candidate of that rank by (key, row),
    the candidates keyed below t, and each block's candidates keyed t.

    Each round asks every block for a histogram of each target still open over WIDTH thresholds
    in the key range that holds the rank, and narrows the range to one step of them."""
    offsets = _offsets(blocks)
    lo = [0] * len(targets)
    hi = [TOP] * len(targets)
    found: list[tuple[int, int, list[int]] | None] = [None] * len(targets)
    while True:
        open_ = [i for i, f in enumerate(found) if f is None]
        if not open_:
            return found  # type: ignore[return-value]
        columns = np.array([targets[i][0] for i in open_], dtype=np.uint64)
        thresholds = np.array([_thresholds(lo[i], hi[i]) for i in open_], dtype=np.uint64)
        below = np.zeros(thresholds.shape, dtype=np.uint64)
        ties = []
        for b, block in enumerate(blocks):
            block_below, block_ties = _native.key_histogram(block, keys.kind, columns, thresholds,
                                                            **keys.arguments(b, offsets[b]))
            below += block_below
            ties.append(block_ties)
        total_ties = sum(ties, np.zeros(thresholds.shape, dtype=np.uint64))
        for s, i in enumerate(open_):
            rank = targets[i][1]
            step = max(int(np.searchsorted(below[s], rank, side="right")) - 1, 0)
            key = int(thresholds[s, step])
            if int(below[s, step]) + int(total_ties[s, step]) > rank:
                found[i] = (key, int(below[s, step]), [int(t[s, step]) for t in ties])
            else:
                lo[i] = key + 1
                if step + 1 < WIDTH:
                    hi[i] = int(thresholds[s, step + 1]) - 1


def _apply(blocks: Sequence[Block], keys: KeySpec, picks: npt.NDArray[np.uint64]) -> list[Mask]:
    """The cuts that take each column's picks, and every block marked by them."""
    targets = [(j, int(k) - 1) for j, k in enumerate(picks) if k > 0]
    cuts = []
    for (column, rank), (key, below, ties) in zip(targets, find_cuts(blocks, keys, targets)):
        quota = rank + 1 - below
        cut = Cut(column, key)
        for count in ties:
            cut.quotas.append(min(quota, count))
            quota -= cut.quotas[-1]
        cuts.append(cut)
    offsets = _offsets(blocks)
    columns = np.array([c.column for c in cuts], dtype=np.uint64)
    thresholds = np.array([c.key for c in cuts], dtype=np.uint64)
    masks = []
    for b, block in enumerate(blocks):
        quotas = np.array([c.quotas[b] for c in cuts], dtype=np.uint64)
        mask, _ = _native.mark(block, keys.kind, columns, thresholds, quotas,
                               **keys.arguments(b, offsets[b]))
        masks.append(mask)
    return masks


def _centres(blocks: Sequence[Block], mean: float, variance: float,
             counts: tuple[npt.NDArray[np.uint64], ...],
             columns: Sequence[int]) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """GM's centre and spread of the listed columns, from the order statistics of their present
    values (the MIN image without protection); NaN for the other columns."""
    present, _, least, greatest = counts
    lower, upper = _native.gm_ranks(mean, present)
    used = [j for j in columns if present[j] > 0]
    targets = [(j, int(lower[j])) for j in used] + [(j, int(upper[j])) for j in used]
    found = find_cuts(blocks, KeySpec("MIN"), targets)
    lower_keys = np.zeros(len(present), dtype=np.uint64)
    upper_keys = np.zeros(len(present), dtype=np.uint64)
    for s, j in enumerate(used):
        lower_keys[j] = found[s][0]
        upper_keys[j] = found[len(used) + s][0]
    counted = np.zeros(len(present), dtype=np.uint64)
    counted[used] = present[used]
    centres, spreads = _native.gm_parameters(mean, variance, counted, lower_keys, upper_keys, least,
                                             greatest)
    return centres, spreads


def _check(blocks: Sequence[Block], mechanism: str, mode: str, variance: float,
           mechanisms: tuple[str, ...] = ("MNAR", "MCAR", "MAR")) -> int:
    if not blocks:
        raise ValueError("blocks must hold at least one block")
    cols = blocks[0].shape[1]
    if any(b.ndim != 2 or b.shape[1] != cols for b in blocks):
        raise ValueError("every block must be 2-D with the same columns")
    if mechanism not in mechanisms or (mechanism != "MCAR" and mode not in ("MAX", "MIN", "GM")):
        raise ValueError(f"plan and apply covers {', '.join(mechanisms)} with the modes MAX, MIN and GM")
    if mode == "GM" and variance != 0:
        raise ValueError("plan and apply covers GM with variance 0 only")
    return int(cols)


Outcome = tuple[int, int, int, bool, bool]


def table_form(blocks: Sequence[Block], mechanism: str, mode: str, *, mean: float = 0.5,
               variance: float = 0.0, max_missing_per_column: float = 0.8, missing_rate: float,
               seed: int, reject: Sequence[int] | None = None) -> tuple[list[Mask], Outcome]:
    """The table form over row blocks: each block's mask, and (requested, target, removed,
    ended_short, unreachable) as ``_native.amputate_table`` reports them."""
    cols = _check(blocks, mechanism, mode, variance)
    if mechanism == "MAR":
        return _mar_table(blocks, cols, mode, mean, variance, max_missing_per_column, missing_rate, seed)
    rows = sum(b.shape[0] for b in blocks)
    protected, extra = protected_draws(seed, cols, [b.shape[0] for b in blocks], reject)
    counts = _counts(blocks, protected, cols)
    centres = spreads = None
    if mechanism == "MNAR" and mode == "GM":
        centres, spreads = _centres(blocks, mean, variance, counts, range(cols))
    picks, requested, target, placed, ended_short = _native.plan_table(
        mechanism, mode, rows, cols, counts[1], max_missing_per_column, missing_rate, seed, extra,
        centres, spreads)
    kind = "MCAR" if mechanism == "MCAR" else mode
    masks = _apply(blocks, KeySpec(kind, samples=centres, seed=seed, protected=protected), picks)
    return masks, (int(requested), int(target), int(placed), bool(ended_short), False)


def _mar_table(blocks: Sequence[Block], cols: int, mode: str, mean: float, variance: float,
               max_missing_per_column: float, missing_rate: float, seed: int) -> tuple[list[Mask], Outcome]:
    rows = sum(b.shape[0] for b in blocks)
    incomplete, candidates, words = _native.mar_columns(cols, max_missing_per_column, missing_rate, seed)
    state = _native.column_sums(blocks[0])
    for block in blocks[1:]:
        state = _native.column_sums(block, state)
    means, values = _native.column_summaries(state)
    sums = _native.deviation_sums(blocks[0], means, incomplete, candidates)
    for block in blocks[1:]:
        sums = _native.deviation_sums(block, means, incomplete, candidates, sums)
    drivers = (_native.mar_drivers(sums, rows, incomplete, candidates) if rows
               else np.zeros(len(incomplete), dtype=np.uint64))
    centres = spreads = None
    if mode == "GM" and rows:
        every_centre, every_spread = _centres(blocks, mean, variance, _counts(blocks, None, cols),
                                              sorted(int(j) for j in incomplete))
        centres, spreads = every_centre[incomplete], every_spread[incomplete]
    elif mode == "GM":
        centres = spreads = np.full(len(incomplete), np.nan)
    picks, samples, requested, target, reached, by_threshold = _native.plan_mar(
        mode, rows, cols, incomplete, drivers, values[incomplete], max_missing_per_column, missing_rate,
        seed, words, centres, spreads)
    if not reached:
        return [np.zeros(b.shape, dtype=bool) for b in blocks], (int(requested), int(target), 0, False, True)
    if not by_threshold:
        raise ValueError("column 0 both loses cells and drives another column that loses some: its "
                         "cells depend on the order of the removals, which blocks cannot follow")
    by = np.zeros(cols, dtype=np.uint64)
    by[incomplete] = drivers
    keyed = np.zeros(cols)
    keyed[incomplete] = samples
    column_picks = np.zeros(cols, dtype=np.uint64)
    column_picks[incomplete] = picks
    masks = _apply(blocks, KeySpec(mode, by=by, samples=keyed), column_picks)
    return masks, (int(requested), int(target), int(picks.sum()), False, False)


def column_form(blocks: Sequence[Block], mechanism: str, mode: str, *, listed: npt.NDArray[np.bool_],
                counts: npt.NDArray[np.uint64], mean: float = 0.5, variance: float = 0.0,
                seed: int) -> tuple[list[Mask], npt.NDArray[np.uint64]]:
    """The per-column form over row blocks: each block's mask, and the cells removed per column
    as ``_native.amputate_columns`` reports them."""
    cols = _check(blocks, mechanism, mode, variance)
    summed = _counts(blocks, None, cols)
    kind = "MCAR" if mechanism == "MCAR" else mode
    if mechanism != "MAR":
        picks = _native.plan_columns(listed, counts, summed[0])
        centres = None
        if mode == "GM":
            centres, _ = _centres(blocks, mean, variance, summed, [j for j in range(cols) if picks[j] > 0])
        return _apply(blocks, KeySpec(kind, samples=centres, both=True, seed=seed), picks), picks
    # Each listed column's driver from the pairs' correlation sums (two passes in row order), its
    # candidates the rows where the driver holds a number too.
    state = _native.pair_sums(blocks[0], listed)
    for block in blocks[1:]:
        state = _native.pair_sums(block, listed, state)
    for block in blocks:
        state = _native.pair_sums(block, listed, state, deviations=True)
    by = _native.column_drivers(listed, state)
    ordered = np.flatnonzero(listed)
    keys = KeySpec(kind, by=by, both=True)
    every = np.array([[TOP]] * len(ordered), dtype=np.uint64)
    candidates = np.zeros(cols, dtype=np.uint64)
    for b, (block, offset) in enumerate(zip(blocks, _offsets(blocks))):
        below, ties = _native.key_histogram(block, kind, ordered, every, **keys.arguments(b, offset))
        candidates[ordered] += (below + ties)[:, 0]
    picks = _native.plan_columns(listed, counts, candidates)
    if mode == "GM":
        drivers = sorted({int(by[j]) for j in range(cols) if picks[j] > 0})
        centres, _ = _centres(blocks, mean, variance, summed, drivers)
        keys.samples = np.where(listed, centres[by.astype(np.intp)], 0.0)
    return _apply(blocks, keys, picks), picks
