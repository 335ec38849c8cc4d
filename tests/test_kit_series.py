"""Time series through lacuna_kit.ampute: arrays [samples, steps, features] and 2-D tables with
time_axis=0. Points are the per-column form on the samples*steps by features table; runs remove
exactly floor(rate * eligible + 0.5) cells as runs of run_length consecutive present steps inside
one series (one shorter run at most), placed uniformly, never over a missing cell; dropout removes
as many as suffixes of series."""

from __future__ import annotations

import itertools
import math
import warnings

import numpy as np
import pandas as pd
import pytest

pytest.importorskip("lacuna_kit._native", reason="the kit's native module is not built")

import lacuna_kit  # noqa: E402
from lacuna_kit import ShortfallWarning, ampute  # noqa: E402
from support.reference_series import reference_dropout, reference_runs  # noqa: E402


def with_gaps(rng, shape, share):
    """A float array of `shape` with about `share` of its cells missing, as points and as runs
    of a few steps."""
    a = rng.normal(size=shape)
    a[rng.random(shape) < share / 2] = np.nan
    samples, steps, features = shape
    for _ in range(int(share * samples * features)):
        s, f = rng.integers(samples), rng.integers(features)
        t = rng.integers(steps)
        a[s, t:t + rng.integers(1, 4), f] = np.nan
    return a


def stretch_lengths(cells):
    """The lengths of the maximal stretches of True in a 1-D bool array."""
    padded = np.concatenate([[0], cells.astype(np.int8), [0]])
    change = np.diff(padded)
    return np.flatnonzero(change == -1) - np.flatnonzero(change == 1)


# ---- points: the per-column form on the reshaped table ---------------------------------------

@pytest.mark.parametrize("mechanism, extra, features", [
    ("MCAR", {}, None),
    ("MNAR", {"mode": "MAX"}, [0, 2]),
    ("MNAR", {"mode": "LOGISTIC", "strength": 2.0}, None),
    ("MAR", {"mode": "MIN"}, [1, 2]),
])
def test_points_are_the_per_column_form_on_the_reshaped_table(mechanism, extra, features):
    a = with_gaps(np.random.default_rng(3), (7, 11, 4), 0.2)
    flat = a.reshape(77, 4)
    listed = features if features is not None else [0, 1, 2, 3]
    result, mask = ampute(a, 0.3, mechanism, features=features, random_state=9,
                          return_mask=True, **extra)
    expected, expected_mask = ampute(flat, 0.3, mechanism, columns=listed, random_state=9,
                                     return_mask=True, **extra)
    assert result.shape == mask.shape == a.shape
    np.testing.assert_array_equal(mask, expected_mask.reshape(a.shape))
    np.testing.assert_array_equal(result, expected.reshape(a.shape))
    plan = lacuna_kit.plan(a, 0.3, mechanism, features=features, random_state=9, **extra)
    assert plan.cells == {f: int(mask[:, :, f].sum()) for f in range(4)}


def test_points_of_a_frame_with_time_axis_0_and_an_integer_array():
    frame = pd.DataFrame({"hr": np.arange(20.0), "bp": pd.array(range(20), dtype="Int64")})
    out = ampute(frame, {"bp": 0.25}, "MCAR", time_axis=0, random_state=4)
    assert out.dtypes.tolist() == frame.dtypes.tolist() and out["bp"].isna().sum() == 5
    ints = np.arange(60).reshape(3, 10, 2)
    result, mask = ampute(ints, 0.5, "MNAR", mode="MAX", random_state=1, return_mask=True)
    assert result.dtype == np.float64 and mask.sum() == 30
    # MAX over the samples*steps table: each feature's 15 largest values, the last 15 rows.
    assert np.isnan(result.reshape(30, 2)[15:]).all()


# ---- runs: exact counts, shapes and where runs may lie ----------------------------------------

