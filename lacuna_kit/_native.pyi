"""The private native entry of lacuna_kit (the same extension file as lacuna and dataport).

Nothing here warns or validates beyond the kinds of the arguments: the Python layer checks the
values first and turns the returned counts into its own warnings.
"""

from typing import Any, Final, final

from _typeshed import structseq

import numpy as np
import numpy.typing as npt

# ---- the named results: struct sequences, tuples whose entries also have names -------------------
@final
class TableOutcome(structseq[Any], tuple[npt.NDArray[np.bool_], int, int, int, bool, bool]):
    """What the table form removed (``amputated`` is read by name only)."""

    __match_args__: Final = ("mask", "requested", "target", "removed", "ended_short", "unreachable",)
    @property
    def mask(self) -> npt.NDArray[np.bool_]: ...
    @property
    def requested(self) -> int: ...
    @property
    def target(self) -> int: ...
    @property
    def removed(self) -> int: ...
    @property
    def ended_short(self) -> bool: ...
    @property
    def unreachable(self) -> bool: ...
    @property
    def amputated(self) -> npt.NDArray[np.float64] | None: ...
    @property
    def uncorrelated(self) -> npt.NDArray[np.bool_] | None: ...

@final
class ColumnsOutcome(structseq[Any], tuple[npt.NDArray[np.bool_], npt.NDArray[np.uint64]]):
    """What the per-column form removed."""

    __match_args__: Final = ("mask", "removed",)
    @property
    def mask(self) -> npt.NDArray[np.bool_]: ...
    @property
    def removed(self) -> npt.NDArray[np.uint64]: ...

@final
class ProtectedDraws(structseq[Any], tuple[npt.NDArray[np.uint64], int]):
    """A block's protected columns and the extra stream values they took."""

    __match_args__: Final = ("columns", "extra",)
    @property
    def columns(self) -> npt.NDArray[np.uint64]: ...
    @property
    def extra(self) -> int: ...

@final
class ColumnCounts(structseq[Any], tuple[npt.NDArray[np.uint64], npt.NDArray[np.uint64], npt.NDArray[np.uint64], npt.NDArray[np.uint64]]):
    """A block's counts per column."""

    __match_args__: Final = ("present", "eligible", "least", "greatest",)
    @property
    def present(self) -> npt.NDArray[np.uint64]: ...
    @property
    def eligible(self) -> npt.NDArray[np.uint64]: ...
    @property
    def least(self) -> npt.NDArray[np.uint64]: ...
    @property
    def greatest(self) -> npt.NDArray[np.uint64]: ...

@final
class TablePlan(structseq[Any], tuple[npt.NDArray[np.uint64], int, int, int, bool]):
    """The table form's plan from counts."""

    __match_args__: Final = ("picks", "requested", "target", "placed", "ended_short",)
    @property
    def picks(self) -> npt.NDArray[np.uint64]: ...
    @property
    def requested(self) -> int: ...
    @property
    def target(self) -> int: ...
    @property
    def placed(self) -> int: ...
    @property
    def ended_short(self) -> bool: ...

@final
class MarStart(structseq[Any], tuple[npt.NDArray[np.uint64], npt.NDArray[np.uint64], int]):
    """MAR's incomplete columns, the candidates for drivers and the stream position."""

    __match_args__: Final = ("incomplete", "candidates", "stream_words",)
    @property
    def incomplete(self) -> npt.NDArray[np.uint64]: ...
    @property
    def candidates(self) -> npt.NDArray[np.uint64]: ...
    @property
    def stream_words(self) -> int: ...

@final
class ColumnSums(structseq[Any], tuple[int, npt.NDArray[np.float64], npt.NDArray[np.float64], npt.NDArray[np.uint64], npt.NDArray[np.uint64]]):
    """Running sums per column."""

    __match_args__: Final = ("rows", "first", "sum", "unlike_first", "nans",)
    @property
    def rows(self) -> int: ...
    @property
    def first(self) -> npt.NDArray[np.float64]: ...
    @property
    def sum(self) -> npt.NDArray[np.float64]: ...
    @property
    def unlike_first(self) -> npt.NDArray[np.uint64]: ...
    @property
    def nans(self) -> npt.NDArray[np.uint64]: ...

