"""Response patterns (``patterns=``): multivariate amputation with exact counts.

A pattern names the columns that a chosen row loses together (``"incomplete"``), its share of
the candidate rows (``"freq"``) and its own mechanism, weights, shape and strength. The steps,
each exact and seeded:

1. the candidates are the rows holding a value in every column that any pattern uses (its
   incomplete columns and the drivers it weighs with a non-zero weight); other rows are left as
   they are;
2. group sizes m_p are the largest-remainder rounding of ``n_candidates * freq_p``; the rows go
   to the patterns by their row-to-pattern keys (the m_1 smallest to the first pattern, ...);
3. the rows each pattern amputes, a_p: ``floor(rate * n_candidates + 0.5)`` shared by largest
   remainder in proportion to m_p (``rate_unit="rows"``), or the cells wanted
   ``floor(rate * rows * cols + 0.5)`` converted to rows as ``C * freq_p / |incomplete_p|`` by
   largest remainder (``rate_unit="cells"``);
4. within a group each weighted driver is standardised over the group's rows (exactly rounded
   sums, population sd), the weighted sum standardised again, and the a_p rows with the
   largest keys ``strength * eta + logit(u)`` amputated (``_native.pattern_rows``); an amputed
   row loses exactly its pattern's incomplete columns.
"""

from __future__ import annotations

import math
import numbers
import warnings
from collections.abc import Hashable, Iterable, Mapping, Sequence
from dataclasses import dataclass, field
from fractions import Fraction
from typing import Any, Literal

import numpy as np
import numpy.typing as npt

from ._outcome import counts_for
from ._smooth import SHAPES, check_outside
from ._table import Table
from ._warnings import MechanismWarning, ShortfallWarning

__all__ = ["PatternCount", "PatternSettings", "all_but_patterns", "cells_per_column",
           "check_patterns", "group_counts", "layout_patterns", "monotone_patterns",
           "pattern_outcome", "refuse_infinite", "single_column_patterns", "used_columns"]

Floats = npt.NDArray[np.float64]
Mask = npt.NDArray[np.bool_]
PATTERN_MECHANISMS = ("MCAR", "MAR", "MNAR", "MAR+MNAR")
PATTERN_KEYS = ("incomplete", "freq", "mechanism", "weights", "shape", "strength")
UNITS = ("rows", "cells")
FREQ_TOLERANCE = 1e-9
_SHOWN = 5
_CALLER = 5

# A driver: ("column", position) of the table, or ("outside", name) of ``drivers=``.
Driver = tuple[str, Any]


@dataclass(frozen=True)
class Pattern:
    """One checked pattern: its incomplete columns (positions, in the order given), its
    frequency, mechanism and drivers with their weights (zero weights kept, as given)."""

    incomplete: tuple[int, ...]
    freq: Fraction
    mechanism: str
    weights: tuple[tuple[Driver, float], ...]
    shape: str
    strength: float

    def drivers(self) -> list[tuple[Driver, float]]:
        """The drivers that count: those with a non-zero weight (none for MCAR)."""
        return [(d, w) for d, w in self.weights if w != 0.0]


@dataclass(frozen=True)
class PatternSettings:
    """The checked ``patterns=`` call: the patterns, the rate and its unit, the outside
    drivers' values by name."""

    patterns: tuple[Pattern, ...]
    rate: float
    unit: Literal["rows", "cells"]
    outside: dict[Hashable, Floats] = field(default_factory=dict)


@dataclass(frozen=True)
class PatternCount:
    """What one pattern does (an entry of ``Plan.patterns``).

    Attributes
    ----------
    incomplete : tuple
        The labels of the columns an amputed row of this pattern loses.
    mechanism : str
        "MCAR", "MAR", "MNAR" or "MAR+MNAR".
    freq : float
        The pattern's share of the candidate rows.
    rows : int
        m_p: the candidate rows given to this pattern.
    amputed : int
        a_p: the rows of its group that lose the incomplete columns.
    cells : int
        ``amputed * len(incomplete)``.
    weights : dict
        The drivers (labels, or names of ``drivers``) and their weights; empty for MCAR.
    shape, strength : str and float, or None
        The logistic dependence (None for MCAR).
    constant : bool
        The group's scores were all equal, so its rows were chosen completely at random.
    """

    incomplete: tuple[Hashable, ...]
    mechanism: str
    freq: float
    rows: int
    amputed: int
    cells: int
    weights: dict[Hashable, float]
    shape: str | None
    strength: float | None
    constant: bool = False


