"""The native half of the smooth (LOGISTIC) mechanism in lacuna_kit._native: logistic_columns cell
for cell against a plain NumPy transcription (support/reference_logistic.py), its exactly rounded
sums against math.fsum, the logit of MCAR keys (monotone, accurate, the transcription's bits),
and the MAR drivers chosen among allowed columns."""

import math

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

from lacuna_kit import _native
from support import reference_logistic as ref

SHAPES = ["RIGHT", "LEFT", "MID", "TAIL"]


def bits(a):
    return np.asarray(a, dtype=np.float64).view(np.uint64)


# ---- logistic_columns against the transcription ---------------------------------------------

@st.composite
def logistic_cases(draw):
    rows = draw(st.integers(0, 40))
    cols = draw(st.integers(1, 5))
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    # Few distinct values (ties of scores and keys), NaN cells, now and then infinities or a
    # constant column, and a strided view.
    image = np.round(rng.normal(size=(rows, 2 * cols)), int(rng.integers(0, 3)))[:, ::2]
    image[rng.random(image.shape) < draw(st.sampled_from([0.0, 0.2, 0.6]))] = np.nan
    if rows and draw(st.booleans()):
        image[rng.integers(0, rows), rng.integers(0, cols)] = draw(st.sampled_from([np.inf, -np.inf]))
    if draw(st.booleans()):
        image[:, rng.integers(0, cols)] = 2.5
    extra = rng.normal(size=(rows, 2)) * 10.0
    extra[rng.random(extra.shape) < 0.2] = np.nan
    score_of = rng.integers(-1, cols + 2, size=cols)
    if draw(st.booleans()):
        score_of = np.arange(cols)  # MNAR by own values, every column
    picks = rng.integers(0, rows + 2, size=cols).astype(np.uint64)
    protected = rng.integers(0, cols, size=rows).astype(np.uint64) if draw(st.booleans()) else None
    return dict(image=image, score_of=score_of.astype(np.int64), picks=picks,
                shape=draw(st.sampled_from(SHAPES)), strength=draw(st.sampled_from([0.0, 0.7, 3.0, 1e30])),
                seed=draw(st.integers(0, 2**64 - 1)), scores=extra, protected=protected,
                nan_last=draw(st.booleans()))


@given(logistic_cases())
def test_logistic_columns_match_the_transcription(case):
    got = _native.logistic_columns(**case)
    want = ref.logistic_columns(**case)
    np.testing.assert_array_equal(got.mask, want[0])
    np.testing.assert_array_equal(got.removed, want[1])
    np.testing.assert_array_equal(got.candidates, want[2])
    np.testing.assert_array_equal(got.constant, want[3])
    np.testing.assert_array_equal(bits(got.means), bits(want[4]))
    np.testing.assert_array_equal(bits(got.sds), bits(want[5]))
    assert got.mask.sum(axis=0).tolist() == got.removed.tolist()


def test_a_larger_table_in_fortran_order_matches_the_transcription():
    rng = np.random.default_rng(3)
    image = np.asfortranarray(np.round(rng.normal(size=(5000, 4)), 1))
    image[rng.random(image.shape) < 0.1] = np.nan
    case = dict(image=image, score_of=np.array([0, 1, 3, 2]), picks=np.array([1500, 0, 4999, 5000], dtype=np.uint64),
                shape="MID", strength=2.0, seed=99, protected=rng.integers(0, 4, 5000).astype(np.uint64))
    got = _native.logistic_columns(**case)
    np.testing.assert_array_equal(got.mask, ref.logistic_columns(**case)[0])


@pytest.mark.parametrize("shape, strength, nan_last", [("RIGHT", 1.0, False), ("TAIL", 1e9, True), ("LEFT", 0.0, True)])
def test_long_columns_match_the_transcription(shape, strength, nan_last):
    # Long enough that the keys of a sample bound each column's cut: a plain column, one whose
    # sampled rows (the first 64 of every 4096) are unlike the others, so that the bounds miss
    # and the column is selected again from all its candidates, and one of ties and NaN cells.
    rng = np.random.default_rng(17)
    rows = 40_000
    image = np.column_stack([rng.normal(size=rows), np.where(np.arange(rows) % 4096 < 64, 1e6, rng.random(rows)),
                             np.round(rng.normal(size=rows))])
    image[rng.random(rows) < 0.1, 2] = np.nan
    scores = np.where(rng.random((rows, 1)) < 0.05, np.nan, rng.normal(size=(rows, 1)))
    case = dict(image=image, score_of=np.array([0, 1, 3]), picks=np.array([12_000, 8_000, 20_000], dtype=np.uint64),
                shape=shape, strength=strength, seed=5, scores=scores,
                protected=rng.integers(0, 3, rows).astype(np.uint64), nan_last=nan_last)
    got = _native.logistic_columns(**case)
    want = ref.logistic_columns(**case)
    np.testing.assert_array_equal(got.mask, want[0])
    np.testing.assert_array_equal(got.removed, want[1])