@final
class ColumnSummaries(structseq[Any], tuple[npt.NDArray[np.float64], npt.NDArray[np.uint64]]):
    """Each column's mean and count of values."""

    __match_args__: Final = ("means", "values",)
    @property
    def means(self) -> npt.NDArray[np.float64]: ...
    @property
    def values(self) -> npt.NDArray[np.uint64]: ...

@final
class DeviationSums(structseq[Any], tuple[npt.NDArray[np.float64], npt.NDArray[np.float64], npt.NDArray[np.float64]]):
    """Running sums of deviation products and squares."""

    __match_args__: Final = ("cross", "first_squares", "second_squares",)
    @property
    def cross(self) -> npt.NDArray[np.float64]: ...
    @property
    def first_squares(self) -> npt.NDArray[np.float64]: ...
    @property
    def second_squares(self) -> npt.NDArray[np.float64]: ...

@final
class MarPlan(structseq[Any], tuple[npt.NDArray[np.uint64], npt.NDArray[np.float64], int, int, bool, bool]):
    """MAR's table-form plan per pair."""

    __match_args__: Final = ("picks", "samples", "requested", "target", "reached", "by_threshold",)
    @property
    def picks(self) -> npt.NDArray[np.uint64]: ...
    @property
    def samples(self) -> npt.NDArray[np.float64]: ...
    @property
    def requested(self) -> int: ...
    @property
    def target(self) -> int: ...
    @property
    def reached(self) -> bool: ...
    @property
    def by_threshold(self) -> bool: ...

@final
class PairSums(structseq[Any], tuple[npt.NDArray[np.uint64], npt.NDArray[np.float64], npt.NDArray[np.bool_]]):
    """The per-column form's running correlation sums per pair."""

    __match_args__: Final = ("n", "values", "equal",)
    @property
    def n(self) -> npt.NDArray[np.uint64]: ...
    @property
    def values(self) -> npt.NDArray[np.float64]: ...
    @property
    def equal(self) -> npt.NDArray[np.bool_]: ...

@final
class GmRanks(structseq[Any], tuple[npt.NDArray[np.uint64], npt.NDArray[np.uint64]]):
    """The ranks of the values that give each GM centre."""

    __match_args__: Final = ("lower", "upper",)
    @property
    def lower(self) -> npt.NDArray[np.uint64]: ...
    @property
    def upper(self) -> npt.NDArray[np.uint64]: ...

@final
class GmParameters(structseq[Any], tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]):
    """GM centres and spreads."""

    __match_args__: Final = ("centres", "spreads",)
    @property
    def centres(self) -> npt.NDArray[np.float64]: ...
    @property
    def spreads(self) -> npt.NDArray[np.float64]: ...

@final
class KeyHistogram(structseq[Any], tuple[npt.NDArray[np.uint64], npt.NDArray[np.uint64]]):
    """Per column and threshold: candidates keyed below it, and at it."""

    __match_args__: Final = ("below", "ties",)
    @property
    def below(self) -> npt.NDArray[np.uint64]: ...
    @property
    def ties(self) -> npt.NDArray[np.uint64]: ...

@final
class Marked(structseq[Any], tuple[npt.NDArray[np.bool_], int]):
    """A block's mask and the number of cells it marks."""

    __match_args__: Final = ("mask", "marked",)
    @property
    def mask(self) -> npt.NDArray[np.bool_]: ...
    @property
    def marked(self) -> int: ...

@final
class LogisticOutcome(structseq[Any], tuple[npt.NDArray[np.bool_], npt.NDArray[np.uint64], npt.NDArray[np.uint64], npt.NDArray[np.bool_], npt.NDArray[np.float64], npt.NDArray[np.float64]]):
    """What the LOGISTIC per-column removal removed, and each column's candidates and standardisation."""

    __match_args__: Final = ("mask", "removed", "candidates", "constant", "means", "sds",)
    @property
    def mask(self) -> npt.NDArray[np.bool_]: ...
    @property
    def removed(self) -> npt.NDArray[np.uint64]: ...
    @property
    def candidates(self) -> npt.NDArray[np.uint64]: ...
    @property
    def constant(self) -> npt.NDArray[np.bool_]: ...
    @property
    def means(self) -> npt.NDArray[np.float64]: ...
    @property
    def sds(self) -> npt.NDArray[np.float64]: ...

