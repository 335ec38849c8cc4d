"""``ampute``: check the arguments, make the numeric image, run the native entry, warn about
shortfalls and put the missing values back into a container of the caller's kind."""

from __future__ import annotations

import importlib
from collections.abc import Hashable, Iterable, Mapping, Sequence
from types import ModuleType
from typing import TYPE_CHECKING, Any, Literal, overload

import numpy as np
import numpy.typing as npt

from ._args import (Settings, check_arguments, check_blob_count, check_one_run, check_random_state,
                    draw_seed)
from ._image import numeric_image
from ._logistic import automatic_drivers, select_columns, select_table, warn_constant, warn_fallback_drivers
from ._outcome import (column_counts, raise_unreachable, refuse_infinite_gm, warn_column_shortfall,
                       warn_table_shortfall)
from ._patterns import refuse_lone_rate_unit
from ._progress import calling
from ._restore import apply_mask, takes_amputated
from ._series import is_series_call, series_call
from ._table import Table, describe, is_dask_collection

if TYPE_CHECKING:
    from dask.callbacks import Callback

__all__ = ["ampute"]

Mask = npt.NDArray[np.bool_]


def _native() -> ModuleType:
    return importlib.import_module("lacuna_kit._native")

def _amputate(table: Table, image: npt.NDArray[np.float64], settings: Settings,
              seed: int) -> tuple[Mask, npt.NDArray[np.float64] | None]:
    """The mask of removed cells and, where the restoration can use it (table form), the image
    with NaN in those cells."""
    native = _native()
    if settings.mode == "LOGISTIC" or settings.smooth.weights is not None:
        mask = _select(table, image, settings, seed)
        # The image with NaN in the removed cells, in one pass, where the restoration takes it.
        amputated = _native().masked_image(image, mask) if takes_amputated(table) else None
        return mask, amputated
    if settings.form == "table":
        outcome = native.amputate_table(
            image, settings.mechanism, settings.mode, settings.mean, settings.variance,
            settings.block_width, settings.block_height, settings.n_blobs,
            settings.max_missing_per_column, settings.rate, seed, amputated=takes_amputated(table))
        if settings.mechanism == "MAR":
            # Told by the call where its driver choice ran the sums, else from a pass of its own.
            warn_fallback_drivers(table, image, seed, settings, uncorrelated=outcome.uncorrelated)
        if outcome.unreachable:
            raise_unreachable(outcome.target, outcome.removed)
        warn_table_shortfall(settings, outcome.requested, outcome.target, outcome.removed,
                             outcome.ended_short)
        return np.asarray(outcome.mask, dtype=bool), outcome.amputated
    counts = column_counts(image, settings.rates)
    drivers = None
    if settings.mechanism == "MAR":
        drivers = automatic_drivers(table, image, settings)
    extra = {} if drivers is None else {"drivers": drivers}
    done = native.amputate_columns(image, settings.mechanism, settings.mode, settings.listed, counts,
                                   settings.mean, settings.variance, seed, **extra)
    warn_column_shortfall(table, settings, counts, np.asarray(done.removed, dtype=np.uint64))
    return np.asarray(done.mask, dtype=bool), None


def _select(table: Table, image: npt.NDArray[np.float64], settings: Settings, seed: int) -> Mask:
    """LOGISTIC in both forms, and the weighted MAX and MIN of the per-column form."""
    if settings.form == "table":
        if settings.mechanism == "MAR":
            warn_fallback_drivers(table, image, seed, settings, stacklevel=5)
        chosen = select_table(table, image, settings, seed)
        assert chosen.outcome is not None
        requested, target, removed, ended_short = chosen.outcome
        warn_constant(table, chosen.constant, stacklevel=5)
        warn_table_shortfall(settings, requested, target, removed, ended_short, stacklevel=5)
        return chosen.mask
    chosen = select_columns(table, image, settings, seed)
    warn_constant(table, chosen.constant, stacklevel=5)
    warn_column_shortfall(table, settings, chosen.counts, chosen.removed, stacklevel=5)
    return chosen.mask


