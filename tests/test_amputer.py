"""Amputer keeps scikit-learn's estimator rules and works with its tools (pipelines, column
transformers, clone, pickle, grid search, process pools), and hands every table to ampute with
its parameters."""

import math
import os
import pickle
import re
import subprocess
import sys
import warnings
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

pytest.importorskip("sklearn", exc_type=ImportError,
                    reason="scikit-learn cannot be imported with this interpreter (Debian's SciPy "
                           "refuses the debug interpreter); the other legs run these tests")

import scipy.sparse  # noqa: E402
from sklearn.base import clone  # noqa: E402
from sklearn.compose import ColumnTransformer  # noqa: E402
from sklearn.impute import SimpleImputer  # noqa: E402
from sklearn.linear_model import LinearRegression  # noqa: E402
from sklearn.model_selection import GridSearchCV, KFold, cross_val_score  # noqa: E402
from sklearn.pipeline import make_pipeline  # noqa: E402
from sklearn.utils.estimator_checks import parametrize_with_checks  # noqa: E402

from lacuna_kit import Amputer, ampute  # noqa: E402
from support.legs import ordinary_legs_only  # noqa: E402

# A call removes an exact number of cells chosen over the whole table: which cells of a row go
# missing depends on the other rows and, where a draw is made per row (MNAR's protected cells) or
# per position (MCAR's keys), on the row's position. MAR chooses by its drivers' values only.
WHOLE_TABLE = ("the cells removed from a row depend on the other rows of the table; amputating "
               "batches removes other cells")
ROW_ORDER = ("the cells removed from a row depend on the row's position (MNAR draws a protected "
             "cell per row, MCAR keys cells by position); permuted rows lose other cells")


def expected_failures(estimator):
    failures = {"check_methods_subset_invariance": WHOLE_TABLE}
    if estimator.mechanism != "MAR":
        failures["check_methods_sample_order_invariance"] = ROW_ORDER
    return failures


@ordinary_legs_only
@parametrize_with_checks([Amputer(), Amputer(mechanism="MCAR", missing_rate=0.3),
                          Amputer(mechanism="MAR", mode="MAX", missing_rate=0.2)],
                         expected_failed_checks=expected_failures)
def test_scikit_learn_estimator_checks(estimator, check):
    check(estimator)


def numbers(rows=40, cols=4, seed=0):
    return np.random.default_rng(seed).normal(size=(rows, cols))


@pytest.fixture
def frame():
    """A table as people have it: an index of its own, text, nullable ints with a gap, dates,
    a category, and attrs."""
    rows = 30
    rng = np.random.default_rng(3)
    table = pd.DataFrame(
        {"height": rng.normal(170, 10, rows),
         "city": rng.choice(["Oslo", "Lima", "Pune", "Kyiv"], rows).astype(object),
         "visits": pd.array([None if i == 4 else i % 7 for i in range(rows)], dtype="Int64"),
         "joined": pd.date_range("2020-01-01", periods=rows, freq="37D"),
         "grade": pd.Categorical(rng.choice(["low", "mid", "high"], rows),
                                 categories=["low", "mid", "high"], ordered=True)},
        index=pd.Index([f"p{i:03d}" for i in range(rows)], name="person"))
    table.attrs["source"] = "survey"
    return table


# ---- input and output ----------------------------------------------------------------------

@pytest.mark.parametrize("output", [None, "pandas"])
def test_dataframe_reaches_ampute_untouched(frame, output):
    before = frame.copy(deep=True)
    amputer = Amputer(mechanism="MAR", missing_rate=0.2, random_state=11)
    if output:
        amputer.set_output(transform=output)
    result = amputer.fit(frame).transform(frame)
    pd.testing.assert_frame_equal(result, ampute(frame, 0.2, "MAR", random_state=11))
    assert result.attrs == {"source": "survey"}
    assert result.isna().to_numpy().sum() > frame.isna().to_numpy().sum()
    pd.testing.assert_frame_equal(frame, before)
    assert list(amputer.feature_names_in_) == list(frame.columns)


def test_pandas_output_renames_labels_that_are_not_strings():
    table = pd.DataFrame(numbers(), columns=[10, 20, 30, 40], index=range(100, 140))
    result = Amputer(random_state=2).set_output(transform="pandas").fit_transform(table)
    assert list(result.columns) == ["x0", "x1", "x2", "x3"]
    expected = ampute(table, 0.1, random_state=2)
    np.testing.assert_array_equal(result.to_numpy(), expected.to_numpy())
    assert list(result.index) == list(table.index)
    # Without set_output the labels stay as they were.
    assert list(Amputer(random_state=2).fit_transform(table).columns) == [10, 20, 30, 40]


