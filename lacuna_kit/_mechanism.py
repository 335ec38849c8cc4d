"""A picture of how the removed cells differ from the kept ones (``plot_mechanism``): for each
amputated column, the removed values against the kept ones, and the driver's values in the rows
that lost the column against the rows that kept it.

matplotlib is optional: it is imported when the picture is drawn, never with the package.
"""

from __future__ import annotations

from collections.abc import Hashable, Mapping
from typing import TYPE_CHECKING, Any, overload

import numpy as np
import numpy.typing as npt

from ._args import _position
from ._image import numeric_image
from ._plot import _matplotlib
from ._table import Table, describe, is_dask_collection

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure

__all__ = ["plot_mechanism"]

Floats = npt.NDArray[np.float64]
Bools = npt.NDArray[np.bool_]

KEPT_COLOUR, REMOVED_COLOUR = "#7f9bb5", "#c0392b"
BINS = 30


@overload
def plot_mechanism(original: Any, mask: Any, *, columns: Any = None, drivers: Any = None,
                   by_pattern: bool = False, ax: None = None) -> Figure: ...


@overload
def plot_mechanism(original: Any, mask: Any, *, columns: Any = None, drivers: Any = None,
                   by_pattern: bool = False, ax: Axes) -> Axes: ...


def plot_mechanism(original: Any, mask: Any, *, columns: Any = None, drivers: Any = None,
                   by_pattern: bool = False, ax: Axes | None = None) -> Figure | Axes:
    """Draw, for each amputated column, the removed cells' original values against the kept
    ones, and where a driver is named, the driver's values in the rows that lost the column
    against the rows that kept it.

    MNAR MAX shows its removed values at the top of the column's range, MIN at the bottom, GM
    around a centre, LOGISTIC shifted with overlap, MCAR on top of the kept ones; MAR shows the
    same shapes in its driver's panel while the column's own values differ only as far as the
    column is correlated with the driver.

    Parameters
    ----------
    original : ndarray, pandas DataFrame or Series, polars DataFrame, or Dask array or DataFrame
        The table as it was before ``ampute``. Values are drawn as the kit reads them for its
        mechanisms: numbers as they are, datetimes as seconds, categories by position, texts by
        rank. A Dask collection (and a Dask mask) is computed into memory first.
    mask : ndarray of bool
        The mask that ``ampute(original, ..., return_mask=True)`` returned: True where the call
        removed a cell. Any mask of that shape works, also one of response patterns whose rows
        have different sets of missing columns: each column is drawn on its own.
    columns : list of column labels (positions for arrays), optional
        The columns to draw; by default every column with a removed cell.
    drivers : column label (position for arrays) or mapping, optional
        A driver for every drawn column, or ``{column: driver}`` for some of them (MAR's drivers
        are in ``lacuna_kit.plan(...).drivers``). Each drawn column with a driver gets a second
        panel with the driver's values in the rows where the column was removed against the
        rows where it was kept.
    by_pattern : bool, default False
        Response patterns pattern by pattern: the rows are grouped by their set of removed
        cells (a pattern, most frequent first), and for each pattern each column of
        ``columns`` (by default the pattern's own incomplete columns) is drawn in the rows that
        pattern amputated against the kept rows, those that lost no cell: the incomplete
        columns show an MNAR pattern's selection, the columns a MAR pattern weighs show its
        drivers. ``drivers`` does not apply.
    ax : matplotlib.axes.Axes, optional
        Where to draw when the picture has one panel (one column, no driver).

    Returns
    -------
    figure_or_ax : matplotlib.figure.Figure or matplotlib.axes.Axes
        The Axes given as ``ax``; otherwise a new Figure with one row of panels per column.
        Each panel shows the two histograms as shares of their own rows (so their shapes
        compare whatever the counts), dashed lines at the two medians, and a title naming the
        column with its counts. Cells missing in ``original`` are left out of both groups, and
        the title says how many.

    Raises
    ------
    ImportError
        matplotlib is not installed.
    TypeError
        ``original`` is not a table the kit reads, or a column is named the wrong way.
    ValueError
        ``mask`` is not a boolean array of ``original``'s shape, marks a cell that is missing in
        ``original`` (pass the table before ``ampute``, not its result) or marks no cell; an
        unknown column; ``ax`` given for a picture of several panels.

    Examples
    --------
    >>> import numpy as np
    >>> import lacuna_kit
    >>> table = np.random.default_rng(0).normal(size=(500, 3))
    >>> result, mask = lacuna_kit.ampute(table, {1: 0.3}, "MNAR", mode="MAX", random_state=0,
    ...                                  return_mask=True)
    >>> figure = lacuna_kit.plot_mechanism(table, mask)
    >>> figure.savefig("mechanism.png")  # doctest: +SKIP
    """
    plt, _ = _matplotlib("plot_mechanism")
    if is_dask_collection(original):
        original = original.compute()
    table = describe(original)
    values = numeric_image(table)
    removed = _removed_cells(mask, table, np.isnan(values))
    if not isinstance(by_pattern, (bool, np.bool_)):
        raise TypeError(f"by_pattern must be True or False; got {by_pattern!r}")
    if by_pattern:
        if drivers is not None:
            raise ValueError("drivers does not apply with by_pattern=True: name the columns to "
                             "draw in every pattern's rows with columns=")
        return _by_pattern(plt, table, values, removed, columns, ax)
    drawn = _drawn_columns(table, removed, columns)
    driven = _drivers(table, drawn, drivers)
    panels = len(drawn) + len(driven)
    if ax is not None:
        if panels != 1:
            raise ValueError(f"ax= takes a picture of one panel; this one has {panels} "
                             f"({len(drawn)} columns, {len(driven)} drivers); leave ax out to "
                             "get a Figure")
        _column_panel(ax, table, values, removed, drawn[0])
        return ax
    width = 2 if driven else 1
    figure: Figure
    figure, grid = plt.subplots(len(drawn), width, figsize=(4.6 * width, 2.6 * len(drawn) + 0.4),
                                squeeze=False)
    for row, j in enumerate(drawn):
        _column_panel(grid[row, 0], table, values, removed, j)
        if width == 2:
            if j in driven:
                _driver_panel(grid[row, 1], table, values, removed, j, driven[j])
            else:
                grid[row, 1].set_axis_off()
    figure.tight_layout()
    return figure