def check_runs(a, rate, run_length, features, seed):
    """Amputes runs and checks every rule; returns the mask."""
    listed = list(range(a.shape[2])) if features is None else features
    eligible = int((~np.isnan(a[:, :, listed])).sum())
    target = math.floor(rate * eligible + 0.5)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result, mask = ampute(a, rate, "MCAR", gaps="runs", run_length=run_length,
                              features=features, random_state=seed, return_mask=True)
    removed = int(mask.sum())
    short = [w for w in caught if issubclass(w.category, ShortfallWarning)]
    if removed < target:
        assert len(short) == 1 and f"removed {removed} of the {target} cells" in str(short[0].message)
    else:
        assert removed == target and not short
    assert result.shape == mask.shape == a.shape
    assert not (mask & np.isnan(a)).any()
    np.testing.assert_array_equal(np.isnan(result), np.isnan(a) | mask)
    unlisted = [f for f in range(a.shape[2]) if f not in listed]
    assert not mask[:, :, unlisted].any()
    # Runs may touch each other, so each maximal stretch is a sum of runs: a multiple of L but
    # for the one that holds the short run of T - R*L cells.
    odd = [n for s, f in itertools.product(range(a.shape[0]), listed)
           for n in stretch_lengths(mask[s, :, f]) if n % run_length]
    assert len(odd) <= 1
    if odd:
        assert odd[0] % run_length == target % run_length
    return mask


def test_runs_are_exact_and_lie_inside_series_over_random_layouts():
    rng = np.random.default_rng(2024)
    for case in range(80):
        shape = (int(rng.integers(1, 6)), int(rng.integers(1, 30)), int(rng.integers(1, 4)))
        a = with_gaps(rng, shape, float(rng.choice([0.0, 0.1, 0.4])))
        features = None if rng.random() < 0.5 else sorted(
            rng.choice(shape[2], size=int(rng.integers(1, shape[2] + 1)), replace=False).tolist())
        rate = float(rng.choice([0.0, 0.05, 0.3, 0.6, 0.9, rng.random() * 0.9]))
        check_runs(a, rate, int(rng.integers(1, 7)), features, seed=case)


def test_runs_fall_short_with_both_numbers_where_room_runs_out():
    a = np.zeros((2, 9, 1))
    a[:, 2::3] = np.nan  # stretches of 2 steps: no room for runs of 3
    with pytest.warns(ShortfallWarning, match=r"removed 0 of the 6 cells requested: only 0 runs"):
        ampute(a, 0.5, "MCAR", gaps="runs", run_length=3, random_state=0)
    # Two stretches of 4: a run of 3 in each leaves single cells, no room for the short run of 2.
    b = np.zeros((1, 9, 1))
    b[0, 4] = np.nan
    with pytest.warns(ShortfallWarning, match=r"removed 6 of the 8 cells.*no stretch of 2"):
        ampute(b, 1.0, "MCAR", gaps="runs", run_length=3, random_state=0)


def test_runs_on_a_2d_table_and_the_plan_agree_with_the_call():
    frame = pd.DataFrame({"t": np.arange(40.0), "hr": np.linspace(60, 80, 40),
                          "label": ["x"] * 40})
    out, mask = ampute(frame, 0.4, "MCAR", gaps="runs", run_length=5, time_axis=0,
                       features=["t", "hr"], random_state=8, return_mask=True)
    assert mask.sum() == 32 and not mask[:, 2].any() and out["label"].notna().all()
    for f in (0, 1):
        assert all(n % 5 in (0, 32 % 5) for n in stretch_lengths(mask[:, f]))
    plan = lacuna_kit.plan(frame, 0.4, "MCAR", gaps="runs", run_length=5, time_axis=0,
                           features=["t", "hr"], random_state=8)
    assert plan.cells == {"t": int(mask[:, 0].sum()), "hr": int(mask[:, 1].sum()), "label": 0}
    assert (plan.mode, plan.form, plan.target) == ("RUNS", "series", 32)


# ---- runs: placement and counts follow their laws -----------------------------------------------

