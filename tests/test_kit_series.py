"""Time series through lacuna_kit.ampute: arrays [samples, steps, features] and 2-D tables with
time_axis=0. Points are the per-column form on the samples*steps by features table; runs remove
exactly floor(rate * eligible + 0.5) cells as runs of run_length consecutive present steps inside
one series (one shorter run at most), placed uniformly, never over a missing cell; blocks remove
as many as rectangles of steps by adjacent listed features inside one sample (the last one
smaller); dropout removes as many as suffixes of series."""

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
from support.reference_series import (  # noqa: E402
    reference_blocks, reference_dropout, reference_runs)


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


def random_layout(rng, most, shares):
    """A random array of at most ``most`` (samples, steps, features) with cells missing (one of
    ``shares``), random listed features (None half the time) and how many are listed."""
    shape = tuple(int(rng.integers(1, n + 1)) for n in most)
    a = with_gaps(rng, shape, float(rng.choice(shares)))
    features = None if rng.random() < 0.5 else sorted(
        rng.choice(shape[2], size=int(rng.integers(1, shape[2] + 1)), replace=False).tolist())
    return a, features, shape[2] if features is None else len(features)


def checked_call(a, rate, features, seed, **gaps):
    """Amputes and checks what every kind of gap keeps: T = floor(rate * eligible + 0.5) cells
    removed, or fewer with one ShortfallWarning that gives both numbers; the data's shape;
    nothing over a cell missing before or outside the listed features. Returns the mask and
    T."""
    listed = list(range(a.shape[2])) if features is None else features
    eligible = int((~np.isnan(a[:, :, listed])).sum())
    target = math.floor(rate * eligible + 0.5)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result, mask = ampute(a, rate, "MCAR", features=features, random_state=seed,
                              return_mask=True, **gaps)
    removed = int(mask.sum())
    short = [w for w in caught if issubclass(w.category, ShortfallWarning)]
    if removed < target:
        assert len(short) == 1 and f"removed {removed} of the {target} cells" in str(short[0].message)
    else:
        assert removed == target and not short
    assert result.shape == mask.shape == a.shape
    assert not (mask & np.isnan(a)).any()
    np.testing.assert_array_equal(np.isnan(result), np.isnan(a) | mask)
    np.testing.assert_array_equal(result[~mask], a[~mask])
    assert not np.delete(mask, listed, axis=2).any()
    return mask, target


# ---- runs: exact counts, shapes and where runs may lie ----------------------------------------

