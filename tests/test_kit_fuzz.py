"""lacuna_kit's front door under arbitrary containers and arguments: ``ampute``, ``plan`` and
``Amputer`` either give a result of the caller's kind whose kept cells are bit for bit the
input's, or refuse with a ValueError or TypeError that says something; never another exception,
and never a change to the caller's object. Good arguments and bad ones are drawn together, so
that every check meets tables of every kind.

`./dev test` runs each property for the Hypothesis profile's number of examples, derandomized;
`./dev fuzz SECONDS` runs them again and again with fresh seeds until the time is spent
(LACUNA_FUZZ_SECONDS)."""

from __future__ import annotations

import math
import os
import struct
import time
import warnings
from decimal import Decimal

import numpy as np
import pandas as pd
import pytest
from hypothesis import example, given, seed, settings, strategies as st

import lacuna_kit

try:
    import polars as pl
except ImportError:
    pl = None
try:
    import pyarrow  # noqa: F401
    HAVE_ARROW = True
except ImportError:
    HAVE_ARROW = False

FUZZ_SECONDS = float(os.environ.get("LACUNA_FUZZ_SECONDS", "0"))
try:  # Amputer needs scikit-learn, which some legs lack (the debug interpreter's SciPy refuses it)
    import sklearn  # noqa: F401
    HAS_SKLEARN = True
except ImportError:
    HAS_SKLEARN = False
ROWS = 7
NEG_NAN = struct.unpack("<d", struct.pack("<Q", 0xFFF8000000000001))[0]
FLOATS = [0.0, -0.0, 1.0, -2.5, 1e300, 5e-324, math.inf, -math.inf, math.nan, NEG_NAN]
TEXTS_WITHOUT_SURROGATES = st.text(st.characters(exclude_categories=["Cs"]), max_size=3)


# ---- containers -------------------------------------------------------------------------------

floats = st.one_of(st.sampled_from(FLOATS), st.floats(width=64))
object_cells = st.one_of(
    floats, st.integers(-(2**70), 2**70), st.none(), st.booleans(), st.text(max_size=3),
    st.sampled_from([Decimal("1.5"), Decimal("NaN"), np.float32(2.5), np.int8(-3), pd.NA,
                     pd.NaT, b"x"]))


@st.composite
def arrays(draw):
    shape = draw(st.sampled_from([(ROWS, 3), (ROWS, 2), (ROWS, 1), (ROWS, 0), (0, 3), (1, 4),
                                  (ROWS,), (0,)]))
    kind = draw(st.sampled_from(["float64", "float32", "int64", "uint8", "bool", "object"]))
    size = math.prod(shape)
    if kind == "object":
        cells = draw(st.lists(object_cells, min_size=size, max_size=size))
        out = np.empty(size, dtype=object)
        out[:] = cells
        return out.reshape(shape)
    if kind.startswith("float"):
        cells = draw(st.lists(floats, min_size=size, max_size=size))
        with np.errstate(over="ignore"):
            return np.array(cells, dtype=np.float64).astype(kind).reshape(shape)
    info = np.iinfo(kind) if kind != "bool" else None
    low, high = (0, 1) if info is None else (int(info.min), int(info.max))
    cells = draw(st.lists(st.integers(low, high), min_size=size, max_size=size))
    return np.array(cells).astype(kind).reshape(shape)


def _present_or_none(draw, values, missing=None):
    return [missing if draw(st.integers(0, 4)) == 0 else v for v in values]