def _by_pattern(plt: Any, table: Table, values: Floats, removed: Bools, columns: Any,
                ax: Axes | None) -> Figure | Axes:
    """One row of panels per pattern (a distinct set of removed cells, by count descending,
    ties by the set's bits read as digits): each drawn column in the pattern's rows against the
    rows that lost no cell."""
    hit: Bools = np.asarray(removed.any(axis=1), dtype=np.bool_)
    if not hit.any():
        raise ValueError("mask marks no cell: nothing was removed, so there is nothing to draw")
    sets, inverse, counts = np.unique(removed[hit], axis=0, return_inverse=True,
                                      return_counts=True)
    order = sorted(range(len(sets)), key=lambda i: (-int(counts[i]), tuple(~sets[i])))
    listed = None if columns is None else _drawn_columns(table, removed, columns)
    rows_of = np.flatnonzero(hit)
    kept = ~hit
    panels = [(i, listed if listed is not None else [int(j) for j in np.flatnonzero(sets[i])])
              for i in order]
    width = max(len(drawn) for _, drawn in panels)
    if ax is not None:
        if len(panels) != 1 or width != 1:
            raise ValueError(f"ax= takes a picture of one panel; this one has {len(panels)} "
                             f"patterns of up to {width} columns; leave ax out to get a Figure")
    figure: Figure | None = None
    if ax is None:
        figure, grid = plt.subplots(len(panels), width,
                                    figsize=(4.6 * width, 2.6 * len(panels) + 0.4), squeeze=False)
    for row, (i, drawn) in enumerate(panels):
        amputated = np.zeros(removed.shape[0], dtype=np.bool_)
        amputated[rows_of[inverse.ravel() == i]] = True
        name = ", ".join(_name(table, int(j)) for j in np.flatnonzero(sets[i]))
        for place in range(width):
            target = ax if ax is not None else grid[row, place]
            if place >= len(drawn):
                target.set_axis_off()
                continue
            j = drawn[place]
            column = values[:, j]
            present = ~np.isnan(column)
            title = (f"pattern {row} ({name}; {int(counts[i]):,} rows): "
                     f"{_name(table, j)}")
            _compare(target, column[present & kept], column[present & amputated], title,
                     _axis_text(table, j))
    if figure is None:
        assert ax is not None
        return ax
    figure.tight_layout()
    return figure


def _removed_cells(mask: Any, table: Table, missing: Bools) -> Bools:
    """``mask`` as a rows x columns boolean matrix, after checking that it fits ``original``."""
    if is_dask_collection(mask):
        mask = mask.compute()
    array = np.asarray(mask)
    if array.dtype != np.bool_:
        raise ValueError(f"mask must be a boolean array, got dtype {array.dtype}")
    shape = tuple(np.shape(table.data))
    if array.shape != shape:
        raise ValueError(f"mask must have the shape of original {shape}, got {array.shape}")
    matrix = array.reshape(missing.shape)
    clash = int((matrix & missing).sum())
    if clash:
        raise ValueError(f"mask marks {clash} cells that are missing in original; pass the "
                         "table as it was before ampute, not its result")
    return matrix