@final
class Drivers(structseq[Any], tuple[npt.NDArray[np.uint64], npt.NDArray[np.bool_]]):
    """The MAR driver of every listed column, and whether it is the fallback."""

    __match_args__: Final = ("drivers", "fallback",)
    @property
    def drivers(self) -> npt.NDArray[np.uint64]: ...
    @property
    def fallback(self) -> npt.NDArray[np.bool_]: ...

@final
class LogisticKeys(structseq[Any], tuple[npt.NDArray[np.uint64], npt.NDArray[np.uint64], npt.NDArray[np.bool_]]):
    """Per row and listed column: the LOGISTIC order key, the MCAR key, and whether the cell is a candidate."""

    __match_args__: Final = ("order", "mcar", "candidate",)
    @property
    def order(self) -> npt.NDArray[np.uint64]: ...
    @property
    def mcar(self) -> npt.NDArray[np.uint64]: ...
    @property
    def candidate(self) -> npt.NDArray[np.bool_]: ...

@final
class PatternRows(structseq[Any], tuple[npt.NDArray[np.uint64], bool, float, float]):
    """The rows a response pattern amputes, and the standardisation of its scores."""

    __match_args__: Final = ("rows", "constant", "mean", "sd",)
    @property
    def rows(self) -> npt.NDArray[np.uint64]: ...
    @property
    def constant(self) -> bool: ...
    @property
    def mean(self) -> float: ...
    @property
    def sd(self) -> float: ...

@final
class PatternKeys(structseq[Any], tuple[npt.NDArray[np.uint64], npt.NDArray[np.uint64]]):
    """The order and noise keys that rank the rows of a response pattern's group."""

    __match_args__: Final = ("order", "noise",)
    @property
    def order(self) -> npt.NDArray[np.uint64]: ...
    @property
    def noise(self) -> npt.NDArray[np.uint64]: ...

class PanicException(BaseException):
    """An internal fault of the library (the one class that lacuna and dataport raise too)."""

def amputate_table(
    image: npt.NDArray[np.float64],
    mechanism: str,
    mode: str,
    mean: float,
    variance: float,
    block_width: float,
    block_height: float,
    n_blobs: int,
    max_missing_per_column: float,
    missing_rate: float,
    seed: int,
    amputated: bool = False,
) -> TableOutcome:
    """The table form on a 2-D float64 array (never changed).

    mechanism "MAR", "MNAR" or "MCAR"; mode "GM", "MAX", "MIN", "BLOCK" or "BLOB" (MAR: GM, MAX,
    MIN; MCAR: any, unused). Returns a TableOutcome: mask True exactly where a present cell was removed; requested =
    ceil(rows * cols * missing_rate); target = the count after the rate check lowered the rate;
    removed = the mask's True cells; ended_short: the removal loop ran out of eligible cells;
    unreachable: MAR found no cell in an iteration (the mask is then all False). With
    ``amputated=True``, ``amputated`` is a new float64 array, the image with NaN where the
    mask is True and every other cell as in the image, bit for bit (in the image's memory order
    when it is Fortran-ordered only, else in C order); else None, and None when unreachable.
    ``uncorrelated``, from MAR's MAX, MIN and GM with variance 0: per column, whether it holds a
    missing value or one value only (so no usable correlation), from the sums that the driver
    choice ran; None otherwise.
    """

def amputate_columns(
    image: npt.NDArray[np.float64],
    mechanism: str,
    mode: str,
    listed: npt.NDArray[np.bool_],
    counts: npt.NDArray[np.uint64],
    mean: float,
    variance: float,
    seed: int,
    drivers: npt.NDArray[np.uint64] | None = None,
) -> ColumnsOutcome:
    """The per-column form: column j (listed[j]) loses counts[j] of its present cells.

    mode "GM", "MAX" or "MIN" (MCAR: unused). Returns a ColumnsOutcome: removed[j] the cells that
    column j lost (below counts[j] when it had fewer candidates). MAR only: ``drivers`` (uint64,
    one entry per column; those of listed columns used, each a column of the image) are the
    columns whose values order each listed column, instead of the drivers chosen by correlation.
    """

def masked_image(image: npt.NDArray[np.float64], mask: npt.NDArray[np.bool_]) -> npt.NDArray[np.float64]:
    """A new C-ordered float64 array: the image with NaN where the boolean mask (C-contiguous,
    the image's shape) is True and every other cell's bits as they are, in one parallel pass."""

