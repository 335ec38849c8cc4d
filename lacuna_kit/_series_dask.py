"""Runs and dropout on a Dask array [samples, steps, features] chunked along samples only: the
same cells as the call on the computed array with the same seed, whatever the chunks.

Every draw is keyed by (seed, sample, feature, step) (see ``_series``), so a block of whole
samples makes its own draws; what ties the blocks together is decided on the client from a few
passes, each one Dask computation of a task per block that hands back only small numbers:

- runs: one pass for each block's present cells of the listed features and its slots; the cut
  that takes the R smallest slots by (key, feature, item) is narrowed by the kit's threshold
  search over keys (``_plan.find_cuts``, a pass per round, each round cutting the key range
  256-fold), with one more pass for the slots sharing the last key when they are more than
  still wanted (ties go to the earlier feature, then item); when there is a short run, a pass
  for each block's free place with the smallest third value;
- dropout: one pass for the numbers of every series (its order key, the cells its drawn step
  removes, its present cells), from which the client decides each series' loss.

The result is lazy: per block one task marks its cells from the plan, and the result restores
the block as the in-memory call restores the array. Chunks along steps or features are refused.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any, NamedTuple

import dask
import dask.array as da
import numpy as np
import numpy.typing as npt

from . import _native, _plan
from ._progress import compute
from ._restore import apply_mask
from ._series import (RunOutcome, dropout_cells, dropout_counts,
                      dropout_numbers, present_of_array, series_target, warn_runs)
from ._table import describe

__all__ = ["SeriesPlan", "series_plan", "series_result"]

Mask = npt.NDArray[np.bool_]
ALL = (1 << 64) - 1


def _present(block: npt.NDArray[Any]) -> Mask:
    """(samples * steps, features) bool, C-contiguous: the block's cells holding a value."""
    return present_of_array(block.reshape(-1, block.shape[2]))


@dataclass(frozen=True)
class Setup:
    """What every block's task of runs takes."""

    seed: int
    steps: int
    features: npt.NDArray[np.uint64]
    run_length: int

    def arguments(self, first: int) -> dict[str, Any]:
        return {"seed": self.seed, "steps": self.steps, "first_sample": first,
                "features": self.features, "run_length": self.run_length}


class _Blocks:
    """The blocks of the array as the threshold search's source: a pass is one computation
    (``_progress.compute``) of a task per block, which gets the block's present cells and its
    first sample."""

    def __init__(self, data: Any) -> None:
        self.parts = list(data.to_delayed()[:, 0, 0])
        self.sizes = [int(n) for n in data.chunks[0]]
        self.firsts = [int(n) for n in np.cumsum([0] + self.sizes)[:-1]]

    def each(self, task: Callable[..., Any], places: Sequence[_plan.Place], *args: Any) -> list[Any]:
        tasks = [dask.delayed(_on_present)(part, first, task, place, *args)
                 for part, first, place in zip(self.parts, self.firsts, places)]
        return compute(*tasks)


class SampleBlock(NamedTuple):
    """What a block's task gets: its present cells, its first sample and its samples."""

    present: Mask
    first: int
    samples: int


def _on_present(block: Any, first: int, task: Callable[..., Any], place: _plan.Place,
                *args: Any) -> Any:
    values = np.asarray(block)
    return task(SampleBlock(_present(values), first, values.shape[0]), place, *args)


def _counts_task(block: SampleBlock, place: _plan.Place, setup: Setup,
                 features: list[int]) -> tuple[int, int]:
    """The block's present cells of the listed features, and its slots."""
    present, first, _ = block
    eligible = int(np.count_nonzero(present[:, features]))
    if eligible == 0:
        return 0, 0
    return eligible, len(_native.run_slot_keys(present=present, **setup.arguments(first)))


def _histogram_task(block: SampleBlock, place: _plan.Place, setup: Setup,
                    columns: npt.NDArray[np.uint64],
                    thresholds: npt.NDArray[np.uint64]) -> tuple[Any, Any]:
    """The block's slots keyed below each threshold, and keyed at it (one target: the slots)."""
    present, first, _ = block
    keys = np.sort(_native.run_slot_keys(present=present, **setup.arguments(first)))
    below = np.searchsorted(keys, thresholds, side="left").astype(np.uint64)
    upto = np.searchsorted(keys, thresholds, side="right").astype(np.uint64)
    return below, upto - below


def _ties_task(block: SampleBlock, place: _plan.Place, setup: Setup,
               key: int) -> npt.NDArray[np.uint64]:
    present, first, _ = block
    return np.asarray(_native.run_ties(present=present, key=key, **setup.arguments(first)))


def _runs_of(present: Mask, first: int, setup: Setup, cut: tuple[int, int, int] | None) -> Mask:
    if cut is None:
        return np.zeros(present.shape, dtype=bool)
    return np.asarray(_native.place_runs(present=present, cut_key=cut[0], cut_feature=cut[1],
                                         cut_item=cut[2], **setup.arguments(first)))


def _short_task(block: SampleBlock, place: _plan.Place, setup: Setup,
                cut: tuple[int, int, int] | None, length: int) -> tuple[int, int, int] | None:
    present, first, _ = block
    mask = _runs_of(present, first, setup, cut)
    found = _native.short_run_place(present=present, mask=mask, length=length,
                                    **setup.arguments(first))
    return None if found is None else (int(found[0]), int(found[1]), int(found[2]))


