"""What went missing, counted: the missing cells of any table (NumPy, pandas, polars, Dask), the
pattern table ``missing_patterns`` and the sums behind the nullity correlation.

A Dask collection is reduced partition by partition: each task hands back only its distinct
rows of missing cells (its patterns, with their counts) or its indicator sums, never its rows,
so a table of millions of rows reduces to its patterns.
"""

from __future__ import annotations

from collections.abc import Callable, Hashable
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt
import pandas as pd

from ._table import is_dask_collection

__all__ = ["MISSING_BEFORE", "PRESENT", "REMOVED", "Patterns", "checked_mask", "count_patterns",
           "missing_cells", "missing_patterns", "nullity_sums", "pack_rows", "unpack_rows"]

BoolMatrix = npt.NDArray[np.bool_]
IntArray = npt.NDArray[np.int64]

# Cell codes of the pattern table and of the pictures.
PRESENT, MISSING_BEFORE, REMOVED = 0, 1, 2
EXTRA_COLUMNS = ("count", "n_missing")


def missing_cells(data: Any, name: str = "data") -> tuple[BoolMatrix, list[Hashable]]:
    """Which cells of ``data`` are missing (rows x columns; a 1-D input is one column), and the
    column labels (positions for arrays); ``name`` names the argument in the ``TypeError``."""
    if isinstance(data, pd.DataFrame):
        return data.isna().to_numpy(dtype=bool), list(data.columns)
    if isinstance(data, pd.Series):
        return data.isna().to_numpy(dtype=bool)[:, None], [data.name]
    module = type(data).__module__
    if module == "polars" or module.startswith("polars."):
        if type(data).__name__ == "Series":
            return _polars_missing(data)[:, None], [data.name]
        if type(data).__name__ == "DataFrame":
            columns = [_polars_missing(data.get_column(label)) for label in data.columns]
            matrix = (np.column_stack(columns) if columns
                      else np.zeros((data.height, 0), dtype=bool))
            return matrix, list(data.columns)
    if isinstance(data, np.ndarray) and data.ndim in (1, 2):
        missing = np.asarray(pd.isna(data), dtype=bool)
        if missing.ndim == 1:
            return missing[:, None], [0]
        return missing, list(range(missing.shape[1]))
    raise TypeError(f"{name} must be a 1-D or 2-D NumPy array, a pandas DataFrame or Series, a "
                    "polars DataFrame or Series, or a Dask array or DataFrame, got "
                    f"{type(data).__name__}")


def _polars_missing(series: Any) -> BoolMatrix:
    """Null cells of a polars Series, and NaN cells of a float one."""
    missing = np.asarray(series.is_null().to_numpy(), dtype=bool)
    if series.dtype.is_float():
        missing |= np.asarray(series.is_nan().fill_null(False).to_numpy(), dtype=bool)
    return missing


def _mask_array(mask: Any, shape: tuple[int, ...], name: str) -> Any:
    """``mask`` after checking its dtype and shape (a NumPy array, or a Dask array as given)."""
    array = mask if is_dask_collection(mask) else np.asarray(mask)
    if array.dtype != np.bool_:
        raise ValueError(f"mask must be a boolean array, got dtype {array.dtype}")
    if tuple(array.shape) != shape:
        raise ValueError(f"mask must have the shape of {name} {shape}, got {tuple(array.shape)}")
    return array


def _refuse_present(present: int, name: str) -> None:
    if present:
        raise ValueError(f"mask marks {present} cells that are present in {name}; pass the mask "
                         f"that ampute returned with this {name}")


def checked_mask(mask: Any, data: Any, missing: BoolMatrix,
                 name: str = "data") -> BoolMatrix | None:
    """``mask`` as a rows x columns boolean matrix, after checking that it belongs to the
    in-memory ``data`` whose missing cells are ``missing``."""
    if mask is None:
        return None
    matrix: BoolMatrix = _mask_array(mask, tuple(np.shape(data)), name).reshape(missing.shape)
    _refuse_present(int((matrix & ~missing).sum()), name)
    return matrix


# ---- the pattern table ---------------------------------------------------------------------


# Rows of at most this many bits are counted by a table of counts rather than by sorting.
_COUNTED_BY_TABLE = 20