@final
class SeriesRuns(structseq[Any], tuple[npt.NDArray[np.bool_], int, int, bool]):
    """The runs cut into time series: the cells removed, the full runs placed, the full runs that fit, and whether the short run was placed."""

    __match_args__: Final = ("mask", "runs", "capacity", "short_placed",)
    @property
    def mask(self) -> npt.NDArray[np.bool_]: ...
    @property
    def runs(self) -> int: ...
    @property
    def capacity(self) -> int: ...
    @property
    def short_placed(self) -> bool: ...

def object_codes(values: npt.NDArray[np.object_]) -> tuple[npt.NDArray[np.intp], npt.NDArray[np.intp]]:
    """The distinct objects of a 1-D object array by identity (the same object, not equal values): a
    tuple (codes, firsts) of new intp arrays, codes[i] the place of element i's object in order of
    first appearance and firsts[k] the index of the first element holding object k."""

def masked_objects(values: npt.NDArray[np.object_], mask: npt.NDArray[np.bool_]) -> npt.NDArray[np.object_]:
    """A new 1-D object array: the elements of the 1-D object array with None where the boolean mask
    (of the same length) is True, in one pass."""

# ---- plan and apply over row blocks (driven by lacuna_kit._plan) ----------------------------------
# A key image (``kind`` with ``by``, ``samples``, ``both``, ``seed``, ``row_offset``, ``protected``)
# orders the candidate cells of each column by a 64-bit key, ties to the earlier row: "MAX", "MIN"
# and "GM" by the value of the row in column ``by[j]`` (None: the column itself) under the
# ordering (GM with ``samples[j]``), "MCAR" by the cell's MCAR key (the block's first row being row
# ``row_offset`` of the table). A candidate holds a number, is not its row's protected cell
# (``protected``, one column per block row) and, with ``both``, has a number in ``by[j]`` too.
# Keys of numbers are totalOrder keys (MIN), their complements (MAX), or the totalOrder keys of
# the GM distance. Arrays may also be given as sequences of numbers.
# "LOGISTIC" keys a cell by its LOGISTIC key (as logistic_columns has it) with the score of its row
# in column ``by[j]``, the MCAR key as for "MCAR", ``shape`` and ``strength``, and the column's
# standardisation (``means``, ``sds``, ``constant``, one entry per block column): the 64-bit key
# orders the double keys descending (2**64 - 1 for a NaN score, a candidate only with
# ``nan_last``; otherwise a candidate's score is not NaN). Ties of the double key go to the earlier
# row, not to the smaller MCAR key: the cut agrees with logistic_columns when no two candidates of
# a column share a double key.

def protected_columns(
    seed: int,
    cols: int,
    row_offset: int,
    rows: int,
    stream_offset: int = 0,
) -> ProtectedDraws:
    """The protected column of each row of a block, and the extra stream values its draws took.

    Row r of the table draws ``draw_below(cols)`` from the 64-bit stream value of index
    ``r + stream_offset``, where ``stream_offset`` is the extra values that the draws of the rows
    before the block took (a rejected value makes a draw take the next one).
    """

def column_counts(
    block: npt.NDArray[np.float64], protected: npt.ArrayLike | None = None
) -> ColumnCounts:
    """Per column: (present, eligible, least, greatest): the cells holding a number, those not
    protected, and the totalOrder keys of the least and greatest number (2**64 - 1 and 0 without)."""

def plan_table(
    mechanism: str,
    mode: str,
    rows: int,
    cols: int,
    eligible: npt.ArrayLike,
    max_missing_per_column: float,
    missing_rate: float,
    seed: int,
    stream_offset: int,
    centres: npt.ArrayLike | None = None,
    spreads: npt.ArrayLike | None = None,
) -> TablePlan:
    """The table form's plan of MNAR GM, MAX or MIN (GM: with each column's centre and spread), or
    MCAR, from the whole table's eligible counts, drawing after the protected draws (``rows`` values
    and the ``stream_offset`` extra ones). Returns (picks, requested, target, placed, ended_short)."""

def plan_columns(listed: npt.ArrayLike, counts: npt.ArrayLike, candidates: npt.ArrayLike) -> npt.NDArray[np.uint64]:
    """The per-column form's picks: ``min(counts[j], candidates[j])`` for listed columns, else 0."""

