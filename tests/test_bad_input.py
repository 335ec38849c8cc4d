"""Every public entry point against input it may not expect: refused containers, shapes that
are not two-dimensional, unusual element types, views, read-only and mapped arrays, and huge or
NaN parameters. Each gives its documented exception or result, and the caller's object is
bitwise unchanged afterwards."""

import copy
import ctypes
import math
import subprocess
import sys
import warnings
from array import array

import numpy as np
import pandas as pd
import pytest

from dataport import Encoder
from lacuna import MAR, MNAR
from support import reference_mnar as ref
from support.outcomes import (assert_same_outcomes, mar_extension_calls, mar_reference_calls, mnar_extension_calls,
                              mnar_reference_calls)
from support.state_bytes import parse_state

UNSUPPORTED = "Unsupported type: '{}'. Supported types are: numpy.ndarray, pandas.DataFrame"
UNEXPECTED = "unexpected failure of a Python call: "
RATE = 0.3
MARKERS = ("nan", "NaN", "<NA>")


def quiet(fn, *args):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return fn(*args)


# ---- the entry points that take a table ------------------------------------------------------------

def generator_call(cls=MNAR, **kwargs):
    def call(table):
        return cls(**kwargs, random_seed=3)(table, RATE)
    return call


TABLE_CALLS = {
    "MNAR GM": generator_call(mode="GM", variance=0.4),
    "MNAR MAX": generator_call(mode="MAX"),
    "MNAR MIN": generator_call(mode="MIN"),
    "MNAR BLOCK": generator_call(mode="BLOCK"),
    "MNAR BLOB": generator_call(mode="BLOB"),
    "MAR GM": generator_call(MAR, mode="GM", variance=0.4),
    "MAR MAX": generator_call(MAR, mode="MAX"),
    "MAR MIN": generator_call(MAR, mode="MIN"),
    "encode": lambda table: Encoder().encode(table),
    "decode": lambda table: Encoder().decode(table),
}


# ---- what the caller handed in, before and after -----------------------------------------------------

def root_of(a):
    """The array that owns the memory a view looks at (a view's base chain ends there)."""
    while isinstance(a.base, np.ndarray):
        a = a.base
    return a


def snapshot(obj):
    """Everything of the caller's object that a call could change, as comparable values: the
    bytes of an array and of the array that owns its memory (the object pointers of an object
    array), its layout and flags; a DataFrame's cells, dtypes, labels and index."""
    if isinstance(obj, np.ndarray):
        root = root_of(obj)
        flags = (obj.flags.writeable, obj.flags.c_contiguous, obj.flags.f_contiguous, obj.flags.aligned)
        state = (type(obj), obj.dtype, obj.shape, obj.strides, flags, obj.tobytes(order="A"), root.tobytes())
        if obj.dtype == object:
            state += (tuple(map(snapshot, obj.flat)),)
        return state
    if isinstance(obj, pd.DataFrame):
        arrays = [np.asarray(obj.iloc[:, i]) for i in range(obj.shape[1])]
        return (list(obj.columns), list(map(str, obj.dtypes)), list(obj.index),
                tuple(map(snapshot, obj.to_numpy(dtype=object).flat)),
                tuple(a.tobytes() for a in arrays if a.dtype != object))
    if isinstance(obj, memoryview):
        return (memoryview, obj.tobytes())
    return (type(obj), copy.deepcopy(obj))


def same_snapshot(a, b):
    if a is b:
        return True
    if isinstance(a, tuple) and isinstance(b, tuple):
        return len(a) == len(b) and all(same_snapshot(x, y) for x, y in zip(a, b))
    if isinstance(a, float) and isinstance(b, float):
        return math.isnan(a) and math.isnan(b) or a == b and math.copysign(1, a) == math.copysign(1, b)
    if isinstance(a, (pd.Index, pd.Series, pd.DataFrame)):
        return type(a) is type(b) and a.equals(b)
    try:
        return bool(a == b)
    except (TypeError, ValueError):  # objects without a plain equality
        return a is b


# ---- the documented reading of a table, cell by cell ------------------------------------------------

_as_double = ctypes.pythonapi.PyFloat_AsDouble
_as_double.restype, _as_double.argtypes = ctypes.c_double, [ctypes.py_object]


