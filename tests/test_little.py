"""little_mcar_test: Little's statistic against a plain transcription (EM row by row), its
p-value against SciPy's chi-square, its behaviour under MCAR and MNAR, and its errors."""

import math
import warnings

import numpy as np
import pandas as pd
import pytest

import lacuna_kit
from lacuna_kit import LittleResult, ampute, little_mcar_test
from lacuna_kit._little import _chi_square_sf
from support.reference_little import little_by_groups

COVARIANCE = np.array([[1.0, 0.6, 0.3, 0.2],
                       [0.6, 1.0, 0.4, 0.1],
                       [0.3, 0.4, 1.0, 0.5],
                       [0.2, 0.1, 0.5, 1.0]])


def gaussian(rows, seed, covariance=COVARIANCE):
    return np.random.default_rng(seed).multivariate_normal(np.zeros(len(covariance)), covariance,
                                                           size=rows)


def punched(seed):
    """A fixed 160 x 4 table on very different scales, with missingness that depends on an
    observed column, complete rows, one row missing everywhere and many patterns."""
    rng = np.random.default_rng(seed)
    table = gaussian(160, seed) * [1.0, 1000.0, 0.01, 5.0] + [0.0, -3e4, 2.0, 40.0]
    gone = rng.random(table.shape) < np.where(table[:, [1]] > -3e4, 0.35, 0.1)
    gone[:, 1] = rng.random(160) < 0.1
    gone[7] = True
    return np.where(gone, np.nan, table)


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_the_statistic_is_the_transcriptions(seed):
    table = punched(seed)
    statistic, dof, pvalue, n_patterns = little_mcar_test(table)
    expected, expected_dof, expected_patterns = little_by_groups(table.tolist())
    assert statistic == pytest.approx(expected, rel=1e-9, abs=1e-6)
    assert (dof, n_patterns) == (expected_dof, expected_patterns)
    assert n_patterns > 5
    stats = pytest.importorskip("scipy.stats", exc_type=ImportError)
    assert pvalue == pytest.approx(stats.chi2.sf(expected, expected_dof), rel=1e-9)


def test_the_p_value_is_the_chi_square_survival_function():
    stats = pytest.importorskip("scipy.stats", exc_type=ImportError)
    for dof in (1, 2, 3, 7, 20, 75, 400):
        for x in (1e-3, 0.5, dof / 2, dof - 1, dof, dof + 3, 2 * dof, 5 * dof + 30, 40 * dof + 200):
            if x <= 0:
                continue
            expected = stats.chi2.sf(x, dof)
            assert _chi_square_sf(x, dof) == pytest.approx(expected, rel=1e-11, abs=1e-300), (x, dof)
    assert _chi_square_sf(0.0, 3) == 1.0


def test_the_result_is_named_and_unpacks_in_order():
    result = little_mcar_test(punched(0))
    assert isinstance(result, LittleResult) and isinstance(result, tuple)
    assert tuple(result) == (result.statistic, result.dof, result.pvalue, result.n_patterns)
    assert isinstance(result.dof, int) and isinstance(result.n_patterns, int)
    assert "little_mcar_test" in lacuna_kit.__all__ and "LittleResult" in lacuna_kit.__all__


def test_containers_agree_and_only_numeric_columns_count():
    table = punched(1)
    expected = little_mcar_test(table)
    frame = pd.DataFrame(table, columns=["a", "b", "c", "d"])
    frame["d"] = frame["d"].round().astype("Int64")  # a nullable integer column stays in
    frame.insert(1, "text", ["x", None, "y", "z"] * 40)
    frame["flag"] = np.arange(160) % 3 == 0
    frame["when"] = pd.date_range("2024-01-01", periods=160)
    with_ints = np.where(np.isnan(table), np.nan, table)
    with_ints[:, 3] = frame["d"].to_numpy(dtype=float, na_value=np.nan)
    reference = little_mcar_test(with_ints)
    assert little_mcar_test(frame) == reference
    assert little_mcar_test(frame[["a", "b", "c"]]) == little_mcar_test(table[:, :3])
    pl = pytest.importorskip("polars", reason="polars is not installed in this leg")
    assert little_mcar_test(pl.from_numpy(table, schema=list("abcd"))) == expected


