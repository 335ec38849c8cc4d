"""MCAR through lacuna_kit.ampute: every cell of a column equally likely to go, whatever its
value or row, the count exact; per column the cells with the smallest MCAR keys (a key per
cell, so a column's cells do not depend on the other columns or on how the table is split),
in the table form MNAR MAX's plan of counts and protected cells. The keys themselves are
compared with their transcription in test_kit_native.py."""

from __future__ import annotations

import numpy as np
import pytest

pytest.importorskip("lacuna_kit._native", reason="the kit's native module is not built")

from lacuna_kit import ampute  # noqa: E402


def test_mcar_table_form_has_mnar_max_counts_and_keeps_a_cell_per_row():
    array = np.random.default_rng(8).normal(size=(40, 5))
    array[::7, 2] = np.nan
    _, mcar = ampute(array, 0.35, "MCAR", random_state=21, return_mask=True)
    _, by_max = ampute(array, 0.35, "MNAR", mode="MAX", random_state=21, return_mask=True)
    np.testing.assert_array_equal(mcar.sum(axis=0), by_max.sum(axis=0))
    assert ((~np.isnan(array)) & ~mcar).any(axis=1).all()
    assert not np.array_equal(mcar, by_max)


def test_mcar_keys_of_a_column_do_not_depend_on_the_other_columns():
    array = np.random.default_rng(1).normal(size=(50, 3))
    alone = ampute(array, {0: 0.4}, "MCAR", random_state=77, return_mask=True)[1]
    together = ampute(array, {0: 0.4, 2: 0.9}, "MCAR", random_state=77, return_mask=True)[1]
    np.testing.assert_array_equal(alone[:, 0], together[:, 0])


def test_placement_is_uniform_over_rows_and_blind_to_values():
    # 400 seeds on one 1,000-row column at rate 0.25: each row goes in Binomial(400, 0.25) of
    # them (mean 100, sd 8.66). The chi-square of the row frequencies has 999 degrees of freedom
    # (mean 999, sd 44.7), bounded here at mean + 6 sd; the correlation of a row's frequency with
    # its value (sd about 0.032 under MCAR) at 0.15. MAX would give a correlation near 0.87.
    rows, seeds, rate = 1000, 400, 0.25
    values = np.random.default_rng(0).lognormal(size=(rows, 1))
    hits = np.zeros(rows)
    for seed in range(seeds):
        mask = ampute(values, {0: rate}, "MCAR", random_state=seed, return_mask=True)[1]
        assert mask.sum() == rows * rate
        hits += mask[:, 0]
    expected = seeds * rate
    chi_square = float(((hits - expected) ** 2 / (expected * (1 - rate))).sum())
    assert chi_square < 999 + 6 * 44.7
    assert abs(np.corrcoef(hits, values[:, 0])[0, 1]) < 0.15
    assert abs(np.corrcoef(hits, np.arange(rows))[0, 1]) < 0.15


def test_missing_cells_are_never_counted_or_chosen():
    # Only present cells are candidates; the count is of the present cells.
    values = np.arange(40.0).reshape(20, 2)
    values[::2, 0] = np.nan
    out, mask = ampute(values, {0: 0.5, 1: 0.5}, "MCAR", random_state=3, return_mask=True)
    assert mask[::2, 0].sum() == 0
    assert mask[:, 0].sum() == 5 and mask[:, 1].sum() == 10
    np.testing.assert_array_equal(np.isnan(out), np.isnan(values) | mask)


def test_rows_side_by_side_give_the_cells_of_columns_apart():
    # A C-ordered table is scanned a row at a time, each column's bounds set from a guess of its
    # eligible count (every cell a number) before the count is known; a Fortran-ordered one column
    # by column, after counting. Columns far from the guess (mostly missing) are selected again,
    # and both give the same cells.
    rng = np.random.default_rng(4)
    rows = 200_000
    table = rng.normal(size=(rows, 5))
    for j, share in enumerate([0.5, 0.95, 0.999, 1.0], start=1):
        table[rng.random(rows) < share, j] = np.nan
    for rate in (0.02, 0.3, 0.9):
        by_rows = ampute(table, rate, "MCAR", random_state=5, return_mask=True)
        by_columns = ampute(np.asfortranarray(table), rate, "MCAR", random_state=5, return_mask=True)
        np.testing.assert_array_equal(by_rows[1], by_columns[1])
        np.testing.assert_array_equal(by_rows[0].view(np.uint64), by_columns[0].view(np.uint64))
        assert by_rows[1].sum() > 0 and not (by_rows[1] & np.isnan(table)).any()
