"""The smooth mechanism (``mode="LOGISTIC"``) over row blocks: the cells of the single-machine
selection (``_logistic``) on a table held as blocks (``_plan.Source``), whatever the split.

The counts are MAX's plan over the blocks (``_plan``); then, in passes over every block:

1. with ``weights``: the exactly rounded sums of each listed column's drivers over the rows
   where the column and all its drivers hold a number (their means), then of their squared
   deviations (their standard deviations), so that each block makes its rows' weighted scores;
2. the exact sums of each column's finite scores over its candidates and their count (the mean),
   then of the squared deviations (the sd): ``exact_sum`` states merge exactly, so the mean and
   sd are the bits of the single-machine call however the rows are split;
3. each column's cut in the selection's order (order key ascending, that is the double key
   descending, then the MCAR key K, then the row): the order key of its last pick by histogram
   narrowing (``_plan.find_cuts``); when that key is shared by more candidates than the column
   still takes, the K of its last pick among them the same way; the candidates sharing both go
   by row, each block taking its share of them in row order;
4. the marking of each block from the cuts.

The per-cell keys are ``_native.logistic_keys``, the single-machine call's keys bit for bit.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field, replace
from typing import Any

import numpy as np
import numpy.typing as npt

from . import _native, _plan
from ._args import Settings
from ._logistic import (_refuse_infinite, driver_columns, warn_constant,
                        warn_uncorrelated)
from ._outcome import counts_for, fallback_columns, raise_unreachable, warn_fallback
from ._table import Table

__all__ = ["LogisticLayout", "LogisticSetup", "logistic_layout", "mark_logistic_block"]

Block = npt.NDArray[np.float64]
Mask = npt.NDArray[np.bool_]
State = npt.NDArray[np.int64]

# A weighted driver in a block: its column of the block (a table column, or cols + i for the
# i-th outside driver appended to the block), its weight, and its standardisation (mean, sd,
# usable: False when its values are all equal there, so that it adds zeros).
Weighted = tuple[int, float, float, float, bool]


@dataclass
class LogisticSetup:
    """How a block keys the cells of the columns that lose cells (the slots, in column order):
    each slot's score source (a block column, or the weighted drivers), its standardisation, and
    the settings of the call. ``level`` and ``prefix`` tell a histogram what it counts: the order
    keys (level 0), or the MCAR keys of the candidates whose order key is ``prefix[slot]``."""

    targets: npt.NDArray[np.uint64]
    sources: list[int]  # a block column per slot; -1 for a weighted score
    weighted: list[list[Weighted]]
    shape: str
    strength: float
    seed: int
    cols: int
    protect: bool = False
    nan_last: bool = False
    means: npt.NDArray[np.float64] = field(default_factory=lambda: np.zeros(0))
    sds: npt.NDArray[np.float64] = field(default_factory=lambda: np.zeros(0))
    constant: npt.NDArray[np.bool_] = field(default_factory=lambda: np.zeros(0, bool))
    level: int = 0
    prefix: npt.NDArray[np.uint64] = field(default_factory=lambda: np.zeros(0, np.uint64))

    def slot(self, column: int) -> int:
        return int(np.flatnonzero(self.targets == column)[0])


@dataclass
class Cut:
    """A slot's cut: every candidate with order key below ``order`` goes; of those at it, every
    one (``whole``) or those with K below ``mcar``, and of those at both, each block's quota."""

    slot: int
    order: int
    whole: bool
    mcar: int = 0
    quotas: list[int] = field(default_factory=list)


@dataclass
class LogisticLayout:
    """What the passes found: per column the cells it was to lose (``counts``) and loses
    (``removed``), its candidates, whether its scores were all equal, MAR's drivers; the table
    form's outcome; and what marks each block (the setup, the cuts, the places; ``every`` the
    slots that lose all their candidates)."""

    counts: npt.NDArray[np.uint64]
    removed: npt.NDArray[np.uint64]
    candidates: npt.NDArray[np.uint64]
    constant: npt.NDArray[np.bool_]
    drivers: npt.NDArray[np.int64] | None
    outcome: tuple[int, int, int, bool] | None
    present: npt.NDArray[np.uint64]
    setup: LogisticSetup | None
    cuts: list[Cut]
    every: list[int]
    places: list[_plan.Place]


