"""plot_pattern and plot_rates draw what is missing in any table the kit returns, split by the
mask into removed cells and cells missing before; matplotlib and scikit-learn stay optional."""

import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

from support.pictures import agg_pyplot, close_figures  # noqa: F401 (autouse)

plt = agg_pyplot()

from lacuna_kit import ampute, plot_pattern, plot_rates  # noqa: E402

PRESENT, BEFORE, REMOVED = 0, 1, 2


def cells(rows=12, cols=4, seed=0):
    """(missing before, removed): two disjoint random patterns of a rows x cols table."""
    rng = np.random.default_rng(seed)
    draw = rng.random((rows, cols))
    return draw < 0.15, (draw >= 0.15) & (draw < 0.4)


def as_float_array(before, removed):
    values = np.arange(before.size, dtype=float).reshape(before.shape)
    values[before | removed] = np.nan
    return values


def as_object_array(before, removed):
    values = np.arange(before.size).reshape(before.shape).astype(object)
    values[before | removed] = None
    return values


def as_frame(before, removed):
    """Each column with its own missing value: NaN, None, pd.NA, NaT."""
    rows = before.shape[0]
    gone = before | removed
    dates = pd.date_range("2024-01-01", periods=rows).to_numpy().copy()
    dates[gone[:, 3]] = np.datetime64("NaT", "ns")
    return pd.DataFrame({
        "x": np.where(gone[:, 0], np.nan, np.arange(rows, dtype=float)),
        ("text", 1): [None if g else f"t{i}" for i, g in enumerate(gone[:, 1])],
        "n": pd.array([None if g else i for i, g in enumerate(gone[:, 2])], dtype="Int64"),
        "d": dates,
    }, index=pd.RangeIndex(100, 100 + rows))


def as_series(before, removed):
    gone = (before | removed)[:, 0]
    return pd.Series(np.where(gone, np.nan, 1.0), name="only")


def as_polars(before, removed):
    pl = pytest.importorskip("polars", reason="polars is not installed in this leg")
    gone = before | removed
    # A NaN in a float column counts as missing as well as a null.
    return pl.DataFrame({"a": [None if g else 1.0 for g in gone[:, 0]],
                         "b": np.where(gone[:, 1], np.nan, 2.0),
                         "c": [None if g else "t" for g in gone[:, 2]],
                         "d": [None if g else 3 for g in gone[:, 3]]})


CONTAINERS = [as_float_array, as_object_array, as_frame, as_series, as_polars]
ONE_COLUMN = {as_series}


def case(make):
    before, removed = cells()
    if make in ONE_COLUMN:
        before, removed = before[:, :1], removed[:, :1]
        return make(before, removed), before, removed, removed[:, 0]
    return make(before, removed), before, removed, removed


def label_texts(ax):
    return [t.get_text() for t in ax.get_xticklabels()]


@pytest.mark.parametrize("make", CONTAINERS, ids=lambda f: f.__name__)
def test_pattern_draws_removed_and_earlier_missing_cells_apart(make):
    result, before, removed, mask = case(make)
    ax = plot_pattern(result, mask)
    expected = np.where(removed, REMOVED, np.where(before, BEFORE, PRESENT))
    np.testing.assert_array_equal(ax.get_images()[0].get_array(), expected)
    total = before.size
    assert ax.get_title() == (f"{int((before | removed).sum())} of {total} cells missing "
                              f"({(before | removed).sum() / total:.1%}): "
                              f"{int(removed.sum())} removed, {int(before.sum())} missing before")
    assert len(label_texts(ax)) == before.shape[1]

    without_mask = plot_pattern(result)
    np.testing.assert_array_equal(without_mask.get_images()[0].get_array(),
                                  np.where(before | removed, REMOVED, PRESENT))
    assert "removed" not in without_mask.get_title()
    assert without_mask.get_legend() is None


@pytest.mark.parametrize("make", CONTAINERS, ids=lambda f: f.__name__)
def test_rates_stack_removed_on_earlier_missing_per_column(make):
    result, before, removed, mask = case(make)
    ax = plot_rates(result, mask)
    earlier, on_top = ax.containers
    np.testing.assert_allclose([bar.get_height() for bar in earlier], before.mean(axis=0))
    np.testing.assert_allclose([bar.get_height() for bar in on_top], removed.mean(axis=0))
    np.testing.assert_allclose([bar.get_y() for bar in on_top], before.mean(axis=0))
    assert f"{(before | removed).mean():.1%} of all cells" in ax.get_title()

    (only,) = plot_rates(result).containers
    np.testing.assert_allclose([bar.get_height() for bar in only], (before | removed).mean(axis=0))


def test_column_labels_name_the_columns():
    result, _, _, mask = case(as_frame)
    for draw in (plot_pattern, plot_rates):
        assert label_texts(draw(result, mask)) == ["x", "('text', 1)", "n", "d"]


def test_an_ampute_result_and_its_mask_draw_as_they_are():
    before, _ = cells(rows=40, cols=5, seed=4)
    table = pd.DataFrame(np.where(before, np.nan, np.arange(200.0).reshape(40, 5)),
                         columns=list("abcde"))
    result, mask = ampute(table, 0.25, "MNAR", mode="MAX", random_state=1, return_mask=True)
    codes = plot_pattern(result, mask).get_images()[0].get_array()
    np.testing.assert_array_equal(codes == REMOVED, mask)
    np.testing.assert_array_equal(codes == BEFORE, before)
    # Cells this call removed were present before it.
    assert not (mask & before).any()


def test_drawing_into_given_axes_makes_no_figure():
    result, _, _, mask = case(as_float_array)
    fig, (left, right) = plt.subplots(1, 2)
    figures = plt.get_fignums()
    assert plot_pattern(result, mask, ax=left) is left
    assert plot_rates(result, mask, ax=right) is right
    assert plt.get_fignums() == figures


@pytest.mark.parametrize("mask, message", [
    (lambda m: m[:-1], r"mask must have the shape of result \(12, 4\), got \(11, 4\)"),
    (lambda m: m.ravel(), r"mask must have the shape of result \(12, 4\), got \(48,\)"),
    (lambda m: m.astype(int), "mask must be a boolean array, got dtype int64"),
    (lambda m: ~m, r"mask marks \d+ cells that are present in result"),
], ids=["rows", "flat", "ints", "present cells"])
def test_a_mask_that_does_not_belong_to_the_result_is_refused(mask, message):
    result, _, _, good = case(as_float_array)
    for draw in (plot_pattern, plot_rates):
        with pytest.raises(ValueError, match=message):
            draw(result, mask(good))


def test_other_objects_are_refused():
    with pytest.raises(TypeError, match="result must be a 1-D or 2-D NumPy array"):
        plot_pattern([[1.0, None]])


def test_without_matplotlib_the_error_says_how_to_get_it(monkeypatch):
    for name in ("matplotlib", "matplotlib.pyplot", "matplotlib.colors"):
        monkeypatch.setitem(sys.modules, name, None)
    result, _, _, mask = case(as_float_array)
    for draw in (plot_pattern, plot_rates):
        with pytest.raises(ImportError, match=rf"{draw.__name__} needs matplotlib.*pip install matplotlib"):
            draw(result, mask)


def test_importing_the_kit_imports_neither_matplotlib_nor_scikit_learn():
    code = ("import sys, lacuna_kit\n"
            "print(sorted(m for m in ('matplotlib', 'sklearn') if m in sys.modules))")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=os.environ.copy(), cwd=os.getcwd())
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[]"
