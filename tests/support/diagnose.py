"""Amputed tables in every in-memory container, and the pattern table as a plain groupby of the
missing cells, for the tests of ``missing_patterns`` and its pictures, in memory and on Dask."""

import warnings

import numpy as np
import pandas as pd
import pytest

import lacuna_kit


def amputed(rows, cols, seed, before=0.1):
    """A float table with cells missing before, amputed by MAR (one column: MCAR): (table
    before, result, mask)."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, cols))
    x[rng.random(x.shape) < before] = np.nan
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", lacuna_kit.MechanismWarning)
        if cols > 1:
            result, mask = lacuna_kit.ampute(x, 0.25, "MAR", random_state=seed, return_mask=True)
        else:  # one column: its own share, at random
            result, mask = lacuna_kit.ampute(x, {0: 0.25}, "MCAR", random_state=seed,
                                             return_mask=True)
    return x, result, mask


def as_frame(values):
    """Mixed kinds, each with its own missing value: NaN, None, pd.NA, NaT."""
    gone = np.isnan(values)
    rows, cols = values.shape
    columns = {}
    for j in range(cols):
        column = values[:, j]
        kind = j % 4
        if kind == 0:
            columns[f"x{j}"] = column
        elif kind == 1:
            columns[f"t{j}"] = [None if g else f"v{v:.2f}" for g, v in zip(gone[:, j], column)]
        elif kind == 2:
            columns[f"n{j}"] = pd.array([None if g else int(v * 10) for g, v in
                                         zip(gone[:, j], column)], dtype="Int64")
        else:
            dates = pd.date_range("2024-01-01", periods=rows).to_numpy().copy()
            dates[gone[:, j]] = np.datetime64("NaT", "ns")
            columns[f"d{j}"] = dates
    return pd.DataFrame(columns, index=pd.RangeIndex(50, 50 + rows))


def as_object_array(values):
    out = values.astype(object)
    out[np.isnan(values)] = None
    return out


def as_polars(values):
    pl = pytest.importorskip("polars", reason="polars is not installed in this leg")
    gone = np.isnan(values)
    # Nulls and NaN both count as missing.
    return pl.DataFrame({f"p{j}": ([None if g else float(v) for g, v in zip(gone[:, j], values[:, j])]
                                   if j % 2 else values[:, j]) for j in range(values.shape[1])})


CONTAINERS = {"array": lambda v: v, "object array": as_object_array, "frame": as_frame,
              "polars": as_polars}


def labels_of(data):
    if isinstance(data, np.ndarray):
        return list(range(data.shape[1]))
    return list(data.columns)



def reference_patterns(missing, removed=None):
    """(column order, pattern codes, counts, margin rows) of the pattern table, by pandas'
    groupby: codes 1 missing, 2 removed (with a mask); columns by missing count, stable; patterns
    by count descending, then by their codes left to right."""
    codes = missing.astype(np.int64) + (0 if removed is None else removed.astype(np.int64))
    order = np.argsort(missing.sum(axis=0), kind="stable")
    names = [f"c{j}" for j in range(len(order))]
    frame = pd.DataFrame(codes[:, order], columns=names)
    groups = frame.groupby(names, sort=False).size().reset_index(name="count")
    groups = groups.sort_values(["count", *names], ascending=[False] + [True] * len(names))
    margins = [] if removed is None else [removed.sum(axis=0), (missing & ~removed).sum(axis=0)]
    margins.append(missing.sum(axis=0))
    return (order, groups[names].to_numpy(), groups["count"].to_numpy(),
            np.array([m[order] for m in margins]))


def assert_table_matches(table, labels, missing, removed=None):
    """``table`` (from missing_patterns) is the reference pattern table of these cells."""
    order, codes, counts, margins = reference_patterns(missing, removed)
    k, cols = codes.shape
    expected_columns = [labels[j] for j in order] + ["count", "n_missing"]
    assert list(table.columns) == expected_columns
    margin_names = ["missing"] if removed is None else ["removed", "before", "missing"]
    assert list(table.index) == [*range(k), *margin_names]
    values = table.to_numpy()
    np.testing.assert_array_equal(values[:k, :cols], codes)
    np.testing.assert_array_equal(values[:k, cols], counts)
    np.testing.assert_array_equal(values[:k, cols + 1], (codes > 0).sum(axis=1))
    np.testing.assert_array_equal(values[k:, :cols], margins)
    np.testing.assert_array_equal(values[k:, cols], len(missing))
    np.testing.assert_array_equal(values[k:, cols + 1], margins.sum(axis=1))