def distribution_case(name):
    """(array, rate, run_length, outcome of a mask, probability of each outcome)."""
    if name == "one series, two runs of 2 in 7 steps":
        # The 10 placements of two non-overlapping runs of 2 in 7 steps, equally likely.
        places = [frozenset({p, p + 1, q, q + 1}) for p in range(7) for q in range(p + 2, 6)]
        return (np.zeros((1, 7, 1)), 4 / 7, 2, lambda m: frozenset(np.flatnonzero(m)),
                {p: 1 / len(places) for p in places})
    if name == "run counts by capacity":
        # Capacities 2 (4 steps) and 3 (6 steps), two runs: runs in the first series follow
        # the hypergeometric law, 0: 3/10, 1: 6/10, 2: 1/10.
        a = np.zeros((1, 6, 2))
        a[0, 4:, 0] = np.nan
        return (a, 0.4, 2, lambda m: int(m[0, :, 0].sum()) // 2, {0: 0.3, 1: 0.6, 2: 0.1})
    # One run of 2 uniformly over its 4 places in 5 steps, then the short run of 1 uniformly
    # over the 3 cells left: the masks' law by enumeration.
    law: dict[frozenset[int], float] = {}
    for s in range(4):
        for c in set(range(5)) - {s, s + 1}:
            cells = frozenset({s, s + 1, c})
            law[cells] = law.get(cells, 0.0) + 1 / 12
    return np.zeros((1, 5, 1)), 0.6, 2, lambda m: frozenset(np.flatnonzero(m)), law


@pytest.mark.parametrize("name", ["one series, two runs of 2 in 7 steps",
                                  "run counts by capacity", "a run and the short run"])
def test_placements_follow_their_law(name):
    # 3,000 seeds; the chi-square of the outcome counts against their law, df = outcomes - 1,
    # bounded at df + 10 * sqrt(2 * df) (mean plus 10 sd; the tail beyond it is below 1e-6 for
    # these df), which a uniform placement never reaches with these fixed seeds and a skewed one
    # (a place or a series favoured by a tenth) passes by far.
    a, rate, run_length, outcome, law = distribution_case(name)
    seeds = 3000
    seen = {key: 0 for key in law}
    for seed in range(seeds):
        mask = ampute(a, rate, "MCAR", gaps="runs", run_length=run_length, random_state=seed,
                      return_mask=True)[1]
        key = outcome(mask)
        assert key in seen, f"seed {seed}: an outcome outside the law: {key}"
        seen[key] += 1
    chi2 = sum((seen[k] - seeds * p) ** 2 / (seeds * p) for k, p in law.items())
    df = len(law) - 1
    assert chi2 < df + 10 * math.sqrt(2 * df), (chi2, seen)


def test_runs_are_the_transcription_cell_for_cell():
    # The plain transcription (tests/support/reference_series.py) draws every key with its own
    # ChaCha12 block: the key layout of stream nonce 4 and every rule of the placement.
    rng = np.random.default_rng(77)
    for case in range(12):
        shape = (int(rng.integers(1, 4)), int(rng.integers(2, 14)), int(rng.integers(1, 3)))
        a = with_gaps(rng, shape, 0.15)
        rate, run_length = float(rng.random() * 0.9), int(rng.integers(1, 5))
        features = None if case % 2 else [shape[2] - 1]
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ShortfallWarning)
            mask = ampute(a, rate, "MCAR", gaps="runs", run_length=run_length,
                          features=features, random_state=case * 1000 + 1, return_mask=True)[1]
        np.testing.assert_array_equal(
            mask, reference_runs(a, rate, run_length, features, case * 1000 + 1), err_msg=str(case))


def test_seeded_runs_are_kept():
    # Golden cells of one seeded call: a change here changes every seeded result.
    a = np.zeros((3, 8, 2))
    a[1, 3, 0] = np.nan
    mask = ampute(a, 0.4, "MCAR", gaps="runs", run_length=3, random_state=12345,
                  return_mask=True)[1]
    assert np.flatnonzero(mask).tolist() == GOLDEN_RUNS


