"""Reading NumPy arrays and pandas DataFrames (text columns included) into numbers and back.

``Encoder`` turns the text columns of a table into integer codes and back; its learned codes
survive ``pickle``, ``copy`` and ``deepcopy``.
"""

from typing import Any, Literal, final, overload

import numpy as np
import numpy.typing as npt
import pandas as pd

__all__ = ["Encoder"]

@final
class Encoder:
    """Label encoding of text columns: the codes follow the byte order of each column's texts."""

    def __new__(cls, encoding: Literal["label"] | None = None) -> Encoder:
        """``"label"`` (the default) is the only encoding; anything else is a ``ValueError``."""

    @overload
    def encode(self, obj: npt.NDArray[Any]) -> tuple[npt.NDArray[np.float64], list[int] | None]:
        """Returns the table with every text column replaced by codes, and the indices of those
        columns (None for a float64 array). Remembers the codes for ``decode``, replacing what
        an earlier ``encode`` remembered."""

    @overload
    def encode(self, obj: pd.DataFrame) -> tuple[pd.DataFrame, list[int]]: ...

    @overload
    def decode(self, obj: npt.NDArray[Any]) -> npt.NDArray[Any]:
        """Returns the table with the remembered columns' codes turned back into texts (None in
        a DataFrame, "NaN" in an array, where a cell is missing)."""

    @overload
    def decode(self, obj: pd.DataFrame) -> pd.DataFrame: ...

    def __getstate__(self) -> bytes:
        """The remembered codes as bytes, for pickling."""

    def __setstate__(self, state: bytes) -> None:
        """Restores what ``__getstate__`` returned; a malformed state is a ``ValueError``."""