def test_a_dask_collection_is_computed_first():
    pytest.importorskip("dask.dataframe", exc_type=ImportError)
    import dask.array as da
    import dask.dataframe as dd

    table = punched(2)
    expected = little_mcar_test(table)
    assert little_mcar_test(da.from_array(table, chunks=(50, 4))) == expected
    frame = pd.DataFrame(table, columns=list("abcd"))
    assert little_mcar_test(dd.from_pandas(frame, npartitions=3)) == expected


def test_complete_data_has_nothing_to_test():
    assert little_mcar_test(gaussian(50, 0)) == (0.0, 0, 1.0, 1)


def test_mcar_p_values_are_roughly_uniform_over_seeds():
    table = gaussian(400, 11)
    pvalues = np.sort([little_mcar_test(ampute(table, 0.2, "MCAR", random_state=seed)).pvalue
                       for seed in range(40)])
    # Kolmogorov-Smirnov distance to the uniform law; 0.26 is its 1% critical value at 40
    # draws, and a correct build stays well inside it at these seeds.
    grid = np.arange(1, 41) / 40
    distance = max(np.abs(grid - pvalues).max(), np.abs(grid - 1 / 40 - pvalues).max())
    assert distance < 0.26, pvalues
    assert (pvalues < 0.05).sum() <= 6


def test_mnar_max_of_a_correlated_column_is_seen_and_of_a_lone_column_is_not():
    correlated = gaussian(3000, 5)
    amputed = ampute(correlated, {0: 0.3}, "MNAR", mode="MAX", random_state=0)
    assert little_mcar_test(amputed).pvalue < 1e-6
    # Column 0 uncorrelated with the others: the rows that lose it look like the rest in every
    # observed column, so the test cannot tell MNAR from MCAR (fixed seed, p far from 0).
    lone = COVARIANCE.copy()
    lone[0, 1:] = lone[1:, 0] = 0.0
    amputed = ampute(gaussian(3000, 5, lone), {0: 0.3}, "MNAR", mode="MAX", random_state=0)
    assert little_mcar_test(amputed).pvalue > 0.01


def test_em_that_runs_out_of_iterations_says_so():
    with pytest.warns(RuntimeWarning, match="EM did not converge in 2 iterations"):
        result = little_mcar_test(punched(0), max_iter=2)
    assert math.isfinite(result.statistic)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        little_mcar_test(punched(0))


def dependent():
    table = punched(0)
    table[:, 3] = table[:, 0] * 2.0 - table[:, 2]
    return table


@pytest.mark.parametrize("data, error, message", [
    (pd.DataFrame({"t": ["a", None, "b"], "f": [True, False, True]}), ValueError,
     "needs a numeric column; the table has none"),
    (np.array([[1.0, np.nan, 3.0], [2.0, 5.0, np.nan], [np.nan, np.nan, np.nan],
               [1.0, 2.0, 4.0]]), ValueError, "more rows than numeric columns; got 3 rows"),
    (np.column_stack([np.arange(10.0), np.full(10, 3.0)]), ValueError,
     "column 1 has one value only"),
    (np.column_stack([np.arange(10.0), np.r_[1.0, np.full(9, np.nan)]]), ValueError,
     "column 1 has 1 observed values"),
    (dependent(), ValueError, "singular"),
    ([[1.0, 2.0], [3.0, 4.0]], TypeError, "data must be"),
], ids=["no numeric", "few rows", "constant", "one value", "dependent", "list"])
def test_bad_tables_are_refused(data, error, message):
    with pytest.raises(error, match=message):
        little_mcar_test(data)


@pytest.mark.parametrize("keyword, value", [("tol", 0.0), ("tol", "1e-8"), ("max_iter", 0),
                                            ("max_iter", 2.5), ("max_iter", True)])
def test_bad_settings_are_refused(keyword, value):
    with pytest.raises(ValueError, match=keyword):
        little_mcar_test(punched(0), **{keyword: value})
