"""Reading tables of arbitrary cells through Encoder.encode, compared with a plain Python model of
the reading rules: every cell of every column, the codes of the text columns, the kept tables,
the texts that decode gives back, and the refusal of a cell whose str() raises.

`./dev test` runs each property for the Hypothesis profile's number of examples; `./dev fuzz
SECONDS` runs them under the sanitizers again and again with fresh seeds until the time is spent
(LACUNA_FUZZ_SECONDS) and prints how many tables were read."""

import math
import os
import time
import warnings

import numpy as np
import pandas as pd
import pytest
from dataport import Encoder
from hypothesis import seed, settings, given, strategies as st
from support.state_bytes import encoding_of

FUZZ_SECONDS = float(os.environ.get("LACUNA_FUZZ_SECONDS", "0"))
MISSING_MARKERS = {"nan", "NaN", "<NA>"}


# ---- the model --------------------------------------------------------------------------------

class Refused(Exception):
    """The model's outcome for a cell whose str() raises."""


def as_number(cell):
    """The conversion of a cell to a float as the C API's PyFloat_AsDouble does it, or None where
    it fails (texts are never parsed)."""
    if isinstance(cell, float):
        return float.__float__(cell)
    kind = type(cell)
    try:
        if hasattr(kind, "__float__"):
            value = kind.__float__(cell)
            return value if isinstance(value, float) else None
        if hasattr(kind, "__index__"):
            return float(kind.__index__(cell))
    except Exception:  # noqa: BLE001 - any failure makes the column a text column
        return None
    return None


def float_text(x):
    """A number met before its column turned to text: shortest digits, never an exponent."""
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    return np.format_float_positional(x, unique=True, trim="-")


def object_text(cell):
    try:
        text = str(cell)
    except Exception as exc:  # noqa: BLE001 - the reader refuses any failure
        raise Refused(exc) from None
    return text.encode("utf-8", "surrogatepass").decode("utf-8", "replace")


def read_model(values):
    """(cells as a float64 array, text columns, encode tables, decode tables) for a 2-D object
    array of cells, read column by column as the reader does."""
    rows, cols = values.shape
    out = np.empty((rows, cols))
    text_columns, encode_maps, decode_maps = [], {}, {}
    for c in range(cols):
        numbers, texts = [], None
        for r in range(rows):
            cell = values[r, c]
            if texts is None:
                number = as_number(cell)
                if number is not None:
                    numbers.append(number)
                    continue
                texts = [float_text(x) for x in numbers]
            texts.append(object_text(cell))
        if texts is None:
            out[:, c] = numbers
            continue
        codes, counter = {}, 0
        for text in sorted(set(texts), key=lambda t: t.encode("utf-8")):
            if text in MISSING_MARKERS:
                codes[text] = None
            else:
                codes[text], counter = counter, counter + 1
        out[:, c] = [np.nan if codes[t] is None else float(codes[t]) for t in texts]
        text_columns.append(c)
        encode_maps[c] = codes
        decode_maps[c] = {code: text for text, code in codes.items() if code is not None}
    return out, text_columns, encode_maps, decode_maps


# ---- the cells --------------------------------------------------------------------------------

class FloatFails:
    def __float__(self):
        raise ValueError("not a number")

    def __str__(self):
        return "float fails"


class StrFails:
    def __float__(self):
        raise ArithmeticError("not a number")

    def __str__(self):
        raise LookupError("not a text either")


class Floaty:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value

    def __str__(self):
        return f"Floaty({self.value!r})"


class Indexy:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


NAN = float("nan")
NEGATIVE_NAN = math.copysign(NAN, -1.0)
SPECIAL_FLOATS = [NAN, NEGATIVE_NAN, math.inf, -math.inf, 0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308,
                  1.7976931348623157e308, -1.7976931348623157e308, 1e20, 1e-7, 0.1 + 0.2, 2.0**53 + 1]
SPECIAL_TEXTS = ["nan", "NaN", "<NA>", "", "None", "1.5", "a\udc80b", "\ud800", "\udfff\ud800", "\ud83d\ude00",
                 "\x00", "é", "e\u0301", "\uffff", "\U0010ffff"]

texts = st.one_of(st.sampled_from(SPECIAL_TEXTS),
                  st.text(st.one_of(st.characters(exclude_categories=()), st.sampled_from("\udc80\ud800\udfff")),
                          max_size=6))
cells = st.one_of(
    st.floats(), st.sampled_from(SPECIAL_FLOATS),
    st.integers(min_value=-(2**70), max_value=2**70), st.just(10**400), st.booleans(),
    texts, texts,
    st.sampled_from([None, pd.NA, FloatFails(), Floaty(2.5), Floaty(NEGATIVE_NAN), Indexy(7), Indexy(2**1100),
                     np.float64(NEGATIVE_NAN), np.float32(0.1), np.int64(-(2**63)), np.uint64(2**64 - 1)]),
)


