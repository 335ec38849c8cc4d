"""MAR calls: seeded golden results, the worked examples, the cases where the target cannot be
reached, empty tables, faults, and properties and reference checks of larger tables."""

import numpy as np
import pandas as pd
import pytest

import lacuna
from support import reference_mar as ref
from support.generators import RATE_PREFIX, assert_golden, call, larger_table
from support.outcomes import assert_same_outcomes, mar_extension_calls, mar_reference_calls
from support.panics import panic_of
from support.random_source import RandomSource

UNREACHABLE = ref.UNREACHABLE


def missing_rows(result, col):
    return np.flatnonzero(np.isnan(result[:, col])).tolist()


# ---- golden results -------------------------------------------------------------------------

# Produced once by the extension (and checked against reference_mar.py) for two successive
# calls, at rates 0.3 and 0.5, of a fresh object on GOLDEN_TABLE; "x" marks a missing cell, rows
# are separated by spaces. Seeded results never change: do not regenerate these.
GOLDEN = [
    ({'mode': 'GM'}, 7, ['..x. x.x. ..x. x.x. ..x. x.x. x... x...', '..x. xxx. .xx. xxx. ..x. xxx. xx.. xx..']),
    ({'mode': 'GM', 'mean': 0.25, 'variance': 0.5}, 11,
     ['.x.. .xxx .x.x ...x .... .x.x ...x .x..', '.xxx ..x. .xxx .xxx .... .xxx ...x .xxx']),
    ({'mode': 'MAX'}, 3, ['..x. ..xx .... ..xx ..xx ..xx ..xx ....', '.xx. .xxx .... .xxx .xxx .xxx .xxx ....']),
    ({'mode': 'MIN'}, 5, ['.xx. .xx. .xx. .xx. .... ..x. .... .xx.', 'x.xx ..x. ..x. x.xx x..x x.xx x.xx ..x.']),
]


@pytest.mark.parametrize("kwargs, seed, masks", GOLDEN)
def test_golden_results(kwargs, seed, masks):
    assert_golden(lacuna.MAR(**kwargs, random_seed=seed), masks)


# ---- worked examples --------------------------------------------------------------------------
# The seeds are chosen for their permutation of the columns (the first ones are incomplete).

def test_two_of_four_columns_lose_six_cells_each():
    table = np.random.default_rng(0).normal(size=(10, 4))
    result, issued = call(lacuna.MAR(max_missing_per_column=0.8, random_seed=0), table, 0.3)  # order 2, 1, 3, 0
    assert issued == []
    assert np.isnan(result).sum(axis=0).tolist() == [0, 6, 6, 0]


def test_all_columns_incomplete_are_driven_by_column_0():
    # Order 2, 1, 0: column 0 is incomplete too, and its cells turn NaN while it drives the others.
    table = np.random.default_rng(1).normal(size=(10, 3))
    result, issued = call(lacuna.MAR(mode="MAX", random_seed=0), table, 0.6)
    assert issued == [RATE_PREFIX + "0.5333333333333334"]
    assert np.isnan(result).sum(axis=0).tolist() == [5, 6, 6]
    want, _ = ref.mar_call(("MAX",), 0.8, RandomSource(0), table, 0.6)
    assert np.array_equal(result, want, equal_nan=True)


@pytest.mark.parametrize("mode, rows", [("MAX", [1, 3]), ("MIN", [0, 2])])
def test_removal_follows_the_driver(mode, rows):
    table = np.array([[1.0, 10.0], [5.0, 11.0], [3.0, 12.0], [5.0, 13.0]])
    generator = lacuna.MAR(mode=mode, random_seed=2)  # order 1, 0: column 0 drives column 1
    first, = np.flatnonzero(np.isnan(call(generator, table, 0.125)[0]).any(axis=0))
    assert first == 1
    assert missing_rows(call(lacuna.MAR(mode=mode, random_seed=2), table, 0.25)[0], 1) == rows
    # One iteration takes the first row alone: the earlier of two equal values under MAX.
    assert missing_rows(call(lacuna.MAR(mode=mode, random_seed=2), table, 0.125)[0], 1) == rows[:1]


