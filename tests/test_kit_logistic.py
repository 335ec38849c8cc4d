"""mode="LOGISTIC" through lacuna_kit: MAX's counts and eligible cells, each candidate keyed by
strength * eta + logit(u); its limits (strength 0 is MCAR to the cell, a huge strength MAX or
MIN), the weighted drivers and outside drivers of the per-column form, the drivers MAR chooses
by itself, the warnings, the plan and every refusal. The cell-for-cell comparison with the
plain transcription is in test_kit_logistic_native.py (the native selection) and below (the
kit's scores on mixed frames)."""

from __future__ import annotations

import warnings

import numpy as np
import pandas as pd
import pytest

pytest.importorskip("lacuna_kit._native", reason="the kit's native module is not built")

import lacuna_kit  # noqa: E402
from lacuna_kit import MechanismWarning, ShortfallWarning, ampute, plan  # noqa: E402


def distinct_table(rows=60, cols=4, seed=0):
    """Columns of distinct values (a permutation each, scaled), so that orders have no ties."""
    rng = np.random.default_rng(seed)
    return np.column_stack([rng.permutation(rows) * (j + 1.0) for j in range(cols)])


def masks(*calls):
    out = []
    for args, kwargs in calls:
        out.append(ampute(*args, return_mask=True, **kwargs)[1])
    return out


@pytest.mark.parametrize("form", ["table", "columns"])
def test_strength_zero_removes_exactly_mcars_cells(form):
    array = distinct_table()
    array[::9, 1] = np.nan
    rate = 0.3 if form == "table" else {0: 0.3, 1: 0.5, 3: 0.2}
    for shape in ("RIGHT", "MID"):
        smooth, mcar = masks(((array, rate, "MNAR"), dict(mode="LOGISTIC", shape=shape, strength=0,
                                                          random_state=5)),
                             ((array, rate, "MCAR"), dict(random_state=5)))
        np.testing.assert_array_equal(smooth, mcar)
    if form == "columns":
        # MAR at strength 0 is MCAR too (its driver, column 2, is present in every row).
        smooth = ampute(array, {0: 0.3}, "MAR", mode="LOGISTIC", strength=0.0,
                        weights={2: 1.0}, random_state=5, return_mask=True)[1]
        mcar = ampute(array, {0: 0.3}, "MCAR", random_state=5, return_mask=True)[1]
        np.testing.assert_array_equal(smooth, mcar)


@pytest.mark.parametrize("mechanism, form", [("MNAR", "table"), ("MNAR", "columns"),
                                             ("MAR", "columns"), ("MAR", "table")])
def test_a_huge_strength_removes_maxs_cells_right_and_mins_left(mechanism, form):
    array = distinct_table(rows=80, cols=4, seed=3)
    rate = 0.25 if form == "table" else {1: 0.4, 2: 0.1}
    for shape, mode in (("RIGHT", "MAX"), ("LEFT", "MIN")):
        smooth, hard = masks(((array, rate, mechanism), dict(mode="LOGISTIC", shape=shape,
                                                             strength=1e12, random_state=11)),
                             ((array, rate, mechanism), dict(mode=mode, random_state=11)))
        if mechanism == "MAR" and form == "table" and mode == "MIN":
            # MAR MIN's table form has its own plan; the smooth form keeps MAX's counts.
            continue
        np.testing.assert_array_equal(smooth, hard)


def test_counts_are_exact_and_shapes_move_the_removed_values():
    rng = np.random.default_rng(4)
    values = rng.normal(size=(4000, 1))
    removed_means = {}
    for shape in ("RIGHT", "LEFT", "MID", "TAIL"):
        mask = ampute(values, {0: 0.3}, "MNAR", mode="LOGISTIC", shape=shape, strength=3.0,
                      random_state=2, return_mask=True)[1][:, 0]
        assert mask.sum() == 1200
        removed_means[shape] = (values[mask, 0].mean(), np.abs(values[mask, 0]).mean())
    # The removed values sit where the shape says: their mean about +-1 for RIGHT and LEFT
    # (sd of a mean of 1200 near 0.03), their absolute values small for MID, large for TAIL.
    assert removed_means["RIGHT"][0] > 0.6 and removed_means["LEFT"][0] < -0.6
    assert removed_means["MID"][1] < 0.5 < 1.2 < removed_means["TAIL"][1]