@dataclass(frozen=True)
class PatternLayout:
    """Everything a ``patterns=`` call decides: the mask, each pattern's counts, the candidate
    count, the cells wanted (the cells unit; the rows unit's cells otherwise) and reached."""

    mask: Mask
    counts: tuple[PatternCount, ...]
    candidates: int
    wanted: int
    reached: int


def _is_real(value: Any) -> bool:
    return isinstance(value, numbers.Real) and not isinstance(value, (bool, np.bool_))


def _is_list_like(value: Any) -> bool:
    if isinstance(value, (str, bytes, Mapping)):
        return False
    try:
        iter(value)
    except TypeError:
        return False
    return True


def _shape(value: Any, where: str) -> str:
    listed = ", ".join(repr(s) for s in SHAPES)
    if not isinstance(value, str) or value.upper() not in SHAPES:
        raise ValueError(f"{where} must be one of {listed} (any case); got {value!r}")
    return value.upper()


def _strength(value: Any, where: str) -> float:
    allowed = "a finite number >= 0 (0 is MCAR; larger values follow the scores more closely)"
    if not _is_real(value):
        raise TypeError(f"{where} must be {allowed}; got {type(value).__name__} {value!r}")
    try:
        strength = float(value)
    except OverflowError:
        raise ValueError(f"{where} must be {allowed}; got a number beyond the range of a "
                         "float") from None
    if not (math.isfinite(strength) and strength >= 0.0):
        raise ValueError(f"{where} must be {allowed}; got {value!r}")
    return strength


def refuse_lone_rate_unit(patterns: Any, rate_unit: Any) -> None:
    """``rate_unit`` means something only beside ``patterns=``."""
    if patterns is None and rate_unit is not None:
        raise ValueError("rate_unit applies to patterns= only; leave it out (without patterns "
                         "missing_rate is a share of cells)")


def check_rate_unit(rate_unit: Any) -> Literal["rows", "cells"]:
    if rate_unit is None:
        return "rows"
    if not isinstance(rate_unit, str) or rate_unit.lower() not in UNITS:
        raise ValueError("rate_unit must be 'rows' (missing_rate is the share of candidate rows "
                         "to ampute) or 'cells' (the share of all cells of the table); got "
                         f"{rate_unit!r}")
    return "rows" if rate_unit.lower() == "rows" else "cells"


def _quantities(table: Table) -> npt.NDArray[np.bool_]:
    from ._logistic import quantity_columns

    return quantity_columns(table, np.empty((0, table.shape[1])))


