"""Pictures of what went missing together: the pattern table (``plot_missing_patterns``) and the
correlation of the columns' missing indicators (``plot_nullity_correlation``), for any table the
kit reads, Dask collections included (reduced to their patterns or sums first).

matplotlib is optional: it is imported when a picture is drawn, never with the package.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from ._diagnose import (EXTRA_COLUMNS, MISSING_BEFORE, PRESENT, REMOVED, missing_patterns,
                        nullity_sums)
from ._plot import COLOURS, MAX_LABELLED_COLUMNS, _label_columns, _matplotlib, _patch

if TYPE_CHECKING:
    from matplotlib.axes import Axes

__all__ = ["plot_missing_patterns", "plot_nullity_correlation"]

# The code and colour of the row that folds the patterns beyond the top ones.
FOLDED = 3
FOLDED_COLOUR = "#f6f0dc"
# Beyond this many columns the heat map's cells carry no numbers.
MAX_ANNOTATED_COLUMNS = 15


def plot_missing_patterns(data: Any, *, mask: Any = None, top: int = 10,
                          ax: Axes | None = None) -> Axes:
    """Draw the pattern table: each distinct set of missing columns as a row of cells, with the
    number of rows that have it.

    Parameters
    ----------
    data : ndarray, pandas DataFrame or Series, polars DataFrame or Series, or Dask collection
        A table, typically what ``lacuna_kit.ampute`` returned; read as ``missing_patterns``
        reads it.
    mask : ndarray of bool, Dask array of bool, or None, default=None
        The mask that ``ampute(..., return_mask=True)`` returned with ``data``: removed cells
        are drawn dark, cells missing before the call grey (and the patterns split by them, as
        in ``missing_patterns``). Without a mask every missing cell is drawn dark.
    top : int, default=10
        The most frequent patterns drawn one by one; the others are folded into one last row
        (pale, labelled with how many patterns it holds), with their rows counted together.
    ax : matplotlib.axes.Axes or None, default=None
        Where to draw; None draws into a new figure.

    Returns
    -------
    ax : matplotlib.axes.Axes
        The axes drawn into. Image rows are the patterns, most frequent first, columns the
        table's columns in the pattern table's order (fewest missing cells first); the labels
        on the right give each row's count of table rows, the title the number of patterns.

    Raises
    ------
    ImportError
        matplotlib is not installed.
    ValueError
        ``top`` is not a positive integer, or ``mask`` does not fit ``data`` (as in
        ``missing_patterns``).
    """
    if isinstance(top, bool) or not isinstance(top, (int, np.integer)) or top < 1:
        raise ValueError(f"top must be a positive integer, got {top!r}")
    plt, colours = _matplotlib("plot_missing_patterns")
    table = missing_patterns(data, mask=mask)
    margins = 1 if mask is None else 3
    patterns = table.iloc[:-margins]
    labels = [str(label) for label in table.columns[:-len(EXTRA_COLUMNS)]]
    cols = len(labels)
    codes = patterns.iloc[:, :cols].to_numpy(dtype=np.int64)
    counts = patterns["count"].to_numpy(dtype=np.int64)
    if mask is None:
        codes = np.where(codes > 0, REMOVED, PRESENT)
    shown = min(int(top), len(counts))
    folded = len(counts) - shown
    image = codes[:shown]
    row_counts = [int(c) for c in counts[:shown]]
    if folded:
        image = np.concatenate([image, np.full((1, cols), FOLDED)])
        row_counts.append(int(counts[shown:].sum()))
    if ax is None:
        ax = plt.subplots(figsize=(7, 1.2 + 0.32 * max(len(row_counts), 1)))[1]
    cmap = colours.ListedColormap([*COLOURS, FOLDED_COLOUR])
    ax.imshow(image.reshape(len(row_counts), cols), aspect="auto", interpolation="nearest",
              vmin=PRESENT, vmax=FOLDED, cmap=cmap)
    if cols <= MAX_LABELLED_COLUMNS:
        for x in range(1, cols):
            ax.axvline(x - 0.5, color="white", linewidth=0.8)
    for y in range(1, len(row_counts)):
        ax.axhline(y - 0.5, color="white", linewidth=1.5)
    if folded:
        ax.text((cols - 1) / 2, shown, f"{folded:,} more patterns", ha="center", va="center",
                fontsize=8)
    _label_columns(ax, labels)
    ax.yaxis.tick_right()
    ax.set_yticks(range(len(row_counts)))
    ax.set_yticklabels([f"{c:,}" for c in row_counts], fontsize=8)
    ax.yaxis.set_label_position("right")
    ax.set_ylabel("rows")
    rows = int(table["count"].iloc[-1])
    title = (f"{len(counts):,} pattern{'' if len(counts) == 1 else 's'} of missing cells in "
             f"{rows:,} rows")
    if folded:
        title += f"; the {shown} most frequent shown"
    ax.set_title(title, fontsize=9)
    if mask is not None:
        handles = [_patch(COLOURS[REMOVED], "removed"),
                   _patch(COLOURS[MISSING_BEFORE], "missing before"),
                   _patch(COLOURS[PRESENT], "present")]
        ax.legend(handles=handles, loc="upper left", bbox_to_anchor=(1.12, 1.0), fontsize=8,
                  frameon=False)
    return ax


def nullity_correlation(data: Any) -> tuple[npt.NDArray[np.float64], list[str], list[str],
                                            list[str]]:
    """The correlation matrix of the missing indicators of the columns that are sometimes
    missing, their labels, and the labels of the columns never and always missing."""
    rows, missing, gram, labels = nullity_sums(data)
    texts = [str(label) for label in labels]
    never = [texts[j] for j in np.flatnonzero(missing == 0)]
    always = [texts[j] for j in np.flatnonzero(missing == rows)] if rows else []
    kept = np.flatnonzero((missing > 0) & (missing < rows))
    n = float(rows)
    sums = missing[kept].astype(np.float64)
    covariance = n * gram[np.ix_(kept, kept)] - np.outer(sums, sums)
    scale = np.sqrt(np.diag(covariance))
    correlation: npt.NDArray[np.float64] = covariance / np.outer(scale, scale)
    np.fill_diagonal(correlation, 1.0)
    return np.clip(correlation, -1.0, 1.0), [texts[j] for j in kept], never, always


def plot_nullity_correlation(data: Any, *, ax: Axes | None = None) -> Axes:
    """Draw the correlation of the columns' missing indicators as a heat map: does one column
    tend to be missing where another is (near 1), where it is not (near -1), or regardless
    (near 0)?

    Parameters
    ----------
    data : ndarray, pandas DataFrame or Series, polars DataFrame or Series, or Dask collection
        A table, typically what ``lacuna_kit.ampute`` returned; missing values as in
        ``missing_patterns``. A Dask collection is reduced partition by partition to its
        missing counts and the products of its indicators.
    ax : matplotlib.axes.Axes or None, default=None
        Where to draw; None draws into a new figure. A colour bar is added beside it.

    Returns
    -------
    ax : matplotlib.axes.Axes
        The axes drawn into. The image holds the Pearson correlation (phi coefficient) of the
        0/1 missing indicators of every pair of columns that are sometimes but not always
        missing; the columns never missing and always missing have no such correlation and are
        left out, which the title says by name.

    Raises
    ------
    ImportError
        matplotlib is not installed.
    TypeError
        ``data`` is not one of the containers above.
    """
    plt, _ = _matplotlib("plot_nullity_correlation")
    correlation, labels, never, always = nullity_correlation(data)
    if ax is None:
        ax = plt.subplots(figsize=(6.4, 5.2))[1]
    k = len(labels)
    if k:  # an empty image draws nothing and upsets the axes' limits
        image = ax.imshow(correlation, cmap="RdBu_r", vmin=-1.0, vmax=1.0,
                          interpolation="nearest")
        ax.figure.colorbar(image, ax=ax, fraction=0.046, pad=0.04, label="correlation")
    if k <= MAX_LABELLED_COLUMNS:
        ax.set_xticks(range(k))
        ax.set_xticklabels([label[:14] for label in labels], rotation=60, ha="right",
                           fontsize=7)
        ax.set_yticks(range(k))
        ax.set_yticklabels([label[:14] for label in labels], fontsize=7)
    if k <= MAX_ANNOTATED_COLUMNS:
        for i in range(k):
            for j in range(k):
                value = correlation[i, j]
                shown = f"{value:.2f}".replace("-0.00", "0.00")
                ax.text(j, i, shown, ha="center", va="center", fontsize=7,
                        color="white" if abs(value) > 0.6 else "black")
    title = "correlation of the missing indicators"
    if k < 2:
        title += f" ({'one column is' if k == 1 else 'no column is'} sometimes missing)"
    left_out = [f"never missing: {', '.join(never)}"] if never else []
    left_out += [f"always missing: {', '.join(always)}"] if always else []
    if left_out:
        title += "\nleft out, " + "; ".join(left_out)
    ax.set_title(title, fontsize=9)
    return ax