def check_runs(a, rate, run_length, features, seed):
    """Amputes runs and checks every rule; returns the mask."""
    listed = list(range(a.shape[2])) if features is None else features
    mask, target = checked_call(a, rate, features, seed, gaps="runs", run_length=run_length)
    # Runs may touch each other, so each maximal stretch is a sum of runs: a multiple of L but
    # for the one that holds the short run of T - R*L cells.
    odd = [n for s, f in itertools.product(range(a.shape[0]), listed)
           for n in stretch_lengths(mask[s, :, f]) if n % run_length]
    assert len(odd) <= 1
    if odd:
        assert odd[0] % run_length == target % run_length
    return mask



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
    """(array, rate, the gaps' arguments, outcome of a mask, probability of each outcome)."""
    cells = lambda m: frozenset(np.flatnonzero(m))  # noqa: E731
    runs_of_2 = {"gaps": "runs", "run_length": 2}
    if name == "one series, two runs of 2 in 7 steps":
        # The 10 placements of two non-overlapping runs of 2 in 7 steps, equally likely.
        places = [frozenset({p, p + 1, q, q + 1}) for p in range(7) for q in range(p + 2, 6)]
        return np.zeros((1, 7, 1)), 4 / 7, runs_of_2, cells, {p: 1 / len(places) for p in places}
    if name == "one block of 2 x 2 over the free corners":
        # Corners (step 0-2, feature 0-1), all but the one over the missing cell: 1/5 each.
        a = np.zeros((1, 4, 3))
        a[0, 0, 0] = np.nan
        corner = lambda m: tuple(int(i) for i in np.argwhere(m[0])[0])  # noqa: E731
        law = {(t, j): 1 / 5 for t in range(3) for j in range(2) if (t, j) != (0, 0)}
        return a, 4 / 11, {"gaps": "blocks", "block_steps": 2, "block_features": 2}, corner, law
    if name == "two blocks of 2 steps, greedy":
        # Two blocks of 2 x 1 in 5 steps: the corners 0-3 walked in a uniform order, each taken
        # when free; the law of the pair by enumerating the 24 orders.
        law = {}
        for walk in itertools.permutations(range(4)):
            taken: list[int] = []
            for c in walk:
                if len(taken) < 2 and all(abs(c - d) >= 2 for d in taken):
                    taken.append(c)
            key = frozenset(t for c in taken for t in (c, c + 1))
            law[key] = law.get(key, 0.0) + 1 / 24
        return (np.zeros((1, 5, 1)), 4 / 5, {"gaps": "blocks", "block_steps": 2,
                                             "block_features": 1}, cells, law)
    if name == "run counts by capacity":
        # Capacities 2 (4 steps) and 3 (6 steps), two runs: runs in the first series follow
        # the hypergeometric law, 0: 3/10, 1: 6/10, 2: 1/10.
        a = np.zeros((1, 6, 2))
        a[0, 4:, 0] = np.nan
        return a, 0.4, runs_of_2, lambda m: int(m[0, :, 0].sum()) // 2, {0: 0.3, 1: 0.6, 2: 0.1}
    # One run of 2 uniformly over its 4 places in 5 steps, then the short run of 1 uniformly
    # over the 3 cells left: the masks' law by enumeration.
    law: dict[frozenset[int], float] = {}
    for s in range(4):
        for c in set(range(5)) - {s, s + 1}:
            placed = frozenset({s, s + 1, c})
            law[placed] = law.get(placed, 0.0) + 1 / 12
    return np.zeros((1, 5, 1)), 0.6, runs_of_2, cells, law


@pytest.mark.parametrize("name", ["one series, two runs of 2 in 7 steps",
                                  "run counts by capacity", "a run and the short run",
                                  "one block of 2 x 2 over the free corners",
                                  "two blocks of 2 steps, greedy"])
def test_placements_follow_their_law(name):
    # 3,000 seeds; the chi-square of the outcome counts against their law, df = outcomes - 1,
    # bounded at df + 10 * sqrt(2 * df) (mean plus 10 sd; the tail beyond it is below 1e-6 for
    # these df), which a uniform placement never reaches with these fixed seeds and a skewed one
    # (a place or a series favoured by a tenth) passes by far.
    a, rate, gaps, outcome, law = distribution_case(name)
    seeds = 3000
    seen = {key: 0 for key in law}
    for seed in range(seeds):
        mask = ampute(a, rate, "MCAR", random_state=seed, return_mask=True, **gaps)[1]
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
    values = with_gaps(rng, (samples, steps, 3), 0.1).reshape(-1, 3)
    present = ~np.isnan(values)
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
        # With the values, the kernel writes them too, chunk by chunk and the short run last:
        # NaN in the mask, every other cell's bits kept.
        again, amputated = _native.series_runs_values(seed, present, values, steps, features,
                                                      run_length, target)
        assert tuple(again)[1:] == tuple(done)[1:]
        np.testing.assert_array_equal(again.mask, mask, err_msg=str(seed))
        expected = np.where(mask, np.nan, values)
        np.testing.assert_array_equal(amputated.view(np.uint64), expected.view(np.uint64))


GOLDEN_RUNS = [4, 6, 8, 9, 11, 13, 15, 16, 18, 20, 24, 26, 28, 40, 42, 43, 44, 45, 47]


# ---- blocks: exact rectangles of steps by adjacent listed features ----------------------------

