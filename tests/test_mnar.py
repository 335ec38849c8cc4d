"""MNAR calls: seeded golden results, the rate check and target count, the cases where a loop
cannot reach its target, empty tables, faults, and properties of larger tables."""

import warnings

import numpy as np
import pandas as pd
import pytest

import lacuna
from support import reference_mnar as ref
from support.generators import MNAR_MODE_IDS, MNAR_MODES, RATE_PREFIX, assert_golden, call, larger_table
from support.outcomes import assert_same_outcomes, mnar_extension_calls, mnar_reference_calls
from support.panics import panic_of
from support.random_source import RandomSource


# ---- golden results -------------------------------------------------------------------------

# Produced once by the extension (and checked against reference_mnar.py) for two successive
# calls, at rates 0.3 and 0.5, of a fresh object on GOLDEN_TABLE; "x" marks a missing cell, rows
# are separated by spaces. Seeded results never change: do not regenerate these.
GOLDEN = [
    ({'mode': 'GM'}, 7, ['..x. x.x. .... x..x ..x. .x.. .xxx ...x', 'x.x. x.xx x.x. x.xx .x.. .xx. .x.x .x.x']),
    ({'mode': 'GM', 'mean': 0.25, 'variance': 0.5}, 11,
     ['..xx xxx. .... .x.x .... x... .xx. ..x.', '.x.. x.x. ..xx .xx. .xx. x..x x.xx xx.x']),
    ({'mode': 'MAX'}, 3, ['..xx x.x. .x.x ..x. .... x... x.x. .x..', '...x xxxx .xx. x.x. ..x. xx.x x.x. .x.x']),
    ({'mode': 'MIN'}, 5, ['x... ..xx x.x. .x.. .x.x ..x. ..x. x...', 'xx.. x.x. x..x xxx. .x.x .xx. ..xx ..xx']),
    ({'mode': 'BLOCK'}, 13, ['...x .xxx xx.x xx.. .x.. .... .... .x..', '.x.x .xx. .x.. .xxx ..x. ..xx .xxx .xxx']),
    ({'mode': 'BLOCK', 'block_size': (1.0, 1.0)}, 17,
     ['.... xxx. xx.x ...x ...x ...x .... xx..', '..xx x.x. x.xx ..xx ..xx ..xx x..x ..xx']),
    ({'mode': 'BLOB'}, 19, ['xxx. x.x. ..x. ..x. .x.. ...x .... .x.x', '.... ..x. x... x.x. xxx. x... .xx. .xx.']),
    ({'mode': 'BLOB', 'n_blobs': 1}, 23,
     ['.xx. xxx. .xx. xx.. x... .... .... ....', 'xx.. .xx. xxx. .xxx .xxx .xxx x... ....']),
]


@pytest.mark.parametrize("kwargs, seed, masks", GOLDEN)
def test_golden_results(kwargs, seed, masks):
    assert_golden(lacuna.MNAR(**kwargs, random_seed=seed), masks)


# ---- the rate check and the target count ----------------------------------------------------

@pytest.mark.parametrize("limit, shape, rate, largest, removed", [
    (0.8, (10, 4), 0.7, "0.6000000000000001", 25),  # 40 * 0.6000000000000001 rounds above 24
    (0.8, (5, 1), 0.5, "0", 0),                     # one column: nothing may go
    (1.0, (10, 4), 0.75, None, 30),                 # exactly the largest rate: no warning
    (0.8, (10, 4), float("nan"), None, 0),
    (0.8, (10, 4), -0.5, None, 0),
    (0.8, (10, 3), 0.25, None, 8),                  # ceil(7.5)
])
@pytest.mark.parametrize("kwargs", [dict(mode="MAX"), dict(mode="GM"), dict(mode="BLOCK")])
def test_rate_check_and_target(kwargs, limit, shape, rate, largest, removed):
    table = np.arange(np.prod(shape), dtype=float).reshape(shape) * 1.5
    result, issued = call(lacuna.MNAR(**kwargs, max_missing_per_column=limit, random_seed=1), table, rate)
    assert issued == ([RATE_PREFIX + largest] if largest else [])
    assert np.isnan(result).sum() == removed


# ---- loops that cannot reach their target ---------------------------------------------------

def short(placed, target):
    return f"Generation stopped early: removed {placed} of the {target} requested cells"