@st.composite
def pandas_columns(draw, rows):
    kind = draw(st.sampled_from(["float64", "int64", "bool", "Int64", "Float64", "boolean",
                                 "category", "datetime", "datetime_tz", "timedelta", "period",
                                 "object", "string_python", "str", "string_arrow"]))
    ints = draw(st.lists(st.integers(-5, 5), min_size=rows, max_size=rows))
    if kind == "float64":
        return pd.Series(draw(st.lists(floats, min_size=rows, max_size=rows)), dtype="float64")
    if kind in ("int64", "bool"):
        return pd.Series(ints, dtype="int64").astype(kind)
    if kind in ("Int64", "Float64", "boolean"):
        values = [v > 0 if kind == "boolean" else v for v in ints]
        return pd.Series(_present_or_none(draw, values), dtype=kind)
    if kind == "category":
        texts = draw(st.lists(st.sampled_from(["b", "a", "c", None]), min_size=rows,
                              max_size=rows))
        return pd.Series(pd.Categorical(texts, categories=["c", "a", "b"],
                                        ordered=draw(st.booleans())))
    if kind in ("datetime", "datetime_tz", "timedelta", "period"):
        stamps = pd.to_datetime(_present_or_none(draw, ints), unit="D")
        if kind == "datetime_tz":
            return pd.Series(stamps.tz_localize("Europe/Oslo"))
        if kind == "timedelta":
            return pd.Series(stamps - pd.Timestamp("1970-01-01"))
        if kind == "period":
            return pd.Series(stamps.to_period("D"))
        return pd.Series(stamps)
    if kind == "object":
        return pd.Series(draw(st.lists(object_cells, min_size=rows, max_size=rows)), dtype=object)
    texts = st.text(max_size=3) if kind == "string_python" else TEXTS_WITHOUT_SURROGATES
    values = _present_or_none(draw, draw(st.lists(texts, min_size=rows, max_size=rows)))
    if kind == "string_python":
        return pd.Series(values, dtype=pd.StringDtype("python"))
    if kind == "string_arrow":
        if not HAVE_ARROW:
            return pd.Series(values, dtype=object)
        return pd.Series(values, dtype=pd.StringDtype("pyarrow"))
    try:
        return pd.Series(values, dtype="str")  # pandas 3's default string dtype
    except TypeError:  # pandas 2 has no "str" dtype alias for it
        return pd.Series(values, dtype=object)


LABELS = ["a", "b", 0, ("t", 1), "c"]


@st.composite
def frames(draw):
    rows = draw(st.sampled_from([ROWS, ROWS, 1, 0]))
    cols = draw(st.integers(0, 4))
    data = {}
    for j in range(cols):
        data[LABELS[j]] = draw(pandas_columns(rows)).reset_index(drop=True)
    index = pd.RangeIndex(rows) if draw(st.booleans()) else pd.Index(
        [f"r{i}" for i in range(rows)], name="id")
    frame = pd.DataFrame({k: v.set_axis(index) for k, v in data.items()}, index=index)
    if cols == 0:
        frame = pd.DataFrame(index=index)
    if draw(st.booleans()):
        frame.attrs["source"] = "fuzz"
    if cols and draw(st.integers(0, 5)) == 0:
        return frame.iloc[:, 0].rename("only")
    return frame


@st.composite
def polars_frames(draw):
    rows = draw(st.sampled_from([ROWS, 1, 0]))
    cols = draw(st.integers(0, 3))
    data = {}
    for j in range(cols):
        kind = draw(st.sampled_from(["f64", "i64", "f32", "str", "bool", "date", "datetime",
                                     "duration", "enum", "categorical", "null"]))
        ints = _present_or_none(draw, draw(st.lists(st.integers(-5, 5), min_size=rows,
                                                    max_size=rows)))
        name = f"c{j}"
        if kind == "f64":
            data[name] = pl.Series(name, draw(st.lists(floats, min_size=rows, max_size=rows)),
                                   dtype=pl.Float64)
        elif kind == "i64":
            data[name] = pl.Series(name, ints, dtype=pl.Int64)
        elif kind == "f32":
            data[name] = pl.Series(name, ints, dtype=pl.Float32)
        elif kind == "bool":
            data[name] = pl.Series(name, [None if v is None else v > 0 for v in ints],
                                   dtype=pl.Boolean)
        elif kind in ("str", "enum", "categorical"):
            texts = [None if v is None else "abc"[v % 3] for v in ints]
            dtype = {"str": pl.String, "enum": pl.Enum(["c", "a", "b"]),
                     "categorical": pl.Categorical}[kind]
            data[name] = pl.Series(name, texts, dtype=dtype)
        elif kind == "null":
            data[name] = pl.Series(name, [None] * rows, dtype=pl.Null)
        else:
            series = pl.Series(name, ints, dtype=pl.Int32)
            data[name] = series.cast({"date": pl.Date, "datetime": pl.Datetime("us"),
                                      "duration": pl.Duration("ms")}[kind]) if kind != "date" \
                else series.cast(pl.Date)
    return pl.DataFrame(list(data.values())) if data else pl.DataFrame()


containers = st.one_of([arrays(), frames()] + ([polars_frames()] if pl is not None else []))


# ---- arguments --------------------------------------------------------------------------------

def labels_of(data):
    if isinstance(data, np.ndarray):
        return list(range(data.shape[1])) if data.ndim == 2 else [0]
    if isinstance(data, pd.Series):
        return [data.name]
    return list(data.columns)


