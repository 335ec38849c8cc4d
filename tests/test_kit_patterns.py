"""Response patterns (``patterns=``): exact pattern tables, MAR that ignores what it does not
weigh, a plain transcription's masks, the same rows from passes over row blocks however the table
is split, the edge tables the peers fail on, and every refusal."""

import re
import warnings

import numpy as np
import pandas as pd
import pytest

import lacuna_kit
from lacuna_kit import MechanismWarning, ShortfallWarning, _pattern_blocks, _plan
from lacuna_kit._patterns import check_call, used_columns
from lacuna_kit._table import describe
from support.reference_patterns import ampute_patterns

ROWS = 1_000


@pytest.fixture
def frame():
    rng = np.random.default_rng(3)
    x = rng.normal(size=(ROWS, 5))
    df = pd.DataFrame(x, columns=list("abcde"))
    df["e"] = np.exp(df["e"])  # a skewed driver
    return df


def pattern_table(missing):
    """Rows per distinct set of missing columns."""
    counts = {}
    for row in np.asarray(missing, dtype=bool):
        key = tuple(np.flatnonzero(row))
        counts[key] = counts.get(key, 0) + 1
    return counts


THREE = [
    {"incomplete": ["a"], "freq": 0.5, "weights": {"d": 1.0, "e": -0.5}},
    {"incomplete": ["b", "c"], "freq": 0.3, "mechanism": "MNAR", "shape": "TAIL"},
    {"incomplete": ["d"], "freq": 0.2, "mechanism": "MCAR"},
]


@pytest.mark.parametrize("rate, unit, holes, expected", [
    # 1000 candidates: groups 500/300/200; 400 rows shared 200/120/80
    (0.4, "rows", 0, {(0,): 200, (1, 2): 120, (3,): 80}),
    # 5000 cells * 0.1 = 500 cells: 500 * 0.5 / 1, 500 * 0.3 / 2, 500 * 0.2 / 1 rows
    (0.1, "cells", 0, {(0,): 250, (1, 2): 75, (3,): 100}),
    # 10 rows missing a used value are no candidates: 990 -> groups 495/297/198, 396 rows
    (0.4, "rows", 10, {(0,): 198, (1, 2): 119, (3,): 79}),
    (0.0, "rows", 0, {}),
    (1.0, "rows", 0, {(0,): 500, (1, 2): 300, (3,): 200}),
])
def test_the_pattern_table_is_exact(frame, rate, unit, holes, expected):
    frame.iloc[:holes, 4] = np.nan  # column e drives pattern 0
    before = frame.isna().to_numpy()
    p = lacuna_kit.plan(frame, rate, patterns=THREE, rate_unit=unit, random_state=11)
    out, mask = lacuna_kit.ampute(frame, rate, patterns=THREE, rate_unit=unit, random_state=11,
                                  return_mask=True)
    assert p.candidates == ROWS - holes
    assert [c.rows for c in p.patterns] == [round((ROWS - holes) * f) for f in (0.5, 0.3, 0.2)]
    assert {tuple(np.flatnonzero(np.isin(list("abcde"), c.incomplete))): c.amputed
            for c in p.patterns if c.amputed} == expected
    table = pattern_table(mask)
    untouched = table.pop((), 0)
    assert table == expected and untouched == ROWS - sum(expected.values())
    assert (out.isna().to_numpy() == (before | mask)).all()
    assert not (mask & before).any()
    assert p.target == int(mask.sum())
    assert p.cells == dict(zip("abcde", mask.sum(axis=0).tolist()))
    # rows that held a missing value in a used column are left as they were
    assert not mask[:holes].any()


def test_cells_unit_reports_a_shortfall(frame):
    # 5000 * 0.0302 = 151 cells: a pattern of three columns amputes 50 rows, 150 cells
    with pytest.warns(ShortfallWarning, match="removed 150 of the 151"):
        mask = lacuna_kit.ampute(frame, 0.0302, patterns=[{"incomplete": ["a", "b", "c"],
                                                         "mechanism": "MCAR"}],
                                 rate_unit="cells", random_state=0, return_mask=True)[1]
    assert pattern_table(mask) == {(0, 1, 2): 50, (): ROWS - 50}