@pytest.mark.parametrize("shape", SHAPES)
def test_strength_zero_removes_the_mcar_cells(shape):
    rng = np.random.default_rng(7)
    image = rng.normal(size=(3000, 3)) * 1e300  # whatever the scores, even when their squares overflow
    image[rng.random(image.shape) < 0.3] = np.nan
    image[5, 0] = np.inf
    picks = np.array([10, 900, 2500], dtype=np.uint64)
    got = _native.logistic_columns(image, np.array([0, 1, 2]), picks, shape, 0.0, 21)
    mcar = _native.amputate_columns(image, "MCAR", "MAX", np.ones(3, dtype=bool), picks, 0.5, 0.0, 21)
    np.testing.assert_array_equal(got.mask, mcar.mask)
    # The picks smallest MCAR keys among the present cells, ties to the earlier row.
    for j in range(3):
        rows = np.flatnonzero(~np.isnan(image[:, j]))
        keys = ref.mcar_keys(21, j, len(image))[rows]
        taken = rows[np.lexsort((rows, keys))[: int(picks[j])]]
        assert sorted(np.flatnonzero(got.mask[:, j])) == sorted(taken)


def test_a_strong_score_decides_and_the_shapes_point_where_they_say():
    x = np.arange(1000.0)[:, None]
    for shape, rows in [("RIGHT", range(900, 1000)), ("LEFT", range(0, 100)), ("MID", range(450, 550))]:
        got = _native.logistic_columns(x, np.array([0]), np.array([100], dtype=np.uint64), shape, 1e6, 1)
        assert np.flatnonzero(got.mask[:, 0]).tolist() == list(rows), shape
    tail = _native.logistic_columns(x, np.array([0]), np.array([100], dtype=np.uint64), "TAIL", 1e6, 1)
    assert np.flatnonzero(tail.mask[:, 0]).tolist() == [*range(50), *range(950, 1000)]
    assert tail.means.tolist() == [499.5] and tail.sds.tolist() == [math.sqrt(83333.25)]


def test_the_image_is_never_changed_and_the_second_tier_comes_last():
    image = np.array([[1.0, np.nan], [2.0, 5.0], [3.0, np.nan], [4.0, 1.0]])
    scores = image.copy()
    before = image.copy()
    # Column 0 scored by column 1: rows 0 and 2 have NaN scores, candidates only with nan_last.
    got = _native.logistic_columns(image, np.array([1, -1]), np.array([3, 9], dtype=np.uint64), "RIGHT", 1.0, 4,
                                   nan_last=True)
    assert got.candidates.tolist() == [4, 0] and got.removed.tolist() == [3, 0]
    assert got.mask[[1, 3], 0].all() and got.mask[:, 0].sum() == 3 and not got.mask[:, 1].any()
    plain = _native.logistic_columns(image, np.array([1, -1]), np.array([3, 9], dtype=np.uint64), "RIGHT", 1.0, 4)
    assert plain.candidates.tolist() == [2, 0] and np.flatnonzero(plain.mask[:, 0]).tolist() == [1, 3]
    np.testing.assert_array_equal(bits(image), bits(before))
    np.testing.assert_array_equal(bits(scores), bits(before))


def test_a_column_without_finite_score_is_constant():
    image = np.array([[np.inf, 1.0], [-np.inf, 1.0], [np.nan, 1.0]])
    got = _native.logistic_columns(image, np.array([0, 1]), np.array([1, 1], dtype=np.uint64), "RIGHT", 2.0, 0)
    assert got.constant.tolist() == [True, True]
    assert np.isnan(got.means[0]) and np.isnan(got.sds[0]) and got.means[1] == 1.0 and got.sds[1] == 0.0
    # Constant: the MCAR order (the infinite scores do not count).
    mcar = _native.amputate_columns(image, "MCAR", "MAX", np.ones(2, dtype=bool), np.array([1, 1], dtype=np.uint64),
                                    0.5, 0.0, 0)
    np.testing.assert_array_equal(got.mask, mcar.mask)