def test_table_form_keeps_maxs_counts_and_protected_cells():
    array = distinct_table(rows=50, cols=5, seed=8)
    array[3::11, 2] = np.nan
    smooth = ampute(array, 0.45, "MNAR", mode="LOGISTIC", random_state=9, return_mask=True)[1]
    hard = ampute(array, 0.45, "MNAR", mode="MAX", random_state=9, return_mask=True)[1]
    mcar = ampute(array, 0.45, "MCAR", random_state=9, return_mask=True)[1]
    np.testing.assert_array_equal(smooth.sum(axis=0), hard.sum(axis=0))
    # Each row's protected cell (drawn as the generators draw it) is never taken.
    from lacuna_kit import _plan

    protected = _plan.protected_draws(9, 5, [50])[0][0].astype(int)
    rows = np.arange(50)
    assert not (smooth | hard | mcar)[rows, protected].any()
    assert not np.array_equal(smooth, hard) and not np.array_equal(smooth, mcar)


def test_a_column_of_equal_scores_is_mcar_and_says_so():
    array = distinct_table(rows=40, cols=3, seed=1)
    array[:, 1] = 7.0
    with pytest.warns(MechanismWarning, match=r"column 1 are all equal.*MCAR"):
        smooth = ampute(array, {1: 0.5, 2: 0.5}, "MNAR", mode="LOGISTIC", random_state=3,
                        return_mask=True)[1]
    mcar = ampute(array, {1: 0.5}, "MCAR", random_state=3, return_mask=True)[1]
    np.testing.assert_array_equal(smooth[:, 1], mcar[:, 1])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        ampute(array, {2: 0.5}, "MNAR", mode="LOGISTIC", random_state=3)


def test_missing_driver_values_per_column_and_in_the_table_form():
    array = distinct_table(rows=30, cols=3, seed=2)
    array[:10, 2] = np.nan
    # Per-column form: a row whose driver value is missing is not a candidate.
    with pytest.warns(ShortfallWarning, match="a row whose driver value is missing"):
        mask = ampute(array, {0: 0.9}, "MAR", mode="LOGISTIC", weights={2: 1.0}, random_state=1,
                      return_mask=True)[1]
    assert not mask[:10, 0].any() and mask[10:, 0].sum() == 20
    # MNAR weighted by another column: the same rule.
    with pytest.warns(ShortfallWarning, match="lost 20 of 27"):
        ampute(array, {0: 0.9}, "MNAR", mode="LOGISTIC", weights={2: 1.0}, random_state=1)
    # The plan says so.
    p = plan(array, {0: 0.9}, "MNAR", mode="LOGISTIC", weights={2: 1.0}, random_state=1)
    assert p.without_driver == {0: 10} and p.cells[0] == 20
    assert "(10 present cells have no driver value: not candidates)" in repr(p)