def gm_ranks(mean: float, present: npt.ArrayLike) -> GmRanks:
    """The ranks (lower, upper) among each column's present values, ascending, of the values whose
    mean (or the upper one alone) is its GM centre."""

def gm_parameters(
    mean: float,
    variance: float,
    present: npt.ArrayLike,
    lower: npt.ArrayLike,
    upper: npt.ArrayLike,
    least: npt.ArrayLike,
    greatest: npt.ArrayLike,
) -> GmParameters:
    """GM centres and spreads from the totalOrder keys of the values at the centre ranks and of the
    least and greatest values (NaN for columns with no present value)."""

def key_histogram(
    block: npt.NDArray[np.float64], kind: str, columns: npt.ArrayLike, thresholds: npt.ArrayLike,
    by: npt.ArrayLike | None = None, samples: npt.ArrayLike | None = None, both: bool = False, seed: int = 0,
    row_offset: int = 0, protected: npt.ArrayLike | None = None, shape: str | None = None,
    strength: float = 0.0, means: npt.ArrayLike | None = None, sds: npt.ArrayLike | None = None,
    constant: npt.ArrayLike | None = None, nan_last: bool = False,
) -> KeyHistogram:
    """(below, ties), each ``len(columns) x width``: for listed column s and threshold i (a row of
    strictly increasing thresholds per listed column), the candidates keyed below it and at it."""

def key_bracket(
    block: npt.NDArray[np.float64], kind: str, columns: npt.ArrayLike, lows: npt.ArrayLike,
    highs: npt.ArrayLike, cap: int, by: npt.ArrayLike | None = None,
    samples: npt.ArrayLike | None = None, both: bool = False, seed: int = 0, row_offset: int = 0,
    protected: npt.ArrayLike | None = None, shape: str | None = None, strength: float = 0.0,
    means: npt.ArrayLike | None = None, sds: npt.ArrayLike | None = None,
    constant: npt.ArrayLike | None = None, nan_last: bool = False,
) -> tuple[npt.NDArray[np.uint64], npt.NDArray[np.uint64], list[npt.NDArray[np.uint64]]]:
    """(below, inside, keys): per listed column, the candidates keyed below ``lows[s]``, those
    keyed from it to ``highs[s]``, and the keys of the first ``cap`` of these in row order."""

def mark(
    block: npt.NDArray[np.float64], kind: str, columns: npt.ArrayLike, thresholds: npt.ArrayLike,
    quotas: npt.ArrayLike, by: npt.ArrayLike | None = None, samples: npt.ArrayLike | None = None,
    both: bool = False, seed: int = 0, row_offset: int = 0, protected: npt.ArrayLike | None = None,
    shape: str | None = None, strength: float = 0.0, means: npt.ArrayLike | None = None,
    sds: npt.ArrayLike | None = None, constant: npt.ArrayLike | None = None, nan_last: bool = False,
) -> Marked:
    """(mask, marked): each listed column's candidates keyed below its threshold, and its first
    ``quotas[s]`` candidates keyed at it in row order (each column listed once)."""

def mar_columns(
    cols: int, max_missing_per_column: float, missing_rate: float, seed: int
) -> MarStart:
    """MAR's table form: (incomplete, candidates, stream_words): the incomplete columns and the
    candidates for their drivers, drawn first from the seed's stream, and the stream position in
    32-bit words after those draws."""

_ColumnSums = tuple[int, npt.NDArray[np.float64], npt.NDArray[np.float64], npt.NDArray[np.uint64], npt.NDArray[np.uint64]]
_DeviationSums = tuple[npt.NDArray[np.float64], npt.NDArray[np.float64], npt.NDArray[np.float64]]
_PairSums = tuple[npt.NDArray[np.uint64], npt.NDArray[np.float64], npt.NDArray[np.bool_]]

def column_sums(block: npt.NDArray[np.float64], state: _ColumnSums | None = None) -> ColumnSums:
    """The running sums (rows, first, sum, unlike_first, nans) of every column, continued with the
    block's rows (which come after those the state has seen): each sum in row order."""

def column_summaries(state: _ColumnSums) -> ColumnSummaries:
    """(means, values): each column's mean (its first value when all are equal, else its sum over
    the rows) and its cells holding a number."""

