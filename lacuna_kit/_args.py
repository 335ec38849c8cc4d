"""Checking ``ampute``'s arguments: every mistake is a ``ValueError`` or ``TypeError`` raised
before any work, naming the argument and what is allowed."""

from __future__ import annotations

import itertools
import math
import numbers
import operator
import os
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any, Literal

import numpy as np
import numpy.typing as npt

from ._smooth import Smooth, check_smooth
from ._table import Table

__all__ = ["Settings", "check_arguments", "check_blob_count", "check_one_run", "draw_seed",
           "check_random_state"]

MECHANISMS = ("MAR", "MNAR", "MCAR")
MODES = ("GM", "MAX", "MIN", "BLOCK", "BLOB", "LOGISTIC")
MAR_MODES = ("GM", "MAX", "MIN", "LOGISTIC")
SEED_LIMIT = 2**64
# The native planner's own limit on the blob count, above the cells of any table but a huge one.
MAX_BLOBS = 2**32
_SHOWN_LABELS = 10
# Ints with more digits are named by their size in messages: their repr is long, and beyond
# Python's limit on integer string conversion it raises.
_SHOWN_DIGITS = 40


@dataclass(frozen=True)
class Settings:
    """Checked arguments of one call.

    ``form`` is ``"table"`` (a scalar rate over the whole table, the generators' semantics) or
    ``"columns"`` (each listed column loses its own share). In the per-column form, ``listed``
    marks the listed columns and ``rates`` holds each column's rate (0 for unlisted ones).
    """

    mechanism: Literal["MAR", "MNAR", "MCAR"]
    mode: str
    form: Literal["table", "columns"]
    rate: float
    listed: npt.NDArray[np.bool_]
    rates: npt.NDArray[np.float64]
    mean: float
    variance: float
    block_width: float
    block_height: float
    n_blobs: int
    max_missing_per_column: float
    smooth: Smooth = Smooth()

    @property
    def shape(self) -> str:
        return self.smooth.shape

    @property
    def strength(self) -> float:
        return self.smooth.strength


def _is_real(value: Any) -> bool:
    return isinstance(value, numbers.Real) and not isinstance(value, (bool, np.bool_))


def _is_integer(value: Any) -> bool:
    return isinstance(value, numbers.Integral) and not isinstance(value, (bool, np.bool_))


def shown(value: Any) -> str:
    """A value as messages show it: its repr, but a huge int by its number of digits."""
    if isinstance(value, int) and value.bit_length() > _SHOWN_DIGITS * 3.33:
        digits = math.floor(value.bit_length() * math.log10(2)) + 1
        return f"an int of about {digits} digits"
    return repr(value)


def _real(value: Any, name: str, allowed: str) -> float:
    if not _is_real(value):
        raise TypeError(f"{name} must be {allowed}; got {type(value).__name__} {shown(value)}")
    try:
        return float(value)
    except OverflowError:  # an int or fraction beyond the float64 range
        raise ValueError(f"{name} must be {allowed}; got {shown(value)}, beyond the range of a "
                         "float") from None


def check_rate(value: Any, name: str) -> float:
    """A rate in [0, 1]; a NaN or one outside is refused, with a hint when it looks like a
    percentage."""
    allowed = "a fraction of cells in [0, 1], such as 0.2"
    rate = _real(value, name, allowed)
    if math.isnan(rate) or not 0.0 <= rate <= 1.0:
        message = f"{name} must be {allowed}; got {shown(value)}"
        if 1.0 < rate <= 100.0:
            message += f" (for {rate:g}% pass {rate / 100:g})"
        raise ValueError(message)
    return rate


def _name(value: Any, name: str, allowed: tuple[str, ...]) -> str:
    listed = ", ".join(repr(a) for a in allowed)
    if not isinstance(value, str):
        raise TypeError(f"{name} must be one of {listed} (any case); got "
                        f"{type(value).__name__} {value!r}")
    upper = value.upper()
    if upper not in allowed:
        raise ValueError(f"{name} must be one of {listed} (any case); got {value!r}")
    return upper