def check_patterns(table: Table, missing_rate: Any, patterns: Any, rate_unit: Any,
                   drivers: Any, position: Any, others: Mapping[str, Any],
                   where: tuple[int | None, Any] | None = None,
                   quantities: npt.NDArray[np.bool_] | None = None) -> PatternSettings:
    """Check a ``patterns=`` call; ``position(label, name)`` finds a column and ``others`` holds
    the call's arguments that patterns replace (each must be left out). ``where`` gives the rows
    and row index that outside drivers are checked against instead of the table's (see
    ``check_outside``), ``quantities`` the columns that MAR weighs by default instead of the
    table's quantity columns."""
    from ._args import check_rate

    if others.get("mechanism") not in (None, "MNAR"):
        raise ValueError("with patterns= each pattern names its own mechanism; leave the call's "
                         f"mechanism out (got mechanism={others['mechanism']!r})")
    for name in ("mode", "columns", "mean", "variance", "block_size", "n_blobs",
                 "max_missing_per_column", "shape", "strength", "weights"):
        if others.get(name) is not None:
            per = (" (give it in each pattern: {'incomplete': [...], '" + name + "': ...})"
                   if name in ("shape", "strength", "weights") else "")
            raise ValueError(f"{name} is not taken with patterns=: each pattern has its own "
                             f"mechanism, weights, shape and strength{per}; leave {name} out")
    if isinstance(missing_rate, Mapping):
        raise ValueError("with patterns= missing_rate is one fraction: the share of candidate "
                         "rows to ampute (rate_unit='rows') or of all cells (rate_unit='cells'), "
                         "not a mapping")
    if not _is_real(missing_rate):
        raise TypeError("missing_rate must be a fraction in [0, 1]; got "
                        f"{type(missing_rate).__name__}")
    rate = check_rate(missing_rate, "missing_rate")
    unit = check_rate_unit(rate_unit)
    if table.one_dimensional:
        raise ValueError("patterns= needs a table of columns; a 1-D input is one column (use "
                         "the per-column form)")
    if not _is_list_like(patterns):
        raise TypeError("patterns must be a list of mappings such as "
                        "[{'incomplete': ['a'], 'freq': 0.5, 'mechanism': 'MAR'}, ...]; got "
                        f"{type(patterns).__name__}")
    given = list(patterns)
    if not given:
        raise ValueError("patterns must name at least one pattern")
    outside: dict[Hashable, Floats] = check_outside(table, drivers, where)
    if quantities is None:
        quantities = _quantities(table)
    freqs_given = [isinstance(p, Mapping) and "freq" in p for p in given]
    if any(freqs_given) and not all(freqs_given):
        raise ValueError("give 'freq' in every pattern or in none (equal shares)")
    checked = [_check_pattern(table, p, k, position, outside, quantities, len(given))
               for k, p in enumerate(given)]
    total = sum((p.freq for p in checked), Fraction(0))
    if abs(float(total) - 1.0) > FREQ_TOLERANCE:
        raise ValueError(f"the patterns' freq must sum to 1 (within {FREQ_TOLERANCE:g}); they "
                         f"sum to {float(total)!r}")
    return PatternSettings(tuple(checked), rate, unit, outside)