MAR_PATTERNS = [
    {"incomplete": ["a", "b"], "freq": 0.6, "weights": {"d": 1.0, "e": 2.0}, "shape": "MID"},
    {"incomplete": ["c"], "freq": 0.4, "weights": {"d": -1.0}, "strength": 3.0},
]


def test_mar_reads_only_what_it_weighs(frame):
    kept = lacuna_kit.ampute(frame, 0.5, patterns=MAR_PATTERNS, random_state=4, return_mask=True)[1]
    rng = np.random.default_rng(9)
    changed = frame.copy()
    changed["a"] = rng.permutation(changed["a"].to_numpy())  # incomplete columns of MAR patterns
    changed["b"] = rng.normal(size=ROWS) * 1e6
    changed["c"] = 7.0
    wider = frame.assign(constant=1.0, empty=np.nan, text="x")
    for table in (changed, wider):
        mask = lacuna_kit.ampute(table, 0.5, patterns=MAR_PATTERNS, random_state=4,
                                 return_mask=True)[1]
        assert (mask[:, :5] == kept).all() and not mask[:, 5:].any()
    # a driver's values do matter
    moved = frame.assign(d=np.random.default_rng(1).permutation(frame["d"].to_numpy()))
    assert (lacuna_kit.ampute(moved, 0.5, patterns=MAR_PATTERNS, random_state=4,
                              return_mask=True)[1] != kept).any()


def resolved(entry, labels):
    """A pattern of the kit in the transcription's terms (positions, explicit weights)."""
    at = {label: j for j, label in enumerate(labels)}

    def driver(d):
        return d if d not in at else at[d]

    mechanism = entry.get("mechanism", "MAR")
    return {"incomplete": [at[c] for c in entry["incomplete"]], "freq": entry["freq"], "mechanism": mechanism,
            "weights": [(driver(d), w) for d, w in entry.get("weights", {}).items()],
            "shape": entry.get("shape", "RIGHT"), "strength": entry.get("strength", 1.0)}


def random_case(rng):
    rows = int(rng.integers(1, 60))
    cols = int(rng.integers(2, 6))
    image = rng.normal(size=(rows, cols)).round(int(rng.integers(0, 3)))  # rounding makes ties
    image[rng.random(size=image.shape) < 0.05] = np.nan
    y = rng.normal(size=rows)
    labels = list(range(cols))
    k = int(rng.integers(1, 4))
    freqs = rng.dirichlet(np.ones(k))
    freqs[-1] = 1.0 - freqs[:-1].sum()
    pattern_list = []
    for p in range(k):
        incomplete = sorted(rng.choice(cols, size=int(rng.integers(1, cols)), replace=False).tolist())
        mechanism = str(rng.choice(["MCAR", "MAR", "MNAR", "MAR+MNAR"]))
        entry = {"incomplete": incomplete, "freq": float(freqs[p]), "mechanism": mechanism}
        if mechanism != "MCAR":
            pool = [c for c in labels if c not in incomplete] if mechanism == "MAR" else labels
            drivers = list(rng.choice(pool, size=int(rng.integers(1, len(pool) + 1)), replace=False))
            weights = {int(d): float(rng.normal()) for d in drivers}
            if rng.random() < 0.3:
                weights["y"] = float(rng.normal())
            entry |= {"weights": weights, "shape": str(rng.choice(["RIGHT", "LEFT", "MID", "TAIL"])),
                     "strength": float(rng.choice([0.0, 0.5, 2.0, 50.0]))}
        pattern_list.append(entry)
    return image, y, pattern_list, float(rng.choice([0.0, 0.1, 0.37, 0.9, 1.0])), str(rng.choice(["rows", "cells"]))


def test_the_transcription_gives_the_same_masks():
    rng = np.random.default_rng(2024)
    done = 0
    for case in range(120):
        image, y, pattern_list, rate, unit = random_case(rng)
        seed = int(rng.integers(0, 2**64, dtype=np.uint64))
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                mask = lacuna_kit.ampute(image, rate, patterns=pattern_list, rate_unit=unit, drivers={"y": y},
                                         random_state=seed, return_mask=True)[1]
        except ValueError as error:
            # small tables leave a pattern without rows, or ask a group for too many
            assert "gets no rows" in str(error) or "would ampute" in str(error), error
            continue
        expected = ampute_patterns(image, [resolved(s, list(range(image.shape[1]))) for s in pattern_list], rate, seed,
                                   unit, {"y": y})
        assert (mask == expected).all(), (case, pattern_list, rate, unit)
        done += 1
    assert done > 60