# ---- what a block computes ------------------------------------------------------------------


def _weighted_where(block: Block, target: int, drivers: list[Weighted]) -> Mask:
    where = ~np.isnan(block[:, target])
    for d, *_ in drivers:
        where &= ~np.isnan(block[:, d])
    return where


def _scores(block: Block, setup: LogisticSetup, slots: list[int]) -> Block:
    """The scores of the slots' columns in the block's rows (a column per slot), as
    ``_smooth.weighted_scores`` makes them for the whole table."""
    out = np.empty((block.shape[0], len(slots)))
    for i, s in enumerate(slots):
        if setup.sources[s] >= 0:
            out[:, i] = block[:, setup.sources[s]]
            continue
        drivers = setup.weighted[s]
        total = np.zeros(block.shape[0])
        for d, w, mean, sd, usable in drivers:
            z = (block[:, d] - mean) / sd if usable else np.zeros(block.shape[0])
            total = total + w * z
        total[~_weighted_where(block, int(setup.targets[s]), drivers)] = np.nan
        out[:, i] = total
    return out


def _protected(block: Block, place: _plan.Place, setup: LogisticSetup) -> Any:
    if not setup.protect:
        return None
    return _native.protected_columns(setup.seed, setup.cols, place.row, block.shape[0],
                                     place.stream).columns


def _driver_sums_task(block: Block, place: _plan.Place, setup: LogisticSetup,
                      centres: list[list[float]] | None) -> list[list[State]]:
    """Per slot and weighted driver: the exact sum of its values (``centres`` None) or of their
    squared deviations from its mean, over the rows where the column and its drivers hold a
    number."""
    out = []
    for s, drivers in enumerate(setup.weighted):
        where = _weighted_where(block, int(setup.targets[s]), drivers) if drivers else None
        out.append([_native.exact_sum(np.ascontiguousarray(block[:, d]), where=where,
                                      center=None if centres is None else centres[s][i])
                    for i, (d, *_) in enumerate(drivers)])
    return out


def _score_sums_task(block: Block, place: _plan.Place, setup: LogisticSetup,
                     means: npt.NDArray[np.float64] | None) -> list[tuple[State, int, int, float]]:
    """Per slot: the exact sum of the finite scores of its candidates (``means`` None) or of
    their squared deviations from its mean, their count, the candidates, and the plain sum of
    the squared finite scores."""
    slots = list(range(len(setup.targets)))
    scores = _scores(block, setup, slots)
    protected = _protected(block, place, setup)
    out = []
    for s in slots:
        j = int(setup.targets[s])
        x = scores[:, s]
        candidate = ~np.isnan(block[:, j])
        if protected is not None:
            candidate &= np.asarray(protected) != j
        if not setup.nan_last:
            candidate &= ~np.isnan(x)
        finite = candidate & np.isfinite(x)
        out.append((_native.exact_sum(np.ascontiguousarray(x), where=finite,
                                      center=None if means is None else float(means[s])),
                    int(finite.sum()), int(candidate.sum()), float(np.dot(x[finite], x[finite]))))
    return out


def _deviations_sample_task(block: Block, place: _plan.Place, setup: LogisticSetup,
                            means: npt.NDArray[np.float64], near: LogisticSetup,
                            fraction: float) -> tuple[Any, list[npt.NDArray[np.uint64]]]:
    """``_score_sums_task`` of the deviations, and a sample of every slot's order keys under the
    ``near`` standardisation (the exact means, an sd from plain sums)."""
    return (_score_sums_task(block, place, setup, means),
            _sample_task(block, place, near, list(range(len(setup.targets))), fraction))