# ---- targets that cannot be reached, and large ones that can ----------------------------------

@pytest.mark.parametrize("kwargs, limit, table, rate", [
    (dict(mode="MAX"), 2.0, np.arange(10.0).reshape(5, 2), 1.0),           # T = 2r, one column of r cells
    (dict(mode="GM"), float("inf"), np.arange(10.0).reshape(5, 2), 0.3),   # no incomplete column at all
    (dict(mode="MIN"), 0.8, np.full((6, 3), np.nan), 0.3),                 # nothing left to remove
    (dict(mode="GM", variance=1.0), 1.0, np.where(np.eye(4) > 0, np.nan, 1.0), 0.5),
])
def test_unreachable_target_raises(kwargs, limit, table, rate):
    before = table.copy()
    with pytest.raises(RuntimeError) as raised:
        lacuna.MAR(**kwargs, max_missing_per_column=limit, random_seed=1)(table, rate)
    assert str(raised.value) == UNREACHABLE
    assert np.array_equal(table, before, equal_nan=True)


def test_draws_of_a_failed_call_stay_made():
    table = np.where(np.eye(4) > 0, np.nan, np.arange(16.0).reshape(4, 4))
    calls = [(table, 0.5), (np.arange(12.0).reshape(4, 3), 0.3)]
    mode = ("GM", 0.5, 0.4)
    extension = mar_extension_calls(mode, 1.0, 5, calls)
    assert extension[0][0] == "runtime: " + UNREACHABLE
    assert_same_outcomes(extension, mar_reference_calls(mode, 1.0, 5, calls))


def test_large_reachable_target_is_met():
    # One incomplete column loses 1,200,000 cells, far more iterations than any fixed limit.
    table = np.random.default_rng(2).normal(size=(2_000_000, 2))
    result = lacuna.MAR(mode="MAX", random_seed=1)(table, 0.3)
    missing = np.isnan(result)
    assert missing.sum() == 1_200_000
    (col,) = np.flatnonzero(missing.any(axis=0))
    driver = table[:, 1 - col]
    # The driver's 1,200,000 largest values, found by sorting.
    assert np.array_equal(np.flatnonzero(missing[:, col]), np.sort(np.argsort(-driver, kind="stable")[:1_200_000]))


# ---- empty tables, faults ---------------------------------------------------------------------

@pytest.mark.parametrize("shape, issued", [((0, 3), []), ((5, 0), [RATE_PREFIX + "-inf"]), ((0, 0), [RATE_PREFIX + "-inf"])])
@pytest.mark.parametrize("mode", ["GM", "MAX", "MIN"])
def test_empty_tables_come_back_unchanged(shape, issued, mode):
    table = np.empty(shape)
    result, got = call(lacuna.MAR(mode=mode, random_seed=1), table, 0.3)
    assert got == issued
    assert result.shape == shape and result is not table
    frame = pd.DataFrame(np.empty(shape), columns=[f"c{i}" for i in range(shape[1])])
    assert call(lacuna.MAR(mode=mode), frame, 0.3)[0].shape == shape


def test_more_incomplete_columns_than_columns_is_no_fault():
    # A negative per-column limit and a rate far below it ask for 20 incomplete columns of 4.
    table = np.arange(12.0).reshape(3, 4)
    result, issued = call(lacuna.MAR(max_missing_per_column=-1.0, random_seed=1), table, -5.0)
    assert issued == [] and np.array_equal(result, table)


@pytest.mark.parametrize("kwargs, message", [
    (dict(mean=1.5), "index out of range"),
    # GM parameters skip missing cells, so only a NaN parameter makes a NaN sample.
    (dict(variance=float("nan")), "Sample is nan"),
])
def test_faults(kwargs, message):
    table = np.array([[np.nan, 1.0, 2.0], [1.0, 2.0, 0.0], [2.0, 0.5, 1.0], [3.0, 0.0, 4.0]])
    assert panic_of(lambda: lacuna.MAR(**kwargs, random_seed=0)(table, 0.3)).startswith(message)