def test_weights_drive_each_listed_column_and_outside_drivers_are_not_returned():
    rng = np.random.default_rng(12)
    n = 3000
    frame = pd.DataFrame({"a": rng.normal(size=n), "b": rng.normal(size=n), "c": rng.normal(size=n)})
    y = pd.Series(rng.normal(size=n), index=frame.index)
    out, mask = ampute(frame, {"a": 0.3, "b": 0.3}, "MAR", mode="LOGISTIC", strength=4.0,
                       weights={"a": {"y": 1.0}, "b": {"c": -1.0}}, drivers={"y": y},
                       random_state=0, return_mask=True)
    assert list(out.columns) == ["a", "b", "c"]
    assert mask.sum(axis=0).tolist() == [900, 900, 0]
    # a goes where y is large, b where c is small (the means of 900 removed values sit near
    # +-1.1 at this strength; their sd is near 0.03).
    assert y[mask[:, 0]].mean() > 0.8 and frame["c"][mask[:, 1]].mean() < -0.8
    assert abs(frame["c"][mask[:, 0]].mean()) < 0.15
    # A Series in another order is aligned on the index; the same cells go.
    shuffled = y.sample(frac=1.0, random_state=1)
    again = ampute(frame, {"a": 0.3, "b": 0.3}, "MAR", mode="LOGISTIC", strength=4.0,
                   weights={"a": {"y": 1.0}, "b": {"c": -1.0}}, drivers={"y": shuffled},
                   random_state=0, return_mask=True)[1]
    np.testing.assert_array_equal(again, mask)
    # Drivers alone drive every listed column with weight 1.
    alone = ampute(frame, {"a": 0.3}, "MAR", mode="LOGISTIC", drivers={"y": y.to_numpy()},
                   strength=4.0, random_state=0, return_mask=True)[1]
    np.testing.assert_array_equal(alone[:, 0], mask[:, 0])


def test_weighted_max_takes_the_largest_weighted_scores():
    rng = np.random.default_rng(5)
    array = rng.normal(size=(200, 3))
    mask = ampute(array, {0: 0.1}, "MAR", mode="MAX", weights={1: 1.0, 2: 1.0}, random_state=0,
                  return_mask=True)[1]
    z = (array[:, 1:] - array[:, 1:].mean(axis=0)) / array[:, 1:].std(axis=0)
    top = np.argsort(-(z[:, 0] + z[:, 1]), kind="stable")[:20]
    assert set(np.flatnonzero(mask[:, 0])) == set(top)


def test_mnar_may_be_driven_by_other_columns_and_mar_may_not_name_a_listed_one():
    array = distinct_table(rows=100, cols=3, seed=6)
    mask = ampute(array, {0: 0.2}, "MNAR", mode="LOGISTIC", strength=1e12, weights={1: 1.0},
                  random_state=0, return_mask=True)[1]
    assert set(np.flatnonzero(mask[:, 0])) == set(np.argsort(-array[:, 1])[:20])
    with pytest.raises(ValueError, match=r"MAR cannot be driven by column 1, which loses cells.*MNAR"):
        ampute(array, {0: 0.2, 1: 0.2}, "MAR", mode="LOGISTIC", weights={1: 1.0, 2: 1.0})


def test_mar_chooses_its_driver_among_quantities_only():
    # The text column's byte order follows "weight" exactly, the numbers only roughly: MAR
    # must still be driven by the numbers (texts drive only when weights name them).
    rng = np.random.default_rng(3)
    n = 400
    weight = rng.normal(70, 10, size=n)
    frame = pd.DataFrame({
        "weight": weight,
        "label": [f"{v:09.4f}" for v in weight],
        "height": weight + rng.normal(0, 25, size=n),
        "group": pd.Categorical(rng.choice(list("abc"), size=n)),
    })
    for mode in ("MAX", "LOGISTIC"):
        p = plan(frame, {"weight": 0.2}, "MAR", mode=mode, random_state=1)
        assert p.drivers == {"weight": "height"}
        out = ampute(frame, {"weight": 0.2}, "MAR", mode=mode, random_state=1)
        assert out["weight"].isna().sum() == 80
    by_text = ampute(frame, {"weight": 0.2}, "MAR", mode="MAX", weights={"label": 1.0},
                     random_state=1, return_mask=True)[1]
    assert set(np.flatnonzero(by_text[:, 0])) == set(np.argsort(-weight)[:80])
    with pytest.raises(ValueError, match="unlisted column holding quantities"):
        ampute(frame[["weight", "label", "group"]], {"weight": 0.2}, "MAR", mode="MAX")


