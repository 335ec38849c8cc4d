"""Response patterns (``patterns=``) over row blocks: the rows of the single-machine call
(``_patterns.layout_patterns``) for a table held as blocks (``_plan.Source``), whatever the
split.

A block here is the numeric image of the table columns that the patterns use (ascending), then
the outside drivers they weigh (``_patterns.used_columns``): a row is a candidate when its block
row holds no NaN. A candidate's row-to-pattern key (stream nonce 2) and its noise key in its
pattern (nonce 3) depend only on the seed and its position, and every mean and standard
deviation comes from exactly rounded sums, whose states merge to the same bits however the rows
are split; so the groups, the scores and the amputed rows are those of the single-machine call.
The passes, each a task per block:

1. each block's candidates and whether a used column holds an infinite value (the refusals and
   the counts m_p and a_p follow from their sums), with a first sample of the candidates'
   row-to-pattern order;
2. the group boundaries (the candidate of rank m_1 + ... + m_p - 1 by (key, row)): every block
   hands over its candidates in each boundary's range with their values, and the exact sums of
   each weighted driver over its rows that lie surely in one group; the client places the rows
   handed over and so has each driver's mean over each group;
3. the sums of the drivers' squared deviations (their standard deviations);
4. the sums of each pattern's scores (the weighted sum of its standardised drivers, in the
   single-machine call's float steps), and
5. of their squared deviations: the scores' standardisation, as ``_native.pattern_rows`` finds
   it (3 to 5 only for MAR and MNAR patterns that ampute some rows);
6. each pattern's cut, when it amputes some but not all of its rows: its candidate of rank
   a_p - 1 by (order key, noise key, row), from its blocks' keys (``_native.pattern_keys``) in
   the cut's range; every row up to it goes.

A selection (2 and 6) takes one pass when the candidates it ranks are at most ``COLLECT``: each
block hands over its candidates in the range, sorted, and the client takes the one of the rank.
Larger ones narrow the range first by sample passes: each block hands over SAMPLE of its sorted
candidates in the range at regular steps, and the client bounds by them how many candidates lie
below each sample, keeping the range between the last sample surely below the rank and the
first surely at or above it (about 2 / SAMPLE of the candidates). Pass 1 is the first such
sample of the groups' order; its blocks with at most SAMPLE candidates hand over all of them, so
that the boundaries of a table of up to SAMPLE candidates per block are known after pass 1.
Keys are (key, key, row), distinct since rows are, so a cut has no ties to share: ties of the
order key go to the smaller noise key, then the earlier row, wherever those rows lie.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt

from . import _native, _plan
from ._patterns import (PatternCount, PatternSettings, group_counts, pattern_outcome,
                        refuse_infinite, used_columns)
from ._table import Table

__all__ = ["PatternBlocksLayout", "PatternWork", "mark_pattern_block", "pattern_layout"]

Block = npt.NDArray[np.float64]
Mask = npt.NDArray[np.bool_]
State = npt.NDArray[np.int64]
# Keys of candidates: 3 x n uint64, (first key, second key, row); ascending in that order.
Keys = npt.NDArray[np.uint64]
Key = tuple[int, int, int]
Range = tuple[Key | None, Key | None]  # (low, high]: None is no bound
# A block's answer for one target: its candidates keyed at or below low, those in the range, and
# their keys (all of them, or a sample).
Answer = tuple[int, int, Keys]

# Sampled candidates per block and target in a sample pass, and at most over all blocks and
# targets of a pass; a range of at most COLLECT candidates is handed over whole.
SAMPLE = 512
BUDGET = 1 << 21
COLLECT = 1 << 19

GROUP_NONCE = 2


@dataclass
class Round:
    """A selection pass: a range per open target, the sample size, and whether every block
    hands over all its candidates in each range (else a sample)."""

    ranges: list[Range]
    size: int
    collect: bool


@dataclass
class PatternWork:
    """What a block needs: the block's layout, each pattern's incomplete columns (table
    positions) and weighted drivers (block columns, non-zero weights), and what the passes have
    found so far: the groups' boundaries, the drivers' and scores' standardisations, the cuts."""

    seed: int
    cols: int  # the table's columns: the width of a block's mask
    used: int  # the block's first columns are the used table columns
    incomplete: list[list[int]]
    drivers: list[list[tuple[int, float]]]
    shapes: list[str]
    strengths: list[float]
    mcar: list[bool]
    active: list[int] = field(default_factory=list)  # MAR and MNAR patterns that ampute rows
    zero: int = 0  # patterns before the first one with rows
    boundaries: list[Key] = field(default_factory=list)  # one per pattern ending inside
    standard: dict[int, list[tuple[float, float, bool]]] = field(default_factory=dict)
    z: dict[int, tuple[float, float, bool]] = field(default_factory=dict)
    whole: list[int] = field(default_factory=list)  # patterns that ampute their whole group
    cuts: dict[int, Key] = field(default_factory=dict)