@pytest.mark.parametrize("rows, sizes", [
    (np.arange(1), [1]),
    (np.arange(2), [0, 2, 0]),
    # large enough for the full 2**16 buckets of keys: shares that end inside a bucket, empty
    # shares, one-row shares, and rows that are not the positions
    (np.arange(0, 3 * 200_003, 3), [100_000, 0, 1, 99_999, 3]),
    (np.arange(70_000) + 2**40, [1] * 35_000 + [35_000]),
])
def test_rows_go_to_the_patterns_in_the_order_of_their_keys(rows, sizes):
    rows = rows.astype(np.uint64)
    keys = lacuna_kit._native.stream_keys(7, 2, 0, rows)
    expected = np.empty(rows.size, dtype=np.int64)
    expected[np.lexsort((np.arange(rows.size), keys))] = np.repeat(np.arange(len(sizes)), sizes)
    assert np.array_equal(lacuna_kit._native.assign_patterns(7, rows, sizes), expected)


def blocks_layout(image, pattern_list, rate, unit, y, seed, sizes):
    """The passes over row blocks (``_pattern_blocks``) of ``image`` split by ``sizes``, as Dask
    runs them over partitions: the mask of every block, and the counts."""
    table = describe(image)
    settings = check_call(table, rate, "MNAR", pattern_list, unit, {"y": y})
    used, used_outside = used_columns(settings)
    compact = np.column_stack([image[:, used]] + [settings.outside[name] for name in used_outside])
    edges = np.cumsum([0] + sizes)
    blocks = [compact[a:b] for a, b in zip(edges[:-1], edges[1:])]
    layout = _pattern_blocks.pattern_layout(table, _plan.Blocks(blocks), settings, seed)
    masks = [_pattern_blocks.mark_pattern_block(b, p, layout.work) for b, p in zip(blocks, layout.places)]
    return np.concatenate(masks), layout.counts


@pytest.mark.parametrize("sample, collect", [(512, 1 << 19), (2, 3), (3, 1)])
def test_row_blocks_give_the_same_rows_whatever_the_split(sample, collect, monkeypatch):
    # Random tables cut into random blocks (empty ones too); with small samples and ranges handed
    # over only when nearly empty, every boundary and cut is narrowed over several rounds.
    monkeypatch.setattr(_pattern_blocks, "SAMPLE", sample)
    monkeypatch.setattr(_pattern_blocks, "COLLECT", collect)
    rng = np.random.default_rng(sample)
    done = 0
    for case in range(80):
        image, y, pattern_list, rate, unit = random_case(rng)
        seed = int(rng.integers(0, 2**64, dtype=np.uint64))
        rows = image.shape[0]
        cuts = np.sort(rng.integers(0, rows + 1, size=int(rng.integers(0, 5))))
        sizes = np.diff(np.concatenate([[0], cuts, [rows]])).tolist()
        with warnings.catch_warnings(record=True) as single:
            warnings.simplefilter("always")
            try:
                expected = lacuna_kit.ampute(image, rate, patterns=pattern_list, rate_unit=unit, drivers={"y": y},
                                             random_state=seed, return_mask=True)[1]
                counts = lacuna_kit.plan(image, rate, patterns=pattern_list, rate_unit=unit, drivers={"y": y},
                                         random_state=seed).patterns
            except ValueError as error:
                with pytest.raises(ValueError, match=re.escape(str(error))):
                    blocks_layout(image, pattern_list, rate, unit, y, seed, sizes)
                continue
        with warnings.catch_warnings(record=True) as split:
            warnings.simplefilter("always")
            mask, got = blocks_layout(image, pattern_list, rate, unit, y, seed, sizes)
        assert (mask == expected).all(), (case, pattern_list, sizes)
        assert got == counts
        assert {str(w.message) for w in split} == {str(w.message) for w in single}
        done += 1
    assert done > 40