def _keys(block: Block, place: _plan.Place, setup: LogisticSetup, slots: list[int]) -> Any:
    picked = np.array(slots, dtype=np.intp)
    return _native.logistic_keys(
        block, setup.targets[picked], _scores(block, setup, slots), setup.shape, setup.strength,
        setup.seed, setup.means[picked], setup.sds[picked], setup.constant[picked],
        row_offset=place.row, protected=_protected(block, place, setup), nan_last=setup.nan_last)


def _histogram_task(block: Block, place: _plan.Place, setup: LogisticSetup,
                    columns: npt.NDArray[np.uint64],
                    thresholds: npt.NDArray[np.uint64]) -> tuple[Any, Any]:
    """As ``_native.key_histogram``: per listed column and threshold, the candidates keyed below
    it and at it (order keys at level 0; MCAR keys of those at the prefix at level 1)."""
    slots = [setup.slot(int(c)) for c in columns]
    found = _keys(block, place, setup, slots)
    below = np.zeros(thresholds.shape, dtype=np.uint64)
    ties = np.zeros(thresholds.shape, dtype=np.uint64)
    for i, s in enumerate(slots):
        candidate = found.candidate[:, i]
        if setup.level == 0:
            keys = found.order[candidate, i]
        else:
            keys = found.mcar[candidate & (found.order[:, i] == setup.prefix[s]), i]
        keys = np.sort(keys)
        lo = np.searchsorted(keys, thresholds[i], side="left")
        hi = np.searchsorted(keys, thresholds[i], side="right")
        below[i], ties[i] = lo, hi - lo
    return below, ties


def mark_logistic_block(block: Block, place: _plan.Place, setup: LogisticSetup | None,
                        cuts: list[Cut], every: list[int], b: int) -> Mask:
    """Block b's mask under the cuts (its own quotas of the candidates at both keys)."""
    mask = np.zeros((block.shape[0], block.shape[1] if setup is None else setup.cols), dtype=bool)
    if setup is None or not (cuts or every):
        return mask
    slots = [c.slot for c in cuts] + every
    found = _keys(block, place, setup, slots)
    for i, cut in enumerate(cuts):
        candidate, order, mcar = found.candidate[:, i], found.order[:, i], found.mcar[:, i]
        at = candidate & (order == np.uint64(cut.order))
        taken = candidate & (order < np.uint64(cut.order))
        if cut.whole:
            taken |= at
        else:
            taken |= at & (mcar < np.uint64(cut.mcar))
            rows = np.flatnonzero(at & (mcar == np.uint64(cut.mcar)))[:cut.quotas[b]]
            taken[rows] = True
        mask[:, int(setup.targets[cut.slot])] = taken
    for i, s in enumerate(every, start=len(cuts)):
        mask[:, int(setup.targets[s])] = found.candidate[:, i]
    return mask


# ---- the passes ---------------------------------------------------------------------------


def _merged(states: list[State]) -> State:
    total = states[0]
    for state in states[1:]:
        total = _native.exact_sum_merge(total, state)
    return total


def _driver_standardisations(source: _plan.Source, setup: LogisticSetup,
                             places: list[_plan.Place]) -> None:
    """Each weighted driver's mean and sd over its column's rows (two passes), into the setup."""
    if not any(setup.weighted):
        return
    rows_of = [0] * len(setup.targets)  # the rows where the column and its drivers hold a number
    found = source.each(_driver_sums_task, places, setup, None)
    means: list[list[float]] = []
    for s, drivers in enumerate(setup.weighted):
        states = [[block[s][i] for block in found] for i in range(len(drivers))]
        rows_of[s] = _native.exact_sum_count(_merged(states[0])) if drivers else 0
        n = rows_of[s]
        means.append([_native.exact_sum_value(_merged(st)) / n if n else 0.0 for st in states])
    found = source.each(_driver_sums_task, places, setup, means)
    for s, drivers in enumerate(setup.weighted):
        n = rows_of[s]
        done = []
        for i, (d, w, *_) in enumerate(drivers):
            mean = means[s][i]
            sd = math.sqrt(_native.exact_sum_value(_merged([block[s][i] for block in found])) / n) if n else 0.0
            usable = bool(n) and sd > 0.0 and math.isfinite(sd) and math.isfinite(mean)
            done.append((d, w, mean, sd, usable))
        setup.weighted[s] = done