@dataclass
class PatternBlocksLayout:
    """What the passes found: each pattern's counts, the candidates, the cells wanted and
    reached, the amputed rows per pattern, and what marks each block."""

    counts: tuple[PatternCount, ...]
    candidates: int
    wanted: int
    reached: int
    amputed: list[int]
    work: PatternWork
    places: list[_plan.Place]


# ---- what a block computes -------------------------------------------------------------------


def _candidates(block: Block, place: _plan.Place) -> tuple[npt.NDArray[np.intp], npt.NDArray[np.uint64]]:
    """The candidates' positions in the block and their rows of the table (ascending)."""
    local = np.flatnonzero(~np.isnan(block).any(axis=1))
    return local, local.astype(np.uint64) + np.uint64(place.row)


def _group_keys(work: PatternWork, rows: npt.NDArray[np.uint64]) -> Keys:
    first = _native.stream_keys(work.seed, GROUP_NONCE, 0, rows)
    return np.stack([first, np.zeros_like(first), rows])


def _above(keys: Keys, key: Key) -> Mask:
    """Which keys come after ``key``."""
    a, b, c = (np.uint64(v) for v in key)
    k1, k2, r = keys
    return np.asarray((k1 > a) | ((k1 == a) & ((k2 > b) | ((k2 == b) & (r > c)))), dtype=bool)


def _inside(keys: Keys, low: Key | None, high: Key | None) -> Mask:
    inside = np.ones(keys.shape[1], dtype=bool)
    if low is not None:
        inside &= _above(keys, low)
    if high is not None:
        inside &= ~_above(keys, high)
    return inside


def _positions(count: int, size: int) -> npt.NDArray[np.int64]:
    """The positions in a sorted range of ``count`` candidates that a sample of ``size`` takes:
    all of them when they are that few, else the last of each of ``size`` equal steps."""
    if count <= size:
        return np.arange(count, dtype=np.int64)
    return (np.arange(1, size + 1, dtype=np.int64) * count) // size - 1


def _ascending(keys: Keys) -> npt.NDArray[np.intp]:
    """The order of the keys, ascending: by the first key alone when no two share it (the usual
    case, and the quicker sort), else by all three."""
    order = np.argsort(keys[0])
    first = keys[0][order]
    if first.size > 1 and bool((first[1:] == first[:-1]).any()):
        order = np.lexsort(keys[::-1])
    return np.asarray(order, dtype=np.intp)


def _answer(keys: Keys, low: Key | None, high: Key | None, size: int, collect: bool) -> Answer:
    below = 0 if low is None else int((~_above(keys, low)).sum())
    inside = keys[:, _inside(keys, low, high)]
    order = _ascending(inside)
    picked = order if collect else order[_positions(order.size, size)]
    return below, int(order.size), np.ascontiguousarray(inside[:, picked])


def _answers(keys: Keys, round_: Round) -> list[Answer]:
    made: dict[Range, Answer] = {}
    out = []
    for low, high in round_.ranges:
        if (low, high) not in made:
            made[(low, high)] = _answer(keys, low, high, round_.size, round_.collect)
        out.append(made[(low, high)])
    return out