def _ampute_patterns(data: Any, missing_rate: Any, mechanism: Any, patterns: Any, rate_unit: Any,
                     drivers: Any, random_state: Any, return_mask: Any, **others: Any) -> Any:
    """``ampute`` with ``patterns=``: every refusal first, then the groups and their rows."""
    from ._patterns import check_call, layout_patterns

    table = describe(data)
    settings = check_call(table, missing_rate, mechanism, patterns, rate_unit, drivers, **others)
    check_random_state(random_state)
    if not isinstance(return_mask, (bool, np.bool_)):
        raise TypeError(f"return_mask must be True or False; got {return_mask!r}")
    image = numeric_image(table)
    seed = draw_seed(random_state)
    layout = layout_patterns(table, image, settings, seed, stacklevel=4)
    del image
    result = apply_mask(table, layout.mask, None)
    return (result, layout.mask) if return_mask else result


def _ampute_series(data: Any, missing_rate: Any, mechanism: Any, gaps: Any, features: Any,
                   run_length: Any, time_axis: Any, random_state: Any, return_mask: Any,
                   others: dict[str, Any]) -> Any:
    """``ampute`` of time series: points through the per-column form on the samples*steps by
    features table, runs, blocks and dropout by ``gap_mask``; the result and mask in the caller's
    shape."""
    from ._series import gap_outcome
    from ._series_one_run import one_run_mask

    lazy = data if is_dask_collection(data) else None
    call = series_call(data, missing_rate, mechanism, gaps, features, run_length, time_axis,
                       others)
    if not isinstance(return_mask, (bool, np.bool_)):
        raise TypeError(f"return_mask must be True or False; got {return_mask!r}")
    if lazy is not None:
        return _series_collection(lazy, call, missing_rate, mechanism, random_state, return_mask,
                                  others)
    if call.gaps == "POINTS":
        columns = None if isinstance(missing_rate, Mapping) else [
            call.table.labels[f] for f in call.features]
        kept = {k: v for k, v in others.items() if k != "columns"}
        result, mask = ampute(call.table.data, missing_rate, mechanism, columns=columns,
                              random_state=random_state, return_mask=True, **kept)
    else:
        check_random_state(random_state)
        seed = draw_seed(random_state)
        amputated: Any = None
        if call.one_run:
            mask, _ = one_run_mask(call, missing_rate, seed, stacklevel=4)
        else:
            mask, _, amputated = gap_outcome(call, missing_rate, seed, stacklevel=4, amputate=True)
        # A float64 array comes back from one parallel pass: its values with NaN in the mask
        # (for runs the kernel's own, as it places them).
        data = call.table.data
        if amputated is None and call.table.kind == "array" and data.dtype == np.float64:
            amputated = _native().masked_image(data, mask)
        result = apply_mask(call.table, mask, amputated)
    if call.three_d:
        result, mask = result.reshape(call.shape), mask.reshape(call.shape)
    return (result, mask) if return_mask else result


def _series_collection(data: Any, call: Any, missing_rate: Any, mechanism: Any,
                       random_state: Any, return_mask: Any, others: dict[str, Any]) -> Any:
    """Time series on a Dask array chunked along samples: points through the 2-D Dask path on
    the array reshaped to samples*steps rows; runs and dropout by ``gaps_result``."""
    from ._series_one_run_dask import gaps_result

    samples, steps, width = data.shape
    if call.gaps == "POINTS":
        columns = None if isinstance(missing_rate, Mapping) else call.features
        kept = {k: v for k, v in others.items() if k != "columns"}
        result, mask = ampute(data.reshape(samples * steps, width), missing_rate, mechanism,
                              columns=columns, random_state=random_state, return_mask=True,
                              **kept)
        result, mask = result.reshape(data.shape), mask.reshape(data.shape)
        return (result, mask) if return_mask else result
    check_random_state(random_state)
    _, result = gaps_result(data, call, missing_rate, draw_seed(random_state), bool(return_mask),
                            stacklevel=4)
    return result


