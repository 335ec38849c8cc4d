"""Runs with at most one run per series (``gaps="runs", one_run_per_series=True``): the law of a
tool that gives each of a number of series, drawn without replacement, one run starting
uniformly, with the kit's exact count.

With T = floor(rate * eligible + 0.5), R = floor(T / L) full runs and one short run of
T - R * L cells (when nonzero). The draws come from stream nonce 4 with group = the feature and
item = the sample, the values that dropout takes (``_series.dropout_numbers``):

1. A series (sample, listed feature) can take a full run when one of its stretches of present
   cells has at least L cells. The series are ordered by the first value of their item (ties to
   the earlier feature, then sample); the first R series in that order that can take a run take
   one each: R series uniformly at random without replacement among those that can.
2. The short run goes to the first series in the same order that holds no run and has a stretch
   of at least T - R * L cells.
3. A series with a run of l cells places it uniformly over its P placements (the sum over its
   stretches of S - l + 1): the j-th in step order, j = floor(K * P / 2**64), K the second value
   of its item (sample + 2**41), every placement equally likely (up to a bias below P / 2**64).

When fewer than R series can take a run, every series that can takes one and the short run
still goes to the next that can hold it; the caller warns with both numbers. Every number of a
series depends only on the seed, its sample and its feature, so a block of whole samples
computes its own (``series_numbers``) and only the choice (``run_lengths``) needs them all.
"""

from __future__ import annotations

import warnings
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from ._series import (SECOND_VALUE, SeriesCall, _below, _keys, present_cells, series_target)
from ._warnings import ShortfallWarning

__all__ = ["OneRunChoice", "SeriesNumbers", "one_run_cells", "one_run_mask", "run_lengths",
           "series_numbers", "warn_one_run"]

Mask = npt.NDArray[np.bool_]
Positions = npt.NDArray[np.int64]


# Below this many series a loop over the steps costs more in calls than whole-array passes.
_FEW_SERIES = 64


def _counter(steps: int) -> type[np.signedinteger[Any]]:
    return np.int16 if steps < 1 << 15 else np.int64


def _stretch_ends(cells: Mask) -> npt.NDArray[np.signedinteger[Any]]:
    """For cells [series..., steps, ...] along axis 1: at each cell, the length of the stretch of
    present cells that ends there (0 at a missing cell)."""
    count = np.cumsum(cells, axis=1, dtype=_counter(cells.shape[1]))
    return count - np.maximum.accumulate(np.where(cells, 0, count), axis=1)


def _longest(cells: Mask) -> Positions:
    """For cells [samples, steps, features]: each series' longest stretch of present cells
    (samples by features). With many series a loop over the steps, each step one pass over the
    series (numpy's accumulations along a middle axis are far slower)."""
    if cells[:, 0].size < _FEW_SERIES:
        longest: Positions = _stretch_ends(cells).max(axis=1).astype(np.int64)
        return longest
    run = np.zeros(cells[:, 0].shape, dtype=_counter(cells.shape[1]))
    best = np.zeros_like(run)
    for step in range(cells.shape[1]):
        run += 1
        run *= cells[:, step]
        np.maximum(best, run, out=best)
    return best.astype(np.int64)


def _run_ends(series: Mask, length: Positions, draw: npt.NDArray[np.uint64]) -> Positions:
    """For series [runs, steps] each holding a run of ``length`` cells: the step at which the
    run ends, the j-th (in step order) of the P steps that end ``length`` present cells in a row,
    j = floor(K * P / 2**64) of the series' ``draw`` K."""
    if series.shape[0] < _FEW_SERIES:
        ends = np.cumsum(_stretch_ends(series) >= length[:, None], axis=1, dtype=np.int64)
        chosen = _below(draw, ends[:, -1].astype(np.uint64)).astype(np.int64)
        last: Positions = np.count_nonzero(ends <= chosen[:, None], axis=1).astype(np.int64)
        return last
    counter = _counter(series.shape[1])
    bound = length.astype(counter)
    run = np.zeros(series.shape[0], dtype=counter)
    places = np.zeros(series.shape[0], dtype=np.int64)
    for step in range(series.shape[1]):  # the placements of each series
        run += 1
        run *= series[:, step]
        places += run >= bound
    wanted = _below(draw, places.astype(np.uint64)).astype(np.int64) + 1
    run[:] = 0
    places[:] = 0
    end = np.zeros(series.shape[0], dtype=np.int64)
    for step in range(series.shape[1]):  # the step that ends the wanted one
        run += 1
        run *= series[:, step]
        fits = run >= bound
        places += fits
        end[fits & (places == wanted)] = step
    return end


@dataclass(frozen=True)
class SeriesNumbers:
    """Per listed feature (rows) and sample (columns): the order key, the longest stretch of
    present cells and the present cells of the series."""

    keys: npt.NDArray[np.uint64]
    longest: Positions
    whole: Positions