# ---- larger tables ----------------------------------------------------------------------------

@pytest.mark.parametrize("mode", [("GM", 0.5, 0.0), ("GM", 0.3, 0.8), ("GM", 0.5, 2.0), ("MAX",), ("MIN",)])
@pytest.mark.parametrize("kind", ["plain", "ties", "column 0 drives"])
def test_larger_tables_match_reference(mode, kind):
    table = larger_table(120, 5, 3, ties=kind == "ties")
    if kind == "column 0 drives":
        # Every column holds a NaN, so every correlation is NaN and column 0 drives them all.
        table[np.arange(5), np.arange(5)] = np.nan
    table[:, 4] = table[:, 2] * -2.0  # a tie in correlation magnitude
    calls = [(table, 0.45), (table, 0.2), (table, 0.7)]
    assert_same_outcomes(mar_extension_calls(mode, 0.8, 21, calls), mar_reference_calls(mode, 0.8, 21, calls))


def test_wide_table_matches_reference():
    # Enough pairs that the correlations are shared out among the workers.
    table = np.random.default_rng(4).integers(-3, 4, size=(40, 300)).astype(float)
    calls = [(table, 0.3)]
    assert_same_outcomes(mar_extension_calls(("MAX",), 0.8, 2, calls), mar_reference_calls(("MAX",), 0.8, 2, calls))


# Taller than the rows that a selection samples, so that its bracket comes from a sample.
@pytest.mark.parametrize("mode", ["MAX", "MIN", "GM"])
@pytest.mark.parametrize("ties", [False, True])
def test_tall_tables_take_the_first_candidates(mode, ties):
    rng = np.random.default_rng(3)
    rows = 40000
    driver = rng.integers(-3, 4, size=rows).astype(float) if ties else rng.normal(size=rows)
    table = np.column_stack([driver, driver * 0.5 + rng.normal(size=rows), rng.normal(size=rows)])
    table[rng.random(rows) < 0.05, 1] = np.nan
    # Seed 4 orders the columns 0, 2, 1 ... the incomplete columns come from the seed; find them.
    for seed in range(4):
        result = lacuna.MAR(mode=mode, random_seed=seed)(table, 0.2)
        new = np.isnan(result) & ~np.isnan(table)
        if not new[:, 1].any():
            continue
        # Column 1 correlates with column 0 only; its cells go in the driver's order.
        candidates = np.flatnonzero(~np.isnan(table[:, 1]))
        values = table[candidates, 0]
        if mode == "GM":
            centre = np.median(table[candidates, 1])
            keys = (values - centre) ** 2
        else:
            keys = -values if mode == "MAX" else values
        taken = candidates[np.lexsort((candidates, keys))[:new[:, 1].sum()]]
        assert np.array_equal(np.flatnonzero(new[:, 1]), np.sort(taken))
        return
    pytest.fail("no seed made column 1 incomplete")


@pytest.mark.parametrize("kwargs", [dict(mode="GM"), dict(mode="GM", variance=0.5), dict(mode="MAX"),
                                    dict(mode="MIN")], ids=str)
@pytest.mark.parametrize("rate", [0.3, 0.6])
def test_larger_table_properties(kwargs, rate):
    table = larger_table(400, 7, 11)
    before = table.copy()
    result, issued = call(lacuna.MAR(**kwargs, max_missing_per_column=1.0, random_seed=6), table, rate)
    assert np.array_equal(table, before, equal_nan=True)
    assert issued == []
    new = np.isnan(result) & ~np.isnan(table)
    assert not (np.isnan(table) & ~np.isnan(result)).any()
    assert new.sum() == int(np.ceil(table.size * rate))
    incomplete = new.any(axis=0)
    assert incomplete.sum() == int(np.ceil(7 * rate))
    # The other columns keep every cell; cells go evenly over the incomplete ones.
    assert np.array_equal(result[:, ~incomplete], table[:, ~incomplete], equal_nan=True)
    assert new[:, incomplete].sum(axis=0).max() - new[:, incomplete].sum(axis=0).min() <= 1