def test_default_weights_are_the_reference_procedures(frame):
    table = frame.assign(name=[f"n{i}" for i in range(ROWS)])  # texts never drive by default
    y = np.random.default_rng(5).normal(size=ROWS)
    defaults = [{"incomplete": ["a", "b"], "freq": 0.5}, {"incomplete": ["c", "d"], "freq": 0.5,
                                                          "mechanism": "MNAR"}]
    explicit = [{"incomplete": ["a", "b"], "freq": 0.5,
                 "weights": {"c": 1.0, "d": 1.0, "e": 1.0, "y": 1.0}},
                {"incomplete": ["c", "d"], "freq": 0.5, "mechanism": "MNAR",
                 "weights": {"c": 1.0, "d": 1.0}}]
    masks = [lacuna_kit.ampute(table, 0.3, patterns=p, drivers={"y": y}, random_state=8,
                               return_mask=True)[1] for p in (defaults, explicit)]
    assert (masks[0] == masks[1]).all()
    assert lacuna_kit.plan(table, 0.3, patterns=defaults, drivers={"y": y},
                           random_state=8).patterns[0].weights == explicit[0]["weights"]


def test_strength_zero_is_the_mcar_pattern(frame):
    masks = [lacuna_kit.ampute(frame, 0.3, patterns=[{"incomplete": ["a"], "freq": 0.5, **extra},
                                                     {"incomplete": ["b"], "freq": 0.5}],
                               random_state=21, return_mask=True)[1]
             for extra in ({"mechanism": "MCAR"}, {"weights": {"e": 1.0}, "strength": 0.0})]
    assert (masks[0] == masks[1]).all()


def test_edge_table():
    # 9 rows and 4 patterns; a binary driver, a constant column, the target as a driver
    binary = np.array([0, 1, 0, 1, 1, 0, 0, 1, 0], dtype=float)
    df = pd.DataFrame({"flag": binary, "flat": 3.0, "x": np.arange(9.0), "v": np.arange(9.0) ** 2,
                       "w": -np.arange(9.0)})
    y = np.array([5.0, 1, 9, 2, 8, 3, 7, 4, 6])
    patterns = [
        {"incomplete": ["x"], "freq": 0.25, "weights": {"flag": 1.0}, "strength": 1e6},
        {"incomplete": ["v"], "freq": 0.25, "weights": {"y": 1.0}, "strength": 1e6},
        {"incomplete": ["w"], "freq": 0.25, "weights": {"flag": 1.0, "flat": 5.0}, "strength": 1e6},
        {"incomplete": ["x", "v", "w"], "freq": 0.25, "mechanism": "MCAR"},
    ]
    seed = 0  # each flag-driven group holds both levels
    p = lacuna_kit.plan(df, 0.5, patterns=patterns, drivers={"y": y}, random_state=seed)
    assert [c.rows for c in p.patterns] == [3, 2, 2, 2]  # 9 * 0.25 by largest remainder
    assert [c.amputed for c in p.patterns] == [2, 1, 1, 1]  # 5 rows of 9
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no fallback to MCAR: the flag orders its groups
        out, mask = lacuna_kit.ampute(df, 0.5, patterns=patterns, drivers={"y": y},
                                      random_state=seed, return_mask=True)
    assert {k: v for k, v in pattern_table(mask).items() if k} == {(2,): 2, (3,): 1, (4,): 1,
                                                                   (2, 3, 4): 1}
    assert out["flat"].notna().all() and out["flag"].notna().all()
    groups = lacuna_kit._native.assign_patterns(seed, np.arange(9), [3, 2, 2, 2])
    alone = mask.sum(axis=1) == 1
    for k, column in ((0, 2), (2, 4)):
        members = np.flatnonzero(groups == k)
        gone = np.flatnonzero(mask[:, column] & alone)
        # a binary driver keeps its two levels: the flagged rows go first
        assert set(gone) <= set(members)
        assert binary[gone].sum() == min(len(gone), binary[members].sum())
    members = np.flatnonzero(groups == 1)
    assert np.flatnonzero(mask[:, 3] & alone).tolist() == [members[np.argmax(y[members])]]
    # the weighted constant column adds nothing to its pattern's scores
    without = [dict(q, weights={"flag": 1.0}) if k == 2 else q for k, q in enumerate(patterns)]
    assert (lacuna_kit.ampute(df, 0.5, patterns=without, drivers={"y": y}, random_state=seed,
                              return_mask=True)[1] == mask).all()
    # an all-observed pattern is refused, not dropped with the rate cut
    with pytest.raises(ValueError, match="all-observed"):
        lacuna_kit.ampute(df, 0.5, patterns=[*patterns[:3], {"incomplete": [], "freq": 0.25}],
                          drivers={"y": y})


