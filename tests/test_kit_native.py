"""lacuna_kit._native, the private native entry of lacuna_kit.

The table form must remove exactly the cells that lacuna.MAR / lacuna.MNAR remove with the same
seed, and report as counts what the generators say in warnings and errors. MCAR and the per-column
form are compared with plain Python transcriptions below (and with golden cells, produced once and
kept: seeded results never change)."""

import math
import struct
import warnings

import numpy as np
import pytest
from hypothesis import assume, given
from hypothesis import strategies as st

import lacuna
from lacuna_kit import _native
from support.random_source import RandomSource, chacha12_blocks, pcg32_key
from support.reference_mar import column_mean, correlation
from support.reference_mnar import best_row, fix, gm_parameters, order_key, prologue
from support.table_strategies import far_tie_tables

MASK64 = (1 << 64) - 1


# ---- transcriptions ---------------------------------------------------------------------------

def mcar_keys(seed, column, rows):
    """The MCAR key of every row of a column: ChaCha12 with the seed's key and nonce 1, the
    (r mod 8)-th 64-bit value of block column * 2^40 + r // 8."""
    blocks = chacha12_blocks(pcg32_key(seed), column << 40, -(-rows // 8), nonce=1).astype(np.uint64)
    keys = blocks[:, 0::2] | (blocks[:, 1::2] << np.uint64(32))
    return [int(k) for k in keys.ravel()[:rows]]


def smallest_keys(seed, table, j, rows, count, excluded=()):
    keys = mcar_keys(seed, j, len(table))
    eligible = [(keys[r], r) for r in rows if not math.isnan(table[r][j]) and r not in excluded]
    return sorted(eligible)[:count]


def mar_driver(table, j, unlisted):
    best, driver = None, unlisted[0]
    for u in unlisted:
        both = [r for r in range(len(table)) if not math.isnan(table[r][j]) and not math.isnan(table[r][u])]
        x = [table[r][j] for r in both]
        y = [table[r][u] for r in both]
        r_value = abs(correlation(x, y, column_mean(x), column_mean(y))) if both else math.nan
        if not math.isnan(r_value) and (best is None or r_value > best):
            best, driver = r_value, u
    return driver


def columns_reference(image, mechanism, mode, counts, mean, variance, seed):
    """The per-column form, plainly: `counts` maps listed columns to their counts."""
    table = image.tolist()
    rows, cols = image.shape
    mask = np.zeros(image.shape, dtype=bool)
    removed = [0] * cols
    listed = sorted(counts)
    unlisted = [u for u in range(cols) if u not in counts]
    by = {j: (mar_driver(table, j, unlisted) if mechanism == "MAR" else j) for j in listed}
    parameters = gm_parameters(table, rows, cols, mean, variance) if mode == "GM" else None
    source = RandomSource(seed)
    for j in listed:
        if mechanism == "MCAR":
            taken = [r for _, r in smallest_keys(seed, table, j, range(rows), counts[j])]
        else:
            d = by[j]
            candidates = [(r, table[r][d]) for r in range(rows)
                          if not math.isnan(table[r][j]) and not math.isnan(table[r][d])]
            if mode == "GM" and variance != 0:
                taken = []
                while len(taken) < counts[j] and candidates:
                    row = best_row("GM", candidates, source.draw_normal(*parameters[d]))
                    taken.append(row)
                    candidates = [c for c in candidates if c[0] != row]
            else:
                sample = parameters[d][0] if mode == "GM" else 0.0
                ordered = sorted(candidates, key=lambda c: (order_key(mode, c[1], sample), c[0]))
                taken = [r for r, _ in ordered[:counts[j]]]
        for r in taken:
            mask[r, j] = True
        removed[j] = len(taken)
    return mask, removed


def run_columns(image, mechanism, mode, counts, mean=0.5, variance=0.0, seed=0):
    cols = image.shape[1]
    listed = np.zeros(cols, dtype=bool)
    wanted = np.zeros(cols, dtype=np.uint64)
    for j, k in counts.items():
        listed[j], wanted[j] = True, k
    return _native.amputate_columns(image, mechanism, mode, listed, wanted, mean, variance, seed)


# ---- tables -----------------------------------------------------------------------------------

def make_tables():
    rng = np.random.default_rng(12)
    plain = rng.normal(size=(40, 5))
    holes = np.round(rng.normal(size=(36, 4)), 1)  # ties
    holes[rng.random(holes.shape) < 0.2] = np.nan
    holes[3, 1] = -np.nan  # a NaN of another bit pattern is missing too
    fortran = np.asfortranarray(rng.normal(size=(30, 3)))
    view = rng.normal(size=(50, 8))[::2, 6:0:-2]  # strided, reversed columns
    sparse = np.full((10, 3), np.nan)  # too few cells: MNAR ends short, MAR finds none
    sparse[0] = [1.0, 2.0, 3.0]
    sparse[3, 1] = 5.0
    sparse[5, 2] = 1.0
    tall = rng.normal(size=(6000, 3))  # long columns at low rates: few keys near each column's bound
    tall[rng.random(tall.shape) < 0.1] = np.nan
    # Eleven columns, ties and holes: MNAR's removal four adjacent columns at a time in three
    # groups, the last overlapping the one before it; in Fortran order, transposed into that form.
    wide = np.round(rng.normal(size=(300, 11)), 1)
    wide[rng.random(wide.shape) < 0.15] = np.nan
    return {"plain": plain, "holes": holes, "fortran": fortran, "view": view, "sparse": sparse, "tall": tall,
            "wide": wide, "wide_fortran": np.asfortranarray(wide)}


TABLES = make_tables()

GENERATOR_MODES = [
    ("MNAR", "GM", {}),
    ("MNAR", "GM", {"mean": 0.3, "variance": 0.4}),
    ("MNAR", "MAX", {}),
    ("MNAR", "MIN", {}),
    ("MNAR", "BLOCK", {"block_size": (0.4, 0.3)}),
    ("MNAR", "BLOB", {"n_blobs": 2}),
    ("MAR", "GM", {}),
    ("MAR", "GM", {"mean": 0.7, "variance": 0.5}),
    ("MAR", "MAX", {}),
    ("MAR", "MIN", {}),
]


def native_table(image, mechanism, mode, params, rate, seed, cap=0.8):
    width, height = params.get("block_size", (0.5, 0.5))
    return _native.amputate_table(image, mechanism, mode, params.get("mean", 0.5), params.get("variance", 0.0),
                                  width, height, params.get("n_blobs", 3), cap, rate, seed)


def generator_outcome(image, mechanism, mode, params, rate, seed, cap):
    """The generator's removed cells (None when it raised RuntimeError) and its warnings."""
    make = lacuna.MNAR if mechanism == "MNAR" else lacuna.MAR
    generator = make(mode=mode, random_seed=seed, max_missing_per_column=cap, **params)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = generator(image, rate)
        except RuntimeError:
            return None, [str(w.message) for w in caught]
    return np.isnan(result) & ~np.isnan(image), [str(w.message) for w in caught]


# ---- the table form ---------------------------------------------------------------------------

@pytest.mark.parametrize("table", sorted(TABLES))
@pytest.mark.parametrize("mechanism, mode, params", GENERATOR_MODES)
@pytest.mark.parametrize("rate, seed, cap", [(0.1, 0, 0.8), (0.5, 1, 0.8), (0.95, MASK64, 0.8), (0.6, 5, 1.0)])
def test_table_form_removes_the_generators_cells(table, mechanism, mode, params, rate, seed, cap):
    image = TABLES[table]
    before = image.copy()
    expected, said = generator_outcome(image, mechanism, mode, params, rate, seed, cap)
    mask, requested, target, removed, ended_short, unreachable = native_table(
        image, mechanism, mode, params, rate, seed, cap)
    np.testing.assert_array_equal(image, before)
    assert mask.dtype == np.bool_ and mask.shape == image.shape
    rows, cols = image.shape
    assert requested == math.ceil(rows * cols * rate)
    assert target == prologue(image, cap, rate)[4]
    assert any(w.startswith("Warning: Missing rate too high") for w in said) == (target < requested)
    assert unreachable == (expected is None)
    if expected is None:
        assert not mask.any() and removed == 0
        return
    np.testing.assert_array_equal(mask, expected)
    assert removed == int(mask.sum())
    stopped = [w for w in said if w.startswith("Generation stopped early")]
    assert ended_short == bool(stopped)


def test_table_form_reports_ending_short_and_unreachable_targets():
    image = TABLES["sparse"]
    assert native_table(image, "MNAR", "MAX", {}, 0.5, 0, 0.8)[3:6] == (2, True, False)
    assert native_table(image, "MAR", "MAX", {}, 0.5, 0, 0.8)[3:6] == (0, False, True)


def test_every_memory_layout_gives_the_same_cells():
    base = np.random.default_rng(3).normal(size=(30, 4))
    base[base > 1.2] = np.nan
    unaligned = np.frombuffer(bytearray(b"\0" + base.tobytes()), dtype=np.uint8)[1:].view(np.float64)
    layouts = [base, np.asfortranarray(base), base.astype(">f8"), np.repeat(base, 2, axis=1)[:, ::2],
               unaligned.reshape(base.shape), np.asfortranarray(base[:, ::-1])[:, ::-1]]  # columns backwards
    for mechanism, mode in [("MNAR", "GM"), ("MAR", "MIN"), ("MCAR", "MAX")]:
        masks = [native_table(a, mechanism, mode, {}, 0.3, 9)[0] for a in layouts]
        for mask in masks[1:]:
            np.testing.assert_array_equal(mask, masks[0])
        listed = np.array([True, False, True, True])
        counts = np.array([4, 0, 2, 5], dtype=np.uint64)
        column_masks = [_native.amputate_columns(a, mechanism, mode, listed, counts, 0.5, 0.2, 9)[0] for a in layouts]
        for mask in column_masks[1:]:
            np.testing.assert_array_equal(mask, column_masks[0])


@pytest.mark.parametrize("table", ["holes", "fortran", "view", "sparse", "tall"])
@pytest.mark.parametrize("mechanism, mode", [("MNAR", "MAX"), ("MNAR", "BLOCK"), ("MNAR", "BLOB"), ("MAR", "GM"),
                                             ("MCAR", "MAX")])
def test_the_amputated_table_is_the_image_with_nan_in_the_marked_cells(table, mechanism, mode):
    image = TABLES[table]
    if table == "holes":
        image = image.copy()
        image[7, 2] = struct.unpack("<d", struct.pack("<Q", 0x7FF0000000000BAD))[0]  # a NaN with a payload
    before = image.copy()
    found = _native.amputate_table(image, mechanism, mode, 0.5, 0.0, 0.5, 0.5, 3, 0.8, 0.4, 7, amputated=True)
    outcome, amputated = list(found), found.amputated
    np.testing.assert_array_equal(image.view(np.uint64), before.view(np.uint64))
    plain = native_table(image, mechanism, mode, {}, 0.4, 7)
    np.testing.assert_array_equal(outcome[0], plain[0])
    assert outcome[1:] == list(plain[1:])
    if outcome[-1]:  # unreachable
        assert amputated is None
        return
    expected = np.where(outcome[0], np.nan, image)
    assert amputated.flags.f_contiguous == (table == "fortran") and amputated.flags.writeable
    np.testing.assert_array_equal(amputated.view(np.uint64), expected.view(np.uint64))


# ---- MCAR, table form -------------------------------------------------------------------------

@pytest.mark.parametrize("table", ["plain", "holes", "view", "sparse", "tall"])
@pytest.mark.parametrize("rate, seed", [(0.2, 0), (0.7, 41), (0.05, MASK64), (0.004, 3)])
def test_mcar_table_form_runs_mnar_max_plan_with_the_smallest_keys(table, rate, seed):
    image = TABLES[table]
    mask, requested, target, removed, ended_short, unreachable = native_table(image, "MCAR", "MAX", {}, rate, seed)
    max_mask, max_requested, max_target, max_removed, max_short, _ = native_table(image, "MNAR", "MAX", {}, rate, seed)
    assert (requested, target, removed, ended_short, unreachable) == (
        max_requested, max_target, max_removed, max_short, False)
    rows, cols = image.shape
    protected = fix(rows, cols, RandomSource(seed), ("MAX",))
    table_rows = image.tolist()
    for j in range(cols):
        count = int(max_mask[:, j].sum())
        excluded = {r for r in range(rows) if protected[r] == j}
        picked = sorted(r for _, r in smallest_keys(seed, table_rows, j, range(rows), count, excluded))
        assert np.flatnonzero(mask[:, j]).tolist() == picked


def test_mcar_keys_and_cells_are_golden():
    # Produced once by the native code, checked against the transcription, and kept.
    assert mcar_keys(0, 0, 3) == [12155537990441591003, 7246703687061673528, 17792956437027335109]
    assert mcar_keys(5, 3, 10)[9] == 13218540360464911598
    image = np.arange(48, dtype=float).reshape(12, 4)
    image[2, 1] = np.nan
    mask = native_table(image, "MCAR", "MAX", {}, 0.25, 2024)[0]
    assert list(zip(*np.nonzero(mask))) == [(1, 0), (2, 3), (3, 1), (4, 3), (5, 2), (6, 0), (6, 2), (6, 3),
                                            (8, 2), (9, 0), (9, 1), (10, 1)]
    counts = {0: 3, 1: 11, 3: 1}
    mask, removed = run_columns(image, "MCAR", "MAX", counts, seed=2024)
    assert list(zip(*np.nonzero(mask))) == [(0, 1), (1, 0), (1, 1), (2, 3), (3, 1), (4, 1), (5, 1), (6, 0),
                                            (6, 1), (7, 1), (8, 1), (9, 0), (9, 1), (10, 1), (11, 1)]
    assert removed.tolist() == [3, 11, 0, 1]  # column 1 has 11 cells
    np.testing.assert_array_equal(mask, columns_reference(image, "MCAR", "MAX", counts, 0.5, 0.0, 2024)[0])


# ---- the per-column form ----------------------------------------------------------------------

COLUMN_MODES = [("MNAR", "MAX", 0.0), ("MNAR", "MIN", 0.0), ("MNAR", "GM", 0.0), ("MNAR", "GM", 0.3),
                ("MAR", "MAX", 0.0), ("MAR", "MIN", 0.0), ("MAR", "GM", 0.0), ("MAR", "GM", 0.6),
                ("MCAR", "MAX", 0.0)]


@st.composite
def column_cases(draw):
    rows = draw(st.integers(0, 14))
    cols = draw(st.integers(2, 5))
    cell = st.one_of(st.sampled_from([-1.0, 0.0, 0.5, 2.0]), st.floats(-5, 5), st.just(math.nan))
    image = np.array(draw(st.lists(st.lists(cell, min_size=cols, max_size=cols), min_size=rows, max_size=rows)),
                     dtype=float).reshape(rows, cols)
    mechanism, mode, variance = draw(st.sampled_from(COLUMN_MODES))
    listed = draw(st.lists(st.integers(0, cols - 1), min_size=1, max_size=cols - (mechanism == "MAR"), unique=True))
    counts = {j: draw(st.integers(0, rows + 1)) for j in listed}
    mean = draw(st.sampled_from([0.0, 0.5, 0.8, 1.0]))
    return image, mechanism, mode, counts, mean, variance, draw(st.sampled_from([0, 7, MASK64]))


@given(column_cases())
def test_per_column_form_matches_the_transcription(case):
    image, mechanism, mode, counts, mean, variance, seed = case
    mask, removed = run_columns(image, mechanism, mode, counts, mean, variance, seed)
    expected_mask, expected_removed = columns_reference(image, mechanism, mode, counts, mean, variance, seed)
    np.testing.assert_array_equal(mask, expected_mask)
    assert removed.dtype == np.uint64 and removed.tolist() == expected_removed
    assert not (mask & np.isnan(image)).any()


@given(image=far_tie_tables(), mechanism=st.sampled_from(["MNAR", "MAR"]), variance=st.sampled_from([0.3, 2.0]),
       share=st.sampled_from([0.3, 0.9]), seed=st.sampled_from([0, 7, MASK64]))
def test_per_column_gm_samples_tied_over_many_values_match_the_transcription(image, mechanism, variance, share, seed):
    cols = image.shape[1]
    assume(mechanism == "MNAR" or cols > 1)  # MAR leaves a driver unlisted
    listed = range(cols - 1) if mechanism == "MAR" else range(cols)
    counts = {j: int(share * image.shape[0]) for j in listed}
    mask, removed = run_columns(image, mechanism, "GM", counts, 0.5, variance, seed)
    expected_mask, expected_removed = columns_reference(image, mechanism, "GM", counts, 0.5, variance, seed)
    np.testing.assert_array_equal(mask, expected_mask)
    assert removed.tolist() == expected_removed


def test_mar_drives_by_the_strongest_pairwise_correlation():
    rng = np.random.default_rng(5)
    x = rng.normal(size=60)
    image = np.column_stack([rng.normal(size=60), x + 0.01 * rng.normal(size=60), -x, rng.normal(size=60)])
    image[::3, 2] = np.nan  # the correlation is taken over the rows where both hold a number
    image[:10, 1] = np.nan  # rows whose driver is missing are not candidates
    mask, removed = run_columns(image, "MAR", "MAX", {2: 10})
    rows = np.flatnonzero(mask[:, 2])
    candidates = np.flatnonzero(~np.isnan(image[:, 1]) & ~np.isnan(image[:, 2]))
    assert set(rows) == set(candidates[np.argsort(-image[candidates, 1], kind="stable")][:10])
    assert removed[2] == 10
    # A driver without any number: a shortfall, not a fault.
    image[:, 1] = np.nan
    image[:, 0] = np.nan
    image[:, 3] = np.nan
    assert run_columns(image, "MAR", "MIN", {2: 4})[1].tolist() == [0, 0, 0, 0]


def test_per_column_cells_are_golden():
    rng = np.random.default_rng(77)
    image = np.round(rng.normal(size=(16, 4)), 1)
    image[rng.random(image.shape) < 0.15] = np.nan
    for (mechanism, mode, variance), expected in zip(
            [("MNAR", "GM", 0.5), ("MAR", "GM", 0.4), ("MAR", "MAX", 0.0), ("MNAR", "MIN", 0.0)], GOLDEN_COLUMNS):
        counts = {0: 3, 2: 5} if mechanism == "MAR" else {0: 3, 1: 4, 3: 16}
        mask, _ = run_columns(image, mechanism, mode, counts, 0.5, variance, 31)
        assert list(zip(*np.nonzero(mask))) == expected
        assert (mask == columns_reference(image, mechanism, mode, counts, 0.5, variance, 31)[0]).all()


GOLDEN_COLUMNS = [
    [(0, 1), (0, 3), (1, 0), (1, 3), (2, 0), (2, 1), (3, 3), (4, 3), (5, 0), (5, 3), (6, 3), (7, 1), (7, 3),
     (8, 3), (11, 3), (13, 3), (14, 3), (15, 1)],
    [(0, 0), (0, 2), (3, 2), (4, 2), (5, 0), (6, 2), (11, 2), (14, 0)],
    [(1, 0), (1, 2), (4, 0), (4, 2), (8, 2), (13, 2), (14, 0), (14, 2)],
    [(0, 1), (0, 3), (1, 3), (2, 0), (2, 1), (3, 3), (4, 1), (4, 3), (5, 0), (5, 1), (5, 3), (6, 3), (7, 3),
     (8, 3), (11, 3), (12, 0), (13, 3), (14, 3)],
]


# ---- the entry itself -------------------------------------------------------------------------

def test_the_panic_class_is_lacunas():
    image = np.ones((4, 3))
    image[0, 0] = 2.0
    with pytest.raises(BaseException) as raised:
        lacuna.MNAR(mode="GM", variance=math.nan, random_seed=0)(image, 0.5)
    assert type(raised.value) is _native.PanicException
    assert not issubclass(_native.PanicException, Exception)


@pytest.mark.parametrize("change, error", [
    ({"image": [[1.0, 2.0]]}, TypeError),
    ({"image": np.ones((3, 2), dtype=np.float32)}, TypeError),
    ({"image": np.ones(3)}, ValueError),
    ({"mechanism": "mar"}, ValueError),
    ({"mechanism": 1}, TypeError),
    ({"mode": "NEAREST"}, ValueError),
    ({"mechanism": "MAR", "mode": "BLOCK"}, ValueError),
    ({"seed": -1}, OverflowError),
    ({"missing_rate": "0.5"}, TypeError),
])
def test_table_form_refuses_wrong_kinds(change, error):
    args = {"image": np.ones((3, 2)), "mechanism": "MNAR", "mode": "MAX", "mean": 0.5, "variance": 0.0,
            "block_width": 0.5, "block_height": 0.5, "n_blobs": 3, "max_missing_per_column": 0.8,
            "missing_rate": 0.5, "seed": 0}
    args.update(change)
    with pytest.raises(error):
        _native.amputate_table(*args.values())


@pytest.mark.parametrize("change, error", [
    ({"listed": [True, False]}, TypeError),
    ({"listed": np.array([True, False, True])}, ValueError),
    ({"counts": np.array([1, 0], dtype=np.int64)}, TypeError),
    ({"mode": "BLOB"}, ValueError),
    ({"mechanism": "MAR", "listed": np.array([True, True]), "counts": np.array([1, 1], dtype=np.uint64)}, ValueError),
])
def test_per_column_form_refuses_wrong_kinds(change, error):
    args = {"image": np.ones((3, 2)), "mechanism": "MNAR", "mode": "MAX", "listed": np.array([True, False]),
            "counts": np.array([1, 0], dtype=np.uint64), "mean": 0.5, "variance": 0.0, "seed": 0}
    args.update(change)
    with pytest.raises(error):
        _native.amputate_columns(*args.values())


def test_empty_tables():
    for shape in [(0, 3), (4, 0), (0, 0)]:
        image = np.empty(shape)
        for mechanism, mode in [("MNAR", "GM"), ("MAR", "MAX"), ("MCAR", "MAX")]:
            mask, _, _, removed, _, unreachable = native_table(image, mechanism, mode, {}, 0.5, 1)
            assert mask.shape == shape and removed == 0 and not unreachable
        mask, removed = _native.amputate_columns(image, "MNAR", "GM", np.ones(shape[1], dtype=bool),
                                                 np.ones(shape[1], dtype=np.uint64), 0.5, 0.3, 1)
        assert mask.shape == shape and not removed.any()


def test_results_are_named_and_travel_between_processes():
    # Named tuples of the module's own types: read by name, still unpackable, and picklable, as
    # Dask sends a block's counts and sums from worker to worker.
    import pickle

    image = TABLES["holes"]
    found = native_table(image, "MNAR", "MAX", {}, 0.3, 4)
    assert type(found) is _native.TableOutcome and found.amputated is None
    mask, requested, target, removed, ended_short, unreachable = found
    assert found.mask is mask and (found.requested, found.removed) == (requested, removed)
    counts = _native.column_counts(image)
    assert type(counts).__name__ == "ColumnCounts" and counts.present is counts[0]
    again = pickle.loads(pickle.dumps(counts))
    assert type(again) is type(counts)
    for a, b in zip(again, counts):
        np.testing.assert_array_equal(a, b)