class WithArray:
    """An array-like that is neither a list nor an ndarray."""

    def __init__(self, values):
        self.values = values

    def __array__(self, dtype=None, copy=None):
        return np.asarray(self.values, dtype=dtype)


@pytest.mark.parametrize("convert, as_array", [
    (lambda a: a.tolist(), lambda a: a),
    (WithArray, lambda a: a),
    (lambda a: a.astype(np.float32), lambda a: a.astype(np.float32)),
    (lambda a: np.round(a * 10).astype(np.int64), lambda a: np.round(a * 10).astype(np.int64)),
    (lambda a: np.where(a > 0, "up", "down"),
     lambda a: np.where(a > 0, "up", "down").astype(object)),
], ids=["list", "__array__", "float32", "int64", "texts"])
def test_array_likes_are_amputated_as_scikit_learn_reads_them(convert, as_array):
    values = numbers()
    result = Amputer(mechanism="MNAR", mode="MAX", missing_rate=0.25,
                     random_state=4).fit_transform(convert(values))
    expected = ampute(as_array(values), 0.25, "MNAR", mode="MAX", random_state=4)
    assert type(result) is np.ndarray and result.dtype == expected.dtype
    np.testing.assert_array_equal(pd.isna(result), pd.isna(expected))
    np.testing.assert_array_equal(result[~pd.isna(result)], expected[~pd.isna(expected)])


def test_missing_values_in_the_input_are_accepted_and_stay_missing():
    values = numbers(rows=50)
    values[::7, 1] = np.nan
    result = Amputer(mechanism="MCAR", missing_rate=0.2, random_state=1).fit_transform(values)
    assert np.isnan(result[::7, 1]).all()
    assert np.isnan(result).sum() > np.isnan(values).sum()


def sparse_frame():
    table = pd.DataFrame(numbers(rows=5, cols=2), columns=["a", "b"])
    table["a"] = pd.arrays.SparseArray(table["a"].to_numpy())
    return table


REFUSED = [
    (lambda: numbers()[:, 0], ValueError, "Expected 2D array, got 1D array instead"),
    (lambda: pd.Series(numbers()[:, 0]), ValueError, "Expected a 2-dimensional container"),
    (lambda: numbers()[:0], ValueError, r"Found array with 0 sample\(s\)"),
    (lambda: pd.DataFrame(numbers()[:0], columns=list("abcd")), ValueError,
     r"Found array with 0 sample\(s\)"),
    (lambda: pd.DataFrame(index=range(4)), ValueError, r"Found array with 0 feature\(s\)"),
    (lambda: scipy.sparse.csr_matrix(numbers()), TypeError, "Sparse data was passed"),
    (sparse_frame, TypeError, "Sparse data was passed"),
    (lambda: numbers() + 1j, ValueError, "Complex data not supported"),
    (lambda: pd.DataFrame({"a": [1.0, 2.0], "b": [1j, 2j], "c": ["x", "y"]}), ValueError,
     "Complex data not supported"),
]


@pytest.mark.parametrize("make, error, message", REFUSED,
                         ids=["1-D", "Series", "no rows", "frame without rows",
                              "frame without columns", "sparse matrix", "sparse column",
                              "complex", "complex column"])
def test_input_is_refused_with_scikit_learns_messages(make, error, message):
    with pytest.raises(error, match=message):
        Amputer().fit(make())
    fitted = Amputer().fit(numbers())
    with pytest.raises((ValueError, TypeError)):
        fitted.transform(make())


# ---- parameters ------------------------------------------------------------------------------