def call(**changes):
    args = dict(image=np.zeros((4, 2)), score_of=np.array([0, 1]), picks=np.array([1, 1], dtype=np.uint64),
                shape="RIGHT", strength=1.0, seed=0)
    args.update(changes)
    return _native.logistic_columns(**args)


@pytest.mark.parametrize("changes, message", [
    (dict(score_of=np.array([0, 2])), r"score_of\[1\] is 2"),
    (dict(score_of=np.array([-2, 0])), r"score_of\[0\] is -2"),
    (dict(score_of=np.array([0, 3]), scores=np.zeros((4, 1))), r"score_of\[1\] is 3"),
    (dict(score_of=np.array([0])), "score_of must have one entry per column"),
    (dict(picks=np.array([1], dtype=np.uint64)), "picks must have one entry per column"),
    (dict(shape="UP"), "shape must be"),
    (dict(strength=-1.0), "strength must be a finite number >= 0"),
    (dict(strength=math.nan), "strength must be a finite number >= 0"),
    (dict(strength=math.inf), "strength must be a finite number >= 0"),
    (dict(scores=np.zeros((3, 1))), "scores must have the image's rows"),
    (dict(protected=np.array([0, 1, 2, 0], dtype=np.uint64)), "protected holds a column beyond"),
    (dict(protected=np.array([0], dtype=np.uint64)), "protected must have one entry per row"),
])
def test_bad_arguments_are_refused(changes, message):
    with pytest.raises(ValueError, match=message):
        call(**changes)


# ---- exact sums -------------------------------------------------------------------------------

def exact(values, **kw):
    return _native.exact_sum_value(_native.exact_sum(np.asarray(values, dtype=np.float64), **kw))


TINY = 5e-324
HALF_ULP = 2.0**-53
SUM_CASES = [
    [],
    [0.0, -0.0],
    [1e100, 1.0, -1e100],
    [1.0, HALF_ULP],                     # a tie: to even, 1.0
    [1.0 + 2**-52, HALF_ULP],            # a tie: to even, upwards
    [1.0, HALF_ULP, TINY],               # just above the tie
    [1.0, HALF_ULP, -TINY],              # just below
    [TINY, TINY, -TINY, 2.2250738585072014e-308],  # subnormals and the least normal
    [1.7976931348623157e308, -1.7976931348623157e308, 1.0],
    [1e292, -1e292, 1.7976931348623157e308],
    [-1e-300, 1e300, 3.0, -1e300, 1e-300],
    [0.1] * 10,
    [2.0**1023, -2.0**1023, 2.0**1023, -2.0**1023, 2.0**-1074],
]


@pytest.mark.parametrize("values", SUM_CASES)
def test_exact_sums_are_fsum(values):
    assert bits(exact(values)) == bits(math.fsum(values))
    assert bits(exact(values[::-1])) == bits(exact(values))


@given(st.lists(st.floats(allow_nan=False, allow_infinity=False), max_size=60), st.integers(0, 2**32 - 1))
def test_exact_sums_and_their_merges_are_fsum(values, seed):
    try:
        want = math.fsum(values)
    except OverflowError:
        return
    x = np.array(values, dtype=np.float64)
    # Cancellation: the values and most of their negatives, shuffled.
    rng = np.random.default_rng(seed)
    heavy = np.concatenate([x, -x[rng.random(len(x)) < 0.8]])
    rng.shuffle(heavy)
    assert bits(exact(x)) == bits(want)
    try:
        assert bits(exact(heavy)) == bits(math.fsum(heavy))
    except OverflowError:
        pass  # fsum's partial sums overflowed on the way; the merges below still hold
    # Any split, merged in any grouping, and a state continued, give the same state.
    cuts = np.sort(rng.integers(0, len(heavy) + 1, size=3))
    parts = [_native.exact_sum(p) for p in np.split(heavy, cuts)]
    merged = _native.exact_sum_merge(_native.exact_sum_merge(parts[0], parts[1]),
                                     _native.exact_sum_merge(parts[3], parts[2]))
    whole = _native.exact_sum(heavy)
    np.testing.assert_array_equal(merged, whole)
    continued = _native.exact_sum(heavy[cuts[0]:], state=_native.exact_sum(heavy[:cuts[0]]))
    np.testing.assert_array_equal(continued, whole)
    assert _native.exact_sum_count(whole) == len(heavy)