def with_refused_cell(draw, a):
    """Puts a cell whose str() raises into one table in five, so that most tables read."""
    if a.size and draw(st.integers(0, 4)) == 0:
        a[draw(st.integers(0, a.shape[0] - 1)), draw(st.integers(0, a.shape[1] - 1))] = StrFails()
    return a


@st.composite
def object_arrays(draw):
    rows = draw(st.integers(0, 6))
    cols = draw(st.integers(0, 4))
    a = np.empty((rows, cols), dtype=object)
    for r in range(rows):
        for c in range(cols):
            a[r, c] = draw(cells)
    return with_refused_cell(draw, a)


@st.composite
def frames(draw):
    """DataFrames with object columns of any cells and float64 or int64 columns."""
    rows = draw(st.integers(0, 6))
    columns = {}
    for i in range(draw(st.integers(0, 4))):
        kind = draw(st.sampled_from(["object", "object", "float64", "int64"]))
        if kind == "float64":
            data = pd.Series(draw(st.lists(st.one_of(st.floats(), st.sampled_from(SPECIAL_FLOATS)),
                                           min_size=rows, max_size=rows)), dtype="float64")
        elif kind == "int64":
            data = pd.Series(draw(st.lists(st.integers(-(2**63), 2**63 - 1), min_size=rows, max_size=rows)),
                             dtype="int64")
        else:
            cells_of_column = np.empty(rows, dtype=object)
            cells_of_column[:] = draw(st.lists(cells, min_size=rows, max_size=rows))
            if rows and draw(st.integers(0, 9)) == 0:
                cells_of_column[draw(st.integers(0, rows - 1))] = StrFails()
            data = pd.Series(cells_of_column, dtype=object)
        columns[f"c{i}"] = data
    return pd.DataFrame(columns, index=range(rows))


# ---- the checks -------------------------------------------------------------------------------

READS = {"tables": 0}


def panic_name(error):
    return type(error).__name__ == "PanicException"


def check_read(table, values):
    """Encodes `table` (whose cells are `values`) with an Encoder that holds an earlier encoding and
    compares everything with the model."""
    READS["tables"] += 1
    enc = Encoder()
    enc.encode(pd.DataFrame({"earlier": ["kept"]}))
    earlier = enc.__getstate__()
    try:
        expected = read_model(values)
    except Refused:
        with pytest.raises(BaseException) as info:
            enc.encode(table)
        assert panic_name(info.value) and str(info.value).startswith("cant convert to str: "), repr(info.value)
        assert enc.__getstate__() == earlier
        return
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # deprecation warnings of odd cells are not ours
        out, text_columns = enc.encode(table)
    cells, model_columns, encode_maps, decode_maps = expected
    got = out.to_numpy() if isinstance(out, pd.DataFrame) else out
    assert got.dtype == np.float64 and got.shape == values.shape
    assert text_columns == model_columns
    numeric = [c for c in range(values.shape[1]) if c not in model_columns]
    # Numbers are copied bit for bit, the sign of a NaN included; codes are compared as values.
    assert (got[:, numeric].view(np.uint64) == cells[:, numeric].view(np.uint64)).all()
    assert np.array_equal(got[:, model_columns], cells[:, model_columns], equal_nan=True)
    assert encoding_of(enc) == (model_columns, encode_maps, decode_maps)

    decoded = enc.decode(out)
    for c in model_columns:
        back = decoded[out.columns[c]].tolist() if isinstance(out, pd.DataFrame) else decoded[:, c].tolist()
        missing = None if isinstance(out, pd.DataFrame) else "NaN"
        assert back == [missing if math.isnan(x) else decode_maps[c][int(x)] for x in cells[:, c]]


def run_property(strategy, check):
    """Runs a property once with the profile's settings, or under the fuzz command with fresh
    seeds until its share of the time is spent."""
    def build(**options):
        @given(strategy)
        def prop(value):
            check(value)
        return settings(**options)(prop) if options else prop

    if not FUZZ_SECONDS:
        build()()
        return
    deadline = time.monotonic() + FUZZ_SECONDS / 2  # two properties share the time
    runs, first = 0, READS["tables"]
    while time.monotonic() < deadline:
        seed(int.from_bytes(os.urandom(8)))(build(max_examples=500, database=None))()
        runs += 1
    print(f"\n{check.__name__}: {READS['tables'] - first} tables read in {runs} runs")


def check_object_array(a):
    check_read(a, a)


def check_frame(df):
    check_read(df, df.to_numpy(dtype=object))


def test_object_arrays_read_as_the_model_says():
    run_property(object_arrays(), check_object_array)


def test_frames_read_as_the_model_says():
    run_property(frames(), check_frame)
