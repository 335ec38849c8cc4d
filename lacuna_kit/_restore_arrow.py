"""Removing cells from pyarrow-backed columns (``pd.ArrowDtype``) with pyarrow itself, and
checking a pyarrow-backed result against its column.

``Series.mask`` cannot be trusted with these: on a dictionary column that holds a null, pandas
moves values between cells (a removed value shows up in the null's cell). Each chunk is rebuilt
here instead, with ``replace_with_mask``, which also zeroes the removed cells' bytes, so that no
removed value lingers in the buffers beneath a null; a dictionary column through its indices,
keeping its dictionary (as a categorical keeps its categories).

pyarrow is imported inside the functions: these columns exist only where it is installed.
"""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt
import pandas as pd

__all__ = ["restore_arrow_column", "arrow_restored_as_asked"]

Mask = npt.NDArray[np.bool_]


def restore_arrow_column(series: pd.Series, mask: Mask) -> pd.Series:
    """A new Series: the pyarrow-backed ``series`` with null where ``mask`` is True, its arrow
    type kept."""
    import pyarrow as pa

    chunked = series.array.__arrow_array__()
    chunks = []
    start = 0
    for chunk in chunked.chunks:
        stop = start + len(chunk)
        chunks.append(_without(chunk, mask[start:stop]))
        start = stop
    restored = pa.chunked_array(chunks, type=chunked.type)
    return pd.Series(pd.arrays.ArrowExtensionArray(restored), index=series.index,
                     name=series.name, copy=False)


def _unsigned_of_width(t: Any) -> Any:
    """The unsigned integer type as wide as the fixed-width type ``t``, for the types that have
    one and are not integers themselves (floats, times, durations, narrow decimals), else None.
    Their cells are moved as integers: bit for bit, and with a kernel for every one of them."""
    import pyarrow as pa

    if pa.types.is_integer(t) or pa.types.is_boolean(t) or pa.types.is_dictionary(t):
        return None
    try:
        width = t.bit_width
    except ValueError:  # not a fixed-width type
        return None
    return {8: pa.uint8(), 16: pa.uint16(), 32: pa.uint32(), 64: pa.uint64()}.get(width)


def _without(chunk: Any, mask: Mask) -> Any:
    """One arrow array with null where ``mask`` (as long as the array) is True."""
    import pyarrow as pa
    import pyarrow.compute as pc

    if not mask.any():
        return chunk  # arrow arrays are immutable: sharing one is safe
    t = chunk.type
    if pa.types.is_dictionary(t):
        return pa.DictionaryArray.from_arrays(_without(chunk.indices, mask), chunk.dictionary,
                                              ordered=t.ordered)
    if pa.types.is_null(t):
        return chunk  # every cell is null already
    if hasattr(pa.types, "is_string_view") and pa.types.is_string_view(t):
        # No kernel takes string views; their large_string form is the same texts.
        return pc.cast(_without(pc.cast(chunk, pa.large_string()), mask), t)
    storage = _unsigned_of_width(t)
    if storage is not None:
        return _without(chunk.view(storage), mask).view(t)
    removed = pa.array(mask)
    try:
        return pc.replace_with_mask(chunk, removed, pa.nulls(int(np.count_nonzero(mask)), t))
    except pa.ArrowNotImplementedError:  # a type this pyarrow has no such kernel for
        return pc.if_else(removed, pa.scalar(None, type=t), chunk)


def _comparable(old: Any, new: Any) -> tuple[Any, Any]:
    """Two columns of one arrow type in a form whose ``pyarrow.compute.equal`` compares them
    cell by cell as values: dictionaries by their indices where both hold the same dictionaries
    chunk for chunk (as a rebuilt column does), else decoded; string views as large strings;
    floats as their bits (so that a NaN equals itself, and only itself)."""
    import pyarrow as pa
    import pyarrow.compute as pc

    t = old.type
    if pa.types.is_dictionary(t):
        if [len(c) for c in old.chunks] == [len(c) for c in new.chunks] and all(
                a.dictionary.equals(b.dictionary) for a, b in zip(old.chunks, new.chunks)):
            return (pa.chunked_array([c.indices for c in old.chunks], type=t.index_type),
                    pa.chunked_array([c.indices for c in new.chunks], type=t.index_type))
        return _comparable(pc.cast(old, t.value_type), pc.cast(new, t.value_type))
    if hasattr(pa.types, "is_string_view") and pa.types.is_string_view(t):
        return pc.cast(old, pa.large_string()), pc.cast(new, pa.large_string())
    if pa.types.is_floating(t):
        bits = _unsigned_of_width(t)
        return tuple(pa.chunked_array([c.view(bits) for c in column.chunks], type=bits)
                     for column in (old, new))
    return old, new


def arrow_restored_as_asked(before: pd.Series, after: pd.Series, mask: Mask) -> bool:
    """Whether the pyarrow-backed ``after`` has ``before``'s arrow type, null in every cell of
    ``mask`` and in every cell that was null, and ``before``'s values in all other cells."""
    import pyarrow as pa
    import pyarrow.compute as pc

    if after.dtype != before.dtype or len(after) != len(before):
        return False
    old, new = _comparable(before.array.__arrow_array__(), after.array.__arrow_array__())
    old_null = np.asarray(old.is_null().to_numpy(), dtype=bool)
    new_null = np.asarray(new.is_null().to_numpy(), dtype=bool)
    if not np.array_equal(new_null, old_null | mask):
        return False
    try:
        same = pc.equal(old, new)  # null where ``new`` is null: the kept cells are compared
    except pa.ArrowNotImplementedError:  # no comparison of this type (null): the cells whole
        kept = pa.array(~new_null)
        return bool(new.filter(kept).equals(old.filter(kept)))
    return bool(pc.all(same, skip_nulls=True, min_count=0).as_py())