BAD_RATES = [-0.1, 1.5, 20, math.nan, math.inf, 10**400, -(10**400), "0.2", None, True, [0.2],
             Decimal("sNaN"), Decimal("1e400")]
GOOD_RATES = st.one_of(st.floats(0, 1), st.sampled_from([0.0, 0.3, 1.0, np.float32(0.5),
                                                         Decimal("0.25")]))
MODES = {"MNAR": ["GM", "MAX", "MIN", "BLOCK", "BLOB", "LOGISTIC"], "MAR": ["GM", "MAX", "MIN", "LOGISTIC"],
         "MCAR": []}
PARAMETERS = {
    "mean": (st.floats(0, 1), [-0.5, 1.5, math.nan, 10**400, "x"]),
    "variance": (st.floats(0, 2), [-1.0, math.inf, math.nan, 10**400]),
    "block_size": (st.one_of(
        st.tuples(st.floats(0.05, 1), st.floats(0.05, 1)), st.just([0.3, 0.6]),
        st.builds(lambda a, b: iter((a, b)), st.floats(0.1, 1), st.floats(0.1, 1))),
        [(0, 0.5), (0.5,), 0.5, "ab", (0.5, 10**400), (0.5, 0.5, 0.5)]),
    "n_blobs": (st.one_of(st.integers(1, 30), st.just(np.int64(2))),
                [0, -1, 2**32, 10**400, 2.0, 10**6]),
    "max_missing_per_column": (st.floats(0, 1), [1.5, math.nan, 10**400]),
    "shape": (st.sampled_from(["RIGHT", "left", "Mid", "TAIL"]), ["UP", 3, None.__class__]),
    "strength": (st.one_of(st.floats(0, 1e6), st.just(0), st.just(1e300)),
                 [-1.0, math.inf, math.nan, "2", 10**400]),
}
USED_BY = {"mean": "GM", "variance": "GM", "block_size": "BLOCK", "n_blobs": "BLOB",
           "shape": "LOGISTIC", "strength": "LOGISTIC"}


ASPECTS = ["mechanism", "mode", "rate", "labels", "columns", "value", "parameter",
           "random_state"]


@st.composite
def arguments(draw, data):
    """Arguments that fit the table and each other, but for one wrong aspect in about one call
    out of four."""
    wrong = draw(st.sampled_from(ASPECTS)) if draw(st.integers(0, 3)) == 0 else None
    labels = labels_of(data)
    one_dimensional = isinstance(data, pd.Series) or (isinstance(data, np.ndarray)
                                                      and data.ndim == 1)

    def pick(good, bad, aspect):
        return draw(st.sampled_from(bad)) if wrong == aspect else draw(good)

    def columns():
        chosen = draw(st.lists(st.sampled_from(labels), unique=True, max_size=len(labels))
                      if labels else st.just([]))
        if wrong == "labels":
            chosen = chosen + [draw(st.sampled_from(["zz", 9, -1, 2**70, ("t", 2), ["a"]]))]
        return chosen

    kwargs = {}
    mechanism = draw(st.sampled_from(["MNAR", "MAR", "MCAR"]))
    kwargs["mechanism"] = pick(st.sampled_from([mechanism, mechanism.lower()]), ["MNRA", 3],
                               "mechanism")
    modes = MODES[mechanism]
    mode = None if not modes or draw(st.integers(0, 3)) == 0 else draw(st.sampled_from(modes))
    kwargs["mode"] = pick(st.just(mode), ["MAX" if mechanism == "MCAR" else "nope", "blob", 1],
                          "mode")
    form = "table" if one_dimensional or mode in ("BLOCK", "BLOB") else draw(
        st.sampled_from(["table", "mapping", "columns"] if len(labels) > 1 else
                        ["mapping", "columns"]))
    if form == "mapping":
        kwargs["missing_rate"] = {label: pick(GOOD_RATES, BAD_RATES, "rate")
                                  for label in columns() if not isinstance(label, list)}
    else:
        kwargs["missing_rate"] = pick(GOOD_RATES, BAD_RATES, "rate")
        if form == "columns" or wrong == "columns":
            kwargs["columns"] = pick(st.builds(columns), ["a", 5, None], "columns")
    used = {"GM" if mode is None and mechanism != "MCAR" else mode, form}
    for name, (good, bad) in PARAMETERS.items():
        if USED_BY.get(name, "table") in used and draw(st.booleans()):
            kwargs[name] = pick(good, bad, "value")
    if wrong == "parameter":
        name = draw(st.sampled_from(sorted(PARAMETERS)))
        kwargs[name] = draw(PARAMETERS[name][0])
    kwargs["random_state"] = pick(st.one_of(
        st.integers(0, 2**64 - 1), st.just(None), st.just(np.uint64(5)),
        st.builds(np.random.default_rng, st.integers(0, 9)),
        st.builds(np.random.RandomState, st.integers(0, 9))), [-1, 2**64, 1.0, "seven", True],
        "random_state")
    return kwargs