def _check_pattern(table: Table, entry: Any, k: int, position: Any,
                   outside: Mapping[Hashable, Floats], quantities: npt.NDArray[np.bool_],
                   count: int) -> Pattern:
    where = f"patterns[{k}]"
    if not isinstance(entry, Mapping):
        raise TypeError(f"{where} must be a mapping such as {{'incomplete': [...], 'freq': 0.5, "
                        f"'mechanism': 'MAR'}}; got {type(entry).__name__}")
    unknown = [key for key in entry if key not in PATTERN_KEYS]
    if unknown:
        raise ValueError(f"{where} has the unknown key {unknown[0]!r}; a pattern takes "
                         + ", ".join(repr(key) for key in PATTERN_KEYS))
    if "incomplete" not in entry:
        raise ValueError(f"{where} names no 'incomplete' columns (the columns a chosen row loses "
                         "together)")
    listed = entry["incomplete"]
    if not _is_list_like(listed):
        raise TypeError(f"{where}['incomplete'] must be a list of column labels (positions for "
                        f"arrays); got {type(listed).__name__} {listed!r}")
    incomplete: list[int] = []
    for label in listed:
        j = position(label, f"{where}['incomplete']")
        if j in incomplete:
            raise ValueError(f"{where}['incomplete'] names {table.label_text(j)} twice")
        incomplete.append(j)
    if not incomplete:
        raise ValueError(f"{where} has no incomplete column, so it would remove nothing (an "
                         "all-observed pattern); leave it out and lower the other patterns' "
                         "rows with missing_rate instead")
    mechanism = entry.get("mechanism", "MAR")
    if not isinstance(mechanism, str) or mechanism.upper() not in PATTERN_MECHANISMS:
        raise ValueError(f"{where}['mechanism'] must be one of "
                         + ", ".join(repr(m) for m in PATTERN_MECHANISMS)
                         + f" (any case); got {mechanism!r}")
    mechanism = mechanism.upper()
    if "freq" in entry:
        value = entry["freq"]
        if not _is_real(value) or not math.isfinite(float(value)) or float(value) < 0.0:
            raise ValueError(f"{where}['freq'] must be a finite fraction >= 0 (the pattern's "
                             f"share of the candidate rows); got {value!r}")
        freq = Fraction(float(value))
    else:
        freq = Fraction(1, count)
    if mechanism == "MCAR":
        for key in ("weights", "shape", "strength"):
            if key in entry and entry[key] is not None:
                raise ValueError(f"{where} is MCAR, which takes no {key}: its rows are chosen "
                                 "completely at random; leave it out or use 'MAR' or 'MNAR'")
        return Pattern(tuple(incomplete), freq, mechanism, (), "RIGHT", 0.0)
    shape = "RIGHT" if entry.get("shape") is None else _shape(entry["shape"], f"{where}['shape']")
    strength = (1.0 if entry.get("strength") is None
                else _strength(entry["strength"], f"{where}['strength']"))
    pairs: list[tuple[Driver, float]] = []
    weights = entry.get("weights")
    if weights is None:
        if mechanism == "MAR+MNAR":
            raise ValueError(f"{where} is MAR+MNAR, which needs its weights: give "
                             "'weights': {column: weight} over observed and incomplete columns")
        if mechanism == "MAR":
            pairs = [(("column", j), 1.0) for j in range(table.shape[1])
                     if j not in incomplete and quantities[j]]
            pairs += [(("outside", name), 1.0) for name in outside]
            if not pairs:
                raise ValueError(
                    f"{where} is MAR and no column outside its incomplete ones holds quantities "
                    "to drive it (every column is incomplete, or the others hold texts or "
                    "unordered categories); name its drivers in 'weights', or use 'MNAR' or "
                    "'MCAR'")
        else:
            pairs = [(("column", j), 1.0) for j in incomplete]
    else:
        if not isinstance(weights, Mapping) or not weights:
            raise ValueError(f"{where}['weights'] must be a non-empty mapping {{driver: weight}}")
        for label, w in weights.items():
            spot = f"{where}['weights']"
            driver: Driver
            if label in outside:
                driver = ("outside", label)
            else:
                driver = ("column", position(label, spot))
            if not _is_real(w) or not math.isfinite(float(w)):
                raise ValueError(f"{spot}[{label!r}] must be a finite number (a driver's "
                                 f"weight); got {w!r}")
            pairs.append((driver, float(w)))
        if all(w == 0.0 for _, w in pairs):
            raise ValueError(f"{where}'s weights are all zero, so nothing would drive it: give "
                             "at least one driver a non-zero weight, or use 'MCAR'")
        if mechanism == "MAR":
            for (kind, key), w in pairs:
                if kind == "column" and key in incomplete and w != 0.0:
                    raise ValueError(
                        f"{where} is MAR but weighs {table.label_text(key)}, one of its own "
                        "incomplete columns (its missing values would then depend on values it "
                        "removes): leave it out of weights, or say 'mechanism': 'MAR+MNAR'")
    return Pattern(tuple(incomplete), freq, mechanism, tuple(pairs), shape, strength)


def largest_remainder(total: int, shares: Sequence[Fraction]) -> list[int]:
    """``total`` split in proportion to ``shares`` (summing to more than 0): each its floor,
    and the units left to the largest remainders, ties to the earlier share."""
    whole = sum(shares, Fraction(0))
    if whole == 0:
        return [0] * len(shares)
    quotas = [total * s / whole for s in shares]
    out = [math.floor(q) for q in quotas]
    left = total - sum(out)
    order = sorted(range(len(quotas)), key=lambda p: (-(quotas[p] - out[p]), p))
    for p in order[:left]:
        out[p] += 1
    return out


def _label_of(table: Table, driver: Driver) -> Hashable:
    kind, key = driver
    return table.labels[key] if kind == "column" else key


def _standardised(values: Floats) -> Floats:
    """(x - mean) / sd with mean and population sd from exactly rounded sums; zeros when the
    values are all equal (such a driver orders nothing)."""
    from . import _native

    n = values.size
    if n == 0:
        return np.zeros(0)
    mean = _native.exact_sum_value(_native.exact_sum(values)) / n
    sd = math.sqrt(_native.exact_sum_value(_native.exact_sum(values, center=mean)) / n)
    if not (sd > 0.0 and math.isfinite(sd) and math.isfinite(mean)):
        return np.zeros_like(values)
    return np.asarray((values - mean) / sd, dtype=np.float64)


