"""Blocks in time series: rectangles of L = ``block_steps`` consecutive steps by W =
``block_features`` adjacent listed features inside one sample, completely at random, with an
exact count (``block_mask``), and the checks of their two arguments.

The listed features are taken in their order (ascending positions); "adjacent" means adjacent in
that order, so with features=[0, 3, 5] a block of two features spans 0 and 3, or 3 and 5. A
block's *corner* is its first step t and first listed feature j (its j-th in the list). Every
draw comes from the counter-based stream of nonce 4 of the seed, as runs take theirs (see
``_series``): group g = the feature's position, item i = sample * steps + step, the k-th value of
an item at item i + k * 2**41.
"""

from __future__ import annotations

import operator
import warnings
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from . import _native
from ._warnings import ShortfallWarning

__all__ = ["BlockOutcome", "block_mask", "check_block_shape", "positive_int", "warn_blocks"]

NONCE = 4
SECOND_VALUE = 1 << 41

Mask = npt.NDArray[np.bool_]
Keys = npt.NDArray[np.uint64]
Counts = npt.NDArray[np.int64]


def positive_int(value: Any, name: str) -> int:
    """``value`` as an int >= 1, or the TypeError or ValueError that names ``name``."""
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be an int >= 1; got {type(value).__name__} {value!r}")
    if value < 1:
        raise ValueError(f"{name} must be an int >= 1; got {value}")
    return operator.index(value)


def check_block_shape(block_steps: Any, block_features: Any, steps: int,
                      listed: int) -> tuple[int, int]:
    """The (L, W) of gaps='blocks', checked against the steps of a sample and the number of
    listed features."""
    if block_steps is None or block_features is None:
        missing = " and ".join(name for name, value in (("block_steps", block_steps),
                                                        ("block_features", block_features))
                               if value is None)
        raise ValueError(f"gaps='blocks' needs block_steps (the steps of every block) and "
                         f"block_features (the adjacent listed features it spans), each an int "
                         f">= 1; {missing} missing")
    length = positive_int(block_steps, "block_steps")
    width = positive_int(block_features, "block_features")
    if length > steps:
        raise ValueError(f"block_steps={length} is more than the {steps} steps of a sample")
    if width > listed:
        raise ValueError(f"block_features={width} is more than the {listed} listed features "
                         "(features=)")
    return length, width


def _keys(seed: int, feature: int, items: npt.NDArray[np.int64]) -> Keys:
    return np.asarray(_native.stream_keys(seed, NONCE, feature, items.ravel().astype(np.uint64)),
                      dtype=np.uint64).reshape(items.shape)


def _corner_order(seed: int, features: list[int], samples: int, steps: int, length: int,
                  width: int) -> npt.NDArray[np.int64]:
    """(samples, corners): each sample's corners c = j * (steps - length + 1) + t in the order
    of floor(K / 2**b), K the first value of the corner (group features[j], item s * steps +
    t) and b the bits of the largest c, ties to the smaller c: the keys with their low b bits
    replaced by c, sorted (a sort of plain integers is about twice as fast as an argsort)."""
    corners_t, corners_j = steps - length + 1, len(features) - width + 1
    bits = (corners_t * corners_j - 1).bit_length()
    low = np.uint64((1 << bits) - 1)
    items = (np.arange(samples, dtype=np.int64)[:, None] * steps
             + np.arange(corners_t, dtype=np.int64))
    order = np.empty((samples, corners_j, corners_t), dtype=np.uint64)
    for j in range(corners_j):
        place = np.arange(j * corners_t, (j + 1) * corners_t, dtype=np.uint64)
        order[:, j, :] = (_keys(seed, features[j], items) & ~low) | place
    order = np.sort(order.reshape(samples, -1), axis=1)
    order &= low
    return order.view(np.int64)


def _box_sums(cells: Mask, height: int, width: int) -> npt.NDArray[np.int64]:
    """(samples, steps - height + 1, listed - width + 1): the True cells of ``cells`` (samples,
    steps, listed) in the height x width box at each corner."""
    samples, steps, listed = cells.shape
    table = np.zeros((samples, steps + 1, listed + 1), dtype=np.int64)
    np.cumsum(np.cumsum(cells, axis=1, dtype=np.int64), axis=2, out=table[:, 1:, 1:])
    t, j = steps - height + 1, listed - width + 1
    return (table[:, height:, width:] - table[:, :t, width:] - table[:, height:, :j]
            + table[:, :t, :j])


