"""Runs with one_run_per_series=True: exactly floor(rate * eligible + 0.5) cells as R runs of
run_length, each in its own series chosen uniformly without replacement among the series with
room, placed uniformly over the series' placements, plus one shorter run in one more series;
at most one run per series, none over a missing cell."""

from __future__ import annotations

import math
import warnings

import numpy as np
import pytest

pytest.importorskip("lacuna_kit._native", reason="the kit's native module is not built")

import lacuna_kit  # noqa: E402
from lacuna_kit import ShortfallWarning  # noqa: E402


def one_run(a, rate, length, seed, **kw):
    return lacuna_kit.ampute(a, rate, "MCAR", gaps="runs", run_length=length,
                             one_run_per_series=True, random_state=seed, return_mask=True, **kw)


def layout(rng, samples, steps, features, share):
    """Normal data with about ``share`` of its cells missing, as points and short gaps."""
    a = rng.normal(size=(samples, steps, features))
    a[rng.random(a.shape) < share / 2] = np.nan
    for _ in range(int(share * samples * features)):
        s, t, f = rng.integers(samples), rng.integers(steps), rng.integers(features)
        a[s, t:t + rng.integers(1, 4), f] = np.nan
    return a


def stretches(cells):
    """(start, length) of the maximal stretches of True in a 1-D bool array."""
    change = np.diff(np.concatenate([[0], cells.astype(np.int8), [0]]))
    begin, end = np.flatnonzero(change == 1), np.flatnonzero(change == -1)
    return list(zip(begin.tolist(), (end - begin).tolist()))


def longest(cells):
    return max((n for _, n in stretches(cells)), default=0)


@pytest.mark.parametrize("shape, share, rates, features", [
    ((6, 12, 3), 0.0, [0.05, 0.2, 0.5], None),
    ((9, 17, 2), 0.15, [0.1, 0.3, 0.6], None),
    ((4, 30, 4), 0.3, [0.02, 0.25, 0.9], [1, 3]),
    ((1, 40, 1), 0.1, [0.1, 0.7], None),
])
@pytest.mark.parametrize("length", [1, 3, 7])
def test_counts_one_run_per_series_inside_a_stretch(shape, share, rates, features, length):
    rng = np.random.default_rng(len(shape) * 100 + length)
    a = layout(rng, *shape, share)
    present = ~np.isnan(a)
    listed = list(range(shape[2])) if features is None else features
    for n, rate in enumerate(rates):
        with warnings.catch_warnings(record=True) as warned:
            warnings.simplefilter("always")
            out, mask = one_run(a, rate, length, seed=n, features=features)
        target = math.floor(rate * present[:, :, listed].sum() + 0.5)
        runs, short = divmod(target, length)
        assert not (mask & ~present).any(), "an old missing cell was touched"
        assert not mask[:, :, [f for f in range(shape[2]) if f not in listed]].any()
        np.testing.assert_array_equal(np.isnan(out), ~present | mask)
        lengths = []
        for s in range(shape[0]):
            for f in listed:
                held = stretches(mask[s, :, f])
                assert len(held) <= 1, f"series ({s}, {f}) holds {len(held)} runs"
                lengths += [n for _, n in held]
        full, rest = lengths.count(length), [n for n in lengths if n != length]
        assert rest in ([], [short]) and full <= runs
        can = sum(longest(present[s, :, f]) >= length for s in range(shape[0]) for f in listed)
        assert full == min(runs, can)
        if mask.sum() < target:
            assert len(warned) == 1 and warned[0].category is ShortfallWarning
        else:
            assert mask.sum() == target and not warned


def test_both_kernels_give_the_same_cells(monkeypatch):
    # Many series take loops over the steps, few take passes over whole arrays: the same cells.
    from lacuna_kit import _series_one_run

    a = layout(np.random.default_rng(8), 30, 21, 4, 0.25)
    masks = []
    for few in (0, 10**9):
        monkeypatch.setattr(_series_one_run, "_FEW_SERIES", few)
        masks.append(one_run(a, 0.15, 4, 3, features=[0, 1, 3])[1])
    np.testing.assert_array_equal(*masks)
    assert masks[0].sum() == math.floor(0.15 * (~np.isnan(a[:, :, [0, 1, 3]])).sum() + 0.5)


def chi_square(counts):
    expected = counts.sum() / counts.size
    return float(((counts - expected) ** 2 / expected).sum())


# Chi-square margins: well above the 1e-6 quantiles (5 df: 35.9, 3 df: 31.3, 8 df: 44.6), so a
# correct build never misses them at these fixed seeds, while a placement or choice off by one
# (one of the places never taken, or one series favoured 2:1) lands far beyond them.
@pytest.mark.parametrize("series, places, margin", [
    ("#######", [0, 1, 2, 3, 4, 5], 40.0),
    ("###.###", [0, 1, 4, 5], 35.0),
    ("##.####", [0, 3, 4, 5], 35.0),
])
def test_placements_of_a_run_are_equally_likely(series, places, margin):
    # One series of 7 steps, runs of 2, a rate that removes exactly one run: each placement
    # inside a stretch of present cells equally likely, no other placement ever taken.
    a = np.array([[[0.0] if c == "#" else [np.nan] for c in series]])
    rate = 2 / series.count("#")
    seeds = 400 * len(places)
    starts = np.zeros(len(series), dtype=np.int64)
    for seed in range(seeds):
        mask = one_run(a, rate, 2, seed)[1][0, :, 0]
        assert mask.sum() == 2
        starts[int(np.argmax(mask))] += 1
    assert np.flatnonzero(starts).tolist() == places
    assert chi_square(starts[places]) < margin