ALL_NAN = np.full((5, 3), np.nan)
MOSTLY_NAN = np.array([[1.0, np.nan, 2.0], [np.nan, np.nan, 3.0], [4.0, np.nan, np.nan], [np.nan, 5.0, np.nan]])


@pytest.mark.parametrize("kwargs, mode", MNAR_MODES, ids=MNAR_MODE_IDS)
@pytest.mark.parametrize("table, limit, rate, warnings_wanted, removed", [
    # 3 x 3 at the largest rate of limit 1.0: T = ceil(9 * 0.6666666666666667) = 7, but only 6
    # cells are not protected.
    (np.arange(9.0).reshape(3, 3), 1.0, 1.0, [RATE_PREFIX + "0.6666666666666667"], None),
    (ALL_NAN, 0.8, 0.3, [short(0, 5)], 0),
], ids=["target above the cells left", "nothing left at all"])
def test_unreachable_target_ends_with_warning(kwargs, mode, table, limit, rate, warnings_wanted, removed):
    generator = lacuna.MNAR(**kwargs, max_missing_per_column=limit, random_seed=5)
    result, issued = call(generator, table, rate)
    want, want_issued = ref.mnar_call(mode, limit, RandomSource(5), table, rate)
    assert issued == want_issued
    assert issued[:len(warnings_wanted)] == warnings_wanted
    if kwargs["mode"] != "BLOB":
        # Value and block modes stop exactly when every eligible cell is gone.
        eligible = 6 if removed is None else removed
        assert issued[-1] == short(eligible, 7 if removed is None else 5)
    assert np.array_equal(np.isnan(result), np.isnan(want))


@pytest.mark.parametrize("kwargs, mode", MNAR_MODES, ids=MNAR_MODE_IDS)
def test_partly_missing_input_runs_out(kwargs, mode):
    outcome = mnar_extension_calls(mode, 1.0, 99, [(MOSTLY_NAN, 0.6)])
    assert_same_outcomes(outcome, mnar_reference_calls(mode, 1.0, 99, [(MOSTLY_NAN, 0.6)]))
    if kwargs["mode"] != "BLOB":
        assert outcome[0][1][-1].startswith("Generation stopped early: removed ")


def test_no_blobs_removes_nothing_and_warns():
    table = np.arange(20.0).reshape(5, 4)
    result, issued = call(lacuna.MNAR(mode="BLOB", n_blobs=0, random_seed=2), table, 0.3)
    assert issued == [short(0, 6)]
    assert np.array_equal(result, table)


def test_stop_warning_raising_is_a_panic():
    generator = lacuna.MNAR(mode="MAX", random_seed=2)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        message = panic_of(lambda: generator(ALL_NAN, 0.3))
    assert message.startswith("Something went wrong..: ")


# ---- empty tables ---------------------------------------------------------------------------

@pytest.mark.parametrize("kwargs, mode", MNAR_MODES, ids=MNAR_MODE_IDS)
@pytest.mark.parametrize("shape, issued", [((0, 3), []), ((3, 0), [RATE_PREFIX + "-inf"]),
                                           ((0, 0), [RATE_PREFIX + "-inf"])])
def test_empty_tables_come_back_unchanged(kwargs, mode, shape, issued):
    empty = np.zeros(shape)
    follow = np.arange(24.0).reshape(6, 4)
    calls = [(empty, 0.3), (follow, 0.3)]
    outcome = mnar_extension_calls(mode, 0.8, 8, calls)
    assert outcome[0][1] == issued
    assert outcome[0][0].shape == shape
    # The next call shows that the empty call made exactly the draws of `fix`.
    assert_same_outcomes(outcome, mnar_reference_calls(mode, 0.8, 8, calls))


def test_empty_frame_comes_back_unchanged():
    frame = pd.DataFrame({"a": pd.Series([], dtype=float), "b": pd.Series([], dtype=object)})
    result, _ = call(lacuna.MNAR(mode="MIN", random_seed=1), frame, 0.5)
    assert list(result.columns) == ["a", "b"] and len(result) == 0


# ---- faults ---------------------------------------------------------------------------------

@pytest.mark.parametrize("kwargs, table, message", [
    (dict(mode="GM"), np.array([[np.inf, 1.0], [-np.inf, 2.0], [0.0, 3.0]]), "Sample is nan"),  # 0 * inf
    (dict(mode="GM", mean=1.5), np.arange(12.0).reshape(6, 2), "index out of range"),
])
def test_faults(kwargs, table, message):
    generator = lacuna.MNAR(**kwargs, random_seed=4)
    assert panic_of(lambda: call(generator, table, 0.4)).startswith(message)


