"""Little's (1988) chi-square test of MCAR, with the maximum-likelihood mean and covariance that
it needs estimated by EM.

The EM works on the sufficient statistics of each missing pattern (its row count, the sums of
its observed values and their cross products), gathered once; an iteration then costs a few
small solves per pattern, whatever the number of rows.
"""

from __future__ import annotations

import math
import warnings
from typing import Any, NamedTuple

import numpy as np
import numpy.typing as npt

from ._image import numeric_image
from ._table import Table, describe, is_dask_collection

__all__ = ["LittleResult", "little_mcar_test"]

Floats = npt.NDArray[np.float64]
Bools = npt.NDArray[np.bool_]

# Below this ratio of the smallest to the largest eigenvalue of the (standardised) covariance
# the columns are taken as linearly dependent.
SINGULAR_RATIO = 1e-12


class LittleResult(NamedTuple):
    """The result of ``little_mcar_test``; unpacks as ``statistic, dof, pvalue, n_patterns``.

    Attributes
    ----------
    statistic : float
        Little's d2.
    dof : int
        Its degrees of freedom: the observed columns summed over the patterns, less the
        number of columns.
    pvalue : float
        The chi-square survival function of ``statistic`` at ``dof`` (1.0 when ``dof`` is 0:
        nothing is missing).
    n_patterns : int
        The distinct missing patterns among the rows used.
    """

    statistic: float
    dof: int
    pvalue: float
    n_patterns: int


class _Pattern(NamedTuple):
    observed: Bools        # which columns the pattern's rows have
    rows: int              # its rows
    sums: Floats           # the sums of the observed columns over those rows
    products: Floats       # the observed columns' cross products summed over the rows


def little_mcar_test(data: Any, *, tol: float = 1e-10, max_iter: int = 10_000) -> LittleResult:
    """Little's chi-square test that the missing values of a table are missing completely at
    random (MCAR).

    Under MCAR every missing pattern (set of missing columns) is a random sample of the rows,
    so each pattern's means of its observed columns differ from the table's means only by
    chance. The test sums, over the patterns ``j``, ``n_j (ybar_j - mu_j)^T Sigma_j^-1
    (ybar_j - mu_j)``, where ``ybar_j`` are the means of the ``n_j`` rows of pattern ``j`` over
    their observed columns, and ``mu_j``, ``Sigma_j`` the maximum-likelihood mean and
    covariance of those columns (by EM, assuming the rows multivariate normal). Under MCAR the
    statistic is chi-square with ``sum_j p_j - p`` degrees of freedom (``p_j`` observed columns
    of pattern ``j``, ``p`` columns). A small p-value says the missingness is not MCAR.

    Parameters
    ----------
    data : ndarray, pandas DataFrame or Series, polars DataFrame, or Dask array or DataFrame
        The table with its missing values (NaN, None, ``pd.NA``, null). Only numeric columns
        are used (integers, floats, decimals, nullable and pyarrow numbers); booleans,
        datetimes, texts, categories and object columns are left out. Rows missing in every
        used column are left out too. A Dask collection is computed into memory first.
    tol : float, default=1e-10
        EM stops when no entry of the mean or covariance of the standardised columns (each
        column centred on its observed mean and divided by its observed standard deviation)
        changes by more than ``tol`` in an iteration.
    max_iter : int, default=10000
        The most EM iterations; if EM has not converged by then, a ``RuntimeWarning`` says so
        and the test is computed from the last estimates.

    Returns
    -------
    result : LittleResult
        ``statistic``, ``dof``, ``pvalue`` and ``n_patterns``, also unpackable in that order.

    Raises
    ------
    TypeError
        ``data`` is not a table the kit reads.
    ValueError
        No numeric column; fewer rows than used columns plus one; a column with fewer than two
        observed values or with one value only; a singular covariance (a column is a linear
        combination of others).

    Notes
    -----
    What the test cannot see: missingness that depends only on the missing column's own values
    (MNAR) changes nothing in the observed columns unless another, observed column is
    correlated with the missing one; then the rows that lost their values differ in that
    column and the test sees it. On a column uncorrelated with every other column, MNAR looks
    exactly like MCAR to it. A large p-value is therefore no proof of MCAR. The test also
    assumes roughly normal data, and with many rows it finds even small departures.

    The p-value is the regularised upper incomplete gamma function ``Q(dof / 2, statistic / 2)``,
    computed here (by its series or its continued fraction), so SciPy is not needed.

    References
    ----------
    Little, R. J. A. (1988). A test of missing completely at random for multivariate data with
    missing values. Journal of the American Statistical Association, 83(404), 1198-1202.

    Examples
    --------
    >>> import numpy as np
    >>> import lacuna_kit
    >>> rng = np.random.default_rng(0)
    >>> table = rng.multivariate_normal([0, 0, 0], [[1, .6, .3], [.6, 1, .4], [.3, .4, 1]], 2000)
    >>> amputed = lacuna_kit.ampute(table, 0.3, "MCAR", random_state=0)
    >>> statistic, dof, pvalue, n_patterns = lacuna_kit.little_mcar_test(amputed)
    """
    if isinstance(tol, bool) or not (isinstance(tol, (int, float)) and tol > 0):
        raise ValueError(f"tol must be a positive number; got {tol!r}")
    if isinstance(max_iter, bool) or not isinstance(max_iter, (int, np.integer)) or max_iter < 1:
        raise ValueError(f"max_iter must be a positive integer; got {max_iter!r}")
    values, labels = _numeric_columns(data)
    values = values[~np.isnan(values).all(axis=1)]
    rows, cols = values.shape
    if rows < cols + 1:
        raise ValueError(f"little_mcar_test needs more rows than numeric columns; got {rows} "
                         f"rows with a value for {cols} columns")
    standardised = _standardised(values, labels)
    patterns = _patterns(standardised)
    mean, covariance = _em(patterns, cols, rows, float(tol), int(max_iter))
    eigenvalues = np.linalg.eigvalsh(covariance)
    if eigenvalues[0] <= SINGULAR_RATIO * eigenvalues[-1]:
        raise ValueError("the covariance of the numeric columns is singular: a column is a "
                         "linear combination of others; leave one of them out")
    statistic = 0.0
    dof = 0
    for pattern in patterns:
        o = pattern.observed
        gap = pattern.sums / pattern.rows - mean[o]
        statistic += pattern.rows * float(gap @ np.linalg.solve(covariance[np.ix_(o, o)], gap))
        dof += int(o.sum())
    dof -= cols
    pvalue = _chi_square_sf(statistic, dof) if dof > 0 else 1.0
    return LittleResult(statistic, dof, pvalue, len(patterns))


