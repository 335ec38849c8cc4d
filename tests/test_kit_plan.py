"""The kit's removal as plan and apply over row blocks (lacuna_kit._plan over the native pieces)
gives the cells of the single-machine call, whatever the split: blocks of one row, empty blocks,
uneven blocks; and a protected draw that takes an extra stream value moves the later blocks on."""

import numpy as np
import pytest

from lacuna_kit import _native, _plan
from support.rejecting import rejecting
from support.random_source import RandomSource
from support.reference_mnar import fix

MASK64 = (1 << 64) - 1


def make_tables():
    rng = np.random.default_rng(16)
    ties = np.round(rng.normal(size=(30, 4)), 1)
    ties[rng.random(ties.shape) < 0.2] = np.nan
    ties[4, 2] = -np.nan
    odd = rng.normal(size=(13, 6))
    odd[:, 1] = np.nan  # a column without values
    odd[:, 3] = 2.5  # a constant column
    odd[[2, 5], 4] = [0.0, -0.0]
    long = rng.integers(0, 5, size=(150, 3)).astype(float)  # many ties across blocks
    long[rng.random(long.shape) < 0.1] = np.nan
    x = rng.normal(size=45)
    noise = rng.normal(size=(45, 4))
    correlated = np.round(np.column_stack([x + noise[:, 0], noise[:, 1], -x + 0.5 * noise[:, 2], 2 * x, noise[:, 3]]), 1)
    return {"ties": ties, "odd": odd, "long": long, "correlated": correlated}


TABLES = make_tables()


def splits(rows):
    cuts = np.sort(np.random.default_rng(rows).integers(0, rows + 1, size=5))
    return {
        "whole": [rows],
        "rows of one": [1] * rows,
        "empty blocks": [0, 2, 0, rows - 2, 0],
        "uneven": np.diff(np.concatenate([[0], cuts, [rows]])).tolist(),
    }


def blocks_of(image, sizes):
    edges = np.cumsum([0] + list(sizes))
    return [image[a:b] for a, b in zip(edges[:-1], edges[1:])]


MODES = [("MNAR", "MAX", 0.5), ("MNAR", "MIN", 0.5), ("MNAR", "GM", 0.5), ("MNAR", "GM", 0.3), ("MCAR", "MAX", 0.5)]
MAR_MODES = [("MAR", "MAX", 0.5), ("MAR", "MIN", 0.5), ("MAR", "GM", 0.5), ("MAR", "GM", 0.8)]


# Every column of "long" holds NaN, so that every MAR driver is column 0; seed 3 makes column 0 an
# incomplete column too, whose removals change what it drives: refused over blocks.
REFUSED = {("long", 3)}


@pytest.mark.parametrize("table", sorted(TABLES))
@pytest.mark.parametrize("mechanism, mode, mean", MODES + MAR_MODES)
@pytest.mark.parametrize("rate, seed, cap", [(0.3, 3, 0.8), (0.75, MASK64, 1.0), (0.02, 8, 0.8)])
def test_table_form_over_blocks_gives_the_single_call_cells(table, mechanism, mode, mean, rate, seed, cap):
    image = TABLES[table]
    mask, *outcome = _native.amputate_table(image, mechanism, mode, mean, 0.0, 0.5, 0.5, 3, cap, rate, seed)
    assert mask.any() or outcome[4]  # unreachable: MAR's columns ran out
    if mechanism == "MAR" and (table, seed) in REFUSED:
        with pytest.raises(ValueError, match="column 0 both loses cells and drives"):
            _plan.table_form([image], mechanism, mode, mean=mean, max_missing_per_column=cap, missing_rate=rate,
                             seed=seed)
        return
    for name, sizes in splits(len(image)).items():
        masks, split_outcome = _plan.table_form(blocks_of(image, sizes), mechanism, mode, mean=mean,
                                                max_missing_per_column=cap, missing_rate=rate, seed=seed)
        np.testing.assert_array_equal(np.concatenate(masks), mask, err_msg=name)
        assert split_outcome == tuple(outcome), name


