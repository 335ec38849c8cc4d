"""One run per series on a Dask array [samples, steps, features] chunked along samples only: the
same cells as the in-memory call on the computed array with the same seed, whatever the chunks.

A series' numbers (its order key, its longest stretch of present cells, its present cells)
depend only on the seed, its sample and its feature (``_series_one_run``), so one pass hands
back the numbers of every series, block by block, as dropout's pass does; the client chooses
each series' run length from them, and per block one task marks its runs from that choice.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from . import _plan
from ._series import series_target
from ._series import SeriesCall
from ._series_dask import SampleBlock, _Blocks, _present, series_plan, series_result
from ._series_one_run import (SeriesNumbers, one_run_cells, run_lengths, series_numbers,
                              warn_one_run)

__all__ = ["OneRunPlan", "gaps_result", "one_run_plan", "one_run_result"]

Mask = npt.NDArray[np.bool_]


@dataclass(frozen=True)
class OneRunPlan:
    """What the blocks are marked from: each series' run length (features by samples)."""

    target: int
    features: list[int]
    steps: int
    seed: int
    lengths: npt.NDArray[np.int64]


def _numbers_task(block: SampleBlock, place: _plan.Place, seed: int, steps: int,
                  features: list[int]) -> Any:
    return series_numbers(block.present, block.samples, steps, features, seed, block.first)


def one_run_plan(data: Any, features: list[int], run_length: int, rate: float, seed: int,
                 stacklevel: int) -> OneRunPlan:
    """The pass over the blocks and the choice; warns as the in-memory call does
    (``stacklevel``: the caller's line as this function sees it)."""
    source = _Blocks(data)
    steps = int(data.shape[1])
    found = source.each(_numbers_task, [_plan.Place(0) for _ in source.sizes], seed, steps,
                        features)
    numbers = SeriesNumbers(*(np.concatenate([getattr(n, name) for n in found], axis=1)
                              for name in ("keys", "longest", "whole")))
    choice = run_lengths(numbers, run_length, series_target(rate, int(numbers.whole.sum())))
    warn_one_run(choice, run_length, stacklevel=stacklevel + 1)
    return OneRunPlan(choice.target, features, steps, seed, choice.lengths)


def _marked_block(block: npt.NDArray[Any], plan: OneRunPlan,
                  block_info: dict[Any, Any] | None = None) -> Mask:
    """A block's mask [samples, steps, features] from the plan."""
    first = 0 if block_info is None else int(block_info[0]["array-location"][0][0])
    samples = block.shape[0]
    mask = one_run_cells(_present(block), samples, plan.steps, plan.features,
                         plan.lengths[:, first:first + samples], plan.seed, first)
    return mask.reshape(block.shape)


def one_run_result(data: Any, plan: OneRunPlan, return_mask: bool) -> Any:
    """The lazy result (and mask) of the plan, as ``series_result`` gives it."""
    return series_result(data, plan, return_mask, marker=_marked_block)


def gaps_result(data: Any, call: SeriesCall, rate: float, seed: int, return_mask: bool,
                stacklevel: int) -> tuple[int, Any]:
    """Runs (one per series or not), blocks or dropout on a Dask array: the plan's passes now;
    the target T and the lazy result (with its mask when ``return_mask``)."""
    if call.one_run:
        assert call.run_length is not None
        chosen = one_run_plan(data, call.features, call.run_length, rate, seed, stacklevel + 1)
        return chosen.target, one_run_result(data, chosen, return_mask)
    planned = series_plan(data, call.gaps, call.features, call.run_length, rate, seed,
                          stacklevel + 1)
    return planned.target, series_result(data, planned, return_mask)