def test_the_series_with_room_are_chosen_uniformly():
    # 5 samples x 2 features of 4 steps, runs of 4, one run: series (1, 0) and (3, 1) have a
    # missing cell so no room; the other 8 series are equally likely (8 * 300 seeds).
    a = np.zeros((5, 4, 2))
    a[1, 2, 0] = a[3, 0, 1] = np.nan
    chosen = np.zeros((5, 2), dtype=np.int64)
    for seed in range(2400):
        mask = one_run(a, 4 / 38, 4, seed)[1]
        assert mask.sum() == 4
        chosen += mask.any(axis=1)
    assert chosen[1, 0] == chosen[3, 1] == 0
    room = np.ones((5, 2), dtype=bool)
    room[1, 0] = room[3, 1] = False
    assert chi_square(chosen[room]) < 45.0


def test_falling_short_warns_with_both_numbers():
    # 3 series of 6 steps, runs of 4: at rate 0.9 (T = 16: 4 runs) only 3 series have room and
    # the short run has no series left; at rate 0.45 (T = 8: 2 runs) the third series takes
    # nothing but the short run needs none.
    a = np.zeros((3, 6, 1))
    with pytest.warns(ShortfallWarning, match=r"removed 12 of the 16 cells requested: only 3 "
                      r"series have a stretch of 4 present steps for their one run \(4 were "
                      r"needed\)"):
        assert one_run(a, 0.9, 4, 1)[1].sum() == 12
    # T = 14: 3 runs of 4 and a short run of 2 with every series holding a run already.
    with pytest.warns(ShortfallWarning, match=r"removed 12 of the 14 cells requested: no series "
                      r"without a run has a stretch of 2 present steps for the last, shorter run"):
        assert one_run(a, 14 / 18, 4, 1)[1].sum() == 12
    # Room for the short run in a series too short for a full run: it is placed there.
    b = np.zeros((3, 6, 1))
    b[2, 3, 0] = np.nan  # stretches 3 and 2: no run of 4, the short run of 2 fits
    _, mask = one_run(b, 10 / 17, 4, 1)
    assert mask.sum() == 10 and mask[2].sum() == 2


@pytest.mark.parametrize("kw, error, message", [
    (dict(gaps="dropout"), ValueError, r"one_run_per_series applies to time series with "
     r"gaps='runs' only; got gaps='dropout'"),
    (dict(gaps="points"), ValueError, r"gaps='runs' only; got gaps='points'"),
    (dict(gaps="blocks", block_steps=2, block_features=1), ValueError,
     r"gaps='runs' only; got gaps='blocks'"),
    (dict(gaps="runs", run_length=2, one_run_per_series=1), TypeError,
     r"one_run_per_series must be True or False; got 1"),
    (dict(gaps="runs", run_length=2, one_run_per_series="yes"), TypeError,
     r"must be True or False"),
])
def test_refusals_say_what_to_change(kw, error, message):
    kw = {"one_run_per_series": True, **kw}
    a = np.zeros((2, 5, 2))
    for call in (lacuna_kit.ampute, lacuna_kit.plan):
        with pytest.raises(error, match=message):
            call(a, 0.2, "MCAR", **kw)


def test_a_table_call_refuses_the_option():
    for call in (lacuna_kit.ampute, lacuna_kit.plan):
        with pytest.raises(ValueError, match=r"gaps='runs' only; got a call without gaps"):
            call(np.zeros((5, 2)), 0.2, "MCAR", one_run_per_series=True)


def test_a_seeded_result_is_kept_and_planned():
    a = layout(np.random.default_rng(5), 4, 10, 2, 0.2)
    _, mask = one_run(a, 0.3, 3, 11)
    assert np.flatnonzero(mask).tolist() == GOLDEN_ONE_RUN
    plan = lacuna_kit.plan(a, 0.3, "MCAR", gaps="runs", run_length=3, one_run_per_series=True,
                           random_state=11)
    assert plan.cells == {f: int(mask[:, :, f].sum()) for f in range(2)}
    assert plan.target == mask.sum()
    # The default law on the same call differs: the option is not a no-op.
    default = lacuna_kit.ampute(a, 0.3, "MCAR", gaps="runs", run_length=3, random_state=11,
                                return_mask=True)[1]
    assert not np.array_equal(default, mask)


GOLDEN_ONE_RUN = [1, 3, 5, 21, 23, 25, 26, 28, 30, 44, 46, 48, 53, 55, 57, 65, 67, 68, 69, 70, 72]