def deviation_sums(
    block: npt.NDArray[np.float64],
    means: npt.ArrayLike,
    first: npt.ArrayLike,
    second: npt.ArrayLike,
    state: _DeviationSums | None = None,
) -> DeviationSums:
    """(cross, first_squares, second_squares): the running sums of the products of the deviations
    of first[i] and second[q] (``len(first) x len(second)``) and of their squares, continued with
    the block's rows, each in row order."""

def mar_drivers(
    sums: _DeviationSums, rows: int, incomplete: npt.ArrayLike, candidates: npt.ArrayLike
) -> npt.NDArray[np.uint64]:
    """Each incomplete column's driver from the complete deviation sums over ``rows`` rows."""

def plan_mar(
    mode: str,
    rows: int,
    cols: int,
    incomplete: npt.ArrayLike,
    drivers: npt.ArrayLike,
    values: npt.ArrayLike,
    max_missing_per_column: float, missing_rate: float, seed: int, stream_words: int,
    centres: npt.ArrayLike | None = None, spreads: npt.ArrayLike | None = None,
) -> MarPlan:
    """MAR's table-form plan from counts (``values``: each incomplete column's cells holding a
    number; GM: its centre and spread): (picks, samples, requested, target, reached, by_threshold)
    per incomplete column. ``by_threshold`` is False when column 0 both loses cells and drives
    another column that loses some (its cells then follow the order of the removals)."""

def pair_sums(
    block: npt.NDArray[np.float64], listed: npt.ArrayLike, state: _PairSums | None = None, deviations: bool = False
) -> PairSums:
    """The per-column form's running correlation sums of each (listed, unlisted) pair over the rows
    where both hold a number: first (``deviations`` False) the counts, first values and sums; then,
    once those are complete, the sums of the deviations' products and squares."""

def column_drivers(listed: npt.ArrayLike, state: _PairSums, allowed: npt.ArrayLike | None = None) -> Drivers:
    """The per-column form's driver of every listed column from the complete pair sums, among the
    unlisted columns that ``allowed`` (bool per column; None: every column) allows, as
    ``choose_drivers`` chooses it."""

# ---- the smooth mechanism (LOGISTIC) --------------------------------------------------------------

def logistic_columns(
    image: npt.NDArray[np.float64],
    score_of: npt.ArrayLike,
    picks: npt.ArrayLike,
    shape: str,
    strength: float,
    seed: int,
    scores: npt.NDArray[np.float64] | None = None,
    protected: npt.ArrayLike | None = None,
    nan_last: bool = False,
) -> LogisticOutcome:
    """Each column j with ``score_of[j] >= 0`` loses its ``picks[j]`` candidates with the largest
    LOGISTIC keys (the image, any strides, is never changed).

    ``score_of`` (int64 per column): -1, the column loses nothing; c in [0, cols), its scores are
    image column c (c == j: its own values, MNAR; another: a MAR driver); cols + i, column i of
    ``scores`` (2-D float64, the image's rows). A candidate of column j holds a number in the
    image, is not its row's protected cell (``protected``: uint64 per row) and has a score that
    is not NaN; with ``nan_last`` NaN-score cells are candidates too, after every other one,
    among themselves by MCAR key, then row.

    Key of a cell: strength * eta + logit(u), t = strength * eta rounded, then t + logit; eta is
    z = (x - mean) / sd shaped by ``shape``: "RIGHT" z, "LEFT" -z, "MID" -|z|, "TAIL" |z|; u
    from the cell's MCAR key K (``McarKeys(seed)``, cell (r, j)) as ``key_logits`` gives it. mean
    and sd are those of the column's candidates with a finite score: mean = S1 / n,
    sd = sqrt(S2 / n), S1 = sum of x, S2 = sum of (x - mean) * (x - mean), each an exactly
    rounded sum. A column is constant (eta 0 everywhere: the key is logit(u), as at strength 0)
    when it has no finite score, sd is 0, or mean or sd is not finite (a sum overflowed). The
    column loses its min(picks[j], candidates) first candidates by (key descending, K
    ascending, row ascending).

    Returns a LogisticOutcome: mask (rows x cols bool), removed, candidates (uint64 per column;
    0 where score_of is -1), constant (bool), means and sds (float64; NaN without a finite score
    and where score_of is -1). ValueError for bad shapes or lengths, a strength that is not finite
    or below 0, an unknown shape, or a score_of or protected entry out of range.
    """