def _allocate(present: Counts, blocks: int, sample_keys: Keys) -> Counts:
    """The whole blocks of each sample: ``blocks`` shared in proportion to the samples' present
    cells by largest remainder (exact integers), the leftover blocks to the largest remainders,
    ties to the smaller sample key, then the earlier sample."""
    total = int(present.sum())
    if blocks == 0 or total == 0:
        return np.zeros(len(present), dtype=np.int64)
    share = present.astype(object) * blocks  # exact: blocks * present may pass 2**63
    share_floor = np.asarray(share // total, dtype=np.int64)
    remainder = share % total
    by_key = np.lexsort((np.arange(len(present)), sample_keys))
    by_remainder = by_key[np.argsort(-remainder[by_key], kind="stable")]
    share_floor[by_remainder[:blocks - int(share_floor.sum())]] += 1
    return share_floor


def _greedy(taken: Mask, order: npt.NDArray[np.int64], active: npt.NDArray[np.int64],
            pointer: Counts, wanted: Counts, length: int, width: int,
            record: bool) -> tuple[Counts, list[tuple[npt.NDArray[np.int64], Counts]]]:
    """Each active sample walks its corners in key order (``order``, from its ``pointer`` on)
    and takes a corner when no cell of its block is in ``taken`` (cells missing before or taken
    by a block), until it has its ``wanted`` blocks or no corner is left. Marks the blocks in
    ``taken`` and moves ``pointer``; returns the blocks each sample took and, with ``record``,
    the flat first cells of the blocks taken at each round, with their samples."""
    samples, steps, listed = taken.shape
    flat = taken.reshape(-1)
    assert np.shares_memory(flat, taken)  # marks the blocks in taken itself
    corners_t = steps - length + 1
    cells = (np.arange(length)[:, None] * listed + np.arange(width)).ravel()
    got = np.zeros(samples, dtype=np.int64)
    rounds: list[tuple[npt.NDArray[np.int64], Counts]] = []
    corners = order.shape[1]
    active = active[(got[active] < wanted[active]) & (pointer[active] < corners)]
    while active.size:
        corner = order[active, pointer[active]]
        pointer[active] += 1
        first = active * (steps * listed) + (corner % corners_t) * listed + corner // corners_t
        blocks = first[:, None] + cells
        free = ~flat[blocks].any(axis=1)
        flat[blocks[free].ravel()] = True
        won = active[free]
        got[won] += 1
        if record:
            rounds.append((first[free], won))
        active = active[(got[active] < wanted[active]) & (pointer[active] < corners)]
    return got, rounds


@dataclass(frozen=True)
class BlockOutcome:
    mask: Mask              # (samples * steps, features): the cells removed
    target: int             # T
    removed: int
    blocks: int             # whole blocks wanted, floor(T / (L * W))
    placed: int             # whole blocks placed
    last: int               # the last block's cells, T - blocks * L * W (0: none)
    last_placed: bool


def block_mask(present: Mask, samples: int, steps: int, features: list[int], block_steps: int,
               block_features: int, target: int, seed: int) -> BlockOutcome:
    """Blocks of L = ``block_steps`` consecutive steps by W = ``block_features`` adjacent listed
    features inside one sample, ``target`` cells in all, never overlapping and never over a
    cell missing before. ``present``: (samples * steps, features) bool.

    B = floor(T / (L * W)) whole blocks and one last block of the remainder. The draws, each
    from stream nonce 4 with group = feature and item i = sample * steps + step:

    1. **Blocks per sample.** The B blocks are shared among the samples in proportion to their
       present cells of the listed features, by largest remainder: sample s gets
       floor(B * n_s / N) and the B - sum of those leftover blocks go one each to the largest
       remainders (B * n_s mod N), ties to the smaller *sample key* (the second value of the
       sample's first cell at the first listed feature: group features[0], item s * steps +
       2**41), then the earlier sample.
    2. **Places within a sample.** A sample walks its corners (t, j), t = 0 .. steps - L, j = 0
       .. listed - W, numbered c = j * (steps - L + 1) + t, in the order of floor(K / 2**b), K
       the first value of the corner (group features[j], item s * steps + t) and b the bit
       length of the largest c (ties to the smaller c: the earlier feature, then step), and
       takes a corner when every cell of its block is present and no block taken before holds
       one, until it has its blocks: the greedy placement in a random order.
    3. **Blocks that find no room move.** When a sample runs out of corners first, its blocks
       left over go to the samples that still have room, in the order of their sample keys:
       each goes on walking its corners from where it stopped and takes as many as it can
       before the next sample in that order is asked.
    4. **The last block** of the remainder rem = T - B * L * W cells, when there is one, is W
       features wide and ceil(rem / W) steps long: floor(rem / W) full steps and, when W does
       not divide rem, a last step of its first rem mod W features only. It goes to the corner
       (over every sample) with the smallest third value (item i + 2**42; ties to the earlier
       feature, then item) at which all its cells are present and free.

    When the corners run out (fewer than B blocks fit), no last block is placed; when no room
    is left for the last block, it is left out. The caller warns.
    """
    listed = len(features)
    length, width = block_steps, block_features
    grid = np.ascontiguousarray(present[:, features]).reshape(samples, steps, listed)
    mask = np.zeros(present.shape, dtype=bool)
    blocks, last = divmod(target, length * width)
    taken = ~grid  # cells no block may take: missing before, or taken by a block
    sample_keys = _keys(seed, features[0],
                        np.arange(samples, dtype=np.int64) * steps + SECOND_VALUE)
    placed = 0
    if blocks:
        wanted = _allocate(grid.sum(axis=(1, 2), dtype=np.int64), blocks, sample_keys)
        order = _corner_order(seed, features, samples, steps, length, width)
        pointer = np.zeros(samples, dtype=np.int64)
        everyone = np.arange(samples, dtype=np.int64)
        got, _ = _greedy(taken, order, everyone, pointer, wanted, length, width, record=False)
        placed = int(got.sum())
        if placed < blocks:
            # 3. Every sample that took all its blocks goes on walking (on a copy), recording
            # its blocks in order; then the samples, in key order, take what is left.
            room = taken.copy()
            more = np.full(samples, np.iinfo(np.int64).max)
            extra, rounds = _greedy(room, order, everyone[got == wanted], pointer, more,
                                    length, width, record=True)
            by_key = np.lexsort((everyone, sample_keys))
            before = np.cumsum(extra[by_key]) - extra[by_key]
            share = np.zeros(samples, dtype=np.int64)
            share[by_key] = np.clip(blocks - placed - before, 0, extra[by_key])
            flat = taken.reshape(-1)  # a view: taken is C-ordered
            cells = (np.arange(length)[:, None] * listed + np.arange(width)).ravel()
            used = np.zeros(samples, dtype=np.int64)
            for first, owner in rounds:
                keep = used[owner] < share[owner]
                used[owner[keep]] += 1
                flat[(first[keep][:, None] + cells).ravel()] = True
            placed += int(share.sum())
    last_placed = False
    if last and placed == blocks:
        full, part = divmod(last, width)
        height = full + (part > 0)
        free = ~taken
        fits = _box_sums(free, full, width)[:, :steps - height + 1] == full * width
        if part:
            fits &= _box_sums(free[:, full:], 1, part)[:, :steps - height + 1,
                                                      :listed - width + 1] == part
        best: tuple[int, int, int, int] | None = None  # (key, j, sample, step)
        for j in range(listed - width + 1):
            s, t = np.nonzero(fits[:, :, j])
            if s.size == 0:
                continue
            third = _keys(seed, features[j], s * steps + t + 2 * SECOND_VALUE)
            at = int(np.argmin(third))
            if best is None or int(third[at]) < best[0]:
                best = (int(third[at]), j, int(s[at]), int(t[at]))
        if best is not None:
            _, corner_j, sample, step = best
            taken[sample, step:step + full, corner_j:corner_j + width] = True
            if part:
                taken[sample, step + full, corner_j:corner_j + part] = True
            last_placed = True
    mask[:, features] = (taken & grid).reshape(samples * steps, listed)
    removed = placed * length * width + (last if last_placed else 0)
    return BlockOutcome(mask, target, removed, blocks, placed, last, last_placed)


def warn_blocks(outcome: BlockOutcome, block_steps: int, block_features: int,
                stacklevel: int) -> None:
    if outcome.removed >= outcome.target:
        return
    if outcome.placed < outcome.blocks:
        why = (f"only {outcome.placed} blocks of {block_steps} steps by {block_features} "
               f"features fit without overlapping or covering a missing cell ({outcome.blocks} "
               "were needed)")
    else:
        why = (f"no room was left for the last block of {outcome.last} cells "
               f"({block_features} features wide)")
    warnings.warn(f"gaps='blocks' removed {outcome.removed} of the {outcome.target} cells "
                  f"requested: {why}", ShortfallWarning, stacklevel=stacklevel)