@overload
def ampute(data: Any, missing_rate: float | Mapping[Hashable, float],
           mechanism: str = ..., *, mode: str | None = ..., columns: Iterable[Hashable] | None = ...,
           mean: float | None = ..., variance: float | None = ...,
           block_size: tuple[float, float] | None = ..., n_blobs: int | None = ...,
           max_missing_per_column: float | None = ..., shape: str | None = ...,
           strength: float | None = ..., weights: Mapping[Hashable, Any] | None = ...,
           drivers: Mapping[Hashable, Any] | None = ...,
           patterns: Sequence[Mapping[str, Any]] | None = ..., rate_unit: str | None = ...,
           gaps: str | None = ..., features: Iterable[Hashable] | None = ...,
           run_length: int | None = ..., block_steps: int | None = ...,
           block_features: int | None = ..., time_axis: int | None = ...,
           one_run_per_series: bool = ..., random_state: Any = ...,
           return_mask: Literal[False] = ..., progress: bool | Callback = ...) -> Any: ...


@overload
def ampute(data: Any, missing_rate: float | Mapping[Hashable, float],
           mechanism: str = ..., *, mode: str | None = ..., columns: Iterable[Hashable] | None = ...,
           mean: float | None = ..., variance: float | None = ...,
           block_size: tuple[float, float] | None = ..., n_blobs: int | None = ...,
           max_missing_per_column: float | None = ..., shape: str | None = ...,
           strength: float | None = ..., weights: Mapping[Hashable, Any] | None = ...,
           drivers: Mapping[Hashable, Any] | None = ...,
           patterns: Sequence[Mapping[str, Any]] | None = ..., rate_unit: str | None = ...,
           gaps: str | None = ..., features: Iterable[Hashable] | None = ...,
           run_length: int | None = ..., block_steps: int | None = ...,
           block_features: int | None = ..., time_axis: int | None = ...,
           one_run_per_series: bool = ..., random_state: Any = ...,
           return_mask: Literal[True], progress: bool | Callback = ...) -> tuple[Any, Mask]: ...