def _standardise(source: _plan.Source, setup: LogisticSetup, places: list[_plan.Place],
                 fraction: float = 0.0,
                 first: list[Any] | None = None) -> tuple[npt.NDArray[np.uint64], list[Any] | None]:
    """Each slot's mean, sd and constant flag into the setup (two passes, or one given
    ``first``, each block's score sums of every column); its candidates, and (``fraction`` > 0)
    each block's sample of every slot's order keys, drawn in the second pass under a near
    standardisation: the keys bracket the cuts, and a bracket that misses costs passes, never
    cells."""
    width = len(setup.targets)
    if first is None:
        found = source.each(_score_sums_task, places, setup, None)
    else:
        found = [[block[int(j)] for j in setup.targets] for block in first]
    finite = np.array([sum(block[s][1] for block in found) for s in range(width)], dtype=np.int64)
    candidates = np.array([sum(block[s][2] for block in found) for s in range(width)], dtype=np.uint64)
    means = np.full(width, np.nan)
    for s in range(width):
        if finite[s]:
            means[s] = _native.exact_sum_value(_merged([block[s][0] for block in found])) / int(finite[s])
    setup.means = means
    drawn = None
    if fraction:
        squares = np.array([sum(block[s][3] for block in found) for s in range(width)])
        with np.errstate(invalid="ignore", divide="ignore"):
            near_sds = np.sqrt(np.maximum(squares / finite - means * means, 0.0))
        near = replace(setup, sds=near_sds, constant=~(near_sds > 0.0) | ~np.isfinite(means)
                       | ~np.isfinite(near_sds))
        both = source.each(_deviations_sample_task, places, setup, np.nan_to_num(means), near,
                           fraction)
        found, drawn = [b[0] for b in both], [b[1] for b in both]
    else:
        found = source.each(_score_sums_task, places, setup, np.nan_to_num(means))
    sds = np.full(width, np.nan)
    constant = np.ones(width, dtype=bool)
    for s in range(width):
        if finite[s]:
            sds[s] = math.sqrt(_native.exact_sum_value(_merged([block[s][0] for block in found]))
                               / int(finite[s]))
            constant[s] = not (sds[s] > 0.0) or not math.isfinite(means[s]) or not math.isfinite(sds[s])
    setup.sds, setup.constant = sds, constant
    return candidates, drawn


def _cuts(source: _plan.Source, setup: LogisticSetup, takes: npt.NDArray[np.uint64],
          candidates: npt.NDArray[np.uint64], places: list[_plan.Place],
          drawn: list[Any] | None = None) -> tuple[list[Cut], list[int]]:
    """The cut of every slot that takes some but not all of its candidates (by brackets from
    ``drawn``, each block's sample of every slot's order keys, when the source asks for one)."""
    every = [s for s in range(len(takes)) if takes[s] > 0 and takes[s] == candidates[s]]
    open_ = [s for s in range(len(takes)) if 0 < takes[s] < candidates[s]]
    if not open_:
        return [], every
    fraction = _plan.sample_fraction(source)
    if fraction and drawn is not None:
        return _bracketed_cuts(source, setup, takes, places, open_, fraction, drawn), every
    return _narrowed_cuts(source, setup, takes, places, open_), every


