"""The kit's private native entry points (one extension file with ``lacuna`` and ``dataport``)."""

from typing import Any

import numpy as np
import numpy.typing as npt

class PanicException(BaseException):
    """An internal fault of the library."""

def amputate_table(
    image: npt.NDArray[np.float64], mechanism: str, mode: str, mean: float, variance: float,
    block_width: float, block_height: float, n_blobs: int, max_missing_per_column: float,
    missing_rate: float, seed: int,
) -> tuple[npt.NDArray[np.bool_], int, int, int, bool, bool]: ...

def amputate_columns(
    image: npt.NDArray[np.float64], mechanism: str, mode: str, listed: npt.NDArray[np.bool_],
    counts: npt.NDArray[np.uint64], mean: float, variance: float, seed: int,
) -> tuple[npt.NDArray[np.bool_], npt.NDArray[np.uint64]]: ...

def __getattr__(name: str) -> Any: ...