def split_into_blocks(cells, length, width, last):
    """The pieces of one sample's mask (steps by listed features) as non-overlapping blocks of
    length x width and at most one piece of the last block's shape (``last`` cells: full steps
    of ``width`` features, then the first ``last % width`` of one more step): (blocks, whether
    the last piece was used), or None when the mask is no such union. Each piece's first cell
    (by step, then feature) is the first cell not yet covered, so only the choice between the
    two shapes branches."""
    full, part = divmod(last, width)
    shapes = [[(dt, dj) for dt in range(length) for dj in range(width)]]
    if last:
        shapes.append([(dt, dj) for dt in range(full) for dj in range(width)]
                      + [(full, dj) for dj in range(part)])

    def split(left, last_left):
        if not left:
            return 0, False
        t, j = min(left)
        for n, shape in enumerate(shapes):
            if n == 1 and not last_left:
                continue
            piece = {(t + dt, j + dj) for dt, dj in shape}
            if piece <= left:
                rest = split(left - piece, last_left and n == 0)
                if rest is not None:
                    return rest[0] + (n == 0), rest[1] or n == 1
        return None

    return split(frozenset(zip(*np.nonzero(cells))), True)


def check_blocks(a, rate, length, width, features, seed):
    """Amputes blocks and checks every rule; returns the mask."""
    listed = list(range(a.shape[2])) if features is None else features
    mask, target = checked_call(a, rate, features, seed, gaps="blocks", block_steps=length,
                                block_features=width)
    removed = int(mask.sum())
    blocks, last = divmod(target, length * width)
    pieces = [split_into_blocks(mask[s][:, listed], length, width, last)
              for s in range(a.shape[0])]
    assert None not in pieces, "a sample's mask is not made of whole blocks"
    whole, lasts = sum(p[0] for p in pieces), sum(p[1] for p in pieces)
    assert whole * length * width + lasts * last == removed
    if removed == target:
        assert whole == blocks and lasts == (last > 0)
    return mask


@pytest.mark.parametrize("kind, seed, cases, most, shares, rates", [
    ("runs", 2024, 80, (5, 29, 3), [0.0, 0.1, 0.4], [0.0, 0.05, 0.3, 0.6, 0.9]),
    ("blocks", 31, 70, (4, 15, 4), [0.0, 0.1, 0.3], [0.0, 0.1, 0.3, 0.6, 0.9]),
])
def test_runs_and_blocks_keep_their_rules_over_random_layouts(kind, seed, cases, most, shares,
                                                              rates):
    rng = np.random.default_rng(seed)
    for case in range(cases):
        a, features, listed = random_layout(rng, most, shares)
        rate = float(rng.choice([*rates, rng.random() * 0.9]))
        if kind == "runs":
            check_runs(a, rate, int(rng.integers(1, 7)), features, seed=case)
        else:
            check_blocks(a, rate, int(rng.integers(1, min(a.shape[1], 4) + 1)),
                         int(rng.integers(1, listed + 1)), features, seed=case)


def test_blocks_move_to_samples_with_room_and_fall_short_with_both_numbers():
    # Sample 0 holds no block of 2 x 2 (feature 0 present at even steps only) but is allotted
    # one of the three whole blocks: it moves to sample 1, which fits three in any order.
    a = np.zeros((2, 8, 2))
    a[0, 1::2, 0] = np.nan
    mask = check_blocks(a, 0.5, 2, 2, None, seed=3)
    assert mask[1].sum() >= 12 and mask.sum() == 14
    b = np.zeros((2, 5, 2))  # one block of 3 x 2 per sample, three needed
    with pytest.warns(ShortfallWarning, match=r"removed 12 of the 20 cells requested: only 2 "
                                              r"blocks of 3 steps by 2 features fit .*\(3 were"):
        ampute(b, 1.0, "MCAR", gaps="blocks", block_steps=3, block_features=2, random_state=0)
    c = np.zeros((1, 9, 1))  # a block of 3 in each stretch of 4, no room for the last 2 cells
    c[0, 4] = np.nan
    with pytest.warns(ShortfallWarning, match=r"removed 6 of the 8 cells.*last block of 2"):
        ampute(c, 1.0, "MCAR", gaps="blocks", block_steps=3, block_features=1, random_state=0)


def test_blocks_are_the_transcription_cell_for_cell():
    rng = np.random.default_rng(91)
    for case in range(14):
        shape = (int(rng.integers(1, 4)), int(rng.integers(2, 12)), int(rng.integers(1, 5)))
        a = with_gaps(rng, shape, 0.15)
        features = None if case % 2 else sorted({0, shape[2] - 1})
        listed = shape[2] if features is None else len(features)
        rate = float(rng.random() * 0.9)
        length, width = int(rng.integers(1, min(shape[1], 3) + 1)), int(rng.integers(1, listed + 1))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ShortfallWarning)
            mask = ampute(a, rate, "MCAR", gaps="blocks", block_steps=length,
                          block_features=width, features=features, random_state=case * 7 + 2,
                          return_mask=True)[1]
        np.testing.assert_array_equal(
            mask, reference_blocks(a, rate, length, width, features, case * 7 + 2),
            err_msg=str(case))