def _narrowed_cuts(source: _plan.Source, setup: LogisticSetup, takes: npt.NDArray[np.uint64],
                   places: list[_plan.Place], open_: list[int]) -> list[Cut]:
    """The cuts of the ``open_`` slots by histogram narrowing."""
    targets = [(int(setup.targets[s]), int(takes[s]) - 1) for s in open_]
    found = _plan.find_cuts(source, setup, targets, places, task=_histogram_task)  # type: ignore[arg-type]
    cuts: dict[int, Cut] = {}
    tied: list[tuple[int, int]] = []
    prefix = np.zeros(len(takes), dtype=np.uint64)
    for s, (order, below, ties) in zip(open_, found):
        want = int(takes[s]) - below  # of the candidates at the order key
        cuts[s] = Cut(s, order, want == sum(ties))
        if not cuts[s].whole:
            prefix[s] = order
            tied.append((int(setup.targets[s]), want - 1))
    if tied:
        level = replace(setup, level=1, prefix=prefix)
        ranked = [s for s in open_ if not cuts[s].whole]
        for s, (_, rank), (mcar, below, ties) in zip(ranked, tied, _plan.find_cuts(
                source, level, tied, places, task=_histogram_task)):  # type: ignore[arg-type]
            quota = rank + 1 - below
            quotas = []
            for count in ties:
                quotas.append(min(quota, count))
                quota -= quotas[-1]
            cuts[s].mcar, cuts[s].quotas = mcar, quotas
    return [cuts[s] for s in open_]


# ---- cuts bracketed by a sample (see ``_plan.bracketed_cuts``): the pass of the sds samples each
# slot's order keys, one pass hands back the candidates below each bracket and the (order, MCAR)
# keys inside it, which give both levels of the cut and each block's quota at once.


def _sample_task(block: Block, place: _plan.Place, setup: LogisticSetup, slots: list[int],
                 fraction: float) -> list[npt.NDArray[np.uint64]]:
    found = _keys(block, place, setup, slots)
    picked = np.zeros(block.shape[0], dtype=bool)
    picked[_plan.sampled_rows(block.shape[0], place, fraction)] = True
    return [found.order[found.candidate[:, i] & picked, i] for i in range(len(slots))]


def _bracket_task(block: Block, place: _plan.Place, setup: LogisticSetup, slots: list[int],
                  lows: list[int], highs: list[int], cap: int) -> list[tuple[int, Any]]:
    """Per slot: the candidates with order key below its low key, and the (order, MCAR) keys of
    those from it to its high key in row order (None when more than ``cap``)."""
    found = _keys(block, place, setup, slots)
    out: list[tuple[int, Any]] = []
    for i in range(len(slots)):
        candidate = found.candidate[:, i]
        order, mcar = found.order[candidate, i], found.mcar[candidate, i]
        inside = (order >= np.uint64(lows[i])) & (order <= np.uint64(highs[i]))
        below = int(np.count_nonzero(order < np.uint64(lows[i])))
        kept = (order[inside], mcar[inside]) if np.count_nonzero(inside) <= cap else None
        out.append((below, kept))
    return out