def _group_of(work: PatternWork, keys: Keys) -> npt.NDArray[np.int64]:
    """The pattern of each candidate, once the boundaries are known."""
    group = np.full(keys.shape[1], work.zero, dtype=np.int64)
    for boundary in work.boundaries:
        group += _above(keys, boundary)
    return group


def _scores(block: Block, at: npt.NDArray[np.intp], work: PatternWork, p: int) -> Block:
    """Pattern p's scores of the block's rows ``at`` (of its group), as the single-machine call
    makes them: the weighted sum of each driver standardised over the group, in the same float
    steps."""
    score = np.zeros(at.size)
    for (d, w), (mean, sd, usable) in zip(work.drivers[p], work.standard[p]):
        x = block[at, d]
        z = np.asarray((x - mean) / sd, dtype=np.float64) if usable else np.zeros_like(x)
        score = score + w * z
    return score


def _pattern_keys(block: Block, local: npt.NDArray[np.intp], rows: npt.NDArray[np.uint64],
                  group: npt.NDArray[np.int64], work: PatternWork, p: int) -> tuple[Keys, Mask]:
    """Pattern p's (order key, noise key, row) of its group's candidates in the block, and which
    candidates those are."""
    at = group == p
    members = rows[at]
    if work.mcar[p]:
        found = _native.pattern_keys(work.seed, p, members, None, "RIGHT", 0.0, 0.0, 0.0, True)
    else:
        mean, sd, constant = work.z[p]
        found = _native.pattern_keys(work.seed, p, members, _scores(block, local[at], work, p),
                                     work.shapes[p], work.strengths[p], mean, sd, constant)
    return np.stack([found.order, found.noise, members]), at


def _first_task(block: Block, place: _plan.Place, work: PatternWork,
                round_: Round | None) -> tuple[int, Mask, Answer | None]:
    """Pass 1: the candidates, the used columns holding an infinite value (in any row), and a
    first sample of the candidates' row-to-pattern order."""
    infinite = np.asarray(np.isinf(block[:, :work.used]).any(axis=0), dtype=bool)
    _, rows = _candidates(block, place)
    first = None if round_ is None else _answers(_group_keys(work, rows), round_)[0]
    return int(rows.size), infinite, first


def _group_task(block: Block, place: _plan.Place, work: PatternWork,
                round_: Round) -> list[Answer]:
    _, rows = _candidates(block, place)
    return _answers(_group_keys(work, rows), round_)


def _driver_task(block: Block, place: _plan.Place, work: PatternWork, round_: Round | None,
                 intervals: list[Range], centres: dict[int, list[float]] | None) -> Any:
    """The exact sums of each active pattern's drivers over its group's rows in the block (of
    their squared deviations from ``centres``). Before the boundaries are known (``round_``,
    a collecting round, and each boundary's range in ``intervals``): the answers of the round,
    the sums over the rows surely in each group, and the keys and values of the others."""
    local, rows = _candidates(block, place)
    keys = _group_keys(work, rows)
    answers: list[Answer] = []
    unsure = np.zeros(rows.size, dtype=bool)
    if round_ is None:
        group = _group_of(work, keys)
    else:
        answers = _answers(keys, round_)
        group = np.full(rows.size, work.zero, dtype=np.int64)
        for low, high in intervals:
            assert high is not None
            group += _above(keys, high)
            if low != high:
                unsure |= _inside(keys, low, high)
    sums = {}
    for p in work.active:
        member = np.zeros(block.shape[0], dtype=bool)
        member[local[(group == p) & ~unsure]] = True
        sums[p] = [_native.exact_sum(block[:, d], where=member,
                                     center=None if centres is None else centres[p][i])
                   for i, (d, _) in enumerate(work.drivers[p])]
    values = block[local[unsure]] if work.active else np.zeros((int(unsure.sum()), 0))
    return answers, sums, np.ascontiguousarray(keys[:, unsure]), values