def as_number(cell):
    """A cell through the interpreter's own float conversion (its C function, which, unlike
    float(), never parses a text); None when that fails and the cell is a text."""
    try:
        return _as_double(cell)
    except Exception:  # noqa: BLE001 - any failure makes the cell a text
        return None


def expected_columns(table):
    """For each column: ("number", values) or ("text", texts, with None for a missing marker).
    Numbers met before a column turns to text keep their plain decimal text."""
    cells = table.values if isinstance(table, pd.DataFrame) else table
    rows, cols = table.shape
    columns = []
    for c in range(cols):
        column = [cells[r, c] for r in range(rows)]
        numbers = [quiet(as_number, cell) for cell in column]
        if None not in numbers:
            columns.append(("number", numbers))
            continue
        switch = numbers.index(None)
        texts = [ref.plain_decimal(n) for n in numbers[:switch]] + [str(cell) for cell in column[switch:]]
        columns.append(("text", [None if t in MARKERS else t for t in texts]))
    return columns


def is_plain_float64(table):
    return isinstance(table, np.ndarray) and table.ndim == 2 and table.dtype == np.float64


def same_number(x, y):
    return isinstance(x, float) and isinstance(y, float) and (math.isnan(x) and math.isnan(y) or
                                                              np.float64(x).view(np.uint64) == np.float64(y).view(np.uint64))


def check_amputated(table, result):
    """A generator's result: the caller's kind of container, every cell either missing or the
    cell as read, and (for a table without missing cells) exactly the target count removed."""
    rows, cols = table.shape
    if isinstance(table, pd.DataFrame):
        assert type(result) is pd.DataFrame and list(result.columns) == [str(c) for c in table.columns]
        out = result.to_numpy(dtype=object)
        missing_text = None
    else:
        assert type(result) is np.ndarray and result.shape == (rows, cols)
        assert result.dtype == (np.float64 if is_plain_float64(table) else object)
        out, missing_text = result, "NaN"
    removed = [0] * cols
    for c, (kind, values) in enumerate(expected_columns(table)):
        for r, want in enumerate(values):
            got = out[r, c]
            if kind == "number":
                gone = math.isnan(got) and not math.isnan(want)
                assert gone or same_number(float(got), want), (r, c, got, want)
            else:
                gone = got == missing_text and want is not None
                assert gone or got == (missing_text if want is None else want), (r, c, got, want)
            removed[c] += gone
    return removed


def counts(table):
    """The target count T and, for MAR, the number F of columns that lose cells, at RATE and
    the default limit 0.8."""
    rows, cols = table.shape
    if rows == 0 or cols < 2:
        return 0, 0
    rate = min(RATE, 0.8 - 0.8 / cols)
    return math.ceil(rows * cols * rate), math.ceil(cols * rate / 0.8)


ITERATION_LIMIT = "After 500000 iterations the desired amount of missing_rate has not been reached stopping now!"


def mar_may_run_out(table):
    """Whether some F columns of the table hold fewer than T cells with values, so that MAR
    may meet its iteration limit."""
    target, f = counts(table)
    held = sorted(sum(v is not None and not (isinstance(v, float) and math.isnan(v)) for v in values)
                  for _, values in expected_columns(table))
    return sum(held[:f]) < target


def check_encoded(table, encoded, text_columns):
    """Encoder.encode's result: numbers as read, texts as codes that decode to the texts."""
    expected = expected_columns(table)
    wanted_text = [c for c, column in enumerate(expected) if column[0] == "text"]
    if isinstance(table, pd.DataFrame):
        assert type(encoded) is pd.DataFrame and (encoded.dtypes == np.float64).all()
    else:
        assert type(encoded) is np.ndarray and encoded.dtype == np.float64
    assert text_columns == (None if is_plain_float64(table) else wanted_text)
    numbers = np.asarray(encoded, dtype=np.float64)
    for c, (kind, values) in enumerate(expected):
        if kind == "number":
            assert all(same_number(float(g), w) for g, w in zip(numbers[:, c], values)), c
        else:
            # One code per distinct text, none for a marker: the codes say which texts are equal.
            codes = {}
            for code, text in zip(numbers[:, c], values):
                assert math.isnan(code) == (text is None)
                if text is not None:
                    assert codes.setdefault(text, code) == code
            assert sorted(codes.values()) == list(range(len(codes)))