def test_the_kernel_over_its_chunks_is_the_staged_draw_over_other_blocks():
    # series_runs works in chunks of about 2**17 listed cells (three here, 8,000 x 20 x 2); the
    # stages on blocks of 7 samples (as the Dask path runs them: slot keys, the cut taking the
    # R smallest, the placement, the short run at the smallest free place) give the same cells.
    from lacuna_kit import _native

    rng = np.random.default_rng(8)
    samples, steps = 8000, 20
    present = ~np.isnan(with_gaps(rng, (samples, steps, 3), 0.1)).reshape(-1, 3)
    features = np.array([0, 2], dtype=np.uint64)
    firsts = range(0, samples, 7)
    blocks = [present[f * steps:(f + 7) * steps] for f in firsts]
    top = (1 << 64) - 1
    for seed, run_length, rate in [(1, 3, 0.3), (2, 4, 0.55), (3, 1, 0.2)]:
        target = math.floor(rate * present[:, [0, 2]].sum() + 0.5)
        done = _native.series_runs(seed, present, steps, features, run_length, target)
        keys = np.concatenate([_native.run_slot_keys(seed, b, steps, f, features, run_length)
                               for b, f in zip(blocks, firsts)])
        runs, short = divmod(target, run_length)
        assert (done.runs, done.capacity) == (runs, keys.size) and len(set(keys)) == keys.size
        cut = int(np.sort(keys)[runs - 1])
        masks = [_native.place_runs(seed, b, steps, f, features, run_length, cut, top, top)
                 for b, f in zip(blocks, firsts)]
        mask = np.concatenate(masks)
        if short:
            places = [_native.short_run_place(seed, b, m, steps, f, features, run_length, short)
                      for b, m, f in zip(blocks, masks, firsts)]
            _, feature, item = min(p for p in places if p is not None)
            mask[item:item + short, feature] = True
        assert done.short_placed == bool(short)
        np.testing.assert_array_equal(done.mask, mask, err_msg=str(seed))


GOLDEN_RUNS = [4, 6, 8, 9, 11, 13, 15, 16, 18, 20, 24, 26, 28, 40, 42, 43, 44, 45, 47]


# ---- dropout: suffixes of series, exact at any rate ---------------------------------------------

def test_dropout_removes_suffixes_exactly_and_is_the_transcription():
    rng = np.random.default_rng(5)
    for case in range(40):
        shape = (int(rng.integers(1, 6)), int(rng.integers(1, 12)), int(rng.integers(1, 4)))
        a = with_gaps(rng, shape, float(rng.choice([0.0, 0.2, 0.5])))
        features = None if case % 3 else [0]
        listed = list(range(shape[2])) if features is None else features
        rate = float(rng.choice([0.0, 0.3, 0.9, 1.0, rng.random()]))
        with warnings.catch_warnings():
            warnings.simplefilter("error")  # dropout never falls short
            result, mask = ampute(a, rate, "MCAR", gaps="dropout", features=features,
                                  random_state=case, return_mask=True)
        present = ~np.isnan(a)
        assert mask.sum() == math.floor(rate * present[:, :, listed].sum() + 0.5)
        assert not (mask & ~present).any() and not np.delete(mask, listed, axis=2).any()
        np.testing.assert_array_equal(np.isnan(result), ~present | mask)
        for s, f in itertools.product(range(shape[0]), listed):
            lost = np.flatnonzero(mask[s, :, f])
            if lost.size:  # every present cell from the first lost step on
                assert (mask[s, lost[0]:, f] == present[s, lost[0]:, f]).all()
        if case < 15:
            np.testing.assert_array_equal(mask, reference_dropout(a, rate, features, case))


def dropout_law():
    """Two series of 4 steps, 5 cells: the first series (by key, either feature) drops from a
    uniform step and the second is cut to the count; if both fall short, the first loses all
    and the second keeps its drawn cells. The law of the cells feature 0 loses."""
    law: dict[int, float] = {}
    for first, d1, d2 in itertools.product((0, 1), range(4), range(4)):
        c1, c2 = 4 - d1, 4 - d2
        lose1, lose2 = (c1, 5 - c1) if c1 + c2 >= 5 else (5 - c2, c2)
        f0 = lose1 if first == 0 else lose2
        law[f0] = law.get(f0, 0.0) + 1 / 32
    return law


def test_dropout_order_and_steps_follow_their_law():
    # 3,000 seeds; the chi-square bound as for the placements above.
    a, law, seeds = np.zeros((1, 4, 2)), dropout_law(), 3000
    seen = {k: 0 for k in law}
    for seed in range(seeds):
        mask = ampute(a, 5 / 8, "MCAR", gaps="dropout", random_state=seed, return_mask=True)[1]
        seen[int(mask[0, :, 0].sum())] += 1
    chi2 = sum((seen[k] - seeds * p) ** 2 / (seeds * p) for k, p in law.items())
    df = len(law) - 1
    assert chi2 < df + 10 * math.sqrt(2 * df), (chi2, seen)