def _labels_shown(table: Table) -> str:
    labels = table.labels[:_SHOWN_LABELS]
    more = ", ..." if len(table.labels) > _SHOWN_LABELS else ""
    return "[" + ", ".join(repr(label) for label in labels) + more + "]"


def _position(table: Table, label: Any, name: str) -> int:
    if table.kind in ("array", "array1d"):
        if not _is_integer(label):
            raise TypeError(f"{name}: an array's columns are named by position, an int from 0 to "
                            f"{table.shape[1] - 1}; got {type(label).__name__} {label!r}")
        position = operator.index(label)
        if not 0 <= position < table.shape[1]:
            raise ValueError(f"{name}: column position {shown(position)} is out of range; the "
                             f"array has {table.shape[1]} columns (positions 0 to "
                             f"{table.shape[1] - 1})")
        return position
    try:
        found = table.positions.get(label)
    except TypeError:  # unhashable
        raise TypeError(f"{name}: a column label must be hashable; got "
                        f"{type(label).__name__} {label!r}") from None
    if found is None:
        raise ValueError(f"{name}: unknown column label {shown(label)}; the columns are "
                         f"{_labels_shown(table)}")
    return found


def _listed_rates(table: Table, missing_rate: Any,
                  columns: Any) -> npt.NDArray[np.float64] | None:
    """Per-column rates (NaN for unlisted columns), or None for the table form."""
    cols = table.shape[1]
    rates = np.full(cols, np.nan)
    if isinstance(missing_rate, Mapping):
        if columns is not None:
            raise ValueError("pass either a mapping missing_rate={column: rate} or columns= with "
                             "one scalar missing_rate, not both")
        if table.one_dimensional:
            raise ValueError("a 1-D input is one column: pass one scalar missing_rate, not a "
                             "mapping")
        for label, value in missing_rate.items():
            j = _position(table, label, "missing_rate")
            if not math.isnan(rates[j]):
                raise ValueError(f"missing_rate names {table.label_text(j)} twice")
            rates[j] = check_rate(value, f"missing_rate[{shown(label)}]")
        return rates
    rate = check_rate(missing_rate, "missing_rate") if _is_real(missing_rate) else None
    if rate is None:
        raise TypeError("missing_rate must be a fraction in [0, 1] or a mapping "
                        f"{{column: fraction}}; got {type(missing_rate).__name__}")
    if columns is not None:
        if table.one_dimensional:
            raise ValueError("a 1-D input is one column: leave columns= out")
        if isinstance(columns, (str, bytes)) or not _is_list_like(columns):
            raise TypeError("columns must be a list of column labels (positions for arrays), "
                            f"such as ['a', 'b']; got {type(columns).__name__} {columns!r}")
        for label in columns:
            j = _position(table, label, "columns")
            if not math.isnan(rates[j]):
                raise ValueError(f"columns lists {table.label_text(j)} twice")
            rates[j] = rate
        return rates
    if table.one_dimensional:
        rates[0] = rate
        return rates
    if cols < 2:
        raise ValueError(
            f"a scalar missing_rate without columns= amputates the whole table, which needs at "
            f"least two columns (this one has {cols}); to remove cells from one column pass "
            "columns=[...] or a mapping missing_rate={column: rate}")
    return None


def _pair(block_size: Any) -> tuple[Any, ...]:
    """``block_size`` as a tuple of two items, taken once (an iterator is read only once, and an
    endless one only as far as a third item)."""
    wrong = TypeError("block_size must be a pair (width, height) of fractions in (0, 1]; got "
                      f"{block_size!r}")
    if isinstance(block_size, (str, bytes)) or not _is_list_like(block_size):
        raise wrong
    pair = tuple(itertools.islice(block_size, 3))
    if len(pair) != 2:
        raise wrong
    return pair


def _is_list_like(value: Any) -> bool:
    try:
        iter(value)
    except TypeError:
        return False
    return True