def test_exact_sum_skips_nan_and_takes_where_center_and_strides():
    x = np.array([1.0, np.nan, 2.5, -7.0, np.nan, 1e-20, 3.0, 4.0])
    where = np.array([True, True, True, False, True, True, True, False])
    state = _native.exact_sum(x, where=where)
    assert _native.exact_sum_count(state) == 4
    assert _native.exact_sum_value(state) == math.fsum([1.0, 2.5, 1e-20, 3.0])
    squares = [(v - 0.3) * (v - 0.3) for v in x if not math.isnan(v)]
    assert exact(x, center=0.3) == math.fsum(squares)
    wide = np.zeros((8, 3))
    wide[:, 1] = x
    assert exact(wide[::-1, 1]) == math.fsum(v for v in x if not math.isnan(v))


def test_long_exact_sums_carry_correctly():
    # Long runs of one sign and of one magnitude make the words carry many times on the way.
    rng = np.random.default_rng(2)
    for x in (np.abs(rng.normal(size=200_000)) * 1e300, rng.normal(size=200_000) * 1e-300,
              np.concatenate([np.full(50_000, 2.0**-1074), np.full(50_000, -(2.0**1000)), np.full(50_000, 2.0**1000)])):
        assert bits(exact(x)) == bits(math.fsum(x))
        half = len(x) // 2
        merged = _native.exact_sum_merge(_native.exact_sum(x[:half]), _native.exact_sum(x[half:]))
        assert bits(_native.exact_sum_value(merged)) == bits(math.fsum(x))
    assert exact(np.full(5000, 1.7976931348623157e308)) == math.inf


def test_exact_sum_overflow_and_infinities():
    big = np.full(4, 1.7976931348623157e308)
    assert exact(big) == math.inf and exact(-big) == -math.inf
    assert exact([1.0, math.inf]) == math.inf
    assert math.isnan(exact([math.inf, -math.inf]))
    assert exact(big, center=0.0) == math.inf  # squares that overflow
    # Past the greatest double on the way, back to the least subnormal (fsum overflows here).
    assert exact([2.0**1023, 2.0**1023, -2.0**1023, -2.0**1023, 5e-324]) == 5e-324
    # Half an ulp of the greatest double is 2^970: below it the sum rounds down, at it (a tie,
    # the greatest double's mantissa odd) up to infinity.
    most = 1.7976931348623157e308
    assert exact([most, math.nextafter(2.0**970, 0)]) == most
    assert exact([most, 2.0**970]) == math.inf and exact([-most, -(2.0**970)]) == -math.inf


def test_a_state_that_exact_sum_did_not_make_is_refused():
    state = _native.exact_sum(np.array([1.0]))
    assert state.dtype == np.int64 and state.shape == (71,)
    bad = state.copy()
    bad[3] = -1
    for wrong in (bad, state[:-1]):
        with pytest.raises(ValueError, match="state"):
            _native.exact_sum_value(wrong)


# ---- the logit of MCAR keys -------------------------------------------------------------------

def key_runs():
    """Dense runs of consecutive j = key >> 12 in many regions, as ascending keys."""
    rng = np.random.default_rng(11)
    top = 2**52
    starts = [0, 2**51 - 150_000, top - 300_000, 2**26, 2**40, 2**50, top - 2**30]
    starts += [int(s) for s in rng.integers(0, top - 300_000, size=8)]
    runs = [np.arange(s, s + 300_000, dtype=np.uint64) for s in sorted(set(starts))]
    j = np.unique(np.concatenate(runs))
    return (j << np.uint64(12)) | rng.integers(0, 4096, size=len(j)).astype(np.uint64)


@pytest.mark.once
def test_the_logit_is_monotone_accurate_and_transcribed():
    keys = key_runs()
    got = _native.key_logits(keys)
    assert len(got) > 4_000_000
    assert (np.diff(got) <= 0).all()  # a larger key never gives a larger logit
    np.testing.assert_array_equal(bits(got), bits(ref.logit(keys)))
    w = ((keys >> np.uint64(12)).astype(np.float64) + 0.5) * 2.0**-52
    low = w < 0.5
    q = np.where(low, (1.0 - w) / w, w / (1.0 - w))
    libm = np.where(low, np.log(q), -np.log(q))
    assert (np.abs(got - libm) <= 2 * np.spacing(np.abs(libm))).all()
    assert got[0] == ref.ratio_log(2.0**53 - 1) and np.isfinite(got).all() and (got != 0).all()


