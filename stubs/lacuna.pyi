"""Controlled missingness for NumPy arrays and pandas DataFrames.

A generator is configured once and then called as ``generator(data, missing_rate)``; it returns
a new table of the same kind with cells set to NaN. The caller's table is never modified.
"""

from typing import Any, SupportsFloat, SupportsIndex, TypeAlias, final, overload

import numpy.typing as npt
import pandas as pd

__all__ = ["MNAR", "MAR"]

# What converts to a 64-bit float: floats, ints, NumPy scalars, anything with __float__ or __index__.
_Float: TypeAlias = SupportsFloat | SupportsIndex

@final
class MNAR:
    """Missing not at random: whether a cell goes missing depends on the cell itself.

    Modes (case-insensitive): ``"GM"`` removes the values nearest a random centre drawn around
    the column's ``mean`` quantile with spread ``variance`` times the column's range; ``"MAX"``
    and ``"MIN"`` each column's largest or smallest values; ``"BLOCK"`` non-overlapping
    rectangles of at most ``block_size`` = (width, height) fractions of the table; ``"BLOB"``
    ``n_blobs`` clusters grown around random centres. Every row keeps one protected cell.
    """

    def __new__(
        cls,
        mean: _Float | None = None,
        variance: _Float | None = None,
        block_size: tuple[_Float, _Float] | None = None,
        n_blobs: SupportsIndex | None = None,
        max_missing_per_column: _Float = ...,  # 0.8
        mode: str = "GM",
        random_seed: SupportsIndex | None = None,
    ) -> MNAR:
        """Parameters that the mode does not use are dropped with a ``UserWarning``; an unknown
        mode is a ``ValueError``. Without ``random_seed`` the seed comes from the system."""

    @overload
    def __call__(self, data: npt.NDArray[Any], missing_rate: _Float) -> npt.NDArray[Any]:
        """Returns a copy of ``data`` with ``ceil(cells * missing_rate)`` further cells set to
        NaN. A float64 array comes back as float64, any other array as an object array, a
        DataFrame as a DataFrame. A rate above ``max_missing_per_column * (cols - 1) / cols`` is
        lowered to that bound with a ``UserWarning``."""

    @overload
    def __call__(self, data: pd.DataFrame, missing_rate: _Float) -> pd.DataFrame: ...

@final
class MAR:
    """Missing at random: cells of randomly chosen incomplete columns go missing in the rows
    where each one's most strongly correlated complete column (its driver) holds its largest
    values (``"MAX"``), its smallest (``"MIN"``) or the values nearest a random centre
    (``"GM"``, the default, with ``mean`` and ``variance`` as for ``MNAR``).
    """

    def __new__(
        cls,
        mean: _Float | None = None,
        variance: _Float | None = None,
        max_missing_per_column: _Float = ...,  # 0.8
        mode: str = "GM",
        random_seed: SupportsIndex | None = None,
    ) -> MAR:
        """Modes ``"BLOCK"`` and ``"BLOB"`` are refused with a ``ValueError``."""

    @overload
    def __call__(self, data: npt.NDArray[Any], missing_rate: _Float) -> npt.NDArray[Any]:
        """Returns a copy of ``data`` with ``ceil(cells * missing_rate)`` further cells set to
        NaN, as ``MNAR`` does. Raises ``RuntimeError`` when the incomplete columns run out of
        cells before the target is met."""

    @overload
    def __call__(self, data: pd.DataFrame, missing_rate: _Float) -> pd.DataFrame: ...