def test_the_table_form_says_when_mar_falls_back_to_column_0():
    array = distinct_table(rows=40, cols=4, seed=9)
    array[5, :] = np.nan  # every column holds a NaN: no correlation is usable
    with pytest.warns(MechanismWarning, match=r"no usable correlation.*column 0 drives them.*weights"):
        ampute(array, 0.2, "MAR", mode="MAX", random_state=2)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        ampute(distinct_table(rows=40, cols=4, seed=9), 0.2, "MAR", mode="MAX", random_state=2)


def test_plan_shows_the_smooth_settings_and_counts_what_ampute_removes():
    frame = pd.DataFrame(distinct_table(rows=50, cols=3, seed=4), columns=["x", "y", "z"])
    for rate, kwargs in ((0.3, {}), ({"x": 0.2, "y": 0.4}, {"weights": {"z": 2.0}})):
        p = plan(frame, rate, "MNAR", mode="LOGISTIC", shape="tail", strength=2.5,
                 random_state=6, **kwargs)
        mask = ampute(frame, rate, "MNAR", mode="LOGISTIC", shape="tail", strength=2.5,
                      random_state=6, return_mask=True, **kwargs)[1]
        assert p.known and list(p.cells.values()) == mask.sum(axis=0).tolist()
        assert (p.shape, p.strength) == ("TAIL", 2.5)
        assert "TAIL, strength 2.5" in repr(p)
    assert p.weights == {"x": {"z": 2.0}, "y": {"z": 2.0}}
    assert "(scored by 'z' x 2)" in repr(p)


def test_amputer_passes_the_smooth_parameters():
    try:
        import sklearn  # noqa: F401
    except ImportError:  # not installed, or its SciPy refuses this interpreter (the debug one)
        pytest.skip("Amputer needs scikit-learn")
    frame = pd.DataFrame(distinct_table(rows=30, cols=3, seed=7), columns=["a", "b", "c"])
    y = np.arange(30.0)
    amputer = lacuna_kit.Amputer(mechanism="MAR", mode="LOGISTIC", missing_rate={"a": 0.3},
                                 shape="LEFT", strength=2.0, drivers={"y": y}, random_state=4)
    expected = ampute(frame, {"a": 0.3}, "MAR", mode="LOGISTIC", shape="LEFT", strength=2.0,
                      drivers={"y": y}, random_state=4)
    pd.testing.assert_frame_equal(amputer.fit_transform(frame), expected)
    with pytest.raises(ValueError, match="strength"):
        lacuna_kit.Amputer(mode="LOGISTIC", strength=-1.0).fit(frame)


ARRAY = distinct_table(rows=20, cols=3)
FRAME = pd.DataFrame(ARRAY, columns=["a", "b", "c"], index=[f"r{i}" for i in range(20)])