def _score_task(block: Block, place: _plan.Place, work: PatternWork,
                centres: dict[int, float] | None) -> dict[int, tuple[State, int]]:
    """Per active pattern: the exact sum of its scores over its group's rows in the block (of
    their squared deviations from ``centres``), and how many are not finite."""
    local, rows = _candidates(block, place)
    group = _group_of(work, _group_keys(work, rows))
    out = {}
    for p in work.active:
        score = _scores(block, local[group == p], work, p)
        out[p] = (_native.exact_sum(score, center=None if centres is None else centres[p]),
                  int((~np.isfinite(score)).sum()))
    return out


def _cut_task(block: Block, place: _plan.Place, work: PatternWork, patterns: list[int],
              round_: Round) -> list[Answer]:
    local, rows = _candidates(block, place)
    group = _group_of(work, _group_keys(work, rows))
    return [_answer(_pattern_keys(block, local, rows, group, work, p)[0], low, high, round_.size,
                    round_.collect)
            for p, (low, high) in zip(patterns, round_.ranges)]


def mark_pattern_block(block: Block, place: _plan.Place, work: PatternWork) -> Mask:
    """A block's mask (the table's columns): every amputed row of a pattern loses its incomplete
    columns."""
    mask = np.zeros((block.shape[0], work.cols), dtype=bool)
    if not (work.whole or work.cuts):
        return mask
    local, rows = _candidates(block, place)
    group = _group_of(work, _group_keys(work, rows))
    for p in work.whole:
        mask[np.ix_(local[group == p], np.asarray(work.incomplete[p], dtype=np.intp))] = True
    for p, cut in work.cuts.items():
        keys, at = _pattern_keys(block, local, rows, group, work, p)
        mask[np.ix_(local[at][~_above(keys, cut)], np.asarray(work.incomplete[p], dtype=np.intp))] = True
    return mask


# ---- the selection ---------------------------------------------------------------------------


class _Target:
    """The candidate of rank ``rank`` (0-based, ascending keys) of a set of ``bound``
    candidates (None: not known yet), and the range known to hold it."""

    def __init__(self, rank: int, bound: int | None) -> None:
        self.rank = rank
        self.bound = bound
        self.low: Key | None = None
        self.high: Key | None = None
        self.found: Key | None = None
        self.stuck = False

    def ready(self) -> bool:
        """Whether the next round may hand over its whole range."""
        return self.bound is not None and (self.bound <= COLLECT or self.stuck)

    def take(self, answers: Sequence[Answer], size: int) -> None:
        """Narrow the range by every block's answer (or find the key, when each block handed
        over its whole range)."""
        r = self.rank - sum(below for below, _, _ in answers)
        total = sum(count for _, count, _ in answers)
        assert 0 <= r < total, (self.rank, r, total)
        if all(keys.shape[1] == count for _, count, keys in answers):
            keys = np.concatenate([keys for *_, keys in answers], axis=1)
            order = _ascending(keys)
            self.found = _key(keys[:, order[r]])
            return
        # Each block's samples bound its candidates at or below any key: at least those up to
        # its last sample at or below it, at most those before its first sample after it.
        parts, lows, highs, start = [], [], [], 0
        for _, count, keys in answers:
            if count == 0:
                continue
            q = _positions(count, size)
            parts.append(keys)
            lows.append(np.diff(q, prepend=-1))
            highs.append(np.diff(q, append=count))
            start += int(q[0])
        keys = np.concatenate(parts, axis=1)
        order = _ascending(keys)
        least = np.cumsum(np.concatenate(lows)[order])
        most = start + np.cumsum(np.concatenate(highs)[order])
        i = int(np.searchsorted(most, r, side="right")) - 1  # surely below the rank
        j = int(np.searchsorted(least, r + 1, side="left"))  # surely at or above it
        low = self.low if i < 0 else _key(keys[:, order[i]])
        high = self.high if j >= order.size else _key(keys[:, order[j]])
        self.bound = (total if j >= order.size else int(most[j])) - (0 if i < 0 else int(least[i]))
        self.stuck = (low, high) == (self.low, self.high)
        self.low, self.high = low, high


def _key(column: npt.NDArray[np.uint64]) -> Key:
    return (int(column[0]), int(column[1]), int(column[2]))