def ampute(data: Any, missing_rate: float | Mapping[Hashable, float],
           mechanism: str = "MNAR", *, mode: str | None = None,
           columns: Iterable[Hashable] | None = None, mean: float | None = None,
           variance: float | None = None, block_size: tuple[float, float] | None = None,
           n_blobs: int | None = None, max_missing_per_column: float | None = None,
           shape: str | None = None, strength: float | None = None,
           weights: Mapping[Hashable, Any] | None = None,
           drivers: Mapping[Hashable, Any] | None = None,
           patterns: Sequence[Mapping[str, Any]] | None = None, rate_unit: str | None = None,
           gaps: str | None = None, features: Iterable[Hashable] | None = None,
           run_length: int | None = None, block_steps: int | None = None,
           block_features: int | None = None, time_axis: int | None = None,
           one_run_per_series: bool = False, random_state: Any = None, return_mask: bool = False,
           progress: bool | Callback = False) -> Any:
    """Remove cells from a table by a known mechanism, keeping the table as it is otherwise.

    Parameters
    ----------
    data : ndarray, pandas.DataFrame, pandas.Series or polars.DataFrame
        A 3-D NumPy array [samples, steps, features] of integers or floats (time series, see
        ``gaps``). A 2-D NumPy array of any real dtype or of objects; a 1-D array or a Series (one
        column); a DataFrame; a polars DataFrame. Columns of every dtype that can hold a
        missing value are accepted: numbers (numpy, nullable, pyarrow), booleans, datetimes
        (also with a time zone), timedeltas, periods, categoricals, strings and objects.
        Cells that are already missing (NaN, None, ``pd.NA``, NaT, null) stay missing and
        never count as data.

        A 2-D ``dask.array.Array`` or a ``dask.dataframe.DataFrame`` (the dask extra: ``pip
        install '.[dask]'`` in a clone, or ``pip install 'dist/<the wheel>.whl[dask]'``) gives a lazy collection of the same kind and partitioning with exactly
        the cells of this call on the computed table and the same seed, whatever the
        partitioning; the plan is computed at once from passes over the partitions (with
        ``return_mask=True`` the mask is a lazy boolean Dask array). Dask takes MNAR MAX, MIN,
        GM with variance 0 and LOGISTIC, MCAR, and MAR MAX, MIN, GM with variance 0 and
        LOGISTIC, in both forms (LOGISTIC with ``weights``, and with ``drivers`` given as 1-D
        NumPy arrays by position), on columns of numbers (numpy and nullable), booleans,
        datetimes and timedeltas. No approximation is offered: GM with variance > 0, BLOCK and
        BLOB (whose draws replay against the table as it changes, cell by cell), MAR's table
        form when column 0 both loses cells and drives another column that loses some,
        ``weights`` with MAX or MIN, outside drivers that are not NumPy arrays (Series, Dask
        arrays), and text, category, object and period columns (whose order needs a global pass
        over their distinct values) raise ``ValueError`` on a Dask collection. With
        ``patterns``, any mechanism of the patterns, outside drivers as in memory, and columns of
        any kind that no pattern uses.
    missing_rate : float or mapping
        A fraction in [0, 1]. How it is read:

        * **Table form** -- a scalar, ``columns=None``, a table of two or more columns: the
          generators' semantics exactly (``lacuna.MAR`` / ``lacuna.MNAR`` with the same seed on
          the numeric image): ``ceil(rows * cols * missing_rate)`` cells over the whole table,
          at most ``max_missing_per_column`` of any column (the rate is lowered to
          ``max_missing_per_column * (cols - 1) / cols`` when above it), one protected cell per
          row (MNAR, MCAR), and MAR's randomly chosen incomplete columns and their drivers.
        * **Per-column form** -- a mapping ``{column: rate}``; or ``columns=[...]`` with a
          scalar rate (the same rate for each listed column); or any 1-D input: each listed
          column j loses exactly ``floor(n_j * rate_j + 0.5)`` of its ``n_j`` present cells
          (round half up: 7% of 100 cells is 7). Unlisted columns keep every value; there is no
          cap and no protected cell, so a row may lose every listed cell.
    mechanism : {"MNAR", "MAR", "MCAR"}, default "MNAR"
        Any case. MNAR removes cells by their own values; MAR by the values of another column
        (in the per-column form, each listed column's driver is the unlisted quantity column --
        numbers, booleans, datetimes, timedeltas, periods, ordered categories, never texts or
        unordered categories unless named in ``weights`` -- with the largest absolute Pearson
        correlation over the rows where both are present, ties to the earliest column, the
        first unlisted quantity column when none is usable; rows whose driver value is missing
        are not candidates); MCAR by random keys (the same per-column counts and
        protected cells as MNAR MAX in the table form).
    mode : {"GM", "MAX", "MIN", "LOGISTIC", "BLOCK", "BLOB"}, optional
        Any case. None means "GM" for MAR and MNAR; MCAR takes no mode. MAR has GM, MAX, MIN
        and LOGISTIC; BLOCK and BLOB are MNAR's, in the table form only.

        LOGISTIC is the smooth dependence of the imputation literature, with an exact count:
        the same counts, eligible and protected cells as MAX, but each candidate keyed by
        ``strength * eta + logit(u)``, where eta is its standardised score (its own value for
        MNAR, its driver's for MAR, or the weighted drivers) shaped by ``shape``, and u a
        uniform from the seed; a column loses its largest keys. So a cell's chance of going
        is close to ``sigmoid(strength * eta - t)``, t set by the count; strength 0 removes
        exactly MCAR's cells, a very large strength MAX's (RIGHT) or MIN's (LEFT). See
        docs/logistic.md. On a Dask collection the same cells, from passes over the partitions.
    columns : list of labels, optional
        The columns that lose cells, with one scalar ``missing_rate`` (per-column form). Labels
        for DataFrames (tuples for MultiIndex columns), names for polars, positions for arrays.
    mean : float, optional
        GM only: the quantile in [0, 1] around which centres are drawn (None: 0.5).
    variance : float, optional
        GM only: the spread of the centres, a finite number >= 0 times the column's range
        (None: 0, the centre itself every time).
    block_size : (float, float), optional
        BLOCK only: the (width, height) of a block as fractions in (0, 1] of the table
        (None: (0.5, 0.5)).
    n_blobs : int, optional
        BLOB only: the number of blobs, from 1 to the table's number of cells (rows times
        columns; at most 2**32) (None: 3).
    max_missing_per_column : float, optional
        Table form only: the most any column may lose, a fraction in [0, 1] (None: 0.8).
    shape : {"RIGHT", "LEFT", "MID", "TAIL"}, optional
        LOGISTIC only, any case: large scores go first (RIGHT, the default), small ones
        (LEFT), central ones (MID) or both extremes (TAIL).
    strength : float, optional
        LOGISTIC only: a finite number >= 0, how closely removal follows the scores (None: 1).
    weights : mapping, optional
        Per-column form, modes LOGISTIC, MAX and MIN: ``{driver: weight}`` for every listed
        column, or ``{column: {driver: weight}}`` for each its own; drivers are columns of the
        table (texts and unordered categories too, by their order) or names of ``drivers``.
        The score is the weighted sum of the drivers' standardised values (over the column's
        candidates: the rows where it and all its drivers hold a value), standardised again.
        MAR refuses a weight on a column that loses cells (that is MNAR); MNAR takes any.
    drivers : mapping, optional
        ``{name: values}``: outside values that drive but are neither amputated nor returned,
        such as the prediction target y, each a 1-D array of the table's length or a Series
        aligned on its index. Without ``weights`` each drives every listed column with weight 1.
        With ``patterns``, the outside drivers that patterns weigh (MAR's default weights
        include every one).
    patterns : list of mappings, optional
        Response patterns, the multivariate amputation of the imputation literature with exact
        counts: each ``{"incomplete": [columns], "freq": share, "mechanism": "MAR", "weights":
        {driver: w}, "shape": "RIGHT", "strength": 1.0}`` (all but ``incomplete`` optional).
        A chosen row loses exactly its pattern's incomplete columns together. ``mechanism`` is
        "MAR" (the default), "MNAR", "MAR+MNAR" or "MCAR"; default weights are 1 on every
        quantity column outside the incomplete ones and every outside driver (MAR), 1 on the
        incomplete columns (MNAR), none (MCAR); MAR+MNAR needs its weights. ``freq`` (default
        equal shares) must sum to 1 within 1e-9. The call's ``mechanism`` (left at its
        default), ``mode``, ``columns``, ``weights``, ``shape``, ``strength`` and the other
        mode parameters are not given with ``patterns``. The candidates are the rows holding a
        value in every column any pattern uses (its incomplete columns and non-zero drivers);
        the group sizes are the largest-remainder rounding of ``candidates * freq``, rows going
        to patterns by a counter key of the seed; within a group each driver is standardised
        over the group's rows (exactly rounded sums, population sd), the weighted sum
        standardised again, and the rows with the largest ``strength * eta + logit(u)`` are
        amputated. See docs/patterns.md and ``lacuna_kit.single_column_patterns``,
        ``all_but_patterns`` and ``monotone_patterns``. On a Dask collection the same rows, from
        passes over the partitions (the columns that patterns use must hold numbers, booleans,
        datetimes or timedeltas).
    rate_unit : {"rows", "cells"}, optional
        With ``patterns`` only: ``missing_rate`` is the share of candidate rows to ampute,
        ``floor(rate * candidates + 0.5)`` shared among the patterns in proportion to their
        groups ("rows", the default), or of all cells of the table, ``floor(rate * rows * cols
        + 0.5)`` with cells missing before counted in the base, each pattern amputing
        ``cells * freq / len(incomplete)`` rows by largest remainder ("cells").
    gaps : {"points", "runs", "blocks", "dropout"}, optional
        Time series (any case): ``data`` a 3-D NumPy array [samples, steps, features] of
        integers or floats, or a 2-D table with ``time_axis=0`` (one sample whose rows are the
        steps). A series is one (sample, feature). "points" (the default for 3-D input) is the
        per-column form on the table seen as samples*steps rows by features columns, every
        mechanism and mode that form has: each listed feature loses exactly
        ``floor(n_f * rate + 0.5)`` of its n_f present cells; the result is that call's,
        reshaped. "runs" (``mechanism="MCAR"`` only) removes exactly
        ``T = floor(rate * eligible + 0.5)`` cells, eligible being the present cells of the listed
        features, as ``R = floor(T / run_length)`` runs of ``run_length`` consecutive present
        steps plus one shorter run of ``T - R * run_length`` placed last; a run never crosses a
        series boundary or a missing cell. Runs per stretch of present cells follow the
        multivariate hypergeometric law over the stretches' capacities
        ``floor(length / run_length)``, and within a stretch every placement of its runs is
        equally likely. ``ShortfallWarning`` says when the runs do not fit. "blocks"
        (``mechanism="MCAR"`` only) removes T cells as ``B = floor(T / (L * W))`` rectangles of
        exactly L = ``block_steps`` consecutive steps by W = ``block_features`` features
        adjacent in the order of the listed ones, inside one sample, never overlapping and
        never over a missing cell, plus one last block of the remainder, W wide and
        ``ceil(rem / W)`` steps long, its last step holding only the first ``rem mod W``
        features when W does not divide it. Blocks are shared among the samples in proportion
        to their present cells (largest remainder) and placed greedily over the corners in a
        random order; a block without room in its sample moves to another. "dropout"
        (``mechanism="MCAR"`` only) removes T cells as monotone suffixes: series in random
        order each lose every present cell from a uniformly drawn step on, the last one cut to
        the count, and when they fall short whole series in the same order, so that any rate up
        to 1 is exact. Every draw is keyed by (seed, sample, feature, step), so the cells do
        not depend on how the samples are split. See docs/time_series.md.
    features : list, optional
        With time series: the features that lose cells (positions for arrays, labels for a
        table), instead of ``columns``; None: every feature.
    run_length : int, optional
        ``gaps="runs"`` only, required: the steps of every run, an int >= 1.
    one_run_per_series : bool, default False
        ``gaps="runs"`` only: True gives a series at most one run. The R full runs go to R
        series chosen uniformly without replacement among those with a stretch of at least
        ``run_length`` present steps, each run placed uniformly over that series' placements,
        and the shorter run to one more series with room for it; the count stays exact. This is
        the habit of PyGrinder's ``seq_missing`` (one run per series, starting uniformly) where
        that tool meets its rate. With one run per series the rate cannot exceed about
        ``run_length / steps`` on complete data: beyond it every series with room takes a run
        and ``ShortfallWarning`` says how many cells were removed of how many.
    block_steps, block_features : int, optional
        ``gaps="blocks"`` only, both required: the steps of every block (at most the steps of a
        sample) and the adjacent listed features it spans (at most the number listed), ints
        >= 1.
    time_axis : int, optional
        0 for a 2-D table whose rows are the steps of one sample; for a 3-D array it is 1 (the
        default).
    random_state : None, int, numpy.random.Generator or numpy.random.RandomState
        None: a fresh seed from the operating system. An int in [0, 2**64): the seed itself
        (the ``random_seed`` of the generators). A ``Generator``: one seed drawn per call as
        ``integers(0, 2**64, dtype=np.uint64)``; a ``RandomState``: ``randint(0, 2**64,
        dtype=np.uint64)``. The draw is made only once every argument has been accepted.
    return_mask : bool, default False
        Also return the mask of the removed cells.
    progress : bool or dask.callbacks.Callback, default False
        On a Dask collection, the plan's passes are one computation to Dask's diagnostics: the
        ``dask.diagnostics`` callbacks active around the call (``with ProgressBar():``) see them
        started once, counted task by task over every pass, and finished once. True draws one
        ``dask.diagnostics.ProgressBar`` for the call, a ``Callback`` is told of it the same way,
        on the local schedulers and on a distributed client (where each pass's tasks per
        partition are counted as their results arrive). No effect on in-memory data; the cells
        never depend on it. See docs/dask.md.

    Returns
    -------
    result
        A new container of the caller's kind, shape, row index, column labels, axis names and
        ``attrs``, with each column's own missing value in the removed cells: NaN in float
        columns, ``pd.NA`` (null) in nullable and pyarrow-backed ones, NaT in datetimes,
        timedeltas and periods, NaN within the same categories for categoricals, the string
        dtype's own missing value for strings, None in object columns and object arrays, null
        in polars. Dtypes stay, except that a numpy int column that lost a cell becomes float64
        and a numpy bool column that lost a cell nullable ``"boolean"``; an int or bool array
        always becomes float64 (integers beyond 2**53 then round to the nearest float64; use a
        nullable ``Int64`` column to keep them exact). The caller's object is never changed.
    mask : ndarray of bool
        Only with ``return_mask=True``: True exactly where this call removed a present cell;
        the data's shape (its length for 1-D input, [samples, steps, features] for 3-D).

    Raises
    ------
    TypeError
        Wrong kinds of arguments; complex, interval and sparse columns; duplicate column labels.
    ValueError
        Values outside what is allowed; a table form on fewer than two columns; a mapping
        together with ``columns=``; ``max_missing_per_column``, BLOCK or BLOB in the per-column
        form; MAR with every column listed; a mode with MCAR; GM on a column holding an
        infinite value; MAR's table form when its incomplete columns run out of cells.

    Warns
    -----
    ShortfallWarning
        When fewer cells were removed than requested, with both numbers and the reason.
    MechanismWarning
        When a LOGISTIC column's scores are all equal (it loses cells completely at random),
        or when MAR found no usable correlation for a column (the fallback column drives it);
        with ``patterns``, when a pattern's scores are all equal over its group.

    Notes
    -----
    Orders come from the numeric image: numbers by value (integers beyond 2**53 may tie),
    booleans 0 < 1, datetimes and timedeltas by time, periods by ordinal, categories by their
    position in the category order, texts by the byte order of their UTF-8 encoding ("nan",
    "NaN" and "<NA>" are ordinary texts), object columns as numbers when every present value
    is one, else as texts by ``str()``. Ties go to the earlier row.

    Ctrl-C stops a call within about 50 ms of work: it raises ``KeyboardInterrupt`` and the
    table is left unchanged. Python handles signals on the main thread only, so a call made
    from another thread cannot be interrupted and runs to its end.

    Examples
    --------
    >>> import pandas as pd
    >>> import lacuna_kit
    >>> df = pd.DataFrame({"age": [31, 45, 27, 52], "city": ["Oslo", "Lima", "Pune", "Kyiv"]},
    ...                   index=["a", "b", "c", "d"])
    >>> out, mask = lacuna_kit.ampute(df, {"age": 0.5}, "MNAR", mode="MAX", return_mask=True)
    >>> out["age"].isna().sum(), out["city"].isna().sum()
    (np.int64(2), np.int64(0))
    """
    others: dict[str, Any] = {
        "mode": mode, "columns": columns, "mean": mean, "variance": variance,
        "block_size": block_size, "n_blobs": n_blobs, "max_missing_per_column": max_missing_per_column,
        "shape": shape, "strength": strength, "weights": weights}
    with calling(progress, is_dask_collection(data)):
        if is_series_call(data, gaps, features, run_length, time_axis, block_steps,
                          block_features):
            return _ampute_series(data, missing_rate, mechanism, gaps, features, run_length,
                                  time_axis, random_state, return_mask,
                                  {**others, "drivers": drivers, "patterns": patterns,
                                   "rate_unit": rate_unit,
                                   "block_steps": block_steps, "block_features": block_features,
                                   "one_run_per_series": one_run_per_series})
        check_one_run(one_run_per_series, None)
        refuse_lone_rate_unit(patterns, rate_unit)
        if patterns is not None:
            if is_dask_collection(data):
                from ._dask import ampute_pattern_collection

                return ampute_pattern_collection(data, missing_rate, mechanism, patterns, rate_unit,
                                                 drivers, random_state, return_mask, others)
            return _ampute_patterns(data, missing_rate, mechanism, patterns, rate_unit, drivers,
                                    random_state, return_mask, **others)
        if is_dask_collection(data):
            from ._dask import ampute_collection

            return ampute_collection(data, missing_rate, mechanism, drivers=drivers,
                                     random_state=random_state, return_mask=return_mask, **others)
        table = describe(data)
        settings = check_arguments(table, missing_rate, mechanism, mode, columns, mean, variance,
                                   block_size, n_blobs, max_missing_per_column, shape, strength,
                                   weights, drivers)
        check_blob_count(n_blobs, *table.shape)
        check_random_state(random_state)
        if not isinstance(return_mask, (bool, np.bool_)):
            raise TypeError(f"return_mask must be True or False; got {return_mask!r}")
        image = numeric_image(table)
        refuse_infinite_gm(table, image, settings)
        seed = draw_seed(random_state)
        mask, amputated = _amputate(table, image, settings, seed)
        del image  # the amputated copy, when there is one, is all that is needed from here
        result = apply_mask(table, mask, amputated)
        if not return_mask:
            return result
        return result, (np.ascontiguousarray(mask[:, 0]) if table.one_dimensional else mask)
