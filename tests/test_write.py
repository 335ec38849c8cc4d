"""Writing tables back, seen through Encoder.decode: DataFrames of mixed cells round trip, the
caller's tables are never changed, the output containers and their failures, the decoding of
codes, and results that do not depend on the number of workers."""

import contextlib
import copy
import io
import os
import sys

import numpy as np
import pandas as pd
import pytest
from dataport import Encoder
from support.panics import panic_type
from support.state_bytes import build_state, encoding_of
from support.workers import run_with_one_worker

from support.read_write import bits, round_trip


# ---- DataFrames ------------------------------------------------------------------------------------

def mixed_frame():
    return pd.DataFrame({
        "text": pd.Series(["b", "a", None, "b", "NaN"], dtype=object, index=range(10, 15)),
        "num": [1, 2, 3, 4, 5],
        "flag": [True, False, True, True, False],
        "mixed": [1.5, float("nan"), "x", pd.NA, None],
        "na": pd.array([pd.NA, 1, 2, pd.NA, 3], dtype="Int64"),
        "f32": np.array([0.5, -1, np.inf, 0, 2], dtype=np.float32),
        "cat": pd.Categorical(["u", "v", "u", "u", "v"]),
        "s": pd.array(["p", None, "q", "p", "NaN"], dtype="string"),
    }, index=[10, 11, 12, 13, 14])


def test_frame_round_trip_of_mixed_cells():
    df = mixed_frame()
    before = copy.deepcopy(df)
    encoded, text_columns, decoded, (_, encode_maps, _) = round_trip(df)
    assert text_columns == [0, 3, 4, 6, 7]
    assert list(encoded.dtypes) == [np.float64] * 8 and list(encoded.index) == list(range(5))
    assert np.array_equal(encoded["text"], [2, 1, 0, 2, np.nan], equal_nan=True)
    assert encoded["num"].tolist() == [1, 2, 3, 4, 5] and encoded["flag"].tolist() == [1, 0, 1, 1, 0]
    assert decoded["text"].tolist() == ["b", "a", "None", "b", None]
    assert decoded["mixed"].tolist() == ["1.5", None, "x", None, "None"]
    assert decoded["na"].tolist() == [None, "1", "2", None, "3"]
    assert decoded["cat"].tolist() == ["u", "v", "u", "u", "v"]
    assert decoded["s"].tolist() == ["p", None, "q", "p", None]
    assert decoded["num"].dtype == np.float64 and decoded["text"].dtype == object
    assert encode_maps[3] == {"1.5": 0, "NaN": None, "x": 2, "<NA>": None, "None": 1}
    pd.testing.assert_frame_equal(df, before)


def test_string_dtype_columns():
    df = pd.DataFrame({"s": pd.array(["x", None, "y", "x"], dtype="string"), "n": [1.0, 2.0, 3.0, 4.0]})
    encoded, text_columns, decoded, _ = round_trip(df)
    assert text_columns == [0]
    assert np.array_equal(encoded["s"], [0, np.nan, 1, 0], equal_nan=True)
    assert decoded["s"].tolist() == ["x", None, "y", "x"]
    if pd.__version__ >= "3":
        default = pd.DataFrame({"s": ["x", None, "y"]})  # the default str dtype
        assert round_trip(default)[2]["s"].tolist() == ["x", None, "y"]


def test_caller_tables_are_never_modified():
    tables = [mixed_frame(), np.array([[1, "a"], [None, 2.5]], dtype=object), np.arange(6.0).reshape(2, 3),
              np.arange(6).reshape(3, 2)]
    for table in tables:
        before = copy.deepcopy(table)
        enc = Encoder()
        encoded, _ = enc.encode(table)
        enc.decode(encoded)
        enc.decode(table)
        if isinstance(table, pd.DataFrame):
            pd.testing.assert_frame_equal(table, before)
        else:
            assert table.dtype == before.dtype and table.tolist() == before.tolist()


def test_cells_are_borrowed_not_kept():
    word, number = "".join(["uni", "que"]), 10.0**300

    class Mute:
        def __str__(self):
            raise ValueError

    table = np.array([[word, number], [number, word]], dtype=object)
    failing = np.array([[word], [Mute()]], dtype=object)
    counts = sys.getrefcount(word), sys.getrefcount(number)
    for _ in range(3):
        enc = Encoder()
        enc.decode(enc.encode(table)[0])
        enc.decode(table)
    with pytest.raises(panic_type()):
        Encoder().encode(failing)
    assert (sys.getrefcount(word), sys.getrefcount(number)) == counts


# ---- writing ---------------------------------------------------------------------------------------

def test_array_output_with_encoding_is_an_object_array():
    enc = Encoder()
    encoded, _ = enc.encode(np.array([["a", 1], ["b", 2]], dtype=object))
    assert encoded.dtype == np.float64
    decoded = enc.decode(encoded)
    assert decoded.dtype == object and decoded.tolist() == [["a", 1.0], ["b", 2.0]]
    assert type(decoded[0, 1]) is float and type(decoded[0, 0]) is str
    assert decoded.flags.c_contiguous
    fortran = np.asfortranarray(np.arange(6, dtype=np.int32).reshape(2, 3))
    assert Encoder().encode(fortran)[0].flags.c_contiguous  # read cell by cell: row-major
    ints = Encoder()
    ints.encode(np.array([[1, 2]], dtype=np.int64))
    decoded = ints.decode(np.array([[np.nan, 3.0]]))
    assert decoded.dtype == object and decoded[0, 1] == 3.0 and np.isnan(decoded[0, 0])