def _numeric_columns(data: Any) -> tuple[Floats, list[str]]:
    """The numeric columns of ``data`` as float64 (NaN where missing), and their names for
    messages."""
    if is_dask_collection(data):
        data = data.compute()
    table = describe(data)
    used = [j for j in range(table.shape[1]) if _numeric(table, j)]
    if not used:
        raise ValueError("little_mcar_test needs a numeric column; the table has none (booleans, "
                         "datetimes, texts, categories and object columns are left out)")
    image = numeric_image(table)
    return np.array(image[:, used], dtype=np.float64), [table.label_text(j) for j in used]


def _numeric(table: Table, j: int) -> bool:
    """Whether column ``j`` holds numbers other than booleans."""
    if table.kinds[j] not in ("float", "number"):
        return False
    data = table.data
    if table.kind == "frame":
        dtype = data.dtypes.iloc[j]
    elif table.kind == "polars":
        return str(data.dtypes[j]) != "Boolean"
    else:
        dtype = data.dtype
    return getattr(dtype, "kind", "") != "b"


def _standardised(values: Floats, labels: list[str]) -> Floats:
    """Each column centred on its observed mean and divided by its observed standard deviation;
    the test is the same on these, and EM's tolerance means the same for every table."""
    observed = ~np.isnan(values)
    counts = observed.sum(axis=0)
    if (counts < 2).any():
        j = int(np.argmax(counts < 2))
        raise ValueError(f"{labels[j]} has {counts[j]} observed values; little_mcar_test needs "
                         "at least two in every numeric column")
    centre = np.nanmean(values, axis=0)
    spread = np.nanstd(values, axis=0)
    if not (spread > 0).all():
        j = int(np.argmin(spread > 0))
        raise ValueError(f"{labels[j]} has one value only; its covariance is singular (leave it "
                         "out)")
    return np.asarray((values - centre) / spread, dtype=np.float64)