def logistic_keys(
    block: npt.NDArray[np.float64],
    columns: npt.ArrayLike,
    scores: npt.NDArray[np.float64],
    shape: str,
    strength: float,
    seed: int,
    means: npt.ArrayLike,
    sds: npt.ArrayLike,
    constant: npt.ArrayLike,
    row_offset: int = 0,
    protected: npt.ArrayLike | None = None,
    nan_last: bool = False,
) -> LogisticKeys:
    """The LOGISTIC keys of a row block whose first row is row ``row_offset`` of the table, for
    the listed ``columns`` (uint64): ``scores`` (2-D float64, the block's rows, a column per
    listed column) holds each listed column's scores, ``means``, ``sds`` and ``constant`` its
    standardisation as ``logistic_columns`` finds it over the whole table.

    Returns a LogisticKeys, each ``rows x len(columns)``: ``order`` (uint64), the cell's place in
    the selection's order (ascending: the key descending; ``2**64 - 1``, the second tier, for a
    NaN score), ``mcar`` (uint64), the cell's MCAR key K, the tie-break after the order key, and
    ``candidate`` (bool): the cell holds a number, is not its row's protected cell and has a
    score that is not NaN (any score with ``nan_last``). The keys are those of
    ``logistic_columns``, bit for bit, so that blocks cut apart select its cells."""

def key_logits(keys: npt.ArrayLike) -> npt.NDArray[np.float64]:
    """logit(u) of each 64-bit key: u = 1 - w, w = ((K >> 12) + 0.5) * 2**-52, computed as
    log((1 - w) / w) when w < 0.5, else -log(w / (1 - w)), by the project's own logarithm (the
    same bits on every platform; a larger key never gives a larger logit)."""

# An exact-sum state: int64[71], [count, +inf count, -inf count, 68 words]. The words are a
# fixed-point number of 32-bit chunks, word i weighing 2**(32 * i - 1074), each but the last in
# [0, 2**32), the last signed. States of any split of the values merge into the same state.

def exact_sum(
    values: npt.NDArray[np.float64],
    where: npt.ArrayLike | None = None,
    center: float | None = None,
    state: npt.NDArray[np.int64] | None = None,
) -> npt.NDArray[np.int64]:
    """The state of the exact sum of ``values`` (1-D float64, any stride) where ``where`` (bool,
    one per value) is True, continuing ``state``; with ``center``, of (x - center) * (x - center)
    (each square rounded) instead of x. NaN values (and squares) are skipped and not counted;
    infinities are counted apart."""

def exact_sum_merge(a: npt.NDArray[np.int64], b: npt.NDArray[np.int64]) -> npt.NDArray[np.int64]:
    """The state of the values of both states, exactly."""

def exact_sum_value(state: npt.NDArray[np.int64]) -> float:
    """The exact sum of a state rounded once to the nearest double, ties to even (math.fsum's
    value whenever fsum gives a finite one); +-inf when it rounds beyond the greatest double or an
    infinity was added, NaN when both infinities were. ValueError for an array that is not a
    state."""

def exact_sum_count(state: npt.NDArray[np.int64]) -> int:
    """The number of values a state has summed (infinities included, NaN not)."""

def choose_drivers(
    image: npt.NDArray[np.float64], listed: npt.ArrayLike, allowed: npt.ArrayLike | None = None
) -> Drivers:
    """The per-column form's MAR driver of every listed column: the unlisted column allowed by
    ``allowed`` (bool per column; None: every column) with the largest absolute Pearson
    correlation over the rows where both hold a number, ties to the earliest; the first allowed
    unlisted column when no correlation is a number (``fallback`` True). Entries of unlisted
    columns: drivers unused, fallback False. ValueError without an allowed unlisted column."""

def stream_keys(seed: int, nonce: int, group: int, items: npt.ArrayLike) -> npt.NDArray[np.uint64]:
    """The 64-bit key of each item (ascending) of group ``group`` of the counter-based stream
    ``nonce``: the (i mod 8)-th value of the ChaCha12 block with counter group * 2**40 + i // 8
    (nonce 1 with group = column gives the MCAR keys)."""