def _bracketed_cuts(source: _plan.Source, setup: LogisticSetup, takes: npt.NDArray[np.uint64],
                    places: list[_plan.Place], open_: list[int], fraction: float,
                    drawn: list[Any]) -> list[Cut]:
    drawn = [[keys[s] for s in open_] for keys in drawn]
    brackets = [_plan.sample_bracket(np.sort(np.concatenate([block[i] for block in drawn])),
                                     int(takes[s]) - 1, fraction) for i, s in enumerate(open_)]
    cap = _plan.bracket_cap(source, [inside for _, _, inside in brackets])
    found = source.each(_bracket_task, places, setup, open_, [lo for lo, _, _ in brackets],
                        [hi for _, hi, _ in brackets], cap)
    cuts: dict[int, Cut] = {}
    again = []
    for i, s in enumerate(open_):
        below = sum(block[i][0] for block in found)
        kept = [block[i][1] for block in found]
        rank = int(takes[s]) - 1
        inside = sum(len(k[0]) for k in kept if k is not None)
        if below > rank or any(k is None for k in kept) or below + inside <= rank:
            again.append(s)
            continue
        orders = np.concatenate([k[0] for k in kept])
        order = np.sort(orders)[rank - below]
        want = int(takes[s]) - below - int(np.count_nonzero(orders < order))
        at = [k[1][k[0] == order] for k in kept]  # MCAR keys at the order key, per block
        cut = Cut(s, int(order), want == sum(len(a) for a in at))
        if not cut.whole:
            mcar = np.sort(np.concatenate(at))[want - 1]
            quota = want - int(sum(np.count_nonzero(a < mcar) for a in at))
            for a in at:
                cut.quotas.append(min(quota, int(np.count_nonzero(a == mcar))))
                quota -= cut.quotas[-1]
            cut.mcar = int(mcar)
        cuts[s] = cut
    if again:
        for cut in _narrowed_cuts(source, setup, takes, places, again):
            cuts[cut.slot] = cut
    return [cuts[s] for s in open_]


def _every_column(settings: Settings, seed: int, cols: int,
                  protect: bool) -> tuple[Any, tuple[Any, ...]]:
    """MNAR's score sums of every column (each scored by its own values), as a task for the
    counting pass when passes are costly: the columns that lose cells are picked from them once
    the plan is known, which saves the pass of the means."""
    every = LogisticSetup(np.arange(cols, dtype=np.uint64), list(range(cols)),
                          [[] for _ in range(cols)], settings.shape, settings.strength, seed, cols,
                          protect, protect)
    return _score_sums_task, (every, None)


def _refuse(table: Table, infinite: npt.NDArray[np.bool_], columns: Any, role: str) -> None:
    _refuse_infinite(table, np.zeros((0, 0)), columns, role, infinite)