def used_columns(settings: PatternSettings) -> tuple[list[int], list[Hashable]]:
    """The table columns that the patterns use (incomplete, or weighed with a non-zero weight),
    ascending, and the outside drivers they weigh, by name."""
    patterns = settings.patterns
    used = sorted({j for p in patterns for j in p.incomplete}
                  | {key for p in patterns for (kind, key), _ in p.drivers() if kind == "column"})
    used_outside = sorted({key for p in patterns for (kind, key), _ in p.drivers()
                           if kind == "outside"}, key=repr)
    return used, used_outside


def refuse_infinite(table: Table, infinite: npt.NDArray[np.bool_], used: Sequence[int]) -> None:
    """The refusal of a used column that holds an infinite value (``infinite`` per column)."""
    for j in used:
        if infinite[j]:
            raise ValueError(f"patterns use {table.label_text(j)}, which holds an infinite value "
                             "that cannot be standardised; replace the infinite values")


def group_counts(settings: PatternSettings, n: int, rows: int,
                 cols: int) -> tuple[list[int], list[int], int]:
    """From the number of candidate rows: each pattern's group size m_p and amputed rows a_p,
    and the cells wanted; refuses a pattern left without rows, or asked (cells unit) for more
    rows than its group has."""
    patterns = settings.patterns
    sizes = largest_remainder(n, [p.freq for p in patterns])
    for k, (p, m) in enumerate(zip(patterns, sizes)):
        if m == 0 and p.freq > 0:
            raise ValueError(
                f"patterns[{k}] gets no rows: {n} candidate rows (rows with a value in every "
                f"column a pattern uses) shared by freq give it none; raise its freq, or use "
                "fewer patterns")
    if settings.unit == "rows":
        wanted_rows = int(counts_for([n], [settings.rate])[0])
        amputed = largest_remainder(wanted_rows, [Fraction(m) for m in sizes])
        wanted = sum(a * len(p.incomplete) for a, p in zip(amputed, patterns))
    else:
        wanted = int(counts_for([rows * cols], [settings.rate])[0])
        quotas = [wanted * p.freq / len(p.incomplete) for p in patterns]
        total = math.floor(sum(quotas, Fraction(0)) + Fraction(1, 2))
        amputed = largest_remainder(total, quotas) if total else [0] * len(patterns)
        for k, (a, m) in enumerate(zip(amputed, sizes)):
            if a > m:
                raise ValueError(
                    f"patterns[{k}] would ampute {a} rows but has {m}: {wanted} cells asked "
                    f"for (rate_unit='cells') are more than its share of the {n} candidate rows "
                    "can give; lower missing_rate, or give the pattern a larger freq or more "
                    "incomplete columns")
    return sizes, amputed, wanted


def pattern_outcome(table: Table, settings: PatternSettings, sizes: Sequence[int],
                    amputed: Sequence[int], constant: Sequence[bool], wanted: int,
                    stacklevel: int) -> tuple[tuple[PatternCount, ...], int]:
    """Each pattern's counts (``constant``: its scores were all equal over a group that loses
    some but not all of its rows) and the cells reached, with the call's warnings."""
    patterns = settings.patterns
    counts = tuple(PatternCount(
        tuple(table.labels[j] for j in p.incomplete), p.mechanism, float(p.freq), m, a,
        a * len(p.incomplete), {_label_of(table, d): w for d, w in p.weights},
        None if p.mechanism == "MCAR" else p.shape, None if p.mechanism == "MCAR" else p.strength,
        bool(flat)) for p, m, a, flat in zip(patterns, sizes, amputed, constant))
    constant_of = [k for k, flat in enumerate(constant) if flat]
    if constant_of:
        named = ", ".join(f"patterns[{k}]" for k in constant_of[:_SHOWN])
        more = f" and {len(constant_of) - _SHOWN} more" if len(constant_of) > _SHOWN else ""
        warnings.warn(f"the scores of {named}{more} are all equal over their rows, so nothing "
                      "orders them: their rows are chosen completely at random (MCAR)",
                      MechanismWarning, stacklevel=stacklevel + 1)
    reached = sum(c.cells for c in counts)
    if settings.unit == "cells" and reached < wanted:
        warnings.warn(f"removed {reached} of the {wanted} requested cells: whole rows of each "
                      "pattern's incomplete columns are removed, and the cells asked for do not "
                      "divide into them exactly", ShortfallWarning, stacklevel=stacklevel + 1)
    return counts, reached