def check_result(call_name, table, result, issued):
    if call_name == "encode":
        check_encoded(table, *result)
    elif call_name == "decode":  # a fresh Encoder decodes nothing: the table as encode reads it
        check_encoded(table, result, None if is_plain_float64(table) else [
            c for c, column in enumerate(expected_columns(table)) if column[0] == "text"])
    else:
        per_column = check_amputated(table, result)
        removed, (target, f) = sum(per_column), counts(table)
        stopped = [text for text in issued if text.startswith("Generation stopped early")]
        if call_name.startswith("MAR"):  # exactly T cells from at most F columns
            assert removed == target and sum(n > 0 for n in per_column) <= f
        elif call_name.endswith("BLOB"):
            # Blobs may overlap and so remove fewer; of 3 blobs one may be planned with a cell
            # after the target was shared out, one more.
            assert removed <= target + 1
        elif stopped:  # too few cells were left to remove
            assert stopped == [f"Generation stopped early: removed {removed} of the {target} requested cells"]
        else:
            assert removed == target


# ---- the tables --------------------------------------------------------------------------------------

def numbers(rows=12, cols=5, seed=0):
    return np.random.default_rng(seed).normal(size=(rows, cols)).round(3)


def unaligned():
    """A float64 table whose cells start one byte past an 8-byte boundary."""
    source = numbers(6, 4)
    raw = bytearray(source.nbytes + 1)
    raw[1:] = source.tobytes()
    return np.frombuffer(bytes(raw), dtype=np.float64, offset=1).reshape(6, 4)


def read_only(a):
    a.flags.writeable = False
    return a


def object_table(*columns):
    out = np.empty((len(columns[0]), len(columns)), dtype=object)
    for c, column in enumerate(columns):
        for r, cell in enumerate(column):
            out[r, c] = cell
    return out


class Grid(np.ndarray):
    """An array subclass under a name of its own."""


REFUSED = [
    ("str", lambda: "text"), ("bytes", lambda: b"\x00" * 16), ("int", lambda: 7), ("range", lambda: range(4)),
    ("set", lambda: {1.0}), ("array", lambda: array("d", [1.0, 2.0])),
    ("memoryview", lambda: memoryview(np.zeros((2, 2)))), ("Index", lambda: pd.Index([1.0, 2.0])),
    ("Grid", lambda: np.zeros((2, 2)).view(Grid)),
]

UNREADABLE_SHAPES = [
    ("0-d float64", np.array(1.5), 0), ("0-d object", np.array("x", dtype=object), 0),
    ("1-d float64", np.arange(4.0), 1), ("1-d text", np.array(["a", "b"]), 1),
    ("3-d float64", np.zeros((2, 3, 4)), 3), ("3-d empty", np.zeros((0, 2, 2)), 3),
]