# ---- MAR drivers among allowed columns ----------------------------------------------------------

def reference_driver(image, j, candidates):
    """(driver, fallback): the candidate with the largest |Pearson R| over the rows where both
    hold a number, ties to the earliest; the first candidate when no R is a number."""
    from support.reference_mar import column_mean, correlation

    best, driver = None, candidates[0]
    for u in candidates:
        both = ~np.isnan(image[:, j]) & ~np.isnan(image[:, u])
        x, y = image[both, j].tolist(), image[both, u].tolist()
        r = abs(correlation(x, y, column_mean(x), column_mean(y))) if x else math.nan
        if not math.isnan(r) and (best is None or r > best):
            best, driver = r, u
    return driver, best is None


def driver_table():
    rng = np.random.default_rng(5)
    base = rng.normal(size=300)
    image = np.column_stack([base + 0.3 * rng.normal(size=300), rng.normal(size=300), base,
                             -2 * base + 0.01 * rng.normal(size=300), np.full(300, 3.0), base + rng.normal(size=300)])
    image[rng.random(image.shape) < 0.1] = np.nan
    return image


@pytest.mark.parametrize("allowed", [None, [1, 2, 3, 4], [1, 2, 4], [4], [1, 4], [2, 3]])
def test_drivers_are_chosen_among_the_allowed_columns(allowed):
    image = driver_table()
    listed = np.array([True, False, False, False, False, True])
    may = None if allowed is None else np.isin(np.arange(6), allowed)
    got = _native.choose_drivers(image, listed, may)
    candidates = [u for u in range(6) if not listed[u] and (may is None or may[u])]
    for j in (0, 5):
        assert (int(got.drivers[j]), bool(got.fallback[j])) == reference_driver(image, j, candidates)
    assert not got.fallback[~listed].any()
    # The block path's sums give the same choice.
    state = _native.pair_sums(image, listed)
    state = _native.pair_sums(image, listed, tuple(state), deviations=True)
    blocks = _native.column_drivers(listed, tuple(state), allowed=may)
    np.testing.assert_array_equal(blocks.drivers[listed], got.drivers[listed])
    np.testing.assert_array_equal(blocks.fallback, got.fallback)


def test_every_column_allowed_keeps_the_automatic_drivers():
    image = driver_table()
    listed = np.array([True, False, False, False, False, True])
    counts = np.array([40, 0, 0, 0, 0, 70], dtype=np.uint64)
    chosen = _native.choose_drivers(image, listed, np.ones(6, dtype=bool))
    assert not chosen.fallback.any()
    plain = _native.column_drivers(listed, tuple(_native.pair_sums(
        image, listed, tuple(_native.pair_sums(image, listed)), deviations=True)))
    np.testing.assert_array_equal(plain.drivers[listed], chosen.drivers[listed])
    for mode in ("MAX", "GM"):
        auto = _native.amputate_columns(image, "MAR", mode, listed, counts, 0.5, 0.3, 8)
        given_ = _native.amputate_columns(image, "MAR", mode, listed, counts, 0.5, 0.3, 8, drivers=chosen.drivers)
        np.testing.assert_array_equal(auto.mask, given_.mask)


@pytest.mark.parametrize("driver", [1, 2, 4])
def test_explicit_drivers_order_the_cells(driver):
    image = driver_table()
    listed = np.array([True, False, False, False, False, False])
    drivers = np.array([driver, 0, 0, 0, 0, 0], dtype=np.uint64)
    got = _native.amputate_columns(image, "MAR", "MAX", listed, np.array([50, 0, 0, 0, 0, 0], dtype=np.uint64),
                                   0.5, 0.0, 1, drivers=drivers)
    rows = np.flatnonzero(~np.isnan(image[:, 0]) & ~np.isnan(image[:, driver]))
    want = rows[np.lexsort((rows, -image[rows, driver]))[:50]]
    assert np.flatnonzero(got.mask[:, 0]).tolist() == sorted(want.tolist())