def _drawn_columns(table: Table, removed: Bools, columns: Any) -> list[int]:
    if columns is None:
        drawn = [int(j) for j in np.flatnonzero(removed.any(axis=0))]
        if not drawn:
            raise ValueError("mask marks no cell: nothing was removed, so there is nothing to "
                             "draw")
        return drawn
    if isinstance(columns, (str, bytes)) or not isinstance(columns, (list, tuple)):
        raise TypeError("columns must be a list of column labels (positions for arrays); got "
                        f"{type(columns).__name__} {columns!r}")
    if not columns:
        raise ValueError("columns is empty; leave it out to draw every amputated column")
    drawn = []
    for label in columns:
        j = _position(table, label, "columns")
        if j in drawn:
            raise ValueError(f"columns lists {table.label_text(j)} twice")
        drawn.append(j)
    return drawn


def _drivers(table: Table, drawn: list[int], drivers: Any) -> dict[int, int]:
    """The driver of each drawn column that has one (a column is never its own driver)."""
    if drivers is None:
        return {}
    if isinstance(drivers, Mapping):
        driven = {}
        for label, driver in drivers.items():
            j = _position(table, label, "drivers")
            if j not in drawn:
                raise ValueError(f"drivers names a driver for {table.label_text(j)}, which is "
                                 "not drawn; list it in columns")
            driven[j] = _position(table, driver, "drivers")
        return {j: k for j, k in driven.items() if k != j}
    k = _position(table, drivers, "drivers")
    return {j: k for j in drawn if j != k}


def _name(table: Table, j: int) -> str:
    return f"column {j}" if table.kind in ("array", "array1d") else str(table.labels[j])


def _axis_text(table: Table, j: int) -> str:
    kind = table.kinds[j]
    how = {"datetime": " (seconds)", "timedelta": " (seconds)", "period": " (ordinal)",
           "category": " (category position)", "text": " (rank of text)",
           "object": " (as number)"}.get(kind, "")
    return _name(table, j) + how


def _column_panel(ax: Axes, table: Table, values: Floats, removed: Bools, j: int) -> None:
    column = values[:, j]
    present = ~np.isnan(column)
    gone = removed[:, j]
    title = f"{_name(table, j)}: {int(gone.sum()):,} removed, {int((present & ~gone).sum()):,} kept"
    before = int((~present).sum())
    if before:
        title += f" ({before:,} missing before)"
    _compare(ax, column[present & ~gone], column[gone], title, _axis_text(table, j))


def _driver_panel(ax: Axes, table: Table, values: Floats, removed: Bools, j: int,
                  k: int) -> None:
    driver = values[:, k]
    candidates = ~np.isnan(values[:, j])  # rows where column j was present before ampute
    usable = candidates & ~np.isnan(driver)
    gone = removed[:, j]
    title = f"{_name(table, k)} in the rows of {_name(table, j)}"
    unread = int((candidates & np.isnan(driver)).sum())
    if unread:
        title += f" ({unread:,} without a driver value)"
    _compare(ax, driver[usable & ~gone], driver[usable & gone], title, _axis_text(table, k))


def _compare(ax: Axes, kept: Floats, removed: Floats, title: str, xlabel: str) -> None:
    """Two histograms on shared bins, each as shares of its own values, with their medians."""
    both = np.concatenate([kept, removed])
    edges = np.histogram_bin_edges(both, bins=BINS) if both.size else np.linspace(0.0, 1.0, 2)
    for group, colour, name in ((kept, KEPT_COLOUR, "kept"), (removed, REMOVED_COLOUR, "removed")):
        if not group.size:
            continue
        label = f"{name} ({group.size:,})"
        ax.hist(group, bins=edges.tolist(), weights=np.full(group.size, 1.0 / group.size),
                color=colour, alpha=0.55)
        ax.containers[-1].set_label(label)  # on the bars' container: one legend entry, and
        #                                     the bars found by their group
        line = ax.axvline(float(np.median(group)), color=colour, linestyle="--", linewidth=1.2)
        line.set_gid(f"{name} median")
    ax.set_title(title, fontsize=9)
    ax.set_xlabel(xlabel, fontsize=8)
    ax.set_ylabel("share of rows", fontsize=8)
    ax.tick_params(labelsize=7)
    if both.size:
        ax.legend(fontsize=7, frameon=False)