@pytest.mark.parametrize("table", [
    np.array([[np.nan, 1.0], [np.nan, 2.0], [np.nan, 3.0], [np.nan, 5.0]]),   # a column without values
    np.array([[np.nan, 1.0], [2.0, np.nan], [3.0, 4.0], [5.0, 6.0]]),        # values next to NaN
])
def test_gm_parameters_ignore_missing_cells(table):
    outcome = mnar_extension_calls(("GM", 0.5, 0.5), 0.8, 4, [(table, 0.5)] * 3)
    assert all(not isinstance(result, str) for result, _ in outcome), outcome
    assert_same_outcomes(outcome, mnar_reference_calls(("GM", 0.5, 0.5), 0.8, 4, [(table, 0.5)] * 3))


# ---- larger tables --------------------------------------------------------------------------

@pytest.mark.parametrize("mode, ties", [(m, t) for _, m in MNAR_MODES[:4] for t in (False, True)])
def test_larger_tables_match_reference(mode, ties):
    table = larger_table(150, 5, 3, ties)
    calls = [(table, 0.45), (table, 0.2)]
    assert_same_outcomes(mnar_extension_calls(mode, 0.8, 21, calls), mnar_reference_calls(mode, 0.8, 21, calls))


# Blob growth keeps its cells in bitmaps of the table in row-major order, or hashed when the blob
# is small beside the table. Rows of 64 columns or fewer are searched a word at a time, wider
# ones across words; rows straddle words unless 64 is a multiple of the width. The cases reach
# each of these, with missing cells, and near the cap, where the searches find nothing nearby.
@pytest.mark.parametrize("shape, rate, limit, n_blobs", [
    ((200, 7), 0.45, 0.8, 3),     # rows straddle words
    ((70, 64), 0.3, 0.8, 2),      # one word per row, every bit a column
    ((40, 70), 0.3, 0.8, 3),      # rows wider than a word
    ((60, 9), 0.9, 1.0, 1),       # near the cap: the blob runs out of free cells
    ((3000, 20), 0.003, 0.8, 4),  # small blobs, hashed
    ((500, 130), 0.002, 0.8, 2),  # hashed, rows wider than a word
])
@pytest.mark.once
def test_blobs_match_reference(shape, rate, limit, n_blobs):
    table = larger_table(*shape, 4)
    calls = [(table, rate), (table, rate / 2)]
    mode = ("BLOB", n_blobs)
    assert_same_outcomes(mnar_extension_calls(mode, limit, 5, calls), mnar_reference_calls(mode, limit, 5, calls))


# Blocks are marked after the last is placed, a band of rows at a time (bands of at least 64
# rows, fewer the wider the table): blocks that span bands, in either memory order. A few
# missing cells only: each one makes the transcription reject and shrink blocks.
@pytest.mark.parametrize("shape, block", [((130, 520), (0.5, 0.5)), ((12000, 3), (1.0, 0.3))])
@pytest.mark.parametrize("order", ["C", "F"])
def test_blocks_across_bands_match_reference(shape, block, order):
    rng = np.random.default_rng(6)
    table = rng.normal(size=shape)
    table[rng.integers(0, shape[0], 3), rng.integers(0, shape[1], 3)] = np.nan
    table = np.asarray(table, order=order)
    calls = [(table, 0.4), (table, 0.1)]
    mode = ("BLOCK", *block)
    assert_same_outcomes(mnar_extension_calls(mode, 0.8, 7, calls), mnar_reference_calls(mode, 0.8, 7, calls))


# Tables taller than the rows that the selection samples, so that its bracket comes from a
# sample: ties around the threshold, a pattern that the evenly spaced sample misreads (every
# third row small), sorted columns, and missing cells.
def tall_table(kind, rows=49152):
    rng = np.random.default_rng(8)
    r = np.arange(rows, dtype=float)[:, None]
    table = {
        "normal": lambda: rng.normal(size=(rows, 3)),
        "ties": lambda: rng.integers(-2, 3, size=(rows, 3)).astype(float),
        "every third": lambda: np.where(r % 3 == 0, -1.0, 1.0) * (1 + rng.random((rows, 3))),
        "sorted": lambda: np.hstack([r, -r, r % 7]),
    }[kind]()
    table[rng.random(table.shape) < 0.02] = np.nan
    return table