READABLE = [
    # shapes without cells
    ("0 x 0 float64", lambda: np.zeros((0, 0))),
    ("0 x 4 int64", lambda: np.zeros((0, 4), dtype=np.int64)),
    ("5 x 0 object", lambda: np.empty((5, 0), dtype=object)),
    ("frame 0 rows", lambda: pd.DataFrame({"a": pd.Series([], dtype="complex128"), "b": pd.Series([], dtype=str)})),
    # element types
    ("complex128", lambda: numbers() + 1j),
    ("complex64", lambda: (numbers() - 2j).astype(np.complex64)),
    ("datetime64", lambda: (np.arange(60).reshape(12, 5) * 86_400 * 400).astype("M8[s]")),
    ("datetime64 with NaT", lambda: np.array([["2020-01-01", "NaT"], ["NaT", "1999-12-31"], ["2001-02-03", "2001-02-03"]],
                                             dtype="M8[D]")),
    ("timedelta64", lambda: np.arange(60).reshape(12, 5).astype("m8[ms]")),
    ("str numbers", lambda: numbers().astype(str)),
    ("str words", lambda: np.array([["x", "nan"], ["y", "<NA>"], ["x", "z"], ["", "NaN"]])),
    ("bytes numbers", lambda: numbers().astype("S8")),
    ("bytes words", lambda: np.array([[b"ab", b"1"], [b"\xff", b"2"], [b"ab", b"x"]])),
    ("structured", lambda: np.array([[(1.0, 2), (3.0, 4)], [(5.0, 6), (1.0, 2)], [(0.5, 1), (0.5, 1)]],
                                    dtype=[("a", "f8"), ("b", "i4")])),
    ("bool", lambda: numbers() > 0),
    ("uint64 extremes", lambda: np.array([[0, 2**64 - 1], [2**63, 1], [7, 2**53 + 1]], dtype=np.uint64)),
    ("float16", lambda: numbers().astype(np.float16)),
    ("big-endian float64", lambda: numbers().astype(">f8")),
    ("longdouble", lambda: numbers().astype(np.longdouble)),
    ("object: Python complex, None, texts", lambda: object_table([1 + 2j, 1.0, 2.0], [None, 3, 4], [2.5, "a", 1.5],
                                                                 [np.nan, 0.0, -0.0])),
    # views and buffers
    ("row and column steps", lambda: numbers(24, 10)[::2, ::3]),
    ("negative steps", lambda: numbers()[::-1, ::-2]),
    ("transpose", lambda: numbers(5, 12).T),
    ("Fortran order", lambda: np.asfortranarray(numbers())),
    ("broadcast, zero strides", lambda: np.broadcast_to(numbers(1, 5), (12, 5))),
    ("read-only", lambda: read_only(numbers())),
    ("read-only int32 steps", lambda: read_only(np.arange(120, dtype=np.int32).reshape(12, 10))[1::2, ::2]),
    ("unaligned read-only", unaligned),
    ("object steps", lambda: object_table(*numbers(10, 6).T.tolist())[::3, 1::2]),
    # frames
    ("frame of odd dtypes", lambda: pd.DataFrame({
        "when": pd.to_datetime(["2020-01-01", None, "2021-06-30", "2020-01-01"]),
        "kind": pd.Categorical(["b", "a", "b", "c"]),
        "count": pd.array([1, None, 3, 4], dtype="Int64"),
        "z": np.array([1 + 1j, 2, 3, 4j]),
        "flag": [True, False, True, True]})),
    ("frame with a step", lambda: pd.DataFrame(numbers(30, 4)).iloc[::3]),
]


def memmap_table(path, mode, dtype=np.float64):
    """A 12 x 5 table in a file, opened with the given mode; also the file's path."""
    np.asarray(numbers(), dtype=dtype).tofile(path)
    return np.memmap(path, dtype=dtype, mode=mode, shape=(12, 5))