def check_one_run(value: Any, gaps: str | None) -> bool:
    """``one_run_per_series`` checked: a bool, True only with gaps='runs' (``gaps`` the call's
    kind in upper case, None for a call that is not a time series)."""
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"one_run_per_series must be True or False; got {value!r}")
    if value and gaps != "RUNS":
        got = "a call without gaps" if gaps is None else f"gaps={gaps.lower()!r}"
        raise ValueError(f"one_run_per_series applies to time series with gaps='runs' only; got "
                         f"{got}: leave it out or pass gaps='runs' with run_length")
    return bool(value)


def check_random_state(random_state: Any) -> None:
    """Refuse a ``random_state`` that is not None, an int in [0, 2**64) or a NumPy
    ``Generator``/``RandomState``."""
    if random_state is None or isinstance(random_state,
                                          (np.random.Generator, np.random.RandomState)):
        return
    if not _is_integer(random_state):
        raise TypeError("random_state must be None, an int in [0, 2**64) or a "
                        "numpy.random.Generator or RandomState; got "
                        f"{type(random_state).__name__} {random_state!r}")
    if not 0 <= operator.index(random_state) < SEED_LIMIT:
        raise ValueError(f"random_state must be an int in [0, 2**64); got {shown(random_state)}")


def check_blob_count(n_blobs: Any, rows: int, cols: int) -> None:
    """Refuse an ``n_blobs`` (already checked to be an int >= 1, or None for the default) above
    the table's number of cells: the blobs are placed one by one, so the time grows with the
    count, and more blobs than cells only overlap."""
    if n_blobs is None:
        return
    cells = rows * cols
    limit = min(cells, MAX_BLOBS)
    if operator.index(n_blobs) <= limit:
        return
    size = f"{rows} rows x {cols} columns"
    if cells == 0:
        raise ValueError(f"n_blobs: the table has no cells ({size}), so no blob can be placed; "
                         f"got n_blobs={shown(n_blobs)}; leave n_blobs out")
    cap = ", at most 2**32" if cells > MAX_BLOBS else ""
    raise ValueError(f"n_blobs must be an int from 1 to the table's number of cells, {limit} "
                     f"({size}{cap}): more blobs than cells cannot be placed; got "
                     f"{shown(n_blobs)}")


def draw_seed(random_state: Any) -> int:
    """The seed of one call: an int is itself; a ``Generator`` gives
    ``integers(0, 2**64, dtype=uint64)``, a ``RandomState`` ``randint(0, 2**64, dtype=uint64)``
    (one draw per call); None a fresh seed from the operating system."""
    if random_state is None:
        return int.from_bytes(os.urandom(8), "little")
    if isinstance(random_state, np.random.Generator):
        return int(random_state.integers(0, SEED_LIMIT, dtype=np.uint64))
    if isinstance(random_state, np.random.RandomState):
        return int(random_state.randint(0, SEED_LIMIT, dtype=np.uint64))
    return operator.index(random_state)


def _mode_parameters(mechanism: str, mode: str, form: str, given: dict[str, Any]) -> None:
    users = {"mean": "GM", "variance": "GM", "block_size": "BLOCK", "n_blobs": "BLOB"}
    for name, value in given.items():
        if value is None:
            continue
        if name == "max_missing_per_column":
            if form == "columns":
                raise ValueError(
                    "max_missing_per_column applies to a scalar missing_rate over the whole "
                    "table; with columns= or a mapping each listed column loses exactly its own "
                    "share, so leave max_missing_per_column out")
            continue
        if mechanism == "MCAR":
            raise ValueError(f"{name} is a parameter of MAR and MNAR mode {users[name]!r}; MCAR "
                             "takes none")
        if users[name] != mode:
            raise ValueError(f"{name} is used by mode {users[name]!r} only; this call uses "
                             f"{mechanism} mode {mode!r}")