@pytest.mark.parametrize("params", [
    {"missing_rate": 20},
    {"missing_rate": -0.1},
    {"mechanism": "sometimes"},
    {"mechanism": "MCAR", "mode": "MAX"},
    {"mechanism": "MAR", "mode": "BLOB"},
    {"mode": "GM", "mean": 1.5},
    {"columns": ["height", "nowhere"]},
    {"missing_rate": {"height": 0.2}, "columns": ["height"]},
    {"columns": ["height"], "mode": "BLOCK"},
    {"random_state": "seven"},
    {"random_state": -1},
    {"missing_rate": 10**400},
    {"mode": "BLOB", "n_blobs": 10**6},
], ids=str)
def test_fit_refuses_parameters_with_the_messages_of_ampute(frame, params):
    amputer = Amputer(**params)  # stores them untouched
    assert {k: amputer.get_params()[k] for k in params} == params
    kwargs = {k: v for k, v in params.items() if k not in ("missing_rate", "mechanism")}
    with pytest.raises((ValueError, TypeError)) as direct:
        ampute(frame, params.get("missing_rate", 0.1), params.get("mechanism", "MNAR"), **kwargs)
    with pytest.raises(direct.type) as raised:
        amputer.fit(frame)
    assert str(raised.value) == str(direct.value)


@pytest.mark.parametrize("params", [
    {"missing_rate": {"height": 0.3, "visits": 0.5}, "mechanism": "MNAR", "mode": "MAX"},
    {"columns": ["height", "joined"], "missing_rate": 0.4, "mechanism": "MAR"},
    {"columns": ["city"], "missing_rate": 0.5, "mechanism": "MCAR"},
], ids=["mapping", "columns", "one column"])
def test_per_column_rates_reach_ampute(frame, params):
    params = {**params, "random_state": 8}
    result = Amputer(**params).fit_transform(frame)
    expected = ampute(frame, params.pop("missing_rate"), params.pop("mechanism"), **params)
    pd.testing.assert_frame_equal(result, expected)


# ---- seeds -----------------------------------------------------------------------------------

def test_an_int_seed_removes_the_same_cells_on_every_call():
    values = numbers(rows=60)
    amputer = Amputer(mechanism="MCAR", missing_rate=0.3, random_state=5).fit(values)
    first = amputer.transform(values)
    np.testing.assert_array_equal(first, amputer.transform(values))
    np.testing.assert_array_equal(first, amputer.fit_transform(values))
    np.testing.assert_array_equal(first, ampute(values, 0.3, "MCAR", random_state=5))


def test_without_a_seed_every_call_removes_other_cells():
    values = numbers(rows=200)
    amputer = Amputer(mechanism="MCAR", missing_rate=0.3).fit(values)
    assert not np.array_equal(np.isnan(amputer.transform(values)),
                              np.isnan(amputer.transform(values)))


@pytest.mark.parametrize("source", [np.random.default_rng, np.random.RandomState],
                         ids=["Generator", "RandomState"])
def test_a_generator_gives_one_seed_per_transform_and_none_to_fit(source):
    values = numbers(rows=60)
    amputer = Amputer(mechanism="MCAR", missing_rate=0.3, random_state=source(21)).fit(values)
    calls = [amputer.transform(values) for _ in range(3)]
    reference = source(21)
    for got in calls:
        np.testing.assert_array_equal(got, ampute(values, 0.3, "MCAR", random_state=reference))
    assert not np.array_equal(np.isnan(calls[0]), np.isnan(calls[1]))


@pytest.mark.parametrize("copy", [
    lambda a: pickle.loads(pickle.dumps(a)),
    lambda a: clone(a).fit(numbers()),
], ids=["pickle", "clone"])
def test_copies_carry_the_parameters_and_the_generator_state(copy):
    values = numbers()
    amputer = Amputer(mechanism="MNAR", mode="MIN", missing_rate=0.2,
                      random_state=np.random.default_rng(9)).fit(values)
    amputer.transform(values)  # moves the generator on
    twin = copy(amputer)
    assert twin.get_params().keys() == amputer.get_params().keys()
    np.testing.assert_array_equal(twin.transform(values), amputer.transform(values))


# ---- scikit-learn's tools ----------------------------------------------------------------------

def regression(rows=120):
    """Features and a target that is exactly linear in them: a model fitted on complete data
    scores R^2 = 1, one that meets missing cells scores less."""
    X = numbers(rows=rows, cols=5, seed=12)
    return X, X @ np.array([1.0, -2.0, 0.5, 3.0, 1.5])


def test_grid_search_tunes_the_missing_rate_through_a_pipeline():
    X, y = regression()
    pipeline = make_pipeline(Amputer(mechanism="MCAR", random_state=0), SimpleImputer(),
                             LinearRegression())
    search = GridSearchCV(pipeline, {"amputer__missing_rate": [0.3, 0.0, 0.1]}, cv=3).fit(X, y)
    scores = dict(zip(search.cv_results_["param_amputer__missing_rate"],
                      search.cv_results_["mean_test_score"]))
    assert search.best_params_ == {"amputer__missing_rate": 0.0}
    assert scores[0.0] == pytest.approx(1.0)
    assert scores[0.3] < scores[0.1] < 1.0 - 1e-6