def test_driver_errors():
    image = driver_table()
    listed = np.array([True, False, False, False, False, True])
    with pytest.raises(ValueError, match="allowed column that is not listed"):
        _native.choose_drivers(image, listed, listed.copy())
    state = _native.pair_sums(image, listed)
    with pytest.raises(ValueError, match="allowed column that is not listed"):
        _native.column_drivers(listed, tuple(state), allowed=np.zeros(6, dtype=bool))
    counts = np.ones(6, dtype=np.uint64)
    with pytest.raises(ValueError, match=r"drivers\[0\] is 6"):
        _native.amputate_columns(image, "MAR", "MAX", listed, counts, 0.5, 0.0, 1, drivers=np.full(6, 6, dtype=np.uint64))
    with pytest.raises(ValueError, match="MAR only"):
        _native.amputate_columns(image, "MNAR", "MAX", listed, counts, 0.5, 0.0, 1, drivers=np.zeros(6, dtype=np.uint64))


# ---- the per-block kernels with LOGISTIC keys ----------------------------------------------------

def descending_order_keys(keys):
    b = (np.asarray(keys, dtype=np.float64) + 0.0).view(np.uint64)
    ascending = np.where(b >> np.uint64(63) == 1, ~b, b | np.uint64(1 << 63))
    return ~ascending


@pytest.mark.parametrize("shape, strength, nan_last", [("RIGHT", 1.5, False), ("MID", 0.4, True), ("TAIL", 0.0, False)])
def test_blocks_with_logistic_keys_cut_as_logistic_columns(shape, strength, nan_last):
    # Continuous scores: no two candidates share a double key, so the block kernels (ties by row)
    # and logistic_columns (ties by MCAR key) agree.
    rng = np.random.default_rng(23)
    rows = 3000
    image = rng.normal(size=(rows, 3))
    image[rng.random(image.shape) < 0.1] = np.nan
    protected = rng.integers(0, 3, rows).astype(np.uint64)
    score_of = np.array([0, 2, 1])
    picks = np.array([700, 1500, 10], dtype=np.uint64)
    whole = _native.logistic_columns(image, score_of, picks, shape, strength, 9, protected=protected, nan_last=nan_last)
    # Each column's threshold: the order key of its last pick, from the transcription's keys.
    thresholds = []
    for j in range(3):
        keep = ~np.isnan(image[:, j]) & (protected != j)
        score = image[:, score_of[j]]
        if not nan_last:
            keep &= ~np.isnan(score)
        rows_in = np.flatnonzero(keep)
        x = score[rows_in]
        key = ref.logit(ref.mcar_keys(9, j, rows)[rows_in])
        if not whole.constant[j] and strength != 0:
            key = strength * ref.SHAPES[shape]((x - whole.means[j]) / whole.sds[j]) + key
        order = np.where(np.isnan(x), np.uint64(2**64 - 1), descending_order_keys(key))
        assert len(np.unique(order[~np.isnan(x)])) == np.count_nonzero(~np.isnan(x))
        thresholds.append(np.sort(order)[int(picks[j]) - 1])
    keys = dict(kind="LOGISTIC", columns=[0, 1, 2], by=score_of.astype(np.uint64), seed=9, shape=shape,
                strength=strength, means=whole.means, sds=whole.sds, constant=whole.constant, nan_last=nan_last)
    mask = np.zeros_like(whole.mask)
    below = np.zeros(3, dtype=np.uint64)
    for first, last in [(0, 1000), (1000, 1037), (1037, rows)]:  # blocks of any length
        block, part = image[first:last], protected[first:last]
        counted = _native.key_histogram(block, thresholds=np.array(thresholds), row_offset=first, protected=part, **keys)
        below += counted.below[:, 0]
        marked = _native.mark(block, thresholds=np.array(thresholds), quotas=np.ones(3, dtype=np.uint64),
                              row_offset=first, protected=part, **keys)
        mask[first:last] = marked.mask
    # Below each threshold lie picks - 1 candidates; the one at it is the last pick (a tie would
    # need quotas per block, which a single tie never does here: its block takes it).
    assert below.tolist() == [int(p) - 1 for p in picks]
    np.testing.assert_array_equal(mask, whole.mask)


def test_logistic_keys_of_a_block_need_their_parameters():
    block = np.zeros((4, 2))
    with pytest.raises(ValueError, match="LOGISTIC keys need shape, means, sds and constant"):
        _native.key_histogram(block, "LOGISTIC", [0], [5])
    with pytest.raises(ValueError, match="shape must be"):
        _native.key_histogram(block, "LOGISTIC", [0], [5], shape="UP", means=[0, 0], sds=[1, 1], constant=[0, 0])