def assign_patterns(seed: int, rows: npt.ArrayLike, sizes: npt.ArrayLike) -> npt.NDArray[np.int64]:
    """The pattern of each candidate row (ascending): by ascending nonce-2 key (group 0), ties to
    the earlier row, the first sizes[0] rows to pattern 0, the next sizes[1] to pattern 1, ...;
    ValueError unless the sizes sum to the number of rows."""

def pattern_rows(seed: int, pattern: int, rows: npt.ArrayLike, scores: npt.ArrayLike | None,
                 take: int, shape: str, strength: float) -> PatternRows:
    """The ``take`` rows of a pattern's group (rows ascending) with the largest keys
    strength * eta + logit(u): eta the shaped score standardised over the group (exactly rounded
    sums, population sd), u the row noise of stream nonce 3, group = pattern; ties to the smaller
    noise key, then the earlier row. Without scores, or when they are all equal (constant), the
    noise alone."""

def pattern_keys(seed: int, pattern: int, rows: npt.ArrayLike, scores: npt.ArrayLike | None,
                 shape: str, strength: float, mean: float, sd: float,
                 constant: bool) -> PatternKeys:
    """The keys by which ``pattern_rows`` ranks rows (ascending) of a pattern's group, for a
    group held in blocks: ``order`` (uint64), the order key of ``strength * eta + logit(u)``
    (a larger key gives a smaller order key), eta the score standardised as
    ``(x - mean) / sd`` and shaped by ``shape`` (no scores, None, or ``constant``: logit(u)
    alone); ``noise`` (uint64), u's key of stream nonce 3, group = pattern. With the group's
    standardisation as ``pattern_rows`` finds it (exactly rounded sums over the whole group),
    the rows it amputes are the ``take`` smallest by (order, noise, row). ValueError for scores
    that are not finite or not one per row, rows not ascending and distinct, a bad shape or
    strength."""

def thread_limit() -> int:
    """The threads that the worker pool's loops may use now, the calling one included."""

def thread_cap() -> int:
    """The cap held on the worker pool's threads (0: none)."""

def set_thread_cap(n: int) -> None:
    """Caps the worker pool at ``n`` threads (``n >= 1``), or lifts the cap (``n = 0``); the cap
    is the process's, shared by every module of the extension file."""

# Runs in time series (stream nonce 4; lacuna_kit/_series.py states the draws). ``present`` is a
# C-contiguous boolean array of samples * steps rows (whole samples) by columns; ``features`` the
# listed columns, ascending.
def series_runs(seed: int, present: npt.NDArray[np.bool_], steps: int, features: npt.ArrayLike,
                run_length: int, target: int) -> SeriesRuns: ...
# series_runs, and the values (C-contiguous, aligned float64, present's shape) with NaN in the
# mask's cells, written as the runs are placed: (the runs, the amputated values).
def series_runs_values(seed: int, present: npt.NDArray[np.bool_], values: npt.NDArray[np.float64],
                       steps: int, features: npt.ArrayLike, run_length: int,
                       target: int) -> tuple[SeriesRuns, npt.NDArray[np.float64]]: ...
# The same stages on a block of whole samples whose first is sample ``first_sample`` (a table
# split into blocks): the keys of its slots, feature by feature then by item; its slots keyed
# ``key`` as (feature, item) rows; the mask of the runs of the slots ordered by (key, feature,
# item) up to the cut; its free place for the short run (key, feature, item), or None.
def run_slot_keys(seed: int, present: npt.NDArray[np.bool_], steps: int, first_sample: int,
                  features: npt.ArrayLike, run_length: int) -> npt.NDArray[np.uint64]: ...
def run_ties(seed: int, present: npt.NDArray[np.bool_], steps: int, first_sample: int,
             features: npt.ArrayLike, run_length: int, key: int) -> npt.NDArray[np.uint64]: ...
def place_runs(seed: int, present: npt.NDArray[np.bool_], steps: int, first_sample: int,
               features: npt.ArrayLike, run_length: int, cut_key: int, cut_feature: int,
               cut_item: int) -> npt.NDArray[np.bool_]: ...
def short_run_place(seed: int, present: npt.NDArray[np.bool_], mask: npt.NDArray[np.bool_],
                    steps: int, first_sample: int, features: npt.ArrayLike, run_length: int,
                    length: int) -> tuple[int, int, int] | None: ...