@pytest.mark.parametrize("table", sorted(TABLES))
@pytest.mark.parametrize("mechanism, mode, mean", MODES + MAR_MODES)
@pytest.mark.parametrize("rate, seed", [(0.3, 3), (0.0, 8)])
@pytest.mark.parametrize("layout", [np.ascontiguousarray, np.asfortranarray])
def test_the_planned_table_form_hands_back_the_image_with_nan_in_its_marked_cells(table, mechanism, mode, mean,
                                                                                   rate, seed, layout):
    # Seed 3 on "long" is MAR's replayed case; rate 0 marks nothing and still copies every cell.
    image = layout(TABLES[table])
    args = (image, mechanism, mode, mean, 0.0, 0.5, 0.5, 3, 0.8, rate, seed)
    found = _native.amputate_table(*args, amputated=True)
    mask, *outcome = found
    amputated = found.amputated
    plain_mask, *plain = _native.amputate_table(*args)
    assert _native.amputate_table(*args).amputated is None
    np.testing.assert_array_equal(mask, plain_mask)
    assert outcome == plain
    if outcome[4]:  # unreachable
        assert amputated is None
        return
    # MNAR's removal by value on four columns or more works on a row-major copy (the grouped
    # removal's, on a processor with AVX2), whatever the image's layout; all else keeps the layout.
    fortran = layout is np.asfortranarray and not image.flags.c_contiguous
    if mechanism == "MNAR" and rate > 0 and image.shape[1] >= 4:
        assert amputated.flags.c_contiguous or amputated.flags.f_contiguous == fortran
    else:
        assert amputated.flags.f_contiguous == fortran
    expected = np.where(mask, np.nan, image)
    np.testing.assert_array_equal(amputated.view(np.uint64), expected.view(np.uint64))


@pytest.mark.parametrize("table", sorted(TABLES))
@pytest.mark.parametrize("mechanism, mode, mean", MODES + MAR_MODES)
def test_per_column_form_over_blocks_gives_the_single_call_cells(table, mechanism, mode, mean):
    image = TABLES[table]
    cols = image.shape[1]
    listed = np.arange(cols) % 3 != 1
    counts = np.array([[4, 0, 9, 1000, 2, 5][j % 6] for j in range(cols)], dtype=np.uint64)
    mask, removed = _native.amputate_columns(image, mechanism, mode, listed, counts, mean, 0.0, 21)
    assert mask.any()
    for name, sizes in splits(len(image)).items():
        masks, picks = _plan.column_form(blocks_of(image, sizes), mechanism, mode, listed=listed, counts=counts,
                                         mean=mean, seed=21)
        np.testing.assert_array_equal(np.concatenate(masks), mask, err_msg=name)
        np.testing.assert_array_equal(picks, removed)


def test_protected_draws_take_the_row_th_stream_value_and_move_on_after_a_rejection(monkeypatch):
    seed, cols, rows = 11, 5, 40
    plain, extra = _native.protected_columns(seed, cols, 0, rows + 3)
    assert extra == 0 and plain.tolist() == fix(rows + 3, cols, RandomSource(seed), ("MAX",))
    # From any row offset, without rejections: the same values.
    assert _native.protected_columns(seed, cols, 17, 9)[0].tolist() == plain[17:26].tolist()
    # A block that starts after two rejected values, told of them, draws two values further on.
    assert _native.protected_columns(seed, cols, 30, 10, 2)[0].tolist() == plain[32:42].tolist()
    # Values 7 and 8 rejected: row 7 takes value 9, every later row the value two further on,
    # whatever blocks the rows come in.
    fake = rejecting(monkeypatch, [8, 7])
    drawn = fake.protected_columns(seed, cols, 0, rows)
    assert drawn.extra == 2
    assert drawn.columns.tolist() == plain[:7].tolist() + plain[9:rows + 2].tolist()
    for name, sizes in splits(rows).items():
        columns, total = _plan.protected_draws(seed, cols, sizes)
        assert total == 2, name
        np.testing.assert_array_equal(np.concatenate(columns), drawn.columns, err_msg=name)