def _dropout_task(block: SampleBlock, place: _plan.Place, seed: int, steps: int,
                  features: list[int]) -> Any:
    return dropout_numbers(block.present, block.samples, steps, features, seed, block.first)


@dataclass(frozen=True)
class SeriesPlan:
    """What the blocks are marked from: runs (``setup``, the slot cut, the short run's place and
    length) or dropout (each series' loss, features by samples)."""

    gaps: str
    target: int
    features: list[int]
    steps: int
    setup: Setup | None = None
    cut: tuple[int, int, int] | None = None
    short: tuple[int, int] | None = None  # (feature, first item) of the short run
    short_length: int = 0
    counts: npt.NDArray[np.int64] | None = None


def _slot_cut(source: _Blocks, setup: Setup, take: int, capacity: int) -> tuple[int, int, int] | None:
    """The last of the ``take`` smallest slots by (key, feature, item) as that triple; None for
    no runs, all ones for every slot."""
    if take == 0:
        return None
    if take >= capacity:
        return ALL, ALL, ALL
    places = [_plan.Place(0) for _ in source.sizes]
    ((key, below, ties),) = _plan.find_cuts(source, setup, [(0, take - 1)], places,  # type: ignore[arg-type]
                                            task=_histogram_task)
    quota = take - below
    if quota == sum(ties):
        return key, ALL, ALL
    pairs = np.concatenate([p.reshape(-1, 2) for p in source.each(_ties_task, places, setup, key)])
    order = np.lexsort((pairs[:, 1], pairs[:, 0]))
    feature, item = pairs[order[quota - 1]]
    return key, int(feature), int(item)


def series_plan(data: Any, gaps: str, features: list[int], run_length: int | None,
                rate: float, seed: int, stacklevel: int) -> SeriesPlan:
    """The passes over the blocks; warns as the in-memory call does (``stacklevel``: the
    caller's line as this function sees it)."""
    source = _Blocks(data)
    steps = int(data.shape[1])
    places = [_plan.Place(0) for _ in source.sizes]
    if gaps == "DROPOUT":
        found = source.each(_dropout_task, places, seed, steps, features)
        keys = np.concatenate([n.keys for n in found], axis=1)
        drawn = np.concatenate([n.drawn for n in found], axis=1)
        whole = np.concatenate([n.whole for n in found], axis=1)
        target = series_target(rate, int(whole.sum()))
        return SeriesPlan(gaps, target, features, steps,
                          counts=dropout_counts(keys, drawn, whole, target))
    assert run_length is not None
    setup = Setup(seed, steps, np.asarray(features, dtype=np.uint64), run_length)
    counted = source.each(_counts_task, places, setup, features)
    target = series_target(rate, sum(e for e, _ in counted))
    capacity = sum(c for _, c in counted)
    runs, short = divmod(target, run_length)
    cut = _slot_cut(source, setup, min(runs, capacity), capacity)
    pick: tuple[int, int, int] | None = None
    if short and runs <= capacity:
        found = [p for p in source.each(_short_task, places, setup, cut, short) if p is not None]
        pick = min(found) if found else None
    outcome = RunOutcome(np.zeros((0, 0), dtype=bool), target,
                         min(runs, capacity) * run_length + (short if pick else 0), runs,
                         capacity, short, pick is not None)
    warn_runs(outcome, run_length, stacklevel=stacklevel + 1)
    return SeriesPlan(gaps, target, features, steps, setup, cut,
                      None if pick is None else (pick[1], pick[2]), short)


def _marked_block(block: npt.NDArray[Any], plan: SeriesPlan,
                  block_info: dict[Any, Any] | None = None) -> Mask:
    """A block's mask [samples, steps, features] from the plan."""
    first = 0 if block_info is None else int(block_info[0]["array-location"][0][0])
    present = _present(block)
    samples = block.shape[0]
    if plan.gaps == "DROPOUT":
        assert plan.counts is not None
        counts = plan.counts[:, first:first + samples]
        mask = dropout_cells(present, samples, plan.steps, plan.features, counts)
    else:
        assert plan.setup is not None
        mask = _runs_of(present, first, plan.setup, plan.cut)
        if plan.short is not None:
            feature, item = plan.short
            row = item - first * plan.steps
            if 0 <= row < mask.shape[0]:
                mask[row:row + plan.short_length, feature] = True
    return mask.reshape(block.shape)


def _restored_block(block: npt.NDArray[Any], mask: Mask) -> npt.NDArray[Any]:
    flat = block.reshape(-1, block.shape[2])
    out = apply_mask(describe(flat), mask.reshape(flat.shape))
    return np.asarray(out).reshape(block.shape)


def series_result(data: Any, plan: Any, return_mask: bool,
                  marker: Callable[..., Mask] = _marked_block) -> Any:
    """The lazy result (and mask) of the plan: one marking task per block (``marker``, by
    default a ``SeriesPlan``'s), shared by both."""
    mask = data.map_blocks(marker, plan, dtype=bool,
                           meta=np.zeros((0, 0, 0), dtype=bool))
    dtype = np.float64 if data.dtype.kind in "iu" else data.dtype
    result = da.map_blocks(_restored_block, data, mask, dtype=dtype,
                           meta=np.zeros((0, 0, 0), dtype=dtype))
    return (result, mask) if return_mask else result