def test_equal_scores_fall_back_to_mcar_with_a_warning():
    df = pd.DataFrame({"a": np.arange(20.0), "flat": 1.0})
    with pytest.warns(MechanismWarning, match=r"patterns\[0\].*completely at random"):
        got = lacuna_kit.ampute(df, 0.3, patterns=[{"incomplete": ["a"], "weights": {"flat": 1.0}}],
                                random_state=6, return_mask=True)[1]
    mcar = lacuna_kit.ampute(df, 0.3, patterns=[{"incomplete": ["a"], "mechanism": "MCAR"}],
                             random_state=6, return_mask=True)[1]
    assert (got == mcar).all() and got.sum() == 6


def test_helpers_build_the_usual_lists(frame):
    assert lacuna_kit.single_column_patterns(["a", "b"], freqs=[0.7, 0.3], mechanism="MNAR") == [
        {"incomplete": ["a"], "freq": 0.7, "mechanism": "MNAR"},
        {"incomplete": ["b"], "freq": 0.3, "mechanism": "MNAR"}]
    assert lacuna_kit.all_but_patterns(list("abcde"), keep=["a"]) == [{"incomplete": list("bcde")}]
    waves = lacuna_kit.monotone_patterns(["b", "c", "d"], weights={"a": 1.0})
    assert [w["incomplete"] for w in waves] == [["c", "d"], ["d"]]
    out = lacuna_kit.ampute(frame, 0.6, patterns=waves, random_state=3).isna()
    # monotone: a row missing a wave misses every later one
    assert not (out["c"] & ~out["d"]).any() and out["b"].sum() == 0 and out["c"].sum() == 300
    for call, error in ((lambda: lacuna_kit.monotone_patterns(["a"]), "at least two"),
                        (lambda: lacuna_kit.all_but_patterns(["a"], keep=["a"]), "remove nothing"),
                        (lambda: lacuna_kit.all_but_patterns(["a"], keep=["z"]), "not among"),
                        (lambda: lacuna_kit.single_column_patterns(["a", "a"]), "twice"),
                        (lambda: lacuna_kit.single_column_patterns(["a"], freqs=[0.5, 0.5]), "one frequency"),
                        (lambda: lacuna_kit.single_column_patterns(["a"], mode="MAX"), "got 'mode'")):
        with pytest.raises(ValueError, match=error):
            call()


def test_the_amputer_takes_patterns(frame):
    pytest.importorskip("sklearn", exc_type=ImportError,
                        reason="scikit-learn cannot be imported with this interpreter (Debian's SciPy "
                               "refuses the debug interpreter); the other legs run this test")
    from lacuna_kit import Amputer

    amputer = Amputer(missing_rate=0.4, patterns=THREE, random_state=11).fit(frame)
    expected = lacuna_kit.ampute(frame, 0.4, patterns=THREE, random_state=11)
    pd.testing.assert_frame_equal(amputer.transform(frame), expected)
    with pytest.raises(ValueError, match="unknown column"):
        Amputer(patterns=[{"incomplete": ["zz"]}]).fit(frame)
    with pytest.raises(ValueError, match="rate_unit applies to patterns"):
        Amputer(rate_unit="cells").fit(frame)


P = [{"incomplete": ["a"]}]


