"""The private native entry of lacuna_kit (the same extension file as lacuna and dataport).

Nothing here warns or validates beyond the kinds of the arguments: the Python layer checks the
values first and turns the returned counts into its own warnings.
"""

from typing import Any

import numpy as np
import numpy.typing as npt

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
) -> tuple[Any, ...]:
    """The table form on a 2-D float64 array (never changed).

    mechanism "MAR", "MNAR" or "MCAR"; mode "GM", "MAX", "MIN", "BLOCK" or "BLOB" (MAR: GM, MAX,
    MIN; MCAR: any, unused). Returns (mask, requested, target, removed, ended_short,
    unreachable): mask True exactly where a present cell was removed; requested =
    ceil(rows * cols * missing_rate); target = the count after the rate check lowered the rate;
    removed = the mask's True cells; ended_short: the removal loop ran out of eligible cells;
    unreachable: MAR found no cell in an iteration (the mask is then all False). With
    ``amputated=True`` a seventh entry follows: a new float64 array, the image with NaN where the
    mask is True and every other cell as in the image, bit for bit (in the image's memory order
    when it is Fortran-ordered only, else in C order); None when unreachable.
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
) -> tuple[npt.NDArray[np.bool_], npt.NDArray[np.uint64]]:
    """The per-column form: column j (listed[j]) loses counts[j] of its present cells.

    mode "GM", "MAX" or "MIN" (MCAR: unused). Returns (mask, removed), removed[j] the cells that
    column j lost (below counts[j] when it had fewer candidates).
    """