@ordinary_legs_only
def test_cross_val_score_in_two_processes_matches_one():
    X, y = regression()
    pipeline = make_pipeline(Amputer(mechanism="MAR", mode="MAX", missing_rate=0.2,
                                     random_state=3), SimpleImputer(), LinearRegression())
    folds = KFold(4, shuffle=True, random_state=0)
    in_processes = cross_val_score(pipeline, X, y, cv=folds, n_jobs=2)
    np.testing.assert_array_equal(in_processes, cross_val_score(pipeline, X, y, cv=folds))
    assert (in_processes < 1.0 - 1e-6).all()


def test_column_transformer_amputates_only_its_columns(frame):
    amputer = Amputer(mechanism="MNAR", mode="MAX", missing_rate=0.25, random_state=6)
    transformer = ColumnTransformer([("amputer", amputer, ["height", "visits"])],
                                    remainder="passthrough", verbose_feature_names_out=False)
    result = transformer.set_output(transform="pandas").fit_transform(frame)
    expected = ampute(frame[["height", "visits"]], 0.25, "MNAR", mode="MAX", random_state=6)
    pd.testing.assert_frame_equal(result[["height", "visits"]], expected)
    rest = ["city", "joined", "grade"]
    pd.testing.assert_frame_equal(result[rest], frame[rest])


def test_polars_frames_pass_through_and_polars_output_works():
    pl = pytest.importorskip("polars", reason="polars is not installed in this leg")
    values = numbers()
    table = pl.DataFrame({"a": values[:, 0], "b": values[:, 1], "c": ["x", "y", "z", "w"] * 10})
    amputer = Amputer(mechanism="MCAR", missing_rate=0.3, random_state=2)
    result = amputer.fit_transform(table)
    assert isinstance(result, pl.DataFrame)
    assert result.equals(ampute(table, 0.3, "MCAR", random_state=2))
    as_polars = amputer.set_output(transform="polars").fit_transform(values)
    assert isinstance(as_polars, pl.DataFrame) and as_polars.columns == ["x0", "x1", "x2", "x3"]
    np.testing.assert_array_equal(as_polars.to_numpy(),
                                  ampute(values, 0.3, "MCAR", random_state=2))


def test_shortfalls_reach_the_caller_as_the_kits_warning():
    from lacuna_kit import ShortfallWarning

    values = numbers(rows=20)
    amputer = Amputer(mechanism="MNAR", missing_rate=0.9, random_state=0).fit(values)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        amputer.transform(values)
    assert any(issubclass(w.category, ShortfallWarning) for w in caught)


# ---- the imputation example ----------------------------------------------------------------

def test_imputation_example_scores_every_mechanism_at_every_rate(tmp_path):
    pytest.importorskip("matplotlib", exc_type=ImportError,
                        reason="matplotlib cannot be imported with this interpreter")
    root = Path(__file__).resolve().parent.parent
    done = subprocess.run([sys.executable, str(root / "examples" / "imputation_rates.py"),
                           "--small", "--out", str(tmp_path)],
                          capture_output=True, text=True, env=os.environ.copy(), timeout=300)
    assert done.returncode == 0, done.stderr
    number = r"(\d+\.\d+)"
    lines = re.findall(rf"^wine\s+(MCAR|MAR|MNAR \w+)\s+{number}\s+(\d+)\s+{number}\s+{number}"
                       rf"\s+{number}$", done.stdout, re.M)
    mechanisms = ["MCAR", "MAR"] + [f"MNAR {m}" for m in ("GM", "MAX", "MIN", "BLOCK", "BLOB")]
    assert sorted((m, float(r)) for m, r, *_ in lines) == sorted(
        (m, r) for m in mechanisms for r in (0.1, 0.3)), done.stdout
    cells = 178 * 13  # the wine data
    for mechanism, rate, removed, *errors in lines:
        if mechanism != "MNAR BLOB":  # blobs may overlap and fall short
            assert int(removed) == math.ceil(cells * float(rate)), mechanism
        assert all(0.0 < float(e) < 5.0 for e in errors)
    assert (tmp_path / "imputation_rates.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert done.stdout.rstrip().endswith(f"picture: {tmp_path / 'imputation_rates.png'}")