def _sample_size(blocks: int, targets: int) -> int:
    """SAMPLE, fewer when the blocks and targets are so many that a pass would hand over more
    than BUDGET keys (16 at least)."""
    return max(min(16, SAMPLE), min(SAMPLE, BUDGET // max(1, blocks * targets)))


def _narrow(targets: list[_Target], ask: Callable[[Round], list[list[Answer]]], size: int) -> None:
    """Sample passes until every target is found or may be handed over whole."""
    while True:
        open_ = [t for t in targets if t.found is None]
        if all(t.ready() for t in open_):
            return
        answers = ask(Round([(t.low, t.high) for t in open_], size, False))
        for i, t in enumerate(open_):
            t.take([block[i] for block in answers], size)


def _collect(targets: list[_Target], answers: list[list[Answer]], size: int) -> None:
    """Take a collecting round's answers: every open target is found."""
    for i, t in enumerate([t for t in targets if t.found is None]):
        t.take([block[i] for block in answers], size)
        assert t.found is not None


# ---- the passes ------------------------------------------------------------------------------


def _merged(states: Sequence[State]) -> State:
    total = states[0]
    for state in states[1:]:
        total = _native.exact_sum_merge(total, state)
    return total


def _work(settings: PatternSettings, seed: int, cols: int) -> PatternWork:
    used, used_outside = used_columns(settings)
    at = {j: i for i, j in enumerate(used)}
    outside = {name: len(used) + i for i, name in enumerate(used_outside)}
    drivers = [[(at[key] if kind == "column" else outside[key], w) for (kind, key), w in p.drivers()]
               for p in settings.patterns]
    return PatternWork(seed, cols, len(used), [list(p.incomplete) for p in settings.patterns],
                       drivers, [p.shape for p in settings.patterns],
                       [p.strength for p in settings.patterns],
                       [p.mechanism == "MCAR" for p in settings.patterns])


def _groups(source: _plan.Source, places: list[_plan.Place], work: PatternWork,
            first: list[Answer | None], sizes: list[int], size: int) -> None:
    """The groups' boundaries, and each active pattern's drivers' means and standard
    deviations, into ``work``."""
    n = sum(sizes)
    ends = np.cumsum(sizes)
    work.zero = int((ends == 0).sum())
    inner = [int(e) - 1 for e in ends if 0 < e < n]
    targets = {rank: _Target(rank, n) for rank in sorted(set(inner))}
    listed = list(targets.values())
    if listed:
        for t in listed:
            t.take([answer for answer in first if answer is not None], size)
        _narrow(listed, lambda r: source.each(_group_task, places, work, r), size)
    open_ = [t for t in listed if t.found is None]
    round_ = None
    intervals: list[Range] = []
    if not open_:
        work.boundaries = [targets[rank].found for rank in inner]  # type: ignore[misc]
        if not work.active:
            return
    else:
        round_ = Round([(t.low, t.high) for t in open_], size, True)
        for rank in inner:
            t = targets[rank]
            intervals.append((t.found, t.found) if t.found is not None else (t.low, t.high))
    found = source.each(_driver_task, places, work, round_, intervals, None)
    if round_ is not None:
        _collect(listed, [answers for answers, *_ in found], size)
        work.boundaries = [targets[rank].found for rank in inner]  # type: ignore[misc]
    if not work.active:
        return
    # The rows handed over, placed now that the boundaries are known, join their groups' sums.
    keys = np.concatenate([k for *_, k, _ in found], axis=1)
    values = np.concatenate([v for *_, v in found], axis=0)
    group = _group_of(work, keys)
    means: dict[int, list[float]] = {}
    for p in work.active:
        here = values[group == p]
        means[p] = []
        for i, (d, _) in enumerate(work.drivers[p]):
            state = _merged([sums[p][i] for _, sums, _, _ in found]
                            + [_native.exact_sum(np.ascontiguousarray(here[:, d]))])
            assert _native.exact_sum_count(state) == sizes[p]
            means[p].append(_native.exact_sum_value(state) / sizes[p])
    squares = source.each(_driver_task, places, work, None, [], means)
    for p in work.active:
        work.standard[p] = []
        for i, mean in enumerate(means[p]):
            sd = math.sqrt(_native.exact_sum_value(_merged([s[p][i] for _, s, _, _ in squares]))
                           / sizes[p])
            work.standard[p].append((mean, sd, sd > 0.0 and math.isfinite(sd) and math.isfinite(mean)))


def _standardise_scores(source: _plan.Source, places: list[_plan.Place], work: PatternWork,
                        sizes: list[int]) -> None:
    """Each active pattern's scores' mean, sd and constant flag (two passes), into ``work``."""
    found = source.each(_score_task, places, work, None)
    means: dict[int, float] = {}
    for p in work.active:
        if sum(block[p][1] for block in found):
            raise ValueError("scores must be finite")
        means[p] = _native.exact_sum_value(_merged([block[p][0] for block in found])) / sizes[p]
    found = source.each(_score_task, places, work, means)
    for p in work.active:
        mean = means[p]
        sd = math.sqrt(_native.exact_sum_value(_merged([block[p][0] for block in found])) / sizes[p])
        work.z[p] = (mean, sd, not (sd > 0.0) or not math.isfinite(mean) or not math.isfinite(sd))


def _cuts(source: _plan.Source, places: list[_plan.Place], work: PatternWork, sizes: list[int],
          amputed: list[int]) -> None:
    """The patterns that ampute their whole group, and the cut key of the others, into
    ``work``."""
    work.whole = [p for p, (m, a) in enumerate(zip(sizes, amputed)) if 0 < a == m]
    cut = [p for p, (m, a) in enumerate(zip(sizes, amputed)) if 0 < a < m]
    if not cut:
        return
    targets = [_Target(amputed[p] - 1, sizes[p]) for p in cut]
    size = _sample_size(len(places), len(cut))

    def ask(round_: Round) -> list[list[Answer]]:
        patterns = [p for p, t in zip(cut, targets) if t.found is None]
        return source.each(_cut_task, places, work, patterns, round_)

    _narrow(targets, ask, size)
    if any(t.found is None for t in targets):
        _collect(targets, ask(Round([(t.low, t.high) for t in targets if t.found is None], size,
                                    True)), size)
    work.cuts = {p: t.found for p, t in zip(cut, targets)}  # type: ignore[misc]


def pattern_layout(table: Table, source: _plan.Source, settings: PatternSettings, seed: int,
                   marking: bool = True, stacklevel: int = 5) -> PatternBlocksLayout:
    """A checked ``patterns=`` call over the blocks of ``source`` (see the module): the
    refusals that need the values, each pattern's counts and the call's warnings, and (with
    ``marking``) the cuts that mark each block."""
    rows, cols = sum(source.sizes), table.shape[1]
    used, _ = used_columns(settings)
    work = _work(settings, seed, cols)
    places = _plan._places(source.sizes)
    patterns = len(settings.patterns)
    size = _sample_size(len(places), 1)
    first = source.each(_first_task, places, work,
                        Round([(None, None)], size, False) if patterns > 1 else None)
    n = sum(count for count, _, _ in first)
    infinite = np.zeros(cols, dtype=bool)
    for _, block_infinite, _ in first:
        infinite[used] |= block_infinite
    refuse_infinite(table, infinite, used)
    sizes, amputed, wanted = group_counts(settings, n, rows, cols)
    work.active = [p for p in range(patterns) if not work.mcar[p] and amputed[p] > 0]
    _groups(source, places, work, [answer for *_, answer in first], sizes, size)
    if work.active:
        _standardise_scores(source, places, work, sizes)
    constant = [p in work.active and work.z[p][2] and amputed[p] < sizes[p]
                for p in range(patterns)]
    counts, reached = pattern_outcome(table, settings, sizes, amputed, constant, wanted,
                                      stacklevel)
    if marking:
        _cuts(source, places, work, sizes, amputed)
    return PatternBlocksLayout(counts, n, wanted, reached, amputed, work, places)