def cells_per_column(settings: PatternSettings, amputed: Sequence[int],
                     cols: int) -> npt.NDArray[np.int64]:
    """The cells each column loses: the amputed rows of every pattern it is incomplete in (the
    groups are apart, and a candidate holds a value in every incomplete column)."""
    out = np.zeros(cols, dtype=np.int64)
    for p, a in zip(settings.patterns, amputed):
        out[list(p.incomplete)] += a
    return out


def layout_patterns(table: Table, image: Floats, settings: PatternSettings, seed: int,
                    stacklevel: int = _CALLER) -> PatternLayout:
    """Run a checked ``patterns=`` call on the numeric image: the refusals that need the values
    first (an infinite value in a used column, a pattern without rows or with more rows to
    ampute than it has), then the groups and each pattern's rows."""
    from . import _native

    rows, cols = image.shape
    patterns = settings.patterns
    used, used_outside = used_columns(settings)
    # One native count of the columns tells the infinite values and which columns have gaps;
    # only those are read again, all at once, for the rows they leave out.
    from ._plan import infinite_columns

    counted = tuple(_native.column_counts(image))
    refuse_infinite(table, infinite_columns(counted), used)
    gaps = [j for j in used if int(counted[0][j]) < rows]
    complete = (~np.isnan(image[:, gaps]).any(axis=1) if gaps else np.ones(rows, dtype=bool))
    for name in used_outside:
        complete &= ~np.isnan(settings.outside[name])
    candidates = np.flatnonzero(complete).astype(np.uint64)
    n = int(candidates.size)
    sizes, amputed, wanted = group_counts(settings, n, rows, cols)
    group = _native.assign_patterns(seed, candidates, np.asarray(sizes, dtype=np.uint64))
    mask = np.zeros((rows, cols), dtype=bool)
    constant: list[bool] = []
    for k, (p, m, a) in enumerate(zip(patterns, sizes, amputed)):
        members = candidates[group == k]
        flat = False
        if a > 0:
            if p.mechanism == "MCAR":
                chosen = _native.pattern_rows(seed, k, members, None, a, "RIGHT", 0.0)
            else:
                at = members.astype(np.intp)
                score = np.zeros(members.size)
                for (kind, key), w in p.drivers():
                    # The group's rows of one driver, gathered into a contiguous array.
                    values = image[at, key] if kind == "column" else settings.outside[key][at]
                    score += w * _standardised(values)
                chosen = _native.pattern_rows(seed, k, members, score, a, p.shape, p.strength)
                flat = bool(chosen.constant) and a < m
            picked = np.asarray(chosen.rows, dtype=np.intp)
            for j in p.incomplete:  # a column at a time: no index grid of rows x columns
                mask[picked, j] = True
        constant.append(flat)
    counts, reached = pattern_outcome(table, settings, sizes, amputed, constant, wanted,
                                      stacklevel)
    return PatternLayout(mask, counts, n, wanted, reached)


# ---- building pattern lists ------------------------------------------------------------------


def _labels(columns: Iterable[Hashable], name: str) -> list[Hashable]:
    if not _is_list_like(columns):
        raise TypeError(f"{name} must be a list of column labels (positions for arrays); got "
                        f"{type(columns).__name__} {columns!r}")
    labels = list(columns)
    if not labels:
        raise ValueError(f"{name} must name at least one column")
    for label in labels:
        try:
            hash(label)
        except TypeError:
            raise TypeError(f"{name}: a column label must be hashable; got "
                            f"{type(label).__name__} {label!r}") from None
    if len(set(labels)) != len(labels):
        raise ValueError(f"{name} names a column twice")
    return labels