# ---- the property -----------------------------------------------------------------------------

def columns_of(data):
    """Each column's cells, as Python objects or NumPy scalars."""
    if isinstance(data, np.ndarray):
        matrix = data.reshape(-1, 1) if data.ndim == 1 else data
        return [list(matrix[:, j]) for j in range(matrix.shape[1])]
    if isinstance(data, pd.Series):
        return [list(data.array)]
    if isinstance(data, pd.DataFrame):
        return [list(data.iloc[:, j].array) for j in range(data.shape[1])]
    return [data.to_series(j).to_list() for j in range(data.width)]


def is_missing(cell):
    if cell is None or cell is pd.NA or cell is pd.NaT:
        return True
    if isinstance(cell, (float, np.floating)):
        return cell != cell
    if isinstance(cell, (np.datetime64, np.timedelta64)):
        return bool(np.isnat(cell))
    if isinstance(cell, Decimal):
        return cell.is_nan()
    return False


def same_cell(a, b):
    """The same cell: the same object, the same float bits, or equal values of one meaning."""
    if a is b:
        return True
    if isinstance(a, (float, np.floating)) and isinstance(b, (float, np.floating)):
        return struct.pack("<d", float(a)) == struct.pack("<d", float(b))
    if is_missing(a) or is_missing(b):
        return is_missing(a) and is_missing(b) and type(a) is type(b)
    try:
        return bool(a == b) and (isinstance(a, (int, float, np.number)) == isinstance(
            b, (int, float, np.number)))
    except Exception:  # noqa: BLE001 - cells that cannot be compared are not the same
        return False


def snapshot(data):
    """What the caller's object holds, to tell afterwards that nothing changed."""
    if isinstance(data, np.ndarray):
        cells = list(data.ravel()) if data.dtype == object else data.tobytes()
        return ("array", data.dtype, data.shape, data.flags.writeable, cells)
    if isinstance(data, (pd.DataFrame, pd.Series)):
        dtypes = list(data.dtypes) if isinstance(data, pd.DataFrame) else [data.dtype]
        return ("pandas", data.shape, dtypes, data.index.copy(), dict(data.attrs),
                columns_of(data))
    return ("polars", data.schema, columns_of(data))


def same_snapshot(before, after):
    if before[0] == "array" or before[0] == "polars" or len(before) < 6:
        if before[0] == "array" and before[1] == object:
            return before[:4] == after[:4] and all(x is y for x, y in zip(before[4], after[4]))
        if before[0] == "polars":
            return before[1] == after[1] and cells_alike(before[2], after[2])
        return before == after
    return (before[1:3] == after[1:3] and before[3].equals(after[3]) and before[4] == after[4]
            and cells_alike(before[5], after[5]))


def cells_alike(first, second):
    return len(first) == len(second) and all(
        len(x) == len(y) and all(same_cell(a, b) for a, b in zip(x, y))
        for x, y in zip(first, second))


def check_refusal(error):
    assert isinstance(error, (ValueError, TypeError)), f"{type(error).__name__}: {error}"
    assert type(error).__module__ != "lacuna" and "Panic" not in type(error).__name__, error
    assert str(error).strip(), f"{type(error).__name__} without a message"


def check_result(data, out, mask):
    """``out`` is of ``data``'s kind and shape; its kept cells are ``data``'s, bit for bit; its
    removed cells are missing and were present."""
    assert type(out) is type(data)
    assert out.shape == data.shape
    if isinstance(data, (pd.DataFrame, pd.Series)):
        assert out.index.equals(data.index) and out.attrs == data.attrs
        if isinstance(data, pd.DataFrame):
            assert list(out.columns) == list(data.columns)
    if pl is not None and isinstance(data, pl.DataFrame):
        assert out.columns == data.columns
    cols = len(columns_of(data))
    rows = data.shape[0]
    assert mask.dtype == bool
    assert mask.shape == ((rows,) if len(data.shape) == 1 else (rows, cols))
    mask = mask.reshape(rows, cols)
    for j, (given, got) in enumerate(zip(columns_of(data), columns_of(out))):
        for r, (a, b) in enumerate(zip(given, got)):
            if mask[r, j]:
                assert is_missing(b) and not is_missing(a), (r, j, a, b)
            else:
                assert same_cell(a, b) or (
                    # an int or bool array and a numpy int column come back as float64
                    isinstance(b, float) and not is_missing(a) and float(a) == b), (r, j, a, b)