@pytest.mark.parametrize("cell, text", [
    (0.0, "a"), (1.9, "b"), (2.0, "c"), (-3.0, "a"), (-0.0, "a"), (7.0, None), (np.inf, None),
    (-np.inf, "a"), (np.nan, None), (2.0**64, None), (2.0**70, None),
])
def test_decoding_truncates_and_clamps_codes(cell, text):
    enc = Encoder()
    enc.encode(pd.DataFrame({"t": ["c", "a", "b"], "n": [1.0, 2.0, 3.0]}))
    frame = enc.decode(pd.DataFrame({"t": [cell], "n": [cell]}))
    assert frame["t"].tolist() == [text]
    array = enc.decode(np.array([[cell, cell]]))
    assert array[0, 0] == ("NaN" if text is None else text)
    assert bits(array[0, 1]) == bits(cell) and bits(frame["n"].to_numpy()) == bits([cell])


def test_decoding_with_a_code_of_the_top_of_the_range():
    enc = Encoder()
    enc.__setstate__(build_state([0], {0: {"top": 2**64 - 1}}, {0: {2**64 - 1: "top", 5: "five"}}))
    assert enc.decode(np.array([[1e30], [5.5], [4.0]])).tolist() == [["top"], ["five"], ["NaN"]]


def test_decoding_a_table_narrower_than_the_encoding():
    enc = Encoder()
    enc.encode(pd.DataFrame({"a": [1.0], "b": ["x"], "c": ["y"]}))
    for table in [np.zeros((1, 2)), pd.DataFrame({"a": [0.0], "b": [0.0]})]:
        with pytest.raises(panic_type()) as info:
            enc.decode(table)
        assert info.value.args[0].startswith("index out of bounds")
    # with no rows there is no cell to read, but a frame still needs the label
    assert enc.decode(np.zeros((0, 2))).shape == (0, 2)
    with pytest.raises(panic_type(), match="index out of bounds"):
        enc.decode(pd.DataFrame({"a": [], "b": []}, dtype=float))


def test_text_column_without_a_decode_table():
    enc = Encoder()
    enc.__setstate__(build_state([1, 0], {}, {0: {0: "z"}}))
    for table in [np.zeros((1, 2)), pd.DataFrame({"a": [0.0], "b": [0.0]})]:
        with pytest.raises(panic_type()) as info:
            enc.decode(table)
        assert info.value.args == ("no entry found for key",)


def test_all_marker_column_decodes_to_missing():
    enc = Encoder()
    encoded, _ = enc.encode(pd.DataFrame({"m": [float("nan"), "nan", "<NA>"], "n": [0, 1, 2]}))
    assert encoded["m"].isna().all()
    assert encoding_of(enc)[1:] == ({0: {"nan": None, "<NA>": None, "NaN": None}}, {0: {}})
    assert enc.decode(np.zeros((3, 2)))[:, 0].tolist() == ["NaN"] * 3
    assert enc.decode(encoded)["m"].tolist() == [None] * 3


def test_frame_output_failures_are_python_errors():
    enc = Encoder()
    enc.encode(pd.DataFrame({"a": ["x"], "b": ["y"]}))

    class DataFrame:  # two labels for three columns: pandas refuses the shape
        columns = ["a", "b"]
        shape = (1, 3)
        values = np.zeros((1, 3))

    with pytest.raises(ValueError):
        enc.decode(DataFrame())


def test_duplicate_labels_are_passed_to_pandas():
    df = pd.DataFrame([[1.0, "x"]], columns=["a", "a"])
    encoded, text_columns = Encoder().encode(df)
    assert list(encoded.columns) == ["a", "a"] and text_columns == [1]


# ---- worker count ----------------------------------------------------------------------------------

WORKLOAD = """
import hashlib, numpy as np, pandas as pd
from dataport import Encoder
from support.state_bytes import encoding_of
rng = np.random.default_rng(5)
words = np.array(["w%d" % i for i in range(3000)] + ["nan", "NaN", "<NA>", ""], dtype=object)
cols = {f"t{i}": rng.choice(words, 60000) for i in range(5)}
cols.update({f"n{i}": rng.normal(size=60000) for i in range(3)})
cols["mixed"] = np.concatenate([rng.normal(size=30000), rng.choice(words, 30000)]).astype(object)
enc = Encoder()
encoded, text_columns = enc.encode(pd.DataFrame(cols))
decoded = enc.decode(encoded)
info = encoding_of(enc)
print(text_columns)
print(hashlib.sha256(encoded.to_numpy().tobytes()).hexdigest())
print(hashlib.sha256(repr([sorted(info[1][c].items(), key=repr) for c in text_columns]).encode()).hexdigest())
print(hashlib.sha256(repr(decoded.to_numpy().tolist()).encode()).hexdigest())
"""


def test_results_do_not_depend_on_the_number_of_workers(monkeypatch):
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("one CPU only: no second worker to compare with")
    here = os.path.dirname(os.path.abspath(__file__))
    monkeypatch.setenv("PYTHONPATH", here + os.pathsep + os.environ.get("PYTHONPATH", ""))
    in_process = io.StringIO()
    with contextlib.redirect_stdout(in_process):
        exec(WORKLOAD, {})
    assert run_with_one_worker(WORKLOAD) == in_process.getvalue()