def check_arguments(table: Table, missing_rate: Any, mechanism: Any, mode: Any, columns: Any,
                    mean: Any, variance: Any, block_size: Any, n_blobs: Any,
                    max_missing_per_column: Any, shape: Any = None, strength: Any = None,
                    weights: Any = None, drivers: Any = None) -> Settings:
    """Check every argument against ``table``; see ``ampute`` for what is allowed."""
    mech = _name(mechanism, "mechanism", MECHANISMS)
    if mech == "MCAR":
        if mode is not None:
            raise ValueError("MCAR takes no mode: it removes the cells with the smallest random "
                             "keys; leave mode out (modes are for MAR and MNAR)")
        chosen = "MAX"
    elif mode is None:
        chosen = "GM"
    else:
        chosen = _name(mode, "mode", MAR_MODES if mech == "MAR" else MODES)
    rates = _listed_rates(table, missing_rate, columns)
    form: Literal["table", "columns"] = "table" if rates is None else "columns"
    if form == "columns" and chosen in ("BLOCK", "BLOB"):
        raise ValueError(f"mode {chosen!r} works on the whole table: pass one scalar "
                         "missing_rate without columns=, or use mode 'GM', 'MAX' or 'MIN' per "
                         "column")
    _mode_parameters(mech, chosen, form, {
        "mean": mean, "variance": variance, "block_size": block_size, "n_blobs": n_blobs,
        "max_missing_per_column": max_missing_per_column})
    listed = np.zeros(table.shape[1], dtype=bool) if rates is None else ~np.isnan(rates)
    if form == "columns" and mech == "MAR" and listed.all() and weights is None and drivers is None:
        raise ValueError("MAR removes cells of the listed columns by the values of an unlisted "
                         "column (the driver), and every column is listed; leave at least one "
                         "column out, or use MNAR or MCAR")

    m = 0.5 if mean is None else _real(mean, "mean", "a quantile in [0, 1]")
    if not 0.0 <= m <= 1.0:
        raise ValueError(f"mean must be a quantile in [0, 1] (0.5 is the median); got {shown(mean)}")
    v = 0.0 if variance is None else _real(variance, "variance", "a finite number >= 0")
    if not (math.isfinite(v) and v >= 0.0):
        raise ValueError(f"variance must be a finite number >= 0; got {shown(variance)}")
    cap = 0.8
    if max_missing_per_column is not None:
        cap = _real(max_missing_per_column, "max_missing_per_column", "a fraction in [0, 1]")
        if not 0.0 <= cap <= 1.0:
            raise ValueError("max_missing_per_column must be a fraction in [0, 1]; got "
                             f"{shown(max_missing_per_column)}")
    width, height = 0.5, 0.5
    if block_size is not None:
        pair = _pair(block_size)
        width, height = (_real(x, "block_size", "a pair (width, height) of fractions in (0, 1]")
                         for x in pair)
        if not (0.0 < width <= 1.0 and 0.0 < height <= 1.0):
            raise ValueError("block_size must be a pair (width, height) of fractions in (0, 1]; "
                             f"got {pair!r}")
    blobs = 3
    if n_blobs is not None:
        if not _is_integer(n_blobs):
            raise TypeError(f"n_blobs must be an int from 1 to the table's number of cells; got "
                            f"{type(n_blobs).__name__} {n_blobs!r}")
        blobs = operator.index(n_blobs)
        if blobs < 1:
            raise ValueError("n_blobs must be an int from 1 to the table's number of cells; got "
                             f"{shown(n_blobs)}")
    smooth = check_smooth(table, mech, chosen, form, listed, shape, strength, weights, drivers,
                          lambda label, name: _position(table, label, name))
    return Settings(
        smooth=smooth,
        mechanism=mech,  # type: ignore[arg-type]
        mode=chosen, form=form,
        rate=float(missing_rate) if rates is None else math.nan,
        listed=listed, rates=np.where(listed, rates, 0.0) if rates is not None
        else np.zeros(table.shape[1]),
        mean=m, variance=v, block_width=width, block_height=height, n_blobs=blobs,
        max_missing_per_column=cap)