def test_blocks_on_a_2d_table_the_plan_and_a_seeded_result():
    frame = pd.DataFrame({"t": np.arange(30.0), "hr": np.linspace(60, 80, 30),
                          "label": ["x"] * 30, "bp": np.ones(30)})
    out, mask = ampute(frame, 0.4, "MCAR", gaps="blocks", block_steps=4, block_features=2,
                       time_axis=0, features=["t", "hr", "bp"], random_state=8, return_mask=True)
    assert mask.sum() == 36 and not mask[:, 2].any() and out["label"].notna().all()
    plan = lacuna_kit.plan(frame, 0.4, "MCAR", gaps="blocks", block_steps=4, block_features=2,
                           time_axis=0, features=["t", "hr", "bp"], random_state=8)
    assert plan.cells == {c: int(mask[:, n].sum()) for n, c in enumerate(frame.columns)}
    assert (plan.mode, plan.form, plan.target) == ("BLOCKS", "series", 36)
    # Golden cells of one seeded call: a change here changes every seeded result.
    a = np.zeros((3, 8, 3))
    a[1, 3, 0] = np.nan
    golden = ampute(a, 0.45, "MCAR", gaps="blocks", block_steps=3, block_features=2,
                    random_state=12345, return_mask=True)[1]
    assert np.flatnonzero(golden).tolist() == GOLDEN_BLOCKS


GOLDEN_BLOCKS = [7, 8, 10, 11, 13, 14, 15, 16, 18, 19, 21, 22, 34, 35, 37, 38, 40, 41, 43, 44,
                 49, 50, 52, 53, 55, 56, 57, 58, 60, 61, 63, 64]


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
    (lambda: ampute(cube(), 0.2, "MCAR", gaps="holes"), ValueError,
     r"gaps must be one of 'points', 'runs', 'blocks', 'dropout' \(any case\); got 'holes'"),
    (lambda: ampute(cube(), 0.2, "MCAR", gaps="blocks", block_steps=2), ValueError,
     r"gaps='blocks' needs block_steps .* and block_features .*; block_features missing"),
    (lambda: ampute(cube(), 0.2, "MCAR", gaps="blocks"), ValueError,
     r"block_steps and block_features missing"),
    (lambda: ampute(cube(), 0.2, "MCAR", gaps="blocks", block_steps=2, block_features=1.0),
     TypeError, r"block_features must be an int >= 1; got float 1.0"),
    (lambda: ampute(cube(), 0.2, "MCAR", gaps="blocks", block_steps=0, block_features=1),
     ValueError, r"block_steps must be an int >= 1; got 0"),
    (lambda: ampute(cube(), 0.2, "MCAR", gaps="blocks", block_steps=6, block_features=1),
     ValueError, r"block_steps=6 is more than the 5 steps of a sample"),
    (lambda: ampute(cube(), 0.2, "MCAR", gaps="blocks", block_steps=2, block_features=3,
                    features=[0, 2]), ValueError,
     r"block_features=3 is more than the 2 listed features"),
    (lambda: ampute(cube(), 0.2, "MCAR", gaps="runs", run_length=2, block_steps=2), ValueError,
     r"block_steps and block_features apply to gaps='blocks' only; leave them out for runs"),
    (lambda: ampute(np.zeros((4, 3)), 0.2, "MCAR", block_features=2), ValueError,
     r"2-D table with time_axis=0"),
    (lambda: ampute(cube(), 0.2, "MCAR", gaps="blocks", block_steps=2, block_features=1,
                    run_length=2), ValueError,
     r"run_length applies to gaps='runs' only; leave it out for blocks"),
    (lambda: ampute(cube(), 0.2, "MNAR", gaps="blocks", block_steps=2, block_features=1),
     ValueError, r"gaps='blocks' places its gaps completely at random"),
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