# ---- refusals ------------------------------------------------------------------------------

def cube():
    return np.zeros((2, 5, 3))


@pytest.mark.parametrize("call, error, message", [
    (lambda: ampute(cube(), 0.2, "MNAR", gaps="runs", run_length=2), ValueError,
     r"places its gaps completely at random: pass mechanism='MCAR'"),
    (lambda: ampute(cube(), 0.2, "MCAR", gaps="runs"), ValueError, r"needs run_length"),
    (lambda: ampute(cube(), 0.2, "MCAR", gaps="runs", run_length=0), ValueError,
     r"run_length must be an int >= 1; got 0"),
    (lambda: ampute(cube(), 0.2, "MCAR", gaps="runs", run_length=2.0), TypeError,
     r"run_length must be an int"),
    (lambda: ampute(cube(), 0.2, "MCAR", run_length=2), ValueError,
     r"run_length applies to gaps='runs' only"),
    (lambda: ampute(cube(), 0.2, "MCAR", gaps="blocks"), ValueError,
     r"gaps must be one of 'points', 'runs', 'dropout'.*'blocks' is not offered yet"),
    (lambda: ampute(cube(), 0.2, "MCAR", gaps="dropout", run_length=2), ValueError,
     r"run_length applies to gaps='runs' only; leave it out for dropout"),
    (lambda: ampute(cube(), 0.2, "MAR", gaps="dropout"), ValueError,
     r"gaps='dropout' places its gaps completely at random"),
    (lambda: ampute(cube(), 0.2, "MCAR", gaps="runs", run_length=2, mode="MAX"), ValueError,
     r"mode is not taken with gaps='runs'"),
    (lambda: ampute(cube(), {0: 0.2}, "MCAR", gaps="runs", run_length=2), ValueError,
     r"takes one rate for the listed features"),
    (lambda: ampute(cube(), 20, "MCAR", gaps="runs", run_length=2), ValueError,
     r"for 20% pass 0.2"),
    (lambda: ampute(cube(), 0.2, "MCAR", columns=[0]), ValueError,
     r"columns is not taken by time-series amputation: name the features with features="),
    (lambda: ampute(cube(), {0: 0.2}, "MCAR", features=[0]), ValueError,
     r"either a mapping missing_rate"),
    (lambda: ampute(cube(), 0.2, "MCAR", features=[3]), ValueError,
     r"features: position 3 is out of range; there are 3 features"),
    (lambda: ampute(cube(), 0.2, "MCAR", features=[1, 1]), ValueError, r"listed twice"),
    (lambda: ampute(cube(), 0.2, "MCAR", features="a"), TypeError, r"features must be a list"),
    (lambda: ampute(np.zeros((4, 3)), 0.2, "MCAR", gaps="runs", run_length=2), ValueError,
     r"2-D table with time_axis=0 .*got a 2-D array without time_axis"),
    (lambda: ampute(np.zeros((4, 3)), 0.2, "MCAR", time_axis=1), ValueError,
     r"time_axis of a 2-D table must be 0"),
    (lambda: ampute(cube(), 0.2, "MCAR", time_axis=0), ValueError,
     r"time_axis of a 3-D array \[samples, steps, features\] is 1"),
    (lambda: ampute(np.zeros((2, 3, 2), dtype=bool), 0.2, "MCAR"), TypeError,
     r"a 3-D array must hold real numbers"),
    (lambda: ampute(np.zeros((2, 3, 2, 1)), 0.2, "MCAR"), ValueError,
     r"data must be a 1-D or 2-D array \(or a 3-D array .*\); got a 4-D array"),
    (lambda: lacuna_kit.plan(cube(), 0.2, "MAR", gaps="runs", run_length=2), ValueError,
     r"pass mechanism='MCAR'"),
])
def test_refusals_say_what_to_change(call, error, message):
    with pytest.raises(error, match=message):
        call()
