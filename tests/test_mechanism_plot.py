"""plot_mechanism draws, from a real ampute result, the removed values of each amputated column
against the kept ones (and a driver's values in the rows that lost the column against those
that kept it); the drawn bars and median lines are read back and checked against the mask."""

import sys

import numpy as np
import pandas as pd
import pytest

matplotlib = pytest.importorskip("matplotlib", exc_type=ImportError,
                                 reason="matplotlib cannot be imported with this interpreter")
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

from lacuna_kit import ampute, plot_mechanism  # noqa: E402

COVARIANCE = [[1.0, 0.7, 0.2], [0.7, 1.0, 0.1], [0.2, 0.1, 1.0]]


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")


def table(rows=2000, seed=0):
    values = np.random.default_rng(seed).multivariate_normal([0.0, 5.0, -2.0], COVARIANCE, rows)
    return pd.DataFrame(values, columns=["a", "b", "c"])


def drawn(ax):
    """What a panel shows, read from its artists: {group: (bar lefts, bar heights)} for the
    groups drawn, their medians by line, and the title."""
    bars = {c.get_label().split(" ")[0]: (np.array([p.get_x() for p in c]),
                                          np.array([p.get_height() for p in c]))
            for c in ax.containers}
    medians = {line.get_gid().split(" ")[0]: line.get_xdata()[0] for line in ax.lines}
    return bars, medians, ax.get_title()


def counts_in(ax):
    return {c.get_label().split(" ")[0]: int(c.get_label().split("(")[1].rstrip(")").replace(",", ""))
            for c in ax.containers}


@pytest.mark.parametrize("mode, side", [("MAX", 1), ("MIN", -1)])
def test_mnar_removes_from_one_end_and_the_panels_name_the_amputated_columns(mode, side):
    frame = table()
    _, mask = ampute(frame, {"a": 0.3, "c": 0.2}, "MNAR", mode=mode, random_state=1,
                     return_mask=True)
    figure = plot_mechanism(frame, mask)
    panels = figure.axes
    assert [ax.get_title().split(":")[0] for ax in panels] == ["a", "c"]
    for ax, j in zip(panels, (0, 2)):
        bars, medians, title = drawn(ax)
        removed, kept = int(mask[:, j].sum()), int((~mask[:, j]).sum())
        assert title.endswith(f"{removed:,} removed, {kept:,} kept")
        assert counts_in(ax) == {"kept": kept, "removed": removed}
        for lefts, heights in bars.values():
            assert heights.sum() == pytest.approx(1.0)  # shares of their own rows
        lefts, heights = bars["removed"]
        shown = lefts[heights > 0]
        # Every removed value lies beyond the kept values' median, on the mechanism's side.
        if side == 1:
            assert shown.min() >= medians["kept"]
        else:
            assert shown.max() + np.diff(lefts)[0] <= medians["kept"]


def test_mcar_removed_values_look_like_the_kept_ones():
    frame = table()
    _, mask = ampute(frame, {"a": 0.3}, "MCAR", random_state=2, return_mask=True)
    ax = plot_mechanism(frame, mask).axes[0]
    _, medians, _ = drawn(ax)
    # 600 against 1400 draws of a unit normal: the medians differ by 0.06 sd typically; 0.2 is
    # beyond four of its standard errors.
    assert abs(medians["removed"] - medians["kept"]) < 0.2


def test_mar_shows_the_driver_in_removed_against_kept_rows():
    frame = table()
    frame.loc[frame.index[:40], "b"] = np.nan  # rows without a driver value
    _, mask = ampute(frame, {"c": 0.3}, "MAR", mode="MAX", weights={"b": 1.0}, random_state=3,
                     return_mask=True)
    figure = plot_mechanism(frame, mask, drivers={"c": "b"})
    own, driver = figure.axes
    assert own.get_title().startswith("c: ")
    bars, medians, title = drawn(driver)
    assert title.startswith("b in the rows of c")
    # c is candidate only where b holds a value: the 40 rows without one are told apart.
    assert "(40 without a driver value)" in title
    lefts, heights = bars["removed"]
    assert lefts[heights > 0].min() >= medians["kept"]
    assert counts_in(driver)["removed"] == int(mask[:, 2].sum())
    # One driver for every drawn column, given by name; a column is never its own driver.
    figure = plot_mechanism(frame, mask, columns=["c", "b"], drivers="b")
    assert len([ax for ax in figure.axes if ax.axison]) == 3


def test_response_patterns_draw_every_incomplete_column():
    frame = table()
    _, mask = ampute(frame, 0.4, patterns=[{"incomplete": ["a"], "mechanism": "MNAR"},
                                           {"incomplete": ["b", "c"], "mechanism": "MCAR"}],
                     random_state=4, return_mask=True)
    assert len({tuple(row) for row in mask}) == 3  # rows with distinct missing sets
    figure = plot_mechanism(frame, mask)
    assert [counts_in(ax)["removed"] for ax in figure.axes] == list(mask.sum(axis=0))