@pytest.mark.parametrize("data, rate, kwargs, error, match", [
    (ARRAY, 0.2, dict(mode="LOGISTIC", shape="UP"), ValueError, "shape must be one of 'RIGHT'"),
    (ARRAY, 0.2, dict(mode="LOGISTIC", shape=1), TypeError, "shape must be one of"),
    (ARRAY, 0.2, dict(mode="LOGISTIC", strength=-0.5), ValueError, "strength must be a finite number >= 0"),
    (ARRAY, 0.2, dict(mode="LOGISTIC", strength=float("nan")), ValueError, "strength must be"),
    (ARRAY, 0.2, dict(mode="LOGISTIC", strength=float("inf")), ValueError, "strength must be"),
    (ARRAY, 0.2, dict(mode="LOGISTIC", strength="2"), TypeError, "strength must be"),
    (ARRAY, 0.2, dict(mode="MAX", strength=2.0), ValueError, "strength is a parameter of mode 'LOGISTIC' only"),
    (ARRAY, 0.2, dict(shape="LEFT"), ValueError, "shape is a parameter of mode 'LOGISTIC' only"),
    (ARRAY, 0.2, dict(mode="LOGISTIC", weights={1: 1.0}), ValueError, "weights applies to the per-column form"),
    (ARRAY, {0: 0.2}, dict(mode="GM", weights={1: 1.0}), ValueError, "mode 'LOGISTIC', 'MAX' or 'MIN'"),
    (ARRAY, {0: 0.2}, dict(mode="LOGISTIC", weights={7: 1.0}), ValueError, "out of range"),
    (FRAME, {"a": 0.2}, dict(mode="LOGISTIC", weights={"q": 1.0}), ValueError, "unknown column label 'q'"),
    (ARRAY, {0: 0.2}, dict(mode="LOGISTIC", weights={}), ValueError, "non-empty mapping"),
    (ARRAY, {0: 0.2}, dict(mode="LOGISTIC", weights={1: 0.0, 2: 0}), ValueError, "all zero"),
    (ARRAY, {0: 0.2}, dict(mode="LOGISTIC", weights={1: float("nan")}), ValueError, "finite number"),
    (ARRAY, {0: 0.2, 1: 0.1}, dict(mode="LOGISTIC", weights={0: {2: 1.0}}), ValueError, "gives no drivers for column 1"),
    (ARRAY, {0: 0.2}, dict(mode="LOGISTIC", weights={2: {1: 1.0}}), ValueError, "loses no cells"),
    (ARRAY, {0: 0.2}, dict(mode="LOGISTIC", drivers={"y": np.zeros(19)}), ValueError, "has 19 values; the table has 20 rows"),
    (ARRAY, {0: 0.2}, dict(mode="LOGISTIC", drivers={"y": np.zeros((20, 2))}), ValueError, "one value per row"),
    (ARRAY, {0: 0.2}, dict(mode="LOGISTIC", drivers={"y": np.array(["a"] * 20)}), TypeError, "must hold numbers"),
    (FRAME, {"a": 0.2}, dict(mode="LOGISTIC", drivers={"y": pd.Series(np.zeros(20))}), ValueError, "does not match the table's index"),
    (FRAME, {"a": 0.2}, dict(mode="LOGISTIC", drivers={"b": np.zeros(20)}), ValueError, "also a column of the table"),
    (ARRAY, {0: 0.2}, dict(mode="LOGISTIC", drivers=[1, 2]), TypeError, "drivers must be a non-empty mapping"),
    (np.array([[1.0, np.inf], [2.0, 3.0], [0.0, 1.0]]), {1: 0.5}, dict(mode="LOGISTIC"), ValueError,
     "cannot use column 1: it holds an infinite value"),
    (np.array([[1.0, np.inf], [2.0, 3.0], [0.0, 1.0]]), {0: 0.5}, dict(mode="LOGISTIC", weights={1: 1.0}),
     ValueError, "cannot use column 1: it holds an infinite value"),
])
def test_refusals_before_work(data, rate, kwargs, error, match):
    before = data.copy()
    with pytest.raises(error, match=match):
        ampute(data, rate, "MNAR", random_state=0, **kwargs)
    with pytest.raises(error, match=match):
        plan(data, rate, "MNAR", random_state=0, **kwargs)
    if isinstance(data, np.ndarray):
        np.testing.assert_array_equal(data, before)


# ---- cell for cell against the plain transcription, on mixed frames --------------------------

def mixed_frame(rows, seed):
    """Numbers with NaN and ties, a constant column, texts, categories and datetimes."""
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({
        "num": rng.normal(size=rows).round(1),
        "ties": rng.integers(0, 4, size=rows).astype(float),
        "flat": np.full(rows, 2.5),
        "text": rng.choice(["kiwi", "apple", "fig", "pear", "Ümlaut"], size=rows),
        "cat": pd.Categorical(rng.choice(["lo", "mid", "hi"], size=rows), categories=["lo", "mid", "hi"],
                              ordered=True),
        "when": pd.Timestamp("2024-01-01") + pd.to_timedelta(rng.integers(0, 90, size=rows), unit="D"),
    })
    frame.loc[rng.random(rows) < 0.15, "num"] = np.nan
    frame.loc[rng.random(rows) < 0.1, "text"] = None
    frame.loc[rng.random(rows) < 0.1, "when"] = pd.NaT
    return frame