def logistic_layout(table: Table, source: _plan.Source, settings: Settings, seed: int,
                    outside: int = 0, quantities: npt.NDArray[np.bool_] | None = None,
                    marking: bool = True, stacklevel: int = 5) -> LogisticLayout:
    """LOGISTIC over the blocks of ``source`` (a table of ``table``'s columns, then ``outside``
    columns of outside drivers, in the order of ``settings.smooth.outside``): the counts, the
    standardisations and (with ``marking``) the cuts; the warnings of the single-machine call.
    MAR's per-column drivers are chosen among the ``quantities`` (None: every column)."""
    cols = source.cols - outside
    rows = sum(source.sizes)
    first: list[Any] | None = None  # the score sums of every column, from the counting pass
    own_counts = settings.form == "table" and settings.mechanism == "MNAR"
    if not own_counts:  # MNAR's table form counts in its plan's pass (present whatever is protected)
        beside = None
        if (settings.mechanism == "MNAR" and settings.smooth.weights is None
                and _plan.sample_fraction(source)):
            beside = _every_column(settings, seed, cols, protect=False)
        places, counts, _, _, first = _plan.counted_sample(source, 0, False, 0.0, beside)
        first = first or None
        present = np.asarray(counts[0][:cols], dtype=np.uint64)
        infinite = _plan.infinite_columns(counts)[:cols]
    drivers = None
    outcome = None
    sources: list[int] = []
    weighted: list[list[Weighted]] = []
    protect = nan_last = False
    if settings.form == "table":
        nan_last = True
        if settings.mechanism == "MNAR":
            beside = _every_column(settings, seed, cols, protect=True) if _plan.sample_fraction(
                source) else None
            layout = _plan.table_layout(source, "MNAR", "MAX",
                                        max_missing_per_column=settings.max_missing_per_column,
                                        missing_rate=settings.rate, seed=seed, marking=False,
                                        beside=beside)
            first = layout.beside or None
            present, infinite = layout.present[:cols], layout.infinite[:cols]
            _refuse(table, infinite, range(cols), "MNAR scores every column's own values")
            picks = np.asarray(layout.picks, dtype=np.uint64)
            places, protect = layout.places, True
            targets = np.flatnonzero(picks > 0)
            sources = [int(j) for j in targets]
        else:
            layout = _plan.table_layout(source, "MAR", "MAX",
                                        max_missing_per_column=settings.max_missing_per_column,
                                        missing_rate=settings.rate, seed=seed, marking=False)
            assert layout.outcome is not None and layout.drivers is not None
            warn_fallback(table, fallback_columns(np.flatnonzero(layout.drivers >= 0), layout.unusable),
                          stacklevel)
            if layout.outcome[4]:
                raise_unreachable(layout.outcome[1], layout.outcome[2])
            picks = np.asarray(layout.picks, dtype=np.uint64)
            drivers = layout.drivers
            targets = np.flatnonzero(picks > 0)
            sources = [int(drivers[j]) for j in targets]
            _refuse(table, infinite, sorted(set(sources)),
                    "MAR scores each incomplete column by its driver's values")
        assert layout.outcome is not None
        requested, target = int(layout.outcome[0]), int(layout.outcome[1])
        ended_short = bool(layout.outcome[3]) if settings.mechanism == "MNAR" else False
    else:
        picks = counts_for(present, settings.rates)
        targets = np.flatnonzero(settings.listed)
        smooth = settings.smooth
        if smooth.weights is not None:
            names = list(smooth.outside)
            used = sorted({key for j in targets for (kind, key), w in smooth.weights[int(j)]
                           if kind == "column" and w != 0.0})
            _refuse(table, infinite, used, "its values drive a listed column")
            for j in targets:
                sources.append(-1)
                weighted.append([(int(key) if kind == "column" else cols + names.index(key), w,
                                  0.0, 0.0, False)
                                 for (kind, key), w in smooth.weights[int(j)] if w != 0.0])
        elif settings.mechanism == "MNAR":
            _refuse(table, infinite, targets, "MNAR scores each listed column's own values")
            sources = [int(j) for j in targets]
        else:
            allowed = driver_columns(np.ones(cols, dtype=bool) if quantities is None else quantities,
                                     settings.listed)
            state = source.chain(_plan._pair_sums_task, None, settings.listed, False)
            state = source.chain(_plan._pair_sums_task, state, settings.listed, True)
            chosen = _native.column_drivers(settings.listed, state, allowed)
            warn_uncorrelated(table, np.asarray(chosen.fallback, dtype=bool) & settings.listed,
                              allowed, stacklevel)
            by = np.asarray(chosen.drivers, dtype=np.int64)
            drivers = np.where(settings.listed, by, -1)
            sources = [int(by[j]) for j in targets]
            _refuse(table, infinite, sorted(set(sources)), "its values drive a listed column")
    setup = LogisticSetup(np.asarray(targets, dtype=np.uint64), sources, weighted or [[] for _ in sources],
                        settings.shape, settings.strength, seed, cols, protect, nan_last)
    candidates = np.zeros(cols, dtype=np.uint64)
    constant = np.zeros(cols, dtype=bool)
    removed = np.zeros(cols, dtype=np.uint64)
    cuts: list[Cut] = []
    every: list[int] = []
    if len(targets) and rows:
        _driver_standardisations(source, setup, places)
        found, drawn = _standardise(source, setup, places, _plan.sample_fraction(source), first)
        candidates[targets] = found
        constant[targets] = setup.constant
        takes = np.minimum(picks[targets], found)
        removed[targets] = takes
        if marking:
            cuts, every = _cuts(source, setup, takes, found, places, drawn)
    if settings.form == "table":
        outcome = (requested, target, int(removed.sum()), ended_short)
    return LogisticLayout(picks, removed, candidates, constant & (picks > 0 if settings.form == "table"
                                                                  else settings.listed),
                          drivers, outcome, present, setup, cuts, every, places)