def test_by_pattern_draws_each_patterns_rows_against_the_kept_rows():
    frame = table()
    patterns = [{"incomplete": ["a"], "mechanism": "MNAR", "freq": 0.6},
                {"incomplete": ["b", "c"], "mechanism": "MAR", "weights": {"a": 1.0},
                 "freq": 0.4}]
    _, mask = ampute(frame, 0.4, patterns=patterns, random_state=4, return_mask=True)
    kept = ~mask.any(axis=1)
    # Every pattern's own columns, then one named column in every pattern's rows.
    figure = plot_mechanism(frame, mask, by_pattern=True)
    first, second = figure.axes[0], figure.axes[2]
    assert "(a; " in first.get_title() and first.get_title().endswith(": a")
    assert counts_in(first) == {"kept": int(kept.sum()), "removed": int(mask[:, 0].sum())}
    assert "(b, c; " in second.get_title() and not figure.axes[1].axison
    figure = plot_mechanism(frame, mask, by_pattern=True, columns=["a"])
    mnar, mar = (drawn(ax)[1] for ax in figure.axes)
    # MNAR on a and MAR weighing a both take their group's rows of large a (a ~ N(0, 1)).
    assert mnar["kept"] == mar["kept"]
    assert min(mnar["removed"], mar["removed"]) > mnar["kept"] + 0.5
    with pytest.raises(ValueError, match="drivers does not apply"):
        plot_mechanism(frame, mask, by_pattern=True, drivers="a")


def test_missing_before_is_left_out_of_both_groups():
    frame = table(rows=300)
    frame.loc[frame.index[::10], "a"] = np.nan
    _, mask = ampute(frame, {"a": 0.2}, "MNAR", mode="MAX", random_state=5, return_mask=True)
    ax = plot_mechanism(frame, mask).axes[0]
    assert ax.get_title() == f"a: {int(mask[:, 0].sum())} removed, {270 - int(mask[:, 0].sum())} kept (30 missing before)"


def containers(frame):
    pl = None
    try:
        import polars as pl
    except ImportError:
        pass
    kinds = {"array": frame.to_numpy(), "frame": frame}
    if pl is not None:
        kinds["polars"] = pl.from_pandas(frame)
    return kinds


def test_every_container_draws_the_same_panels():
    frame = table(rows=400)
    _, mask = ampute(frame, {"b": 0.25}, "MNAR", mode="MAX", random_state=6, return_mask=True)
    expected = drawn(plot_mechanism(frame, mask).axes[0])
    for name, data in containers(frame).items():
        bars, medians, title = drawn(plot_mechanism(data, mask).axes[0])
        assert title == (expected[2].replace("b:", "column 1:") if name == "array" else expected[2])
        assert medians == expected[1]
        for group in ("kept", "removed"):
            np.testing.assert_array_equal(bars[group][1], expected[0][group][1])


def test_dask_collections_are_computed_first():
    pytest.importorskip("dask.dataframe", exc_type=ImportError)
    import dask.array as da
    import dask.dataframe as dd

    frame = table(rows=400)
    _, mask = ampute(frame, {"b": 0.25}, "MNAR", mode="MAX", random_state=6, return_mask=True)
    expected = drawn(plot_mechanism(frame, mask).axes[0])[1]
    assert drawn(plot_mechanism(dd.from_pandas(frame, npartitions=3), mask).axes[0])[1] == expected
    lazy = da.from_array(frame.to_numpy(), chunks=(100, 3))
    assert drawn(plot_mechanism(lazy, da.from_array(mask, chunks=(100, 3))).axes[0])[1] == expected


def test_one_panel_draws_into_given_axes():
    frame = table(rows=300)
    _, mask = ampute(frame, {"a": 0.2}, "MNAR", mode="MAX", random_state=7, return_mask=True)
    fig, ax = plt.subplots()
    figures = plt.get_fignums()
    assert plot_mechanism(frame, mask, ax=ax) is ax
    assert plt.get_fignums() == figures
    assert ax.get_title().startswith("a: ")
    with pytest.raises(ValueError, match=r"ax= takes a picture of one panel; this one has 2"):
        plot_mechanism(frame, mask, drivers="b", ax=ax)


@pytest.mark.parametrize("args, kwargs, error, message", [
    (lambda f, m, r: (f, m[:-1]), {}, ValueError, r"mask must have the shape of original \(300, 3\)"),
    (lambda f, m, r: (f, m.astype(int)), {}, ValueError, "mask must be a boolean array"),
    (lambda f, m, r: (r, m), {}, ValueError, "cells that are missing in original; pass the table"),
    (lambda f, m, r: (f, np.zeros_like(m)), {}, ValueError, "mask marks no cell"),
    (lambda f, m, r: (f, m), {"columns": ["z"]}, ValueError, "unknown column label 'z'"),
    (lambda f, m, r: (f, m), {"columns": "a"}, TypeError, "columns must be a list"),
    (lambda f, m, r: (f, m), {"drivers": {"b": "a"}}, ValueError, "column 'b', which is not drawn"),
    (lambda f, m, r: (f.to_numpy(), m), {"drivers": "b"}, TypeError, "named by position"),
], ids=["shape", "ints", "result not original", "nothing removed", "unknown column",
        "columns text", "driver of undrawn column", "label for array"])
def test_bad_calls_are_refused(args, kwargs, error, message):
    frame = table(rows=300)
    result, mask = ampute(frame, {"a": 0.2}, "MNAR", mode="MAX", random_state=7,
                          return_mask=True)
    with pytest.raises(error, match=message):
        plot_mechanism(*args(frame, mask, result), **kwargs)


def test_without_matplotlib_the_error_says_how_to_get_it(monkeypatch):
    for name in ("matplotlib", "matplotlib.pyplot", "matplotlib.colors"):
        monkeypatch.setitem(sys.modules, name, None)
    frame = table(rows=50)
    with pytest.raises(ImportError, match=r"plot_mechanism needs matplotlib.*pip install matplotlib"):
        plot_mechanism(frame, np.zeros(frame.shape, dtype=bool))