def first_candidates_by_sorting(mode, table, seed, rate):
    """The value loop with one sample per column: its plan replayed on counts with the reference
    random source, then each column's first candidates by sorting (key, row)."""
    rows, cols = table.shape
    source = RandomSource(seed)
    values = [[float(v) for v in row] for row in table]
    parameters = ref.gm_parameters(values, rows, cols, mode[1], mode[2]) if mode[0] == "GM" else None
    protected = np.array(ref.fix(rows, cols, source, mode))
    candidate = ~np.isnan(table) & (protected[:, None] != np.arange(cols))
    left = candidate.sum(axis=0)
    picks, samples = [0] * cols, [0.0] * cols
    target, placed = int(np.ceil(rows * cols * rate)), 0
    while placed < target:
        remaining = target - placed
        chosen = source.choose_distinct(cols, remaining) if remaining < cols else range(cols)
        drawn = [source.draw_normal(*parameters[j]) if mode[0] == "GM" else 0.0 for j in chosen]
        for j, sample in zip(chosen, drawn):
            if picks[j] < left[j]:
                picks[j], samples[j], placed = picks[j] + 1, sample, placed + 1
    removed = np.zeros_like(candidate)
    for j in range(cols):
        rows_here = np.flatnonzero(candidate[:, j])
        keys = [ref.order_key(mode[0], table[r, j], samples[j]) for r in rows_here]
        removed[rows_here[np.lexsort((rows_here, keys))[:picks[j]]], j] = True
    return removed


@pytest.mark.parametrize("mode, kind", [(("MAX",), "normal"), (("MIN",), "ties"), (("MAX",), "every third"),
                                        (("MIN",), "sorted"), (("GM", 0.5, 0.0), "ties"),
                                        (("GM", 0.3, 0.0), "every third")])
@pytest.mark.once
def test_tall_tables_take_the_first_candidates(mode, kind):
    table = tall_table(kind)
    for data in (table, np.asfortranarray(table)):
        result, issued = call(lacuna.MNAR(**dict(zip(("mode", "mean", "variance"), mode)), random_seed=4), data, 0.3)
        assert issued == []
        assert np.array_equal(np.isnan(result) & ~np.isnan(table), first_candidates_by_sorting(mode, table, 4, 0.3))


@pytest.mark.parametrize("mode", [("MAX",), ("MIN",), ("GM", 0.5, 0.0)])
@pytest.mark.once
def test_wide_tall_tables_take_the_first_candidates(mode):
    # Nine columns: a row-major table is counted four adjacent columns at a time, the last group
    # overlapping the one before it; ties, signs and NaN in every group.
    table = np.hstack([tall_table("ties"), tall_table("every third"), tall_table("sorted")])
    expected = first_candidates_by_sorting(mode, table, 4, 0.3)
    for data in (table, np.asfortranarray(table)):
        result, issued = call(lacuna.MNAR(**dict(zip(("mode", "mean", "variance"), mode)), random_seed=4), data, 0.3)
        assert issued == []
        assert np.array_equal(np.isnan(result) & ~np.isnan(table), expected)


@pytest.mark.parametrize("kwargs", [kwargs for kwargs, _ in MNAR_MODES], ids=MNAR_MODE_IDS)
@pytest.mark.parametrize("rate", [0.3, 0.7])
def test_larger_table_properties(kwargs, rate):
    table = larger_table(400, 7, 11)
    before = table.copy()
    result, issued = call(lacuna.MNAR(**kwargs, max_missing_per_column=1.0, random_seed=6), table, rate)
    assert np.array_equal(table, before, equal_nan=True)
    assert issued == []
    new = np.isnan(result) & ~np.isnan(table)
    assert not (np.isnan(table) & ~np.isnan(result)).any()
    if kwargs["mode"] != "BLOB":
        assert new.sum() == int(np.ceil(table.size * rate))
    if kwargs["mode"] == "BLOCK":
        # One whole column is protected: it keeps every value it had.
        assert any(not new[:, j].any() for j in range(table.shape[1]))
    else:
        # The protected cell of every row keeps its value.
        assert (~np.isnan(result)[~np.isnan(table).any(axis=1)]).any(axis=1).all()