def _patterns(values: Floats) -> list[_Pattern]:
    """The rows grouped by missing pattern, with each group's sufficient statistics; missing
    cells are zeros in the sums."""
    observed = ~np.isnan(values)
    # Each row's pattern as one opaque key of its packed bits: unique keys sort fast.
    packed = np.ascontiguousarray(np.packbits(observed, axis=1))
    keys = packed.view(np.dtype((np.void, packed.shape[1]))).ravel()
    _, first, which = np.unique(keys, return_index=True, return_inverse=True)
    order = np.argsort(which, kind="stable")
    ends = np.cumsum(np.bincount(which.ravel(), minlength=len(first)))
    ordered = np.where(observed, values, 0.0)[order]
    patterns = []
    start = 0
    for row, end in zip(first, ends):
        kind = observed[row]
        block = ordered[start:end][:, kind]
        patterns.append(_Pattern(kind, int(end - start), block.sum(axis=0), block.T @ block))
        start = end
    return patterns


def _em(patterns: list[_Pattern], cols: int, rows: int, tol: float,
        max_iter: int) -> tuple[Floats, Floats]:
    """The maximum-likelihood mean and covariance of multivariate normal rows with missing
    values. Each step fills every pattern's expected sums and cross products given the current
    estimates: the missing columns' regression on the observed ones, plus their residual
    covariance for the cross products."""
    mean = np.zeros(cols)
    covariance = np.eye(cols)
    for _ in range(max_iter):
        sums = np.zeros(cols)
        products = np.zeros((cols, cols))
        for pattern in patterns:
            o = pattern.observed
            m = ~o
            n, s, c = pattern.rows, pattern.sums, pattern.products
            if not m.any():
                sums += s
                products += c
                continue
            oo, om = np.ix_(o, o), np.ix_(o, m)
            try:
                slope = np.linalg.solve(covariance[oo], covariance[om]).T  # missing on observed
            except np.linalg.LinAlgError:
                raise ValueError("the covariance of the numeric columns became singular during "
                                 "EM: a column is a linear combination of others") from None
            intercept = mean[m] - slope @ mean[o]
            filled_sums = n * intercept + slope @ s
            cross = np.outer(intercept, s) + slope @ c                       # missing x observed
            residual = covariance[np.ix_(m, m)] - slope @ covariance[om]
            sums[o] += s
            sums[m] += filled_sums
            products[oo] += c
            products[np.ix_(m, o)] += cross
            products[om] += cross.T
            products[np.ix_(m, m)] += (np.outer(filled_sums, intercept) + cross @ slope.T
                                       + n * residual)
        new_mean = sums / rows
        new_covariance = products / rows - np.outer(new_mean, new_mean)
        change = max(float(np.abs(new_mean - mean).max()),
                     float(np.abs(new_covariance - covariance).max()))
        mean, covariance = new_mean, new_covariance
        if change <= tol:
            return mean, covariance
    warnings.warn(f"little_mcar_test: EM did not converge in {max_iter} iterations (last change "
                  f"{change:.3g}, tolerance {tol:.3g}); the statistic is computed from the last "
                  "estimates. Raise max_iter.", RuntimeWarning, stacklevel=3)
    return mean, covariance


def _chi_square_sf(x: float, dof: int) -> float:
    """P(X >= x) for X chi-square with ``dof`` degrees of freedom: the regularised upper
    incomplete gamma function Q(dof / 2, x / 2)."""
    a, z = dof / 2.0, x / 2.0
    if z <= 0.0:
        return 1.0
    # log of z^a e^-z / Gamma(a), the common factor of both expansions.
    front = a * math.log(z) - z - math.lgamma(a)
    if z < a + 1.0:
        # P(a, z) by its series, Q = 1 - P (P is not close to 1 here, so nothing cancels).
        term = total = 1.0 / a
        k = a
        while abs(term) > abs(total) * 1e-17:
            k += 1.0
            term *= z / k
            total += term
        return max(0.0, 1.0 - total * math.exp(front))
    # Q(a, z) by its continued fraction (modified Lentz), accurate for tiny p-values.
    tiny = 1e-300
    b = z + 1.0 - a
    c = 1.0 / tiny
    d = 1.0 / b
    h = d
    for i in range(1, 10_000):
        an = -i * (i - a)
        b += 2.0
        d = an * d + b
        d = tiny if abs(d) < tiny else d
        c = b + an / c
        c = tiny if abs(c) < tiny else c
        d = 1.0 / d
        step = d * c
        h *= step
        if abs(step - 1.0) < 1e-16:
            break
    return min(1.0, math.exp(front) * h)