def outcome_of(call, table):
    """(result, raised exception, texts of the library's warnings) of one call."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result, error = call(table), None
        except BaseException as exc:  # noqa: BLE001 - PanicException derives from BaseException
            result, error = None, exc
    return result, error, [str(w.message) for w in caught if w.category is UserWarning]


@pytest.mark.parametrize("call_name", TABLE_CALLS)
@pytest.mark.parametrize("name, make", REFUSED, ids=[name for name, _ in REFUSED])
def test_refused_containers(call_name, name, make, capfd):
    table = make()
    before = snapshot(table)
    _, error, _ = outcome_of(TABLE_CALLS[call_name], table)
    assert type(error) is TypeError and error.args == (UNSUPPORTED.format(name),)
    assert capfd.readouterr().out == name + "\n"
    assert same_snapshot(snapshot(table), before)


@pytest.mark.parametrize("call_name", TABLE_CALLS)
@pytest.mark.parametrize("name, table, dims", UNREADABLE_SHAPES, ids=[row[0] for row in UNREADABLE_SHAPES])
def test_tables_that_are_not_two_dimensional(call_name, name, table, dims):
    before = snapshot(table)
    _, error, _ = outcome_of(TABLE_CALLS[call_name], table)
    assert type(error).__name__ == "PanicException"
    assert error.args[0].startswith(
        UNEXPECTED + f"ValueError('expected tuple of length 2, but got tuple of length {dims}')")
    assert same_snapshot(snapshot(table), before)


@pytest.mark.parametrize("call_name", TABLE_CALLS)
@pytest.mark.parametrize("name, make", READABLE, ids=[name for name, _ in READABLE])
def test_readable_tables(call_name, name, make):
    table = make()
    before = snapshot(table)
    result, error, issued = outcome_of(TABLE_CALLS[call_name], table)
    if call_name.startswith("MAR") and type(error) is RuntimeError:
        assert error.args == (ITERATION_LIMIT,) and mar_may_run_out(table)
    else:
        assert error is None, repr(error)
        check_result(call_name, table, result, issued)
    assert same_snapshot(snapshot(table), before)


VIEWS = [row for row in READABLE if row[0] in ("row and column steps", "negative steps", "transpose",
                                               "broadcast, zero strides", "unaligned read-only", "big-endian float64")]


@pytest.mark.parametrize("call_name", [name for name in TABLE_CALLS if name.startswith("M")])
@pytest.mark.parametrize("name, make", VIEWS, ids=[name for name, _ in VIEWS])
def test_views_amputate_like_their_contiguous_copy(call_name, name, make):
    table = make()
    result = quiet(TABLE_CALLS[call_name], table)
    plain = quiet(TABLE_CALLS[call_name], np.ascontiguousarray(table, dtype=np.float64))
    assert np.array_equal(np.asarray(result, dtype=float).view(np.uint64), plain.view(np.uint64))


@pytest.mark.parametrize("call_name", TABLE_CALLS)
@pytest.mark.parametrize("mode, dtype", [("r", np.float64), ("r+", np.float64), ("c", np.float64),
                                         ("r", np.int32), ("r+", ">f8")])
def test_memmaps_are_read_and_their_files_kept(call_name, mode, dtype, tmp_path):
    path = tmp_path / "table"
    table = memmap_table(path, mode, dtype)
    file_before = path.read_bytes()
    before = snapshot(table)
    result, error, issued = outcome_of(TABLE_CALLS[call_name], table)
    assert error is None, repr(error)
    check_result(call_name, table, result, issued)
    assert same_snapshot(snapshot(table), before)
    del table
    assert path.read_bytes() == file_before
    if call_name.startswith("M"):  # amputates as the same table in memory does
        in_memory = np.fromfile(path, dtype=dtype).reshape(12, 5)
        assert np.array_equal(np.asarray(result, dtype=float), np.asarray(quiet(TABLE_CALLS[call_name], in_memory),
                                                                           dtype=float), equal_nan=True)


# ---- huge and NaN parameters ---------------------------------------------------------------------------

NAN, INF = math.nan, math.inf

# (mode, max_missing_per_column, missing_rate): every outcome, fault or table, is the transcription's.
PARAMETERS = [
    (("GM", NAN, 0.0), 0.8, RATE), (("GM", INF, 0.0), 0.8, RATE), (("GM", -INF, 0.3), 0.8, RATE),
    (("GM", 1e300, 0.0), 0.8, RATE), (("GM", -1e300, 1.0), 0.8, RATE), (("GM", 5e-324, 0.0), 0.8, RATE),
    (("GM", 0.5, NAN), 0.8, RATE), (("GM", 0.5, INF), 0.8, RATE), (("GM", 0.5, -INF), 0.8, RATE),
    (("GM", 0.5, 1e308), 0.8, RATE), (("GM", 0.5, -1e308), 0.8, RATE),
    (("BLOCK", NAN, NAN), 0.8, RATE), (("BLOCK", INF, INF), 0.8, RATE), (("BLOCK", -INF, -INF), 0.8, RATE),
    (("BLOCK", 1e300, 1e-300), 0.8, RATE), (("BLOCK", NAN, 1e19), 0.8, RATE),
    (("BLOB", 2**64 - 1), 0.8, 0.0), (("BLOB", 2**64 - 1), 0.8, NAN),
    (("MAX",), NAN, RATE), (("MIN",), INF, RATE), (("MAX",), -INF, RATE), (("MIN",), 1e300, RATE),
    (("GM", 0.5, 0.0), -0.0, RATE), (("MAX",), 5e-324, RATE), (("BLOCK", 0.5, 0.5), NAN, RATE),
    (("BLOB", 3), INF, RATE), (("BLOB", 3), -1e300, RATE),
    (("MAX",), 0.8, NAN), (("MIN",), 0.8, INF), (("GM", 0.5, 0.2), 0.8, -INF), (("BLOCK", 0.5, 0.5), 0.8, 1e300),
    (("BLOB", 2), 0.8, INF), (("MAX",), 0.8, 5e-324), (("MIN",), 1.0, 1.0), (("BLOCK", 1.0, 1.0), 2.0, 1.0),
]


@pytest.mark.parametrize("mode, limit, rate", PARAMETERS, ids=repr)
def test_huge_and_nan_parameters(mode, limit, rate):
    table = numbers(9, 4, seed=5)
    before = table.copy()
    # The second call shows where the first left the stream (it plans no blob: the transcription
    # would plan every one of 2^64 - 1).
    calls = [(table, rate), (table, 0.0 if mode == ("BLOB", 2**64 - 1) else 0.25)]
    assert_same_outcomes(mnar_extension_calls(mode, limit, 21, calls), mnar_reference_calls(mode, limit, 21, calls))
    assert table.view(np.uint64).tobytes() == before.view(np.uint64).tobytes()


RATE_WARNING = "Warning: Missing rate too high to ensure MAR properties! Maximum missing rate: "

# MAR on a 9 x 4 table without missing cells: (constructor arguments, missing_rate, outcome), the
# outcome being ("removed", T, F, warnings): T cells from at most F columns; ("as", arguments):
# the result of those arguments; ("fault", message start); or ("limit",): the iteration limit.
MAR_PARAMETERS = [
    (dict(mean=NAN), RATE, ("as", dict(mean=0.0))),          # the centre rank saturates to 0
    (dict(mean=-INF, variance=0.2), RATE, ("as", dict(mean=0.0, variance=0.2))),
    (dict(mean=INF), RATE, ("fault", "index out of range")),
    (dict(mean=1e300), RATE, ("fault", "index out of range")),
    (dict(variance=NAN), RATE, ("fault", "Sample is nan")),
    (dict(variance=INF), RATE, ("removed", 11, 2, [])),
    (dict(variance=-INF), RATE, ("removed", 11, 2, [])),
    (dict(variance=1e308), RATE, ("removed", 11, 2, [])),
    # F = ceil(4 x rate / limit) is 0 for a NaN or infinite limit: nothing can be removed
    (dict(mode="MAX", max_missing_per_column=NAN), RATE, ("limit",)),
    (dict(mode="MIN", max_missing_per_column=INF), RATE, ("limit",)),
    (dict(mode="MAX", max_missing_per_column=-INF), RATE, ("limit",)),
    (dict(mode="MAX", max_missing_per_column=1e300), RATE, ("limit",)),   # F = 1 column of 9 cells for T = 11
    (dict(mode="MIN", max_missing_per_column=2.0), 1.0, ("limit",)),
    (dict(mode="MAX", max_missing_per_column=-1.0), RATE, ("removed", 0, 0, [RATE_WARNING + "-0.75"])),
    (dict(mode="MAX", max_missing_per_column=-1.0), -100.0, ("removed", 0, 0, [])),   # F = 400 > 4 columns
    (dict(mode="MIN", max_missing_per_column=5e-324), RATE, ("removed", 1, 4, [RATE_WARNING + "0." + "0" * 323 + "5"])),
    (dict(mode="MAX"), NAN, ("removed", 0, 0, [])),
    (dict(mode="MAX"), -INF, ("removed", 0, 0, [])),
    (dict(mode="MIN"), INF, ("removed", 22, 4, [RATE_WARNING + "0.6000000000000001"])),
    (dict(variance=0.5), 1e300, ("removed", 22, 4, [RATE_WARNING + "0.6000000000000001"])),
    (dict(mode="MAX"), 5e-324, ("removed", 1, 1, [])),
]


@pytest.mark.parametrize("kwargs, rate, outcome", MAR_PARAMETERS, ids=repr)
def test_mar_with_huge_and_nan_parameters(kwargs, rate, outcome):
    table = numbers(9, 4, seed=5)
    before = table.copy()
    result, error, issued = outcome_of(lambda t: MAR(**kwargs, random_seed=8)(t, rate), table)
    assert table.view(np.uint64).tobytes() == before.view(np.uint64).tobytes()
    if outcome[0] == "fault":
        assert type(error).__name__ == "PanicException" and error.args[0].startswith(outcome[1]), repr(error)
    elif outcome[0] == "limit":
        assert type(error) is RuntimeError and error.args == (ITERATION_LIMIT,)
    elif outcome[0] == "as":
        assert error is None, repr(error)
        same = quiet(MAR(**outcome[1], random_seed=8), table, rate)
        assert result.view(np.uint64).tobytes() == same.view(np.uint64).tobytes()
    else:
        assert error is None, repr(error)
        _, target, f, warned = outcome
        lost = np.isnan(result).sum(axis=0)
        assert issued == warned and lost.sum() == target and (lost > 0).sum() <= f
        kept = ~np.isnan(result)
        assert np.array_equal(result[kept], table[kept])
    # Cell for cell, fault for fault, the transcription's, also for a following call.
    mode = kwargs.get("mode", "GM")
    mode = ("GM", kwargs.get("mean", 0.5), kwargs.get("variance", 0.0)) if mode == "GM" else (mode,)
    limit = kwargs.get("max_missing_per_column", 0.8)
    calls = [(table, rate), (table, 0.25)]
    assert_same_outcomes(mar_extension_calls(mode, limit, 8, calls), mar_reference_calls(mode, limit, 8, calls))


def test_many_blobs_match_the_transcription():
    # Blobs are grown a share at a time; 10,000 of them take several shares.
    table = numbers(30, 5, seed=9)
    calls = [(table, RATE), (table, 0.5)]
    mode = ("BLOB", 10_000)
    assert_same_outcomes(mnar_extension_calls(mode, 0.8, 2, calls), mnar_reference_calls(mode, 0.8, 2, calls))


MANY_BLOBS = """
import resource, warnings
import numpy as np
from lacuna import MNAR
table = np.random.default_rng(0).normal(size=(20, 4))
generator = MNAR(mode="BLOB", n_blobs=300_000, random_seed=1)
warnings.simplefilter("ignore")
generator(table, 0.0)
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
generator(table, 0.5)
print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)
"""


def test_memory_for_many_blobs_does_not_grow_with_their_number():
    # A grower takes about 2 KiB: 300,000 at once would take some 600 MiB.
    done = subprocess.run([sys.executable, "-c", MANY_BLOBS], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert int(done.stdout) < 64, f"{done.stdout.strip()} MiB"


@pytest.mark.parametrize("n_blobs", [2**32 + 1, 2**60, 2**64 - 1])
def test_a_blob_count_beyond_planning_fails_at_once(n_blobs):
    # Four draws per blob before a pass can end: that many would take days.
    generator = MNAR(mode="BLOB", n_blobs=n_blobs, random_seed=1)
    table = numbers(6, 3)
    before = table.copy()
    _, error, _ = outcome_of(lambda t: generator(t, RATE), table)
    assert type(error).__name__ == "PanicException" and error.args == (f"Too many blobs to plan: {n_blobs}",)
    assert np.array_equal(table, before)
    assert quiet(generator, table, 0.0).shape == (6, 3)  # the object was released
    assert quiet(MNAR(mode="BLOB", n_blobs=2**32, random_seed=1), table, 0.0).shape == (6, 3)


# ---- the Encoder's state ---------------------------------------------------------------------------------

def test_state_of_a_bytes_subclass_is_read_as_its_bytes():
    class Lying(bytes):
        def __len__(self):
            return 0

        def __getitem__(self, key):
            raise AssertionError("the state is read as a buffer")

    enc = Encoder()
    enc.encode(pd.DataFrame({"t": ["b", "a"]}))
    state = Lying(enc.__getstate__())
    other = Encoder()
    assert other.__setstate__(state) is None
    assert parse_state(other.__getstate__()) == parse_state(bytes(state))
    assert other.decode(np.array([[1.0], [0.0]])).tolist() == [["b"], ["a"]]