@pytest.mark.parametrize("mechanism, mode", [("MNAR", "MAX"), ("MNAR", "GM"), ("MCAR", "MAX")])
def test_a_rejected_draw_gives_the_same_cells_over_blocks(mechanism, mode, monkeypatch):
    image = TABLES["ties"]
    plain, _ = _plan.table_form([image], mechanism, mode, missing_rate=0.4, seed=5)
    fake = rejecting(monkeypatch, [3, 12])
    whole, outcome = _plan.table_form([image], mechanism, mode, missing_rate=0.4, seed=5)
    assert not np.array_equal(whole[0], plain[0])  # the protected cells moved
    drawn = fake.protected_columns(5, image.shape[1], 0, len(image)).columns
    assert not whole[0][np.arange(len(image)), drawn.astype(int)].any()
    for name, sizes in splits(len(image)).items():
        masks, split_outcome = _plan.table_form(blocks_of(image, sizes), mechanism, mode, missing_rate=0.4, seed=5)
        np.testing.assert_array_equal(np.concatenate(masks), whole[0], err_msg=name)
        assert split_outcome == outcome


def test_histogram_counts_keys_below_and_at_each_threshold():
    block = np.array([[3.0, 1.0], [np.nan, 2.0], [1.0, 2.0], [3.0, np.nan], [-0.0, 5.0]])
    keys = block.view(np.uint64)
    # MIN keys are totalOrder keys: for numbers >= +0 the bits with the sign bit set.
    thresholds = np.array([[0, keys[2, 0] | (1 << 63), keys[0, 0] | (1 << 63)],
                           [keys[0, 1] | (1 << 63), keys[1, 1] | (1 << 63), MASK64]], dtype=np.uint64)
    below, ties = _native.key_histogram(block, "MIN", [0, 1], thresholds)
    # -0.0 keys below +0's key but above 0; column 1's fifth value is below MASK64.
    assert below.tolist() == [[0, 1, 2], [0, 1, 4]]
    assert ties.tolist() == [[0, 1, 2], [1, 2, 0]]
    # Protected cells and cells whose ordering column is missing are not candidates.
    below, ties = _native.key_histogram(block, "MAX", [1], [[MASK64]], by=np.array([1, 0], dtype=np.uint64),
                                        both=True, protected=np.array([1, 0, 0, 0, 1], dtype=np.uint64))
    assert below.tolist() == [[1]] and ties.tolist() == [[0]]  # row 2 only


def test_marking_takes_each_blocks_quota_of_ties_in_row_order():
    block = np.array([[1.0], [2.0], [1.0], [1.0], [0.5]])
    key = int(block.view(np.uint64)[0, 0]) | (1 << 63)
    for quota, rows in [(0, [4]), (2, [0, 2, 4]), (3, [0, 2, 3, 4]), (9, [0, 2, 3, 4])]:
        mask, marked = _native.mark(block, "MIN", [0], [key], [quota])
        assert np.flatnonzero(mask[:, 0]).tolist() == rows and marked == len(rows)


@pytest.mark.parametrize("call, error", [
    (lambda b: _native.key_histogram(b, "MIN", [0], [[5, 5]]), "strictly increasing"),
    (lambda b: _native.key_histogram(b, "MIN", [2], [[5]]), "beyond"),
    (lambda b: _native.key_histogram(b, "MIN", [0, 1], [[5]]), "one entry"),
    (lambda b: _native.key_histogram(b, "NEAR", [0], [[5]]), "kind"),
    (lambda b: _native.key_histogram(b, "MAX", [0], [[5]], by=np.array([0, 2], dtype=np.uint64)), "beyond"),
    (lambda b: _native.mark(b, "MIN", [0], [5], [1], protected=np.zeros(2, dtype=np.uint64)), "per row"),
    (lambda b: _native.mark(b, "MIN", [0], [5], [1], protected=np.full(3, 2, dtype=np.uint64)), "beyond"),
    (lambda b: _native.mark(b, "MIN", [0, 0], [5, 6], [1, 1]), "once"),
    (lambda b: _native.plan_table("MAR", "MAX", 3, 2, np.ones(2, dtype=np.uint64), 0.8, 0.5, 0, 0), "takes"),
    (lambda b: _native.plan_table("MNAR", "GM", 3, 2, np.ones(2, dtype=np.uint64), 0.8, 0.5, 0, 0), "centres"),
])
def test_plan_pieces_refuse_what_would_read_out_of_place(call, error):
    with pytest.raises(ValueError, match=error):
        call(np.ones((3, 2)))