def call(function, *args, **kwargs):
    """The function's result, or the refusal it raised (checked to be a proper one)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            return function(*args, **kwargs), None
        except Exception as error:  # noqa: BLE001 - the property judges every exception
            check_refusal(error)
            return None, error


def check_calls(data, kwargs):
    before = snapshot(data)
    done, refused = call(lacuna_kit.ampute, data, **kwargs, return_mask=True)
    if refused is None:
        out, mask = done
        check_result(data, out, mask)
    assert same_snapshot(before, snapshot(data)), "ampute changed the caller's object"

    rate = kwargs.pop("missing_rate")
    planned, _ = call(lacuna_kit.plan, data, rate, **kwargs)
    seed_given = type(kwargs["random_state"]) is int
    if planned is not None and refused is None and seed_given and planned.known:
        # ampute with the plan's seed removes exactly the cells the plan counts
        counts = mask.reshape(data.shape[0], len(planned.cells)).sum(axis=0)
        assert list(planned.cells.values()) == [int(n) for n in counts]
    assert same_snapshot(before, snapshot(data)), "plan changed the caller's object"

    if isinstance(data, np.ndarray) and data.ndim == 1 or isinstance(data, pd.Series) or not HAS_SKLEARN:
        return
    parameters = {"missing_rate": rate, **kwargs}
    transformed, _ = call(lambda: lacuna_kit.Amputer(**parameters).fit_transform(data))
    if transformed is not None:
        expected = np.ndarray if isinstance(data, np.ndarray) else type(data)
        assert isinstance(transformed, expected) and transformed.shape == data.shape
    assert same_snapshot(before, snapshot(data)), "Amputer changed the caller's object"


@st.composite
def cases(draw):
    data = draw(containers)
    return data, draw(arguments(data))


TABLE = np.arange(24.0).reshape(12, 2)
# Calls that failed once, kept as explicit examples.
FOUND = [
    # a blob count far above the cells: hours of work on a 12 x 2 table
    (TABLE, {"missing_rate": 0.2, "mechanism": "MNAR", "mode": "BLOB", "n_blobs": 2**32,
             "random_state": 1}),
    # an int beyond the float range: OverflowError
    (TABLE, {"missing_rate": 10**400, "mechanism": "MNAR", "mode": None, "random_state": 1}),
    # no columns and none listed: IndexError
    (np.empty((3, 0)), {"missing_rate": {}, "mechanism": "MNAR", "mode": None,
                        "random_state": 0}),
    (np.empty((3, 0)), {"missing_rate": 0.5, "columns": [], "mechanism": "MCAR", "mode": None,
                        "random_state": 0}),
    # a signalling NaN: decimal.InvalidOperation from pandas' own test for missing values
    (np.array([[Decimal("sNaN"), 1], [2, 3]], dtype=object),
     {"missing_rate": 0.5, "mechanism": "MNAR", "mode": "MAX", "random_state": 0}),
]


def fuzz_calls(**options):
    """The property, with its explicit examples, under ``options``."""
    @given(cases())
    def calls_are_answered(case):
        data, kwargs = case
        check_calls(data, dict(kwargs))

    prop = calls_are_answered
    for case in FOUND:
        prop = example(case)(prop)
    return settings(**options)(prop)


def run_property(build, examples):
    """Runs a property for ``examples`` examples with the profile's settings (derandomized), or
    under the fuzz command with fresh seeds until the time is spent."""
    if not FUZZ_SECONDS:
        build(max_examples=examples)()
        return
    deadline = time.monotonic() + FUZZ_SECONDS
    runs = 0
    while time.monotonic() < deadline:
        seed(int.from_bytes(os.urandom(8)))(build(max_examples=500, database=None))()
        runs += 1
    print(f"\n{build.__name__}: {runs} runs of 500 examples")


def test_every_call_gives_a_result_of_the_callers_kind_or_a_proper_refusal():
    run_property(fuzz_calls, examples=150)