def _with(extra: Mapping[str, Any], freqs: Sequence[float] | None,
          patterns: list[dict[str, Any]]) -> list[dict[str, Any]]:
    for key in extra:
        if key not in PATTERN_KEYS or key in ("incomplete", "freq"):
            raise ValueError(f"the pattern settings take 'mechanism', 'weights', 'shape' and "
                             f"'strength'; got {key!r}")
    if freqs is not None:
        given = list(freqs)
        if len(given) != len(patterns):
            raise ValueError(f"freqs must give one frequency per pattern ({len(patterns)}); got "
                             f"{len(given)}")
        for pattern, f in zip(patterns, given):
            pattern["freq"] = f
    for pattern in patterns:
        pattern.update(extra)
    return patterns


def single_column_patterns(columns: Iterable[Hashable], *, freqs: Sequence[float] | None = None,
                           **settings: Any) -> list[dict[str, Any]]:
    """One pattern per column, each losing that column alone (the default patterns of the
    reference procedure).

    ``freqs`` (default equal shares) gives each pattern's share; ``settings`` (``mechanism``,
    ``weights``, ``shape``, ``strength``) go into every pattern.

    >>> single_column_patterns(["a", "b"], mechanism="MAR")
    [{'incomplete': ['a'], 'mechanism': 'MAR'}, {'incomplete': ['b'], 'mechanism': 'MAR'}]
    """
    labels = _labels(columns, "columns")
    return _with(settings, freqs, [{"incomplete": [label]} for label in labels])


def all_but_patterns(columns: Iterable[Hashable], keep: Iterable[Hashable], *,
                     freq: float | None = None, **settings: Any) -> list[dict[str, Any]]:
    """One pattern in which a chosen row loses every column of ``columns`` but those of
    ``keep`` (whole-row missingness apart from the kept columns, which then drive a MAR
    pattern).

    >>> all_but_patterns(["id", "a", "b"], keep=["id"], mechanism="MAR")
    [{'incomplete': ['a', 'b'], 'mechanism': 'MAR'}]
    """
    labels = _labels(columns, "columns")
    kept = set(_labels(keep, "keep")) if _is_list_like(keep) and list(keep) else set()
    unknown = [label for label in kept if label not in labels]
    if unknown:
        raise ValueError(f"keep names {unknown[0]!r}, which is not among columns")
    incomplete = [label for label in labels if label not in kept]
    if not incomplete:
        raise ValueError("keep holds every column, so the pattern would remove nothing")
    return _with(settings, None if freq is None else [freq], [{"incomplete": incomplete}])


def monotone_patterns(columns: Iterable[Hashable], *, freqs: Sequence[float] | None = None,
                      **settings: Any) -> list[dict[str, Any]]:
    """Monotone dropout over ``columns`` in their order (the waves of a study): the first column
    is always observed, and pattern k loses every column from the (k+2)-th on, so a row missing
    one wave misses every later one. n columns give n - 1 patterns.

    >>> monotone_patterns(["w1", "w2", "w3"])
    [{'incomplete': ['w2', 'w3']}, {'incomplete': ['w3']}]
    """
    labels = _labels(columns, "columns")
    if len(labels) < 2:
        raise ValueError("monotone dropout needs at least two columns: the first always "
                         "observed, and the later ones dropping out")
    return _with(settings, freqs, [{"incomplete": labels[k:]} for k in range(1, len(labels))])


def position_finder(table: Table) -> Any:
    """``position(label, name)`` for the table, as ``ampute``'s checks find columns."""
    from ._args import _position

    return lambda label, name: _position(table, label, name)


def check_call(table: Table, missing_rate: Any, mechanism: Any, patterns: Any, rate_unit: Any,
               drivers: Any, where: tuple[int | None, Any] | None = None,
               quantities: npt.NDArray[np.bool_] | None = None,
               **others: Any) -> PatternSettings:
    """``check_patterns`` with the table's own column lookup."""
    return check_patterns(table, missing_rate, patterns, rate_unit, drivers,
                          position_finder(table), {"mechanism": mechanism, **others}, where,
                          quantities)