def image_of(frame):
    from lacuna_kit._image import numeric_image
    from lacuna_kit._table import describe

    return numeric_image(describe(frame))


def reference_weighted(image, targets, weights):
    """The weighted scores as the kit defines them, with math.fsum for every sum."""
    import math

    rows, cols = image.shape
    columns = []
    for j in targets:
        where = ~np.isnan(image[:, j])
        for d in weights:
            where &= ~np.isnan(image[:, d])
        total = np.zeros(rows)
        for d, w in weights.items():
            x = image[where, d]
            mean = math.fsum(x) / len(x)
            sd = math.sqrt(math.fsum((x - mean) * (x - mean)) / len(x))
            z = np.zeros(rows) if sd == 0 else (image[:, d] - mean) / sd
            total = total + w * z
        total[~where] = np.nan
        columns.append(total)
    return np.column_stack(columns)


@pytest.mark.parametrize("seed", range(4))
def test_ampute_matches_the_transcription_on_mixed_frames(seed):
    from support import reference_logistic as ref

    frame = mixed_frame(120 + 17 * seed, seed)
    image = image_of(frame)
    rows, cols = image.shape
    present = (~np.isnan(image)).sum(axis=0)
    for shape in ("RIGHT", "LEFT", "MID", "TAIL"):
        strength = [0.0, 1.0, 3.5, 1e3][seed]
        common = dict(mode="LOGISTIC", shape=shape, strength=strength, random_state=100 + seed,
                      return_mask=True)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", MechanismWarning)
            # Per-column MNAR on every column (texts and categories by their order).
            rates = {c: 0.35 for c in frame.columns}
            mask = ampute(frame, rates, "MNAR", **common)[1]
            picks = np.floor(present * 0.35 + 0.5).astype(np.uint64)
            expected = ref.logistic_columns(image, np.arange(cols), picks, shape, strength, 100 + seed)[0]
            np.testing.assert_array_equal(mask, expected)
            # Per-column MAR by the chosen driver, and by weighted drivers (texts too).
            p = plan(frame, {"num": 0.3, "when": 0.2}, "MAR", **{k: v for k, v in common.items()
                                                                 if k != "return_mask"})
            mask = ampute(frame, {"num": 0.3, "when": 0.2}, "MAR", **common)[1]
            score_of = np.full(cols, -1)
            for label, driver in p.drivers.items():
                score_of[frame.columns.get_loc(label)] = frame.columns.get_loc(driver)
            picks = np.zeros(cols, np.uint64)
            picks[[0, 5]] = np.floor(present[[0, 5]] * np.array([0.3, 0.2]) + 0.5)
            expected = ref.logistic_columns(image, score_of, picks, shape, strength, 100 + seed)[0]
            np.testing.assert_array_equal(mask, expected)
            weights = {"ties": 1.0, "text": -0.5, "cat": 2.0}
            mask = ampute(frame, {"num": 0.3, "when": 0.2}, "MAR", weights=weights, **common)[1]
            scores = reference_weighted(image, [0, 5], {1: 1.0, 3: -0.5, 4: 2.0})
            expected = ref.logistic_columns(image, np.array([cols, -1, -1, -1, -1, cols + 1]), picks,
                                            shape, strength, 100 + seed, scores=scores)[0]
            np.testing.assert_array_equal(mask, expected)
            # The table form: MAX's counts and protected cells, each column by its own values.
            mask = ampute(frame, 0.3, "MNAR", **common)[1]
            hard = ampute(frame, 0.3, "MNAR", mode="MAX", random_state=100 + seed, return_mask=True)[1]
            from lacuna_kit import _plan

            protected = _plan.protected_draws(100 + seed, cols, [rows])[0][0]
            expected = ref.logistic_columns(image, np.arange(cols), hard.sum(axis=0).astype(np.uint64),
                                            shape, strength, 100 + seed, protected=protected,
                                            nan_last=True)[0]
            np.testing.assert_array_equal(mask, expected)