@pytest.mark.parametrize("kwargs, error, match", [
    ({"patterns": [{"incomplete": []}]}, ValueError, "all-observed"),
    ({"patterns": [{"incomplete": ["zz"]}]}, ValueError, "unknown column label 'zz'"),
    ({"patterns": [{"incomplete": ["a", "a"]}]}, ValueError, "twice"),
    ({"patterns": [{"incomplete": "a"}]}, TypeError, "list of column labels"),
    ({"patterns": [{"incomplete": ["a"], "when": 1}]}, ValueError, "unknown key 'when'"),
    ({"patterns": [{"freq": 1.0}]}, ValueError, "no 'incomplete'"),
    ({"patterns": [{"incomplete": ["a"], "mechanism": "MNR"}]}, ValueError, "MAR\\+MNAR"),
    ({"patterns": [{"incomplete": ["a"], "weights": {"a": 1.0}}]}, ValueError, "MAR\\+MNAR"),
    ({"patterns": [{"incomplete": list("abcde")}]}, ValueError, "no column outside"),
    ({"patterns": [{"incomplete": ["a"], "weights": {"b": 0.0}}]}, ValueError, "all zero"),
    ({"patterns": [{"incomplete": ["a"], "weights": {"b": np.nan}}]}, ValueError, "finite number"),
    ({"patterns": [{"incomplete": ["a"], "mechanism": "MAR+MNAR"}]}, ValueError, "needs its weights"),
    ({"patterns": [{"incomplete": ["a"], "mechanism": "MCAR", "weights": {"b": 1.0}}]}, ValueError, "takes no weights"),
    ({"patterns": [{"incomplete": ["a"], "shape": "UP"}]}, ValueError, "shape"),
    ({"patterns": [{"incomplete": ["a"], "strength": -1}]}, ValueError, "strength"),
    ({"patterns": [{"incomplete": ["a"], "freq": 0.5}, {"incomplete": ["b"], "freq": 0.4}]}, ValueError, "sum to 1"),
    ({"patterns": [{"incomplete": ["a"], "freq": 1.0}, {"incomplete": ["b"]}]}, ValueError, "every pattern or in none"),
    ({"patterns": [{"incomplete": ["a"], "freq": -0.5}, {"incomplete": ["b"], "freq": 1.5}]}, ValueError, ">= 0"),
    ({"patterns": []}, ValueError, "at least one"),
    ({"patterns": {"incomplete": ["a"]}}, TypeError, "list of mappings"),
    ({"patterns": ["a"]}, TypeError, "must be a mapping"),
    ({"patterns": P, "mechanism": "MAR"}, ValueError, "leave the call's mechanism out"),
    ({"patterns": P, "mode": "LOGISTIC"}, ValueError, "mode is not taken"),
    ({"patterns": P, "columns": ["a"]}, ValueError, "columns is not taken"),
    ({"patterns": P, "weights": {"b": 1.0}}, ValueError, "give it in each pattern"),
    ({"patterns": P, "strength": 2.0}, ValueError, "strength is not taken"),
    ({"patterns": P, "missing_rate": {"a": 0.1}}, ValueError, "not a mapping"),
    ({"patterns": P, "missing_rate": 1.5}, ValueError, "fraction"),
    ({"patterns": P, "rate_unit": "percent"}, ValueError, "rate_unit"),
    ({"rate_unit": "cells"}, ValueError, "rate_unit applies to patterns"),
    ({"patterns": P, "drivers": {"a": np.zeros(ROWS)}}, ValueError, "also a column"),
    ({"patterns": P, "drivers": {"y": np.zeros(3)}}, ValueError, "3 values"),
    # refusals that need the values, still before anything is removed
    ({"patterns": [{"incomplete": ["inf"], "mechanism": "MCAR"}]}, ValueError, "infinite"),
    ({"patterns": [{"incomplete": ["a"], "freq": 1 - 1e-4}, {"incomplete": ["b"], "freq": 1e-4}]},
     ValueError, r"patterns\[1\] gets no rows"),
    ({"patterns": [{"incomplete": ["a"], "freq": 0.1, "mechanism": "MCAR"},
                   {"incomplete": ["b", "c", "d"], "freq": 0.9, "mechanism": "MCAR"}],
      "rate_unit": "cells", "missing_rate": 0.3}, ValueError, r"patterns\[0\] would ampute 150 rows but has 100"),
])
def test_refusals(frame, kwargs, error, match):
    table = frame.assign(inf=np.inf) if "inf" in str(kwargs) else frame
    args = {"missing_rate": 0.2, **kwargs}
    rate = args.pop("missing_rate")
    for call in (lacuna_kit.ampute, lacuna_kit.plan):
        with pytest.raises(error, match=match):
            call(table, rate, random_state=0, **args)