def series_numbers(present: Mask, samples: int, steps: int, features: list[int], seed: int,
                   first_sample: int = 0) -> SeriesNumbers:
    """The numbers of every series of ``present`` ((samples * steps, features) bool; samples
    first_sample, first_sample + 1, ...) that the choice is made from."""
    items = np.arange(first_sample, first_sample + samples, dtype=np.int64)
    keys = np.stack([_keys(seed, f, items) for f in features]) if samples else np.zeros(
        (len(features), 0), dtype=np.uint64)
    if steps == 0 or samples == 0:
        empty = np.zeros((len(features), samples), dtype=np.int64)
        return SeriesNumbers(keys, empty, empty)
    cells = present.reshape(samples, steps, -1)
    if len(features) != cells.shape[2]:
        cells = cells[:, :, features]
    return SeriesNumbers(keys, np.ascontiguousarray(_longest(cells).T),
                         np.ascontiguousarray(np.count_nonzero(cells, axis=1).T, dtype=np.int64))


@dataclass(frozen=True)
class OneRunChoice:
    """Each series' run length (features by samples, 0 for none) and what the warning says."""

    lengths: Positions
    target: int
    runs: int        # full runs wanted, floor(T / L)
    placed: int      # full runs given
    short: int       # the short run's length (0: none)
    short_placed: bool

    @property
    def removed(self) -> int:
        return int(self.lengths.sum())


def run_lengths(numbers: SeriesNumbers, run_length: int, target: int) -> OneRunChoice:
    """The series that take a run and its length, ``target`` cells in all when room allows."""
    runs, short = divmod(target, run_length)
    lengths = np.zeros(numbers.keys.shape, dtype=np.int64)
    if target == 0 or lengths.size == 0:
        return OneRunChoice(lengths, target, runs, 0, short, False)
    # A stable sort of the keys laid out feature by feature: ties to the earlier feature, then
    # sample.
    order = np.argsort(numbers.keys.ravel(), kind="stable")
    longest = numbers.longest.ravel()[order]
    can = longest >= run_length
    taken = can & (np.cumsum(can) <= runs)
    given = np.zeros(order.size, dtype=np.int64)
    given[taken] = run_length
    placed = int(np.count_nonzero(taken))
    short_placed = False
    if short:
        room = np.flatnonzero(~taken & (longest >= short))
        if room.size:
            given[room[0]] = short
            short_placed = True
    lengths.ravel()[order] = given
    return OneRunChoice(lengths, target, runs, placed, short, short_placed)


def one_run_cells(present: Mask, samples: int, steps: int, features: list[int],
                  lengths: Positions, seed: int, first_sample: int = 0) -> Mask:
    """The mask of each series' run (``lengths[n, s]`` cells of series (s, features[n]), 0 for
    none), placed uniformly over its placements."""
    mask = np.zeros(present.shape, dtype=bool)
    row, sample = np.nonzero(lengths)
    if row.size == 0:
        return mask
    length = lengths[row, sample]
    column = np.asarray(features, dtype=np.int64)[row]
    series = present.reshape(samples, steps, -1)[sample, :, column]  # (runs, steps)
    draw = np.zeros(row.size, dtype=np.uint64)
    for n in np.unique(row):
        at = row == n
        draw[at] = _keys(seed, features[n], sample[at] + first_sample + SECOND_VALUE)
    first = sample * steps + _run_ends(series, length, draw) - length + 1
    offsets = np.arange(int(length.sum())) - np.repeat(np.cumsum(length) - length, length)
    mask[np.repeat(first, length) + offsets, np.repeat(column, length)] = True
    return mask


def warn_one_run(choice: OneRunChoice, run_length: int, stacklevel: int) -> None:
    if choice.removed >= choice.target:
        return
    if choice.placed < choice.runs:
        why = (f"only {choice.placed} series have a stretch of {run_length} present steps for "
               f"their one run ({choice.runs} were needed)")
    else:
        why = (f"no series without a run has a stretch of {choice.short} present steps for the "
               "last, shorter run")
    warnings.warn(f"gaps='runs' with one_run_per_series removed {choice.removed} of the "
                  f"{choice.target} cells requested: {why}", ShortfallWarning,
                  stacklevel=stacklevel)


def one_run_mask(call: SeriesCall, rate: float, seed: int, stacklevel: int) -> tuple[Mask, int]:
    """``gap_mask`` for one run per series: the cells removed ((samples * steps, features)
    bool) and the target T; warns when the runs fall short."""
    assert call.run_length is not None
    present = present_cells(call)
    numbers = series_numbers(present, call.samples, call.steps, call.features, seed)
    choice = run_lengths(numbers, call.run_length, series_target(rate, int(numbers.whole.sum())))
    warn_one_run(choice, call.run_length, stacklevel=stacklevel + 1)
    return one_run_cells(present, call.samples, call.steps, call.features, choice.lengths,
                         seed), choice.target