def test_table_form_mar_puts_cells_with_a_missing_driver_last():
    from support import reference_logistic as ref

    array = distinct_table(rows=60, cols=4, seed=5)
    # Every column holds a NaN, so column 0 drives every incomplete column, and column 0 is
    # missing in every tenth row, where the other columns are present.
    array[::10, 0] = np.nan
    array[1, 1:] = np.nan
    kwargs = dict(mode="LOGISTIC", max_missing_per_column=1.0, random_state=0)
    with pytest.warns(MechanismWarning):
        p = plan(array, 0.7, "MAR", **kwargs)
    with pytest.warns(MechanismWarning):
        mask = ampute(array, 0.7, "MAR", return_mask=True, **kwargs)[1]
    assert mask.sum() == p.total > 0
    assert mask[::10, 1:].any()  # the second tier was reached
    score_of = np.full(4, -1)
    for j, d in p.drivers.items():
        if p.cells[j]:
            score_of[j] = d
    picks = np.array([p.cells[j] for j in range(4)], dtype=np.uint64)
    expected = ref.logistic_columns(array, score_of, picks, "RIGHT", 1.0, 0, nan_last=True)[0]
    np.testing.assert_array_equal(mask, expected)


GOLDEN = [
    [(0, 2), (0, 3), (1, 1), (2, 0), (2, 3), (3, 2), (3, 3), (7, 0), (7, 1), (8, 1), (8, 3), (9, 1), (9, 2),
     (10, 1), (11, 0), (12, 0), (12, 2)],
    [(0, 2), (0, 3), (2, 2), (2, 3), (3, 2), (3, 3), (5, 2), (5, 3), (7, 2), (7, 3), (8, 2), (8, 3), (9, 2),
     (9, 3), (11, 3), (12, 2), (12, 3)],
    [(0, 3), (2, 0), (2, 3), (3, 3), (4, 0), (7, 0), (8, 3), (9, 0), (9, 3), (11, 3), (12, 0)],
    [(0, 1), (2, 1), (4, 1), (7, 1), (8, 1), (9, 1), (12, 1)],
]


def test_seeded_cells_and_key_logits_are_golden():
    # Produced once by the native code (checked against the transcription above) and kept: the
    # same seed gives the same cells on every build and platform.
    from lacuna_kit import _native

    rng = np.random.default_rng(2026)
    image = np.round(rng.normal(size=(14, 4)), 1)
    image[rng.random(image.shape) < 0.15] = np.nan
    calls = [((image, 0.3, "MNAR"), dict(shape="RIGHT")),
             ((image, 0.3, "MAR"), dict(shape="TAIL", strength=2.0)),
             ((image, {0: 0.4, 3: 0.5}, "MNAR"), dict(shape="MID", strength=0.5)),
             ((image, {1: 0.5}, "MAR"), dict(shape="LEFT", weights={0: 1.0, 2: -2.0}))]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", MechanismWarning)
        for (args, kwargs), expected in zip(calls, GOLDEN):
            out, mask = ampute(*args, mode="LOGISTIC", random_state=31, return_mask=True, **kwargs)
            assert list(zip(*np.nonzero(mask))) == expected
            # The result: NaN in the removed cells, every other cell's bits as they were.
            assert out.flags.c_contiguous
            np.testing.assert_array_equal(out.view(np.uint64),
                                          np.where(mask, np.nan, image).view(np.uint64))
    keys = np.array([0, 1 << 63, (1 << 64) - 1, 12155537990441591003], dtype=np.uint64)
    assert [float(x).hex() for x in _native.key_logits(keys)] == [
        "0x1.25e4f7b2737fap+5", "-0x1.ffffffffffffep-52", "-0x1.25e4f7b2737fap+5", "-0x1.513838fa240b4p-1"]