def pack_rows(bits: BoolMatrix) -> npt.NDArray[np.uint64]:
    """Each row of ``bits`` as 64-bit words (rows x words): bit j of the row is bit j % 64 of
    word j // 64. Equal rows have equal words; read from the last word to the first, the words
    order rows as their bits read from the last column to the first."""
    rows, width = bits.shape
    size = max(1, -(-width // 64))
    padded = np.zeros((rows, 64 * size), dtype=bool)
    padded[:, :width] = bits
    # One flat packing: rows padded to whole words pack into whole words (8 bytes each).
    packed = np.packbits(padded.reshape(-1), bitorder="little")
    return packed.view("<u8").reshape(rows, size).astype(np.uint64, copy=False)


def unpack_rows(words: npt.NDArray[np.uint64], width: int) -> BoolMatrix:
    """The bits that ``pack_rows`` packed into ``words``."""
    as_bytes = np.ascontiguousarray(words.astype("<u8", copy=False)).view(np.uint8)
    return np.unpackbits(as_bytes, axis=1, count=width, bitorder="little").astype(bool)


@dataclass(frozen=True)
class Patterns:
    """Distinct rows of a bit matrix (packed by ``pack_rows``) and how many rows each stands
    for."""

    words: npt.NDArray[np.uint64]
    counts: IntArray
    width: int

    @property
    def rows(self) -> BoolMatrix:
        return unpack_rows(self.words, self.width)

    @staticmethod
    def counted(words: npt.NDArray[np.uint64], width: int,
                weights: IntArray | None = None) -> Patterns:
        """The distinct rows of ``words``, each counted (or its ``weights`` summed): by a table
        of counts when one word holds few enough bits, else by sorting."""
        rows = words.shape[0]
        if rows and width <= _COUNTED_BY_TABLE:
            table = np.bincount(words[:, 0].astype(np.intp), weights=weights, minlength=1 << width)
            present = np.flatnonzero(table)
            return Patterns(present.astype(np.uint64)[:, None], table[present].astype(np.int64),
                            width)
        order = np.lexsort(words.T) if rows else np.zeros(0, dtype=np.intp)
        ordered = words[order]
        changed = (ordered[1:] != ordered[:-1]).any(axis=1)
        starts = np.flatnonzero(np.concatenate([[rows > 0], changed]))
        ones = np.ones(rows, dtype=np.int64) if weights is None else weights[order]
        counts = np.add.reduceat(ones, starts) if rows else np.zeros(0, dtype=np.int64)
        return Patterns(ordered[starts], counts.astype(np.int64), width)

    @staticmethod
    def merged(parts: list[Patterns], width: int) -> Patterns:
        """The patterns of the rows of all ``parts`` together."""
        words = [p.words for p in parts] or [pack_rows(np.zeros((0, width), dtype=bool))]
        counts = [p.counts for p in parts] or [np.zeros(0, dtype=np.int64)]
        return Patterns.counted(np.concatenate(words), width, np.concatenate(counts))


def _block_patterns(missing: BoolMatrix, removed: Any) -> tuple[int, Patterns, IntArray,
                                                                  IntArray]:
    """A block's cells marked by ``removed`` but present (a wrong mask), its patterns (the
    missing bits of each row, then with a mask its removed bits), and its missing and removed
    cells per column."""
    per_column = missing.sum(axis=0).astype(np.int64)
    if removed is None:
        return (0, Patterns.counted(pack_rows(missing), missing.shape[1]), per_column,
                np.zeros_like(per_column))
    matrix = np.asarray(removed, dtype=bool).reshape(missing.shape)
    present = int((matrix & ~missing).sum())
    bits = np.concatenate([missing, matrix], axis=1)
    return (present, Patterns.counted(pack_rows(bits), bits.shape[1]), per_column,
            matrix.sum(axis=0).astype(np.int64))


def _block_sums(missing: BoolMatrix, removed: Any) -> tuple[int, IntArray, npt.NDArray[np.float64]]:
    """A block's rows, missing cells per column and the Gram matrix of its missing
    indicators."""
    indicator = missing.astype(np.float64)
    return missing.shape[0], missing.sum(axis=0).astype(np.int64), indicator.T @ indicator


Task = Callable[[BoolMatrix, Any], Any]


def _on_part(part: Any, removed: Any, task: Task) -> Any:
    """``task`` on a partition's missing cells."""
    return task(missing_cells(part)[0], removed)


def _over_blocks(data: Any, mask: Any, task: Task,
                 name: str) -> tuple[list[Any], list[Hashable], tuple[int, ...]]:
    """``task(missing cells of a block, mask rows of the block)`` over the table: once in
    memory, once per partition (computed together) on Dask; with the labels and the shape of
    ``data``."""
    if not is_dask_collection(data):
        missing, labels = missing_cells(data, name)
        shape = tuple(np.shape(data))
        if mask is not None:
            mask = _mask_array(mask, shape, name)
        return [task(missing, mask)], labels, shape
    import dask

    parts, sizes, labels, cols, one_dimensional = _dask_partitions(data, name, mask is not None)
    rows = sum(sizes) if sizes is not None else -1
    shape = (rows,) if one_dimensional else (rows, cols)
    masks: list[Any] = [None] * len(parts)
    if mask is not None:
        assert sizes is not None
        masks = _dask_mask_blocks(_mask_array(mask, shape, name), sizes)
    tasks = [dask.delayed(_on_part)(p, m, task) for p, m in zip(parts, masks)]
    return list(dask.compute(*tasks)), labels, shape


def _dask_partitions(data: Any, name: str,
                     sized: bool) -> tuple[list[Any], list[int] | None, list[Hashable], int, bool]:
    """A Dask collection's partitions (delayed, in row order), their lengths when ``sized`` (a
    counting pass where they are not known), its labels, columns and whether it is 1-D."""
    import dask
    import dask.array as da
    import dask.dataframe as dd

    sizes: list[int] | None = None
    if isinstance(data, dd.DataFrame):
        parts, labels, one = list(data.to_delayed()), list(data.columns), False
    elif isinstance(data, dd.Series):
        parts, labels, one = list(data.to_delayed()), [data.name], True
    elif isinstance(data, da.Array) and data.ndim in (1, 2):
        one = data.ndim == 1
        if not one and len(data.chunks[1]) > 1:
            data = data.rechunk({1: -1})
        parts = list(data.to_delayed().reshape(-1))
        labels = [0] if one else list(range(data.shape[1]))
        if not any(np.isnan(n) for n in data.chunks[0]):
            sizes = [int(n) for n in data.chunks[0]]
    else:
        raise TypeError(f"{name} must be a 1-D or 2-D Dask array, or a Dask DataFrame or "
                        f"Series, got {type(data).__module__}.{type(data).__qualname__}")
    if sized and sizes is None:
        sizes = [int(n) for n in dask.compute(*[dask.delayed(len)(p) for p in parts])]
    return parts, sizes, labels, len(labels), one


def _dask_mask_blocks(mask: Any, sizes: list[int]) -> list[Any]:
    """The mask's rows of each partition: a Dask mask rechunked to the partitions' lengths, a
    NumPy mask sliced."""
    if not is_dask_collection(mask):
        bounds = np.cumsum([0, *sizes])
        return [mask[a:b] for a, b in zip(bounds[:-1], bounds[1:])]
    chunks = (tuple(sizes),) + tuple((n,) for n in mask.shape[1:])
    return list(mask.rechunk(chunks).to_delayed().reshape(-1))


def count_patterns(data: Any, mask: Any = None, name: str = "data") -> tuple[
        Patterns, list[Hashable], int, IntArray, IntArray]:
    """The patterns of ``data`` (bits: missing per column, then removed per column with a
    mask), its labels, its rows, and its missing and removed cells per column."""
    results, labels, shape = _over_blocks(data, mask, _block_patterns, name)
    _refuse_present(sum(r[0] for r in results), name)
    width = len(labels) * (1 if mask is None else 2)
    patterns = Patterns.merged([r[1] for r in results], width)
    zeros = np.zeros(len(labels), dtype=np.int64)
    missing = sum((r[2] for r in results), zeros)
    removed = sum((r[3] for r in results), zeros)
    return patterns, labels, int(patterns.counts.sum()), missing, removed


def nullity_sums(data: Any) -> tuple[int, IntArray, npt.NDArray[np.float64], list[Hashable]]:
    """Rows, missing cells per column and the Gram matrix of the missing indicators (exact
    integers in float64) of ``data``, with its labels."""
    results, labels, _ = _over_blocks(data, None, _block_sums, "data")
    cols = len(labels)
    rows = sum(r for r, _, _ in results)
    missing = sum((m for _, m, _ in results), np.zeros(cols, dtype=np.int64))
    gram = sum((g for _, _, g in results), np.zeros((cols, cols)))
    return rows, missing, gram, labels


def _significance(missing: BoolMatrix, removed: BoolMatrix | None) -> npt.NDArray[np.uint64]:
    """Words that order the patterns as their codes read left to right as digits (a code 0, 1,
    2 is the bit pair missing, removed: 00, 10, 11), for ``np.lexsort`` (the last word
    first)."""
    bits = missing if removed is None else np.stack([missing, removed], axis=2).reshape(
        len(missing), -1)
    return pack_rows(bits[:, ::-1])


def missing_patterns(data: Any, *, mask: Any = None) -> pd.DataFrame:
    """The pattern table: which sets of columns are missing together, and in how many rows.

    Parameters
    ----------
    data : ndarray, pandas DataFrame or Series, polars DataFrame or Series, or Dask collection
        A table, typically what ``lacuna_kit.ampute`` returned. NaN, None, ``pd.NA``, NaT and
        null are missing; a 1-D input is one column. A Dask array (1-D or 2-D), DataFrame or
        Series is reduced partition by partition: each task hands back its distinct patterns
        and their counts only.
    mask : ndarray of bool, Dask array of bool, or None, default=None
        The mask that ``ampute(..., return_mask=True)`` returned with ``data`` (of its shape):
        the cells that call removed are then told apart from those missing before it.

    Returns
    -------
    table : pandas.DataFrame
        One row per distinct pattern, then the margin rows. The data's columns come first,
        ordered by their number of missing cells, fewest first (ties keep the table's order, as
        R's ``md.pattern`` orders them); each cell is 0 (present) or 1 (missing). With a
        ``mask`` a cell is 0 (present), 1 (missing before the call) or 2 (removed by it), and
        rows that differ only in which of their missing cells were removed are distinct
        patterns. Then two columns: ``count``, the rows of the table with this pattern, and
        ``n_missing``, the missing cells of one such row.

        Patterns are indexed 0, 1, ... and sorted by ``count``, most frequent first; patterns of
        equal count by their cells read left to right as digits, smallest first. The margin
        rows follow: without a mask one, ``"missing"``, the missing cells of each column; with
        a mask ``"removed"``, ``"before"`` and then ``"missing"`` (their sum). In a margin row
        ``count`` is the number of rows of the table and ``n_missing`` the sum of the row's
        column cells (the missing, removed or earlier missing cells of the whole table).

    Raises
    ------
    TypeError
        ``data`` is not one of the containers above.
    ValueError
        ``mask`` is not a boolean array of the data's shape, marks a cell that is present in
        ``data``, or a data column is named ``"count"`` or ``"n_missing"``.

    Examples
    --------
    >>> import numpy as np
    >>> import lacuna_kit
    >>> table = np.array([[1.0, np.nan, 3.0], [np.nan, np.nan, 6.0], [7.0, np.nan, 9.0]])
    >>> lacuna_kit.missing_patterns(table)  # doctest: +NORMALIZE_WHITESPACE
             2  0  1  count  n_missing
    pattern
    0        0  0  1      2          1
    1        0  1  1      1          2
    missing  0  1  3      3          4
    """
    patterns, labels, rows, per_column, removed_per_column = count_patterns(data, mask)
    clash = [label for label in labels if isinstance(label, str) and label in EXTRA_COLUMNS]
    if clash:
        raise ValueError(f"data has a column named {clash[0]!r}, which the pattern table uses "
                         "for its own counts; rename that column first")
    cols = len(labels)
    bits = patterns.rows
    order = np.argsort(per_column, kind="stable")
    missing = bits[:, order]
    removed = None if mask is None else bits[:, cols:][:, order]
    ranked = np.lexsort([*_significance(missing, removed).T, -patterns.counts])
    counts = patterns.counts[ranked]
    margins: list[tuple[str, IntArray]] = []
    if mask is not None:
        margins += [("removed", removed_per_column), ("before", per_column - removed_per_column)]
    margins.append(("missing", per_column))
    k = len(counts)
    values = np.empty((k + len(margins), cols + 2), dtype=np.int64)
    values[:k, :cols] = missing[ranked]
    if removed is not None:
        values[:k, :cols] += removed[ranked]
    values[:k, cols] = counts
    values[:k, cols + 1] = missing.sum(axis=1)[ranked]
    for i, (_, per) in enumerate(margins):
        values[k + i, :cols] = per[order]
        values[k + i, cols:] = rows, per.sum()
    names = np.array([label for label, _ in margins], dtype=object)
    index = pd.Index(np.concatenate([np.arange(k).astype(object), names]), dtype=object,
                     name="pattern")
    columns = pd.Index([*(labels[j] for j in order), *EXTRA_COLUMNS], dtype=object,
                       tupleize_cols=False)
    return pd.DataFrame(values, index=index, columns=columns)
