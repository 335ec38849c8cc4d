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
   thresholds and the ties at each), and how many ties each block gives; a source whose passes
   are costly (Dask's) asks for a sample of rows in pass 2, which brackets each cut so that one
   pass finds it (``bracketed_cuts``, at the end of this module);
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

import math
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import Any, NamedTuple, Protocol

import numpy as np
import numpy.typing as npt

from . import _native
from ._outcome import counts_for

__all__ = ["Blocks", "KeySetup", "Layout", "Marking", "Infinite", "Place", "Replayed", "Source", "column_form",
           "column_layout", "find_cuts", "mark_block", "protected_draws", "table_form",
           "table_layout"]

Block = npt.NDArray[np.float64]
Mask = npt.NDArray[np.bool_]
Counts = tuple[npt.NDArray[np.uint64], ...]

# Thresholds per column and round of the narrowing: a round cuts a key range by this factor.
WIDTH = 256
TOP = (1 << 64) - 1


class Place(NamedTuple):
    """Where a block stands: its first row's index in the table, and the extra stream values
    that the protected draws of the rows before it took."""

    row: int
    stream: int = 0


class Source(Protocol):
    """Row blocks, wherever they are held: a pass runs a task on every block (each task gets its
    block's image and place, and the same further arguments) and hands back the results in row
    order; a chain runs a task on the blocks one after the other, each from the state that the
    one before it handed on."""

    sizes: list[int]
    cols: int

    def each(self, task: Callable[..., Any], places: Sequence[Place], *args: Any) -> list[Any]: ...

    def one(self, b: int, task: Callable[..., Any], place: Place, *args: Any) -> Any: ...

    def chain(self, task: Callable[..., Any], state: Any, *args: Any) -> Any: ...


class Blocks:
    """Row blocks held in memory: every pass runs here, block after block."""

    def __init__(self, blocks: Sequence[Block]) -> None:
        self.blocks = list(blocks)
        self.sizes = [int(b.shape[0]) for b in self.blocks]
        self.cols = int(self.blocks[0].shape[1]) if self.blocks else 0

    def each(self, task: Callable[..., Any], places: Sequence[Place], *args: Any) -> list[Any]:
        return [task(block, place, *args) for block, place in zip(self.blocks, places)]

    def one(self, b: int, task: Callable[..., Any], place: Place, *args: Any) -> Any:
        return task(self.blocks[b], place, *args)

    def chain(self, task: Callable[..., Any], state: Any, *args: Any) -> Any:
        for block in self.blocks:
            state = task(block, state, *args)
        return state


@dataclass
class KeySetup:
    """A key image (see ``_native.key_histogram``): how each column's candidates are ordered.
    With ``protect``, each row's protected cell (the table form's) is drawn again from the
    block's place, which every task has."""

    kind: str
    by: npt.NDArray[np.uint64] | None = None
    samples: npt.NDArray[np.float64] | None = None
    both: bool = False
    seed: int = 0
    protect: bool = False

    def arguments(self, block: Block, place: Place) -> dict[str, Any]:
        protected = None
        if self.protect:
            protected = _native.protected_columns(self.seed, block.shape[1], place.row,
                                                  block.shape[0], place.stream).columns
        return {"by": self.by, "samples": self.samples, "both": self.both, "seed": self.seed,
                "row_offset": place.row, "protected": protected}


@dataclass
class Marking:
    """What marks any block on its own: the key image, each cut column with the key of its
    last pick, and per block how many candidates keyed at that key it takes (row order)."""

    keys: KeySetup
    columns: npt.NDArray[np.uint64]
    thresholds: npt.NDArray[np.uint64]
    quotas: list[npt.NDArray[np.uint64]]
    places: list[Place]


Outcome = tuple[int, int, int, bool, bool]


@dataclass
class Layout:
    """What the passes found: the cells each column loses (``picks``), MAR's driver of each
    incomplete or listed column (-1 elsewhere), the table form's outcome (requested, target,
    removed, ended_short, unreachable) and the marking (None when no cell goes)."""

    picks: npt.NDArray[np.uint64]
    drivers: npt.NDArray[np.int64] | None
    outcome: Outcome | None
    marking: Marking | None
    present: npt.NDArray[np.uint64] = field(default_factory=lambda: np.zeros(0, np.uint64))
    infinite: npt.NDArray[np.bool_] = field(default_factory=lambda: np.zeros(0, bool))
    # MAR's table form: the columns that have no usable correlation (holding a missing value, or
    # constant), from which the plan tells the columns driven by the column-0 fallback.
    unusable: npt.NDArray[np.bool_] = field(default_factory=lambda: np.zeros(0, bool))
    places: list[Place] = field(default_factory=list)
    # What a further task run in the counting pass handed back, per block (see ``table_layout``).
    beside: list[Any] = field(default_factory=list)


# ---- the tasks that run on one block (module functions, so that other processes can run them)


def _counts_task(block: Block, place: Place, seed: int, protect: bool) -> tuple[int, Counts]:
    protected, extra = None, 0
    if protect:
        drawn = _native.protected_columns(seed, block.shape[1], place.row, block.shape[0],
                                          place.stream)
        protected, extra = drawn.columns, drawn.extra
    return int(extra), tuple(_native.column_counts(block, protected))


def _histogram_task(block: Block, place: Place, keys: KeySetup, columns: npt.NDArray[np.uint64],
                    thresholds: npt.NDArray[np.uint64]) -> tuple[Any, Any]:
    found = _native.key_histogram(block, keys.kind, columns, thresholds, **keys.arguments(block, place))
    return found.below, found.ties


def mark_block(block: Block, place: Place, keys: KeySetup, columns: npt.NDArray[np.uint64],
               thresholds: npt.NDArray[np.uint64], quotas: npt.NDArray[np.uint64]) -> Mask:
    """One block's mask under a marking (its own quotas)."""
    marked = _native.mark(block, keys.kind, columns, thresholds, quotas, **keys.arguments(block, place))
    return np.asarray(marked.mask, dtype=bool)


def _column_sums_task(block: Block, state: Any) -> Any:
    return tuple(_native.column_sums(block, state))


def _deviation_sums_task(block: Block, state: Any, means: Any, incomplete: Any, candidates: Any) -> Any:
    return tuple(_native.deviation_sums(block, means, incomplete, candidates, state))


def _pair_sums_task(block: Block, state: Any, listed: Any, deviations: bool) -> Any:
    return tuple(_native.pair_sums(block, listed, state, deviations=deviations))


# ---- the passes ---------------------------------------------------------------------------


def _places(sizes: Sequence[int], streams: Sequence[int] | None = None) -> list[Place]:
    rows = np.cumsum([0] + list(sizes))[:-1]
    return [Place(int(r), 0 if streams is None else int(s))
            for r, s in zip(rows, streams if streams is not None else [0] * len(sizes))]


def protected_draws(seed: int, cols: int,
                    sizes: Sequence[int]) -> tuple[list[npt.NDArray[np.uint64]], int]:
    """The protected columns of every block and the extra stream values of all draws.

    Every block first draws from its row offset as if no earlier draw took an extra value (the
    blocks are independent); then, in row order, each block after one that took extra values
    draws again from its corrected offset."""
    offsets = np.cumsum([0] + list(sizes))[:-1]
    drawn = [_native.protected_columns(seed, cols, int(o), int(n), 0)
             for o, n in zip(offsets, sizes)]
    extra = 0
    columns = []
    for (o, n), block in zip(zip(offsets, sizes), drawn):
        if extra:
            block = _native.protected_columns(seed, cols, int(o), int(n), extra)
        columns.append(block.columns)
        extra += block.extra
    return columns, extra


def _summed(found: Sequence[Counts], cols: int) -> Counts:
    present = np.zeros(cols, dtype=np.uint64)
    eligible = np.zeros(cols, dtype=np.uint64)
    least = np.full(cols, TOP, dtype=np.uint64)
    greatest = np.zeros(cols, dtype=np.uint64)
    for p, e, lo, hi in found:
        present += p
        eligible += e
        least = np.minimum(least, lo)
        greatest = np.maximum(greatest, hi)
    return present, eligible, least, greatest


def _counted(source: Source, seed: int = 0,
             protect: bool = False) -> tuple[list[Place], Counts, int]:
    """One pass: each block's protected draws (with ``protect``) and counts. A block after one
    whose draws took extra stream values counts again from its corrected place (odds near 2**-60
    per row)."""
    places = _places(source.sizes)
    found = source.each(_counts_task, places, seed, protect)
    extra = 0
    counts = []
    for b, (more, block_counts) in enumerate(found):
        if extra:
            places[b] = Place(places[b].row, extra)
            more, block_counts = source.one(b, _counts_task, places[b], seed, protect)
        counts.append(block_counts)
        extra += more
    return places, _summed(counts, source.cols), extra


# The totalOrder keys of -inf and +inf (a number's key: its bits with the sign bit set when it is
# >= +0, its bits inverted when it is negative).
_NEG_INF = int(~np.array([-np.inf]).view(np.uint64)[0])
_POS_INF = int(np.array([np.inf]).view(np.uint64)[0]) | (1 << 63)


def infinite_columns(counts: Counts) -> npt.NDArray[np.bool_]:
    """The columns whose least or greatest value is infinite."""
    _, _, least, greatest = counts
    return np.asarray((least == _NEG_INF) | (greatest == _POS_INF), dtype=bool)


class Infinite(ValueError):
    """GM would use a column holding an infinite value (its spread would be NaN)."""

    def __init__(self, infinite: npt.NDArray[np.bool_]) -> None:
        super().__init__("GM cannot use a column holding an infinite value")
        self.infinite = infinite


def _refuse_infinite(counts: Counts, used: npt.NDArray[np.bool_] | None = None) -> None:
    """GM's refusal, as the single-machine call's: every column (table form), the listed ones
    (MNAR's per-column form), the first unlisted one (MAR's)."""
    infinite = infinite_columns(counts)
    if (infinite if used is None else infinite & used).any():
        raise Infinite(infinite)


def _thresholds(lo: int, hi: int) -> list[int]:
    """WIDTH strictly increasing thresholds from lo, spread over [lo, hi] (every key of it when
    the range is that narrow)."""
    if hi - lo < WIDTH:
        start = min(lo, TOP - WIDTH + 1)
        return list(range(start, start + WIDTH))
    return [lo + (hi - lo) * i // WIDTH for i in range(WIDTH)]


def find_cuts(source: Source | Sequence[Block], keys: KeySetup, targets: Sequence[tuple[int, int]],
              places: Sequence[Place] | None = None,
              task: Callable[..., tuple[Any, Any]] | None = None,
              ranges: Sequence[tuple[int, int]] | None = None) -> list[tuple[int, int, list[int]]]:
    """For each (column, rank): the key t of the column's candidate of that rank by (key, row),
    the candidates keyed below t, and each block's candidates keyed t.

    Each round (a pass) asks every block for a histogram of each target still open over WIDTH
    thresholds in the key range that holds the rank, and narrows the range to one step of them.
    ``task`` (as ``_histogram_task``, with ``keys`` as its key image) makes another kind of
    key's histograms. ``ranges`` (lo, hi) per target, when given, are known to hold its key."""
    if not isinstance(source, Blocks) and isinstance(source, Sequence):
        source = Blocks(source)
    if places is None:
        places = _places(source.sizes)
    lo = [0] * len(targets) if ranges is None else [a for a, _ in ranges]
    hi = [TOP] * len(targets) if ranges is None else [b for _, b in ranges]
    found: list[tuple[int, int, list[int]] | None] = [None] * len(targets)
    while True:
        open_ = [i for i, f in enumerate(found) if f is None]
        if not open_:
            return found  # type: ignore[return-value]
        columns = np.array([targets[i][0] for i in open_], dtype=np.uint64)
        thresholds = np.array([_thresholds(lo[i], hi[i]) for i in open_], dtype=np.uint64)
        below = np.zeros(thresholds.shape, dtype=np.uint64)
        ties = []
        for block_below, block_ties in source.each(task or _histogram_task, places, keys, columns,
                                                   thresholds):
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


def _marking(source: Source, keys: KeySetup, picks: npt.NDArray[np.uint64],
             places: list[Place], sample: Sample | None = None,
             candidates: npt.NDArray[np.uint64] | None = None) -> Marking | None:
    """The cuts that take each column's picks: passes of histograms (or, given each column's
    ``candidates``, a pass over brackets from the ``sample``), no marking yet."""
    targets = [(j, int(k) - 1) for j, k in enumerate(picks) if k > 0]
    if not targets:
        return None
    columns = np.array([j for j, _ in targets], dtype=np.uint64)
    thresholds = np.zeros(len(targets), dtype=np.uint64)
    quotas = np.zeros((len(source.sizes), len(targets)), dtype=np.uint64)
    cuts = (find_cuts(source, keys, targets, places) if candidates is None
            else bracketed_cuts(source, keys, targets, places, sample, candidates))
    for s, ((_, rank), (key, below, ties)) in enumerate(zip(targets, cuts)):
        thresholds[s] = key
        quota = rank + 1 - below
        for b, count in enumerate(ties):
            quotas[b, s] = min(quota, count)
            quota -= int(quotas[b, s])
    return Marking(keys, columns, thresholds, list(quotas), places)


def mark(source: Source, marking: Marking | None) -> list[Mask]:
    """Every block's mask (a pass)."""
    if marking is None:
        return [np.zeros((n, source.cols), dtype=bool) for n in source.sizes]
    return [source.one(b, mark_block, marking.places[b], marking.keys, marking.columns,
                       marking.thresholds, marking.quotas[b]) for b in range(len(source.sizes))]


def _centres(source: Source, mean: float, variance: float, counts: Counts,
             columns: Sequence[int], sample: Sample | None = None) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """GM's centre and spread of the listed columns, from the order statistics of their present
    values (the MIN image without protection; bracketed by the ``sample`` when there is one);
    NaN for the other columns."""
    present, _, least, greatest = counts
    ranks = _native.gm_ranks(mean, present)
    lower, upper = ranks.lower, ranks.upper
    used = [j for j in columns if present[j] > 0]
    targets = [(j, int(lower[j])) for j in used] + [(j, int(upper[j])) for j in used]
    found = (find_cuts(source, KeySetup("MIN"), targets) if sample is None else
             bracketed_cuts(source, KeySetup("MIN"), targets, _places(source.sizes), sample, present))
    lower_keys = np.zeros(len(present), dtype=np.uint64)
    upper_keys = np.zeros(len(present), dtype=np.uint64)
    for s, j in enumerate(used):
        lower_keys[j] = found[s][0]
        upper_keys[j] = found[len(used) + s][0]
    counted = np.zeros(len(present), dtype=np.uint64)
    counted[used] = present[used]
    found_parameters = _native.gm_parameters(mean, variance, counted, lower_keys, upper_keys, least,
                                             greatest)
    return found_parameters.centres, found_parameters.spreads


SUPPORTED = ("MNAR MAX, MIN and GM with variance 0, MCAR, and MAR MAX, MIN and GM with "
             "variance 0 (MAR's table form: unless column 0 both loses cells and drives another "
             "column that loses some)")


def _check(source: Source, mechanism: str, mode: str, variance: float,
           mechanisms: tuple[str, ...] = ("MNAR", "MCAR", "MAR")) -> int:
    if not source.sizes:
        raise ValueError("blocks must hold at least one block")
    if mechanism not in mechanisms or (mechanism != "MCAR" and mode not in ("MAX", "MIN", "GM")):
        raise ValueError(f"plan and apply covers {', '.join(mechanisms)} with the modes MAX, MIN and GM")
    if mode == "GM" and variance != 0:
        raise ValueError("plan and apply covers GM with variance 0 only")
    return source.cols


def _checked_blocks(blocks: Sequence[Block]) -> Blocks:
    if not blocks:
        raise ValueError("blocks must hold at least one block")
    cols = blocks[0].shape[1]
    if any(b.ndim != 2 or b.shape[1] != cols for b in blocks):
        raise ValueError("every block must be 2-D with the same columns")
    return Blocks(blocks)


class Replayed(ValueError):
    """MAR's table form where column 0 both loses cells and drives another column that loses
    some: its cells follow the order of the removals, which blocks worked on apart cannot. It
    carries what the plan knows all the same: the layout without picks or marking."""

    def __init__(self, message: str, layout: Layout | None = None) -> None:
        super().__init__(message)
        self.layout = layout


REPLAYED = ("column 0 both loses cells and drives another column that loses some: its cells "
            "depend on the order of the removals, which blocks cannot follow")


def table_layout(source: Source, mechanism: str, mode: str, *, mean: float = 0.5,
                 variance: float = 0.0, max_missing_per_column: float = 0.8, missing_rate: float,
                 seed: int, marking: bool = True,
                 beside: tuple[Callable[..., Any], tuple[Any, ...]] | None = None) -> Layout:
    """The table form's plan over a source (and, with ``marking``, its cuts). ``beside`` (a task
    and its further arguments, MNAR and MCAR only) runs on every block in the counting pass,
    from the block's place, what it hands back kept in the layout."""
    cols = _check(source, mechanism, mode, variance)
    if mechanism == "MAR":
        return _mar_table(source, cols, mode, mean, variance, max_missing_per_column, missing_rate,
                          seed, marking)
    rows = sum(source.sizes)
    fraction = sample_fraction(source) if marking else 0.0
    places, counts, extra, sample, found = counted_sample(
        source, seed, True, 0.0 if mechanism == "MCAR" else fraction, beside)
    centres = spreads = None
    if mechanism == "MNAR" and mode == "GM":
        _refuse_infinite(counts)
        centres, spreads = _centres(source, mean, variance, counts, range(cols), sample)
    plan = _native.plan_table(
        mechanism, mode, rows, cols, counts[1], max_missing_per_column, missing_rate, seed, extra,
        centres, spreads)
    kind = "MCAR" if mechanism == "MCAR" else mode
    keys = KeySetup(kind, samples=centres, seed=seed, protect=True)
    return Layout(np.asarray(plan.picks, dtype=np.uint64), None,
                  (plan.requested, plan.target, plan.placed, plan.ended_short, False),
                  _marking(source, keys, plan.picks, places, sample,
                           counts[1] if fraction else None) if marking else None,
                  counts[0], infinite_columns(counts), places=places, beside=found)


def _mar_table(source: Source, cols: int, mode: str, mean: float, variance: float,
               max_missing_per_column: float, missing_rate: float, seed: int,
               marking: bool) -> Layout:
    rows = sum(source.sizes)
    places = _places(source.sizes)
    start = _native.mar_columns(cols, max_missing_per_column, missing_rate, seed)
    incomplete, candidates = start.incomplete, start.candidates
    state = source.chain(_column_sums_task, None)
    unusable = (np.zeros(cols, dtype=bool) if state is None else
                (np.asarray(state[4]) > 0) | (np.asarray(state[3]) == 0))
    summaries = _native.column_summaries(state)
    means, values = summaries.means, summaries.values
    sums = source.chain(_deviation_sums_task, None, means, incomplete, candidates)
    drivers = (_native.mar_drivers(sums, rows, incomplete, candidates) if rows
               else np.zeros(len(incomplete), dtype=np.uint64))
    counts = None
    centres = spreads = None
    if mode == "GM" and rows:
        _, counts, _ = _counted(source)
        _refuse_infinite(counts)
        every_centre, every_spread = _centres(source, mean, variance, counts,
                                              sorted(int(j) for j in incomplete))
        centres, spreads = every_centre[incomplete], every_spread[incomplete]
    elif mode == "GM":
        centres = spreads = np.full(len(incomplete), np.nan)
    plan = _native.plan_mar(
        mode, rows, cols, incomplete, drivers, values[incomplete], max_missing_per_column, missing_rate,
        seed, start.stream_words, centres, spreads)
    picks, samples, requested, target, reached, by_threshold = (
        plan.picks, plan.samples, plan.requested, plan.target, plan.reached, plan.by_threshold)
    column_drivers = np.full(cols, -1, dtype=np.int64)
    column_drivers[incomplete] = drivers
    column_picks = np.zeros(cols, dtype=np.uint64)
    present = np.asarray(values, dtype=np.uint64)
    infinite = np.zeros(cols, dtype=bool) if counts is None else infinite_columns(counts)
    if not reached:
        return Layout(column_picks, column_drivers, (int(requested), int(target), 0, False, True), None,
                      present, infinite, unusable)
    if not by_threshold:
        raise Replayed(REPLAYED, Layout(column_picks, column_drivers,
                                        (int(requested), int(target), 0, False, False), None,
                                        present, infinite, unusable))
    by = np.zeros(cols, dtype=np.uint64)
    by[incomplete] = drivers
    keyed = np.zeros(cols)
    keyed[incomplete] = samples
    column_picks[incomplete] = picks
    keys = KeySetup(mode, by=by, samples=keyed)
    return Layout(column_picks, column_drivers,
                  (int(requested), int(target), int(picks.sum()), False, False),
                  _marking(source, keys, column_picks, places) if marking else None, present, infinite,
                  unusable)


def column_layout(source: Source, mechanism: str, mode: str, *, listed: npt.NDArray[np.bool_],
                  rates: npt.NDArray[np.float64] | None = None,
                  counts: npt.NDArray[np.uint64] | None = None, mean: float = 0.5,
                  variance: float = 0.0, seed: int, marking: bool = True,
                  allowed: npt.NDArray[np.bool_] | None = None) -> Layout:
    """The per-column form's plan over a source: each listed column loses ``counts[j]`` cells,
    or, given ``rates``, ``floor(present_j * rate_j + 0.5)`` of its present cells. MAR's
    drivers are chosen among the ``allowed`` unlisted columns (None: all)."""
    cols = _check(source, mechanism, mode, variance)
    fraction = sample_fraction(source) if marking else 0.0
    places, summed, _, sample, _ = counted_sample(source, 0, False,
                                                  0.0 if mechanism == "MCAR" else fraction)
    if counts is None:
        assert rates is not None
        counts = counts_for(summed[0], rates)
    kind = "MCAR" if mechanism == "MCAR" else mode
    infinite = infinite_columns(summed)
    if mode == "GM" and mechanism == "MNAR":
        _refuse_infinite(summed, listed)
    elif mode == "GM" and mechanism == "MAR":
        _refuse_infinite(summed, np.arange(cols) == int(np.argmin(listed)))
    if mechanism != "MAR":
        picks = _native.plan_columns(listed, counts, summed[0])
        centres = None
        if mode == "GM":
            centres, _ = _centres(source, mean, variance, summed, [j for j in range(cols) if picks[j] > 0],
                                  sample)
        keys = KeySetup(kind, samples=centres, both=True, seed=seed)
        return Layout(np.asarray(picks, dtype=np.uint64), None, None,
                      _marking(source, keys, picks, places, sample,
                               summed[0] if fraction else None) if marking else None,
                      summed[0], infinite)
    # Each listed column's driver from the pairs' correlation sums (two chains in row order), its
    # candidates the rows where the driver holds a number too.
    state = source.chain(_pair_sums_task, None, listed, False)
    state = source.chain(_pair_sums_task, state, listed, True)
    by = _native.column_drivers(listed, state, allowed).drivers
    ordered = np.flatnonzero(listed).astype(np.uint64)
    keys = KeySetup(kind, by=by, both=True)
    every = np.array([[TOP]] * len(ordered), dtype=np.uint64)
    candidates = np.zeros(cols, dtype=np.uint64)
    for below, ties in source.each(_histogram_task, places, keys, ordered, every):
        candidates[ordered] += (below + ties)[:, 0]
    picks = _native.plan_columns(listed, counts, candidates)
    if mode == "GM":
        drivers = sorted({int(by[j]) for j in range(cols) if picks[j] > 0})
        centres, _ = _centres(source, mean, variance, summed, drivers, sample)
        keys.samples = np.where(listed, centres[by.astype(np.intp)], 0.0)
    column_drivers = np.where(listed, by.astype(np.int64), -1)
    return Layout(np.asarray(picks, dtype=np.uint64), column_drivers, None,
                  _marking(source, keys, picks, places, sample,
                           candidates if fraction else None) if marking else None,
                  summed[0], infinite)


def table_form(blocks: Sequence[Block], mechanism: str, mode: str, *, mean: float = 0.5,
               variance: float = 0.0, max_missing_per_column: float = 0.8, missing_rate: float,
               seed: int) -> tuple[list[Mask], Outcome]:
    """The table form over row blocks: each block's mask, and (requested, target, removed,
    ended_short, unreachable) as ``_native.amputate_table`` reports them."""
    source = _checked_blocks(blocks)
    layout = table_layout(source, mechanism, mode, mean=mean, variance=variance,
                          max_missing_per_column=max_missing_per_column, missing_rate=missing_rate,
                          seed=seed)
    assert layout.outcome is not None
    return mark(source, layout.marking), layout.outcome


def column_form(blocks: Sequence[Block], mechanism: str, mode: str, *, listed: npt.NDArray[np.bool_],
                counts: npt.NDArray[np.uint64], mean: float = 0.5, variance: float = 0.0,
                seed: int) -> tuple[list[Mask], npt.NDArray[np.uint64]]:
    """The per-column form over row blocks: each block's mask, and the cells removed per column
    as ``_native.amputate_columns`` reports them."""
    source = _checked_blocks(blocks)
    layout = column_layout(source, mechanism, mode, listed=listed, counts=counts, mean=mean,
                           variance=variance, seed=seed)
    return mark(source, layout.marking), layout.picks


# ---- cuts bracketed by a sample (sources that ask for it: each pass costs a read of the table) --
#
# The counting pass also hands back a sample of each block's rows (each row kept with the same
# odds, from a generator seeded by the block's first row, so that the sample is the same whatever
# the call); the keys of the sampled candidates bracket each cut's key with high odds (MCAR's keys,
# uniform 64-bit values, need no sample), and one pass counts each block's candidates below the
# bracket and hands back the keys inside it, which give the cut exactly. A bracket that misses
# (odds near 1e-6 a cut), or that holds more keys than a block sends back (a column tied or
# skewed there), goes on by histogram narrowing from what that pass found.

# How many standard deviations of the sample's count each side of a cut the bracket spans.
SIGMAS = 5.0
# The sample's rows: about SAMPLE_SCALE * rows ** (2/3) (all of them in a small table), which
# balances the sample against the keys the bracket holds.
SAMPLE_SCALE = 3.0
SAMPLE_LEAST = 4096
# The keys a block sends back from inside a bracket: at least this many, and SPARE times its
# expected share.
BRACKET_LEAST = 4096
SPARE = 4.0


@dataclass
class Sample:
    """Rows drawn from every block with the same odds (``fraction``): their values and, for the
    table form, their protected columns."""

    rows: Block
    protected: npt.NDArray[np.uint64] | None
    fraction: float


def sample_fraction(source: Source) -> float:
    """The odds of a row to be sampled by the counting pass; 0 when the source does not ask for
    a sample (a ``sampled`` attribute that is true)."""
    rows = sum(source.sizes)
    if not getattr(source, "sampled", False) or rows == 0:
        return 0.0
    return float(min(1.0, max(SAMPLE_LEAST, SAMPLE_SCALE * rows ** (2 / 3)) / rows))


def _counts_sample_task(block: Block, place: Place, seed: int, protect: bool, fraction: float,
                        beside: tuple[Callable[..., Any], tuple[Any, ...]] | None,
                        ) -> tuple[int, Counts, Block, Any, Any]:
    """``_counts_task``, the block's sampled rows with their protected columns, and what the
    ``beside`` task hands back."""
    protected, extra = None, 0
    if protect:
        drawn = _native.protected_columns(seed, block.shape[1], place.row, block.shape[0],
                                          place.stream)
        protected, extra = np.asarray(drawn.columns), drawn.extra
    counts = tuple(_native.column_counts(block, protected))
    picked = sampled_rows(block.shape[0], place, fraction) if fraction > 0.0 else np.arange(0)
    return (int(extra), counts, np.ascontiguousarray(block[picked]),
            None if protected is None else protected[picked],
            None if beside is None else beside[0](block, place, *beside[1]))


def counted_sample(source: Source, seed: int, protect: bool, fraction: float,
                   beside: tuple[Callable[..., Any], tuple[Any, ...]] | None = None,
                   ) -> tuple[list[Place], Counts, int, Sample | None, list[Any]]:
    """``_counted``'s pass, each block also handing back its sampled rows (``fraction`` > 0) and
    what the ``beside`` task makes of it."""
    if fraction <= 0.0 and beside is None:
        return (*_counted(source, seed, protect), None, [])
    places = _places(source.sizes)
    found = source.each(_counts_sample_task, places, seed, protect, fraction, beside)
    extra = 0
    counts, rows, protected, besides = [], [], [], []
    for b, block in enumerate(found):
        if extra:
            places[b] = Place(places[b].row, extra)
            block = source.one(b, _counts_sample_task, places[b], seed, protect, fraction, beside)
        more, block_counts, block_rows, block_protected, block_beside = block
        counts.append(block_counts)
        rows.append(block_rows)
        protected.append(block_protected)
        besides.append(block_beside)
        extra += more
    sample = None
    if fraction > 0.0:
        sample = Sample(np.concatenate(rows) if rows else np.zeros((0, source.cols)),
                        np.concatenate(protected).astype(np.uint64) if protect and protected
                        else None, fraction)
    return places, _summed(counts, source.cols), extra, sample, besides


def _bracket_task(block: Block, place: Place, keys: KeySetup, columns: npt.NDArray[np.uint64],
                  lows: npt.NDArray[np.uint64], highs: npt.NDArray[np.uint64],
                  cap: int) -> tuple[Any, Any, list[Any]]:
    found = _native.key_bracket(block, keys.kind, columns, lows, highs, cap,
                                **keys.arguments(block, place))
    return found[0], found[1], found[2]


def _brackets(keys: KeySetup, targets: Sequence[tuple[int, int]], sample: Sample | None,
              candidates: npt.NDArray[np.uint64]) -> tuple[list[tuple[int, int]], list[float]]:
    """Each target's bracket (lo, hi) of keys, and the candidates it is expected to hold."""
    out, expected = [], []
    if keys.kind == "MCAR":
        # The key of rank r among n uniform keys: Beta(r + 1, n - r) times 2**64.
        for j, rank in targets:
            n = int(candidates[j])
            p = (rank + 1) / (n + 1)
            spread = SIGMAS * math.sqrt(p * (1 - p) / (n + 2)) + 2 / (n + 1)
            lo, hi = max(p - spread, 0.0), min(p + spread, 1.0)
            out.append((int(lo * TOP), TOP if hi >= 1.0 else int(hi * TOP)))
            expected.append((hi - lo) * n)
        return out, expected
    assert sample is not None
    columns = np.array(sorted({j for j, _ in targets}), dtype=np.uint64)
    every = len(sample.rows)
    found = _native.key_bracket(
        sample.rows, keys.kind, columns, np.zeros(len(columns), np.uint64),
        np.full(len(columns), TOP, np.uint64), every, by=keys.by, samples=keys.samples,
        both=keys.both, protected=sample.protected if keys.protect else None)
    drawn = {int(j): np.sort(k) for j, k in zip(columns, found[2])}
    for j, rank in targets:
        lo, hi, inside = sample_bracket(drawn[j], rank, sample.fraction)
        out.append((lo, hi))
        expected.append(inside)
    return out, expected


def sample_bracket(keyed: npt.NDArray[np.uint64], rank: int,
                   fraction: float) -> tuple[int, int, float]:
    """The bracket (lo, hi) of the key of rank ``rank`` from the sorted keys of a sample that
    kept each candidate with odds ``fraction``, and the candidates it is expected to hold."""
    # The sampled candidates among the first rank + 1: Binomial(rank + 1, fraction).
    mean = (rank + 1) * fraction
    spread = SIGMAS * math.sqrt(mean * (1 - fraction))
    first, last = math.floor(mean - spread) - 1, math.ceil(mean + spread)
    lo = int(keyed[first]) if 0 <= first < len(keyed) else 0
    hi = int(keyed[last]) if 0 <= last < len(keyed) else TOP
    return min(lo, hi), hi, (last - first + 1) / fraction


def sampled_rows(rows: int, place: Place, fraction: float) -> npt.NDArray[np.intp]:
    """The rows of a block that a sample with odds ``fraction`` keeps (drawn from the block's
    first row, so the same whatever the call)."""
    if fraction >= 1.0:
        return np.arange(rows)
    return np.flatnonzero(np.random.default_rng([0x5A4D, place.row]).random(rows) < fraction)


def bracket_cap(source: Source, expected: Sequence[float]) -> int:
    """The keys a block sends back from inside its brackets, given the candidates each bracket
    is expected to hold in the whole table."""
    rows = max(sum(source.sizes), 1)
    return int(max(BRACKET_LEAST, SPARE * max(expected) * max(source.sizes) / rows))


def bracketed_cuts(source: Source, keys: KeySetup, targets: Sequence[tuple[int, int]],
                   places: Sequence[Place], sample: Sample | None,
                   candidates: npt.NDArray[np.uint64]) -> list[tuple[int, int, list[int]]]:
    """``find_cuts``' answer from one pass over brackets drawn from the sample (MCAR: from the
    keys' law, given each column's ``candidates``); the targets whose bracket misses or overflows
    go on by ``find_cuts`` from the range that pass leaves them."""
    if sample is None and keys.kind != "MCAR":
        return find_cuts(source, keys, targets, places)
    ranges, expected = _brackets(keys, targets, sample, candidates)
    cap = bracket_cap(source, expected)
    columns = np.array([j for j, _ in targets], dtype=np.uint64)
    lows = np.array([lo for lo, _ in ranges], dtype=np.uint64)
    highs = np.array([hi for _, hi in ranges], dtype=np.uint64)
    found = source.each(_bracket_task, places, keys, columns, lows, highs, cap)
    out: list[tuple[int, int, list[int]] | None] = [None] * len(targets)
    again: list[int] = []
    narrower: list[tuple[int, int]] = []
    for s, (_, rank) in enumerate(targets):
        below = sum(int(b[0][s]) for b in found)
        inside = sum(int(b[1][s]) for b in found)
        lo, hi = ranges[s]
        if below > rank:
            again.append(s)
            narrower.append((0, lo - 1))
        elif below + inside <= rank:
            again.append(s)
            narrower.append((hi + 1, TOP))
        elif any(int(b[1][s]) > cap for b in found):
            again.append(s)
            narrower.append((lo, hi))
        else:
            keyed = [np.asarray(b[2][s]) for b in found]
            every = np.sort(np.concatenate(keyed))
            key = every[rank - below]
            out[s] = (int(key), below + int(np.searchsorted(every, key, side="left")),
                      [int(np.count_nonzero(k == key)) for k in keyed])
    if again:
        for s, cut in zip(again, find_cuts(source, keys, [targets[s] for s in again], places,
                                           ranges=narrower)):
            out[s] = cut
    return out  # type: ignore[return-value]
