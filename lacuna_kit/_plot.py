"""Pictures of missingness: the matrix of missing cells (``plot_pattern``) and the missing share
of every column (``plot_rates``), for any table that ``ampute`` returns.

matplotlib is optional: it is imported when a picture is drawn, never with the package.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from ._diagnose import MISSING_BEFORE, PRESENT, REMOVED, checked_mask, missing_cells

if TYPE_CHECKING:
    from matplotlib.axes import Axes

__all__ = ["plot_pattern", "plot_rates"]

BoolMatrix = npt.NDArray[np.bool_]

# Colours of the cell codes of the pattern image (present, missing before, removed).
COLOURS = ("#e9eef4", "#9aa7b4", "#1b2a3a")
# Beyond this many columns the labels would overlap; matplotlib then picks positions.
MAX_LABELLED_COLUMNS = 40


def plot_pattern(result: Any, mask: Any = None, *, ax: Axes | None = None) -> Axes:
    """Draw the missingness matrix of a table: one image row per table row, one column per
    column, missing cells dark.

    Parameters
    ----------
    result : ndarray, pandas DataFrame or Series, or polars DataFrame or Series
        A table, typically what ``lacuna_kit.ampute`` returned. NaN, None, ``pd.NA``, NaT and
        null are missing; a 1-D input is one column.
    mask : ndarray of bool or None, default=None
        The mask that ``ampute(..., return_mask=True)`` returned with ``result``: the cells
        that call removed are drawn dark, the cells that were missing before it grey. Without
        a mask every missing cell is drawn dark.
    ax : matplotlib.axes.Axes or None, default=None
        Where to draw; None draws into a new figure (``matplotlib.pyplot.subplots``).

    Returns
    -------
    ax : matplotlib.axes.Axes
        The axes drawn into. The title gives the counts: missing cells of all cells, and with a
        mask the removed cells and those missing before.

    Raises
    ------
    ImportError
        matplotlib is not installed.
    ValueError
        ``mask`` is not a boolean array of the table's shape, or marks a cell that is present
        in ``result``.

    Notes
    -----
    The image has one row per table row; when the table has many more rows than the axes has
    pixels, matplotlib shows a sample of them.

    Examples
    --------
    >>> import numpy as np
    >>> import lacuna_kit
    >>> table = np.random.default_rng(0).normal(size=(100, 5))
    >>> result, mask = lacuna_kit.ampute(table, 0.2, "MAR", random_state=0, return_mask=True)
    >>> ax = lacuna_kit.plot_pattern(result, mask)
    >>> ax.figure.savefig("pattern.png")  # doctest: +SKIP
    """
    plt, colours = _matplotlib("plot_pattern")
    missing, labels = _labelled(result)
    removed = checked_mask(mask, result, missing, "result")
    codes = np.where(missing, REMOVED, PRESENT).astype(np.int8)
    if removed is not None:
        codes[missing & ~removed] = MISSING_BEFORE
    if ax is None:
        ax = plt.subplots(figsize=(7, 4.2))[1]
    ax.imshow(codes, aspect="auto", interpolation="nearest", vmin=PRESENT, vmax=REMOVED,
              cmap=colours.ListedColormap(list(COLOURS)))
    if len(labels) <= MAX_LABELLED_COLUMNS:
        for x in range(1, len(labels)):  # thin gaps between columns
            ax.axvline(x - 0.5, color="white", linewidth=0.8)
    _label_columns(ax, labels)
    ax.set_ylabel("row")
    rows, cols = missing.shape
    total, n_missing = rows * cols, int(missing.sum())
    title = f"{n_missing:,} of {total:,} cells missing ({_share(n_missing, total)})"
    if removed is not None:
        n_removed = int(removed.sum())
        title += f": {n_removed:,} removed, {n_missing - n_removed:,} missing before"
        handles = [_patch(COLOURS[REMOVED], "removed"),
                   _patch(COLOURS[MISSING_BEFORE], "missing before")]
        ax.legend(handles=handles, loc="upper left", bbox_to_anchor=(1.0, 1.0), fontsize=8,
                  frameon=False)
    ax.set_title(title, fontsize=9)
    return ax


def plot_rates(result: Any, mask: Any = None, *, ax: Axes | None = None) -> Axes:
    """Draw the missing share of every column as bars.

    Parameters
    ----------
    result : ndarray, pandas DataFrame or Series, or polars DataFrame or Series
        A table, typically what ``lacuna_kit.ampute`` returned; missing values as in
        ``plot_pattern``.
    mask : ndarray of bool or None, default=None
        The mask that ``ampute(..., return_mask=True)`` returned with ``result``: each bar is
        then split into the cells that call removed (dark, on top) and those missing before
        (grey).
    ax : matplotlib.axes.Axes or None, default=None
        Where to draw; None draws into a new figure.

    Returns
    -------
    ax : matplotlib.axes.Axes
        The axes drawn into; the title gives the missing share of the whole table.

    Raises
    ------
    ImportError
        matplotlib is not installed.
    ValueError
        ``mask`` does not fit ``result`` (as in ``plot_pattern``).
    """
    plt, colours = _matplotlib("plot_rates")
    missing, labels = _labelled(result)
    removed = checked_mask(mask, result, missing, "result")
    rows, cols = missing.shape
    per_row = max(rows, 1)
    positions = np.arange(cols)
    if ax is None:
        ax = plt.subplots(figsize=(7, 3.5))[1]
    if removed is None:
        ax.bar(positions, missing.sum(axis=0) / per_row, color=COLOURS[REMOVED], label="missing")
    else:
        before = (missing & ~removed).sum(axis=0) / per_row
        ax.bar(positions, before, color=COLOURS[MISSING_BEFORE], label="missing before")
        ax.bar(positions, removed.sum(axis=0) / per_row, bottom=before, color=COLOURS[REMOVED],
               label="removed")
        ax.legend(loc="upper left", bbox_to_anchor=(1.0, 1.0), fontsize=8, frameon=False)
    _label_columns(ax, labels)
    ax.set_xlim(-0.5, cols - 0.5)
    ax.set_ylim(0.0, 1.0)
    ax.set_ylabel("missing share")
    n_missing = int(missing.sum())
    ax.set_title(f"missing share per column; {_share(n_missing, rows * cols)} of all cells",
                 fontsize=9)
    return ax


def _matplotlib(picture: str) -> tuple[Any, Any]:
    """``matplotlib.pyplot`` and ``matplotlib.colors``, or an ImportError that says what
    ``picture`` (the function drawing) needs and how to get it."""
    try:
        import matplotlib.colors as colours
        import matplotlib.pyplot as plt
    except ImportError as error:
        raise ImportError(
            f"{picture} needs matplotlib, an optional dependency of lacuna_kit; "
            "install it with `pip install matplotlib`") from error
    return plt, colours


def _labelled(result: Any) -> tuple[BoolMatrix, list[str]]:
    """The missing cells of ``result`` and its column labels as texts."""
    missing, labels = missing_cells(result, "result")
    return missing, [str(label) for label in labels]


def _label_columns(ax: Axes, labels: list[str]) -> None:
    if len(labels) <= MAX_LABELLED_COLUMNS:
        ax.set_xticks(range(len(labels)))
        ax.set_xticklabels([label[:14] for label in labels], rotation=60, ha="right",
                           fontsize=7)
    ax.set_xlabel("column")


def _patch(colour: str, label: str) -> Any:
    """A legend entry: a square of ``colour``."""
    from matplotlib.patches import Patch

    return Patch(facecolor=colour, label=label)


def _share(part: int, whole: int) -> str:
    return f"{part / whole:.1%}" if whole else "0.0%"
