"""Reading tables into numbers and codes, seen through Encoder.encode (numbers and codes out)
and Encoder.decode (texts restored): the kinds of container, float64 arrays copied as they lie,
numbers cell by cell, the switch of a column to text and the coding of texts, labels, the
failures, and the agreement of the buffer reads with one subscription per cell."""

import warnings

import numpy as np
import pandas as pd
import pytest
from dataport import Encoder
from hypothesis import example, given, strategies as st
from support.panics import panic_type
from support.state_bytes import encoding_of

from support.read_write import UNEXPECTED, UNSUPPORTED, as_slow, as_slow_frame, bits, column, round_trip, same_cells


# ---- kinds of container ----------------------------------------------------------------------------

class DataFrameChild(pd.DataFrame):
    pass


with warnings.catch_warnings():
    warnings.simplefilter("ignore", PendingDeprecationWarning)
    MATRIX = np.matrix([[1.0]])


@pytest.mark.parametrize("table, name", [
    ([[1.0]], "list"),
    ((1.0,), "tuple"),
    (None, "NoneType"),
    ({"a": [1.0]}, "dict"),
    (MATRIX, "matrix"),
    (np.ma.masked_array([[1.0]]), "MaskedArray"),
    (pd.Series([1.0]), "Series"),
    (DataFrameChild({"a": [1.0]}), "DataFrameChild"),
    (np.float64(1.0), "float64"),
])
def test_refused_containers_print_their_type_name(table, name, capfd):
    for call in (Encoder().encode, Encoder().decode):
        with pytest.raises(TypeError) as info:
            call(table)
        assert info.value.args == (UNSUPPORTED.format(name),)
        assert capfd.readouterr().out == name + "\n"


def test_any_class_with_an_accepted_name_is_read():
    class DataFrame:
        columns = ["a", "b"]
        shape = (2, 2)
        values = np.array([[1, "x"], [2, "y"]], dtype=object)

    encoded, text_columns, decoded, _ = round_trip(DataFrame())
    assert isinstance(encoded, pd.DataFrame) and list(encoded.columns) == ["a", "b"]
    assert encoded.to_numpy().tolist() == [[1.0, 0.0], [2.0, 1.0]]
    assert text_columns == [1]
    assert decoded["b"].tolist() == ["x", "y"]


def test_memmap_is_read_like_an_array(tmp_path):
    m = np.memmap(tmp_path / "cells", dtype=np.float64, mode="w+", shape=(3, 2))
    m[:] = [[1, 2], [3, 4], [5, 6]]
    encoded, text_columns = Encoder().encode(m)
    assert type(encoded) is np.ndarray and text_columns is None
    assert encoded.tolist() == m.tolist()
    ints = np.memmap(tmp_path / "ints", dtype=np.int32, mode="w+", shape=(2, 2))
    assert Encoder().encode(ints)[1] == []


# ---- float64 arrays: the direct copy ---------------------------------------------------------------

@pytest.mark.parametrize("make, c_order, f_order", [
    (lambda a: a, True, False),
    (lambda a: np.asfortranarray(a), False, True),
    (lambda a: a[::2, ::3], True, False),        # strided: a row-major copy
    (lambda a: a.T[1:, :], True, False),
    (lambda a: a[:, :1], True, False),
])
def test_float64_arrays_are_copied_in_their_memory_order(make, c_order, f_order):
    base = np.arange(48.0).reshape(6, 8)
    base[1, 1], base[2, 2] = np.nan, -0.0
    source = make(base)
    before = source.copy()
    encoded, text_columns = Encoder().encode(source)
    assert text_columns is None and encoded.dtype == np.float64
    assert (bits(encoded) == bits(source)).all()
    assert encoded.flags.c_contiguous == c_order and encoded.flags.f_contiguous in (f_order, c_order and source.shape[1] == 1)
    assert encoded.flags.writeable and not np.shares_memory(encoded, source)
    encoded[...] = 7.0
    assert (bits(source) == bits(before)).all()


def test_read_only_and_big_endian_float64():
    a = np.arange(6.0).reshape(2, 3)
    a.flags.writeable = False
    assert Encoder().encode(a)[0].tolist() == a.tolist()
    swapped = a.astype(">f8")  # not the native float64, so it is read cell by cell
    enc = Encoder()
    encoded, text_columns = enc.encode(swapped)
    assert text_columns == [] and encoded.tolist() == a.tolist()
    decoded = enc.decode(a)
    assert decoded.dtype == object and decoded.tolist() == a.tolist()


def test_empty_shapes():
    for shape in [(0, 0), (0, 3), (4, 0)]:
        encoded, text_columns = Encoder().encode(np.zeros(shape))
        assert encoded.shape == shape and text_columns is None
        encoded, text_columns, decoded, info = round_trip(np.zeros(shape, dtype=object))
        assert encoded.shape == shape and text_columns == [] and decoded.shape == shape
        assert info == ([], {}, {})
    df = pd.DataFrame({"a": pd.Series([], dtype=object), "b": pd.Series([], dtype=float)})
    encoded, text_columns, decoded, _ = round_trip(df)
    assert encoded.shape == (0, 2) and list(decoded.columns) == ["a", "b"] and text_columns == []


# ---- cell by cell: numbers -------------------------------------------------------------------------

@pytest.mark.filterwarnings("ignore::numpy.exceptions.ComplexWarning")  # float() of a complex scalar
@pytest.mark.parametrize("dtype", [np.bool_, np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32,
                                   np.int64, np.uint64, np.float16, np.float32, ">i8", ">u4", ">f4", ">f2",
                                   ">f8", np.longdouble, np.complex64, "M8[s]", "m8[s]", "U3", "S2"])
def test_buffer_reads_agree_with_subscription(dtype):
    values = [0, 1, 2, 3, 7, 100, 2**53 + 1, 2**63 - 1, 2**63 + 2**11 + 1, 2**64 - 1, 0.1, -0.0,
              np.nan, np.inf, 65504.0, 1e-7, 3.0e38, 6e-8]
    cells = np.array(values, dtype=np.float64)
    a = np.stack([cells, cells[::-1], cells], axis=1)
    with np.errstate(all="ignore"):
        try:
            a = a.astype(dtype)[:, ::-1]
        except (TypeError, ValueError):
            a = a.astype(str).astype(dtype)[:, ::-1]
    assert a.dtype == np.dtype(dtype)
    fast, slow = round_trip(a), round_trip(as_slow(a))
    assert (bits(fast[0]) == bits(slow[0])).all()
    assert fast[1] == slow[1] and fast[3] == slow[3]
    assert same_cells(fast[2], slow[2])


def test_integer_conversion_rounds_to_nearest_like_float():
    big = [2**53 + 1, 2**53 + 3, 2**63 - 1, -(2**63), 2**62 + 2**9 + 1]
    encoded = Encoder().encode(np.array([big], dtype=np.int64))[0]
    assert encoded.tolist() == [[float(v) for v in big]]
    bools = np.array([[True, False]])
    assert Encoder().encode(bools)[0].tolist() == [[1.0, 0.0]]
    # a bool array whose bytes are neither 0 nor 1 still reads as True
    odd = np.array([[0, 2, 255]], dtype=np.uint8).view(np.bool_)
    assert Encoder().encode(odd)[0].tolist() == [[0.0, 1.0, 1.0]]


def test_float16_payloads_and_subnormals_match_float():
    raw = np.array([[0x0001, 0x03ff, 0x7c00, 0xfc00, 0x7e01, 0x7d55, 0x8000, 0x3c00, 0xfbff]], dtype=np.uint16)
    halves = raw.view(np.float16)
    expected = np.array([[float(h) for h in halves[0]]])
    assert (bits(Encoder().encode(halves)[0]) == bits(expected)).all()


class Floaty:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class Indexy:
    def __index__(self):
        return 12


@pytest.mark.parametrize("cells, expected", [
    ([1.5, 2, True, np.float32(0.25), np.int8(-3), Floaty(4.5), Indexy()], [1.5, 2.0, 1.0, 0.25, -3.0, 4.5, 12.0]),
    ([float("nan"), float("-inf"), -0.0], [np.nan, -np.inf, -0.0]),
])
def test_cells_that_convert_are_numbers(cells, expected):
    encoded, text_columns, decoded, _ = round_trip(column(*cells))
    assert text_columns == []
    assert (bits(encoded[:, 0]) == bits(expected)).all()
    assert decoded.dtype == object and all(type(x) is float for x in decoded[:, 0])


# ---- cell by cell: the switch to text --------------------------------------------------------------

@pytest.mark.parametrize("cells, codes, texts", [
    # numbers before the first text keep their float text, later ones get str()
    ([1.0, 2.5, "x", 3.0], [0, 1, 3, 2], ["1", "2.5", "x", "3.0"]),
    ([float("nan"), "a"], [np.nan, 0], ["NaN", "a"]),
    (["a", float("nan")], [0, np.nan], ["a", "NaN"]),
    ([-0.0, 1e20, 1e-7, float("inf"), float("-inf"), 0.1 + 0.2, 5e-324, "t"],
     [0, 5, 3, 6, 1, 4, 2, 7],
     ["-0", "100000000000000000000", "0.0000001", "inf", "-inf", "0.30000000000000004",
      "0." + "0" * 323 + "5", "t"]),
    ([1e23, 1.7976931348623157e308, "t"], [0, 1, 2], ["1" + "0" * 23, "17976931348623157" + "0" * 292, "t"]),
    # large integral values: their shortest digits, not all digits of the exact binary value
    ([1e23, 2.0**60, -(2.0**64), "t"], [1, 2, 0, 3],
     ["100000000000000000000000", "1152921504606847000", "-18446744073709552000", "t"]),
    ([2, True, None, 2, True], [1, 0, 2, 1, 3], ["2", "1", "None", "2", "True"]),
    (["b", "NaN", "a", "b", ""], [2, np.nan, 1, 2, 0], ["b", "NaN", "a", "b", ""]),
    (["nan", "<NA>", "NaN"], [np.nan] * 3, ["NaN"] * 3),
    (["3.5", 3.5], [0, 0], ["3.5", "3.5"]),   # text is never parsed as a number
    (["z", "é", "Z", "ab", "a", "\U0001f600", "\uffff"], [3, 4, 0, 2, 1, 6, 5],
     ["z", "é", "Z", "ab", "a", "\U0001f600", "\uffff"]),
    ([b"x", "x"], [0, 1], ["b'x'", "x"]),
])
def test_text_columns_are_coded_by_byte_order(cells, codes, texts):
    encoded, text_columns, decoded, (columns, encode_maps, decode_maps) = round_trip(column(*cells))
    assert text_columns == [0] and columns == [0]
    assert (bits(encoded[:, 0]) == bits(np.array(codes, dtype=float))).all()
    assert decoded[:, 0].tolist() == texts
    distinct = sorted(set(decode_maps[0].values()), key=lambda t: t.encode())
    assert [decode_maps[0][k] for k in sorted(decode_maps[0])] == distinct
    assert set(encode_maps[0]) >= set(distinct)
    assert all(encode_maps[0][t] is None for t in encode_maps[0] if t in ("nan", "NaN", "<NA>"))


def test_lone_surrogates_become_replacement_characters():
    texts = ["\ud800", "a\udfffb", "\ud83d\ude00", "\udc80\udc80", "ok"]
    encoded, _, decoded, _ = round_trip(column(*texts))
    expected = [t.encode("utf-8", "surrogatepass").decode("utf-8", "replace") for t in texts]
    assert decoded[:, 0].tolist() == expected
    assert encoded[:, 0].tolist() == [sorted(set(expected), key=str.encode).index(t) for t in expected]


@pytest.mark.parametrize("dtype", [object, "string[python]", "str", "string[pyarrow]"])
def test_lone_surrogates_in_each_string_dtype(dtype):
    # pandas' "str" is its default string dtype: object in pandas 2, pyarrow-backed in pandas 3
    # with pyarrow, python-backed without.
    if dtype == "string[pyarrow]":
        pytest.importorskip("pyarrow")
    texts = ["\ud800", "a", "b\udfff", "a"]
    try:
        series = pd.Series(texts, dtype=dtype)
    except UnicodeEncodeError:
        # pyarrow storage holds UTF-8 only: pandas refuses such texts, so none reach the reader.
        assert getattr(pd.api.types.pandas_dtype(dtype), "storage", None) == "pyarrow"
        return
    encoded, text_columns, decoded, _ = round_trip(pd.DataFrame({"s": series}))
    # Read as texts, each lone surrogate becomes replacement characters, in every dtype that
    # holds it.
    expected = [t.encode("utf-8", "surrogatepass").decode("utf-8", "replace") for t in texts]
    assert text_columns == [0]
    assert decoded["s"].tolist() == expected
    assert encoded["s"].tolist() == [sorted(set(expected), key=str.encode).index(t) for t in expected]


def test_str_subclasses_and_objects_use_str():
    class Shout(str):
        def __str__(self):
            return "LOUD"

    class Thing:
        def __str__(self):
            return "thing"

    _, _, decoded, _ = round_trip(column("a", Shout("quiet"), Thing(), np.str_("np")))
    assert decoded[:, 0].tolist() == ["a", "LOUD", "thing", "np"]


def test_failing_str_is_a_panic():
    class Mute:
        def __str__(self):
            raise ValueError("no words")

    enc = Encoder()
    enc.encode(column("a"))
    with pytest.raises(panic_type()) as info:
        enc.encode(column("a", Mute()))
    message = info.value.args[0]
    assert message.startswith("cant convert to str: ") and "no words" in message and "ValueError" in message
    assert encoding_of(enc)[2] == {0: {0: "a"}}  # a failed read leaves the Encoder as it was


def test_panic_from_a_cell_passes_through():
    panic = panic_type()

    class Alarm:
        def __float__(self):
            raise panic("from float")

    class Loud:
        def __str__(self):
            raise panic("from str")

    for table, text in [(column(Alarm(), "x"), "from float"), (column("x", Loud()), "from str")]:
        with pytest.raises(panic) as info:
            Encoder().encode(table)
        assert info.value.args == (text,)


# ---- shape, values and subscription failures -------------------------------------------------------

def duck(name="ndarray", **attributes):
    return type(name, (), attributes)()


@pytest.mark.parametrize("table, described", [
    (np.zeros(3), "ValueError('expected tuple of length 2, but got tuple of length 1')"),
    (np.zeros((1, 2, 3), dtype=np.int64), "ValueError('expected tuple of length 2, but got tuple of length 3')"),
    (np.zeros((), dtype=object), "ValueError('expected tuple of length 2, but got tuple of length 0')"),
    (duck(), "AttributeError"),
    (duck(shape=[1, 1]), "TypeError(\"'list' object is not an instance of 'tuple'\")"),
    (duck(shape=(1, -1)), "OverflowError"),
    (duck(shape=(1.0, 1)), "TypeError"),
    (duck(shape=(1, 1)), "TypeError(\"'ndarray' object is not subscriptable\")"),
    (duck(shape=(2, 1), __getitem__=lambda self, key: 1.0 if key == (0, 0) else [][1]), "IndexError"),
    (duck("DataFrame", columns=["a"], shape=(1, 1)), "AttributeError"),
    (duck("DataFrame", columns=["a"], shape=(1, 1), values=np.zeros((1, 0))), "IndexError"),
])
def test_unreadable_tables_are_panics(table, described):
    with pytest.raises(panic_type()) as info:
        Encoder().encode(table)
    message = info.value.args[0]
    assert message.startswith(UNEXPECTED + described.split("(")[0]) and described in message


def test_subscription_gets_row_then_column_as_ints():
    keys = []

    class ndarray:  # noqa: N801
        shape = (2, 3)

        def __getitem__(self, key):
            keys.append(key)
            return float(key[0] * 10 + key[1])

    encoded = Encoder().encode(ndarray())[0]
    assert encoded.tolist() == [[0.0, 1.0, 2.0], [10.0, 11.0, 12.0]]
    assert keys == [(r, c) for c in range(3) for r in range(2)]
    assert all(type(i) is int for key in keys for i in key)


def test_a_huge_claimed_shape_fails_at_its_first_missing_cell():
    table = duck(shape=(2**62, 2**62), __getitem__=lambda self, key: [][0])
    with pytest.raises(panic_type()) as info:
        Encoder().encode(table)
    assert info.value.args[0].startswith(UNEXPECTED + "IndexError")


# ---- labels ----------------------------------------------------------------------------------------

@pytest.mark.parametrize("columns, labels", [
    (["a", "b"], ["a", "b"]),
    (pd.RangeIndex(2), ["0", "1"]),
    (pd.Index([-3, 2**63 - 1]), ["-3", "9223372036854775807"]),
    (pd.Index([True, False], dtype=object), ["1", "0"]),
    (pd.Index(["é", ""], dtype=object), ["é", ""]),
])
def test_labels(columns, labels):
    df = pd.DataFrame([[1.0, 2.0]], columns=columns)
    encoded, _, decoded, _ = round_trip(df)
    assert list(encoded.columns) == labels and list(decoded.columns) == labels
    assert all(type(label) is str for label in encoded.columns)


@pytest.mark.parametrize("columns, error", [
    (pd.Index(["a", 1], dtype=object), TypeError),
    (pd.Index([1.5, 2.0]), TypeError),
    (pd.Index([2**63, 1], dtype=object), OverflowError),
    (pd.Index(["\ud800", 1], dtype=object), TypeError),
])
def test_labels_that_are_neither_texts_nor_integers(columns, error):
    df = pd.DataFrame([[1.0, 2.0]], columns=columns)
    with pytest.raises(error):
        Encoder().encode(df)


def test_label_sources_other_than_pandas():
    class Broken:
        @property
        def columns(self):
            raise KeyError("columns are gone")
    Broken.__name__ = "DataFrame"
    with pytest.raises(KeyError, match="columns are gone"):
        Encoder().encode(Broken())

    class Ints:
        def __iter__(self):
            raise RuntimeError("not iterable after all")

        def __getitem__(self, i):
            return i

        def tolist(self):
            return [np.int64(4), 5]

    frame = duck("DataFrame", columns=Ints(), shape=(1, 2), values=np.zeros((1, 2)))
    assert list(Encoder().encode(frame)[0].columns) == ["4", "5"]

    class NotASequence:
        def tolist(self):
            return 7

    frame = duck("DataFrame", columns=NotASequence(), shape=(1, 1), values=np.zeros((1, 1)))
    with pytest.raises(TypeError, match="'int' object is not an instance of 'Sequence'"):
        Encoder().encode(frame)


# ---- the buffer reads and subscription agree -------------------------------------------------------

class Cell:
    """A cell object whose conversions are known."""

    def __init__(self, value, text):
        self.value, self.text = value, text

    def __float__(self):
        if self.value is None:
            raise TypeError("no number")
        return self.value

    def __str__(self):
        return self.text

    def __repr__(self):
        return f"Cell({self.value!r}, {self.text!r})"


cells = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.integers(min_value=-(2**70), max_value=2**70),
    st.booleans(),
    st.sampled_from(["nan", "NaN", "<NA>", "", "a", "b", "\ud800", "é", None, pd.NA, np.nan, np.float32(1.5),
                     np.int64(-4), b"x", "3.0"]),
    st.text(max_size=4),
    st.builds(Cell, st.one_of(st.none(), st.floats()), st.text(max_size=3)),
)


def frame_of(a):
    """pandas' own frame of an object array: the dtypes it infers (pandas 3: its string dtype
    for a column of texts), or object columns where that dtype cannot hold the texts (with
    pyarrow storage it refuses a lone surrogate, which has no UTF-8 encoding)."""
    try:
        return pd.DataFrame(a, columns=["x", "y", "z"])
    except UnicodeEncodeError:
        return pd.DataFrame(a, columns=["x", "y", "z"], dtype=object)


@given(rows=st.lists(st.lists(cells, min_size=3, max_size=3), max_size=12), as_frame=st.booleans())
@example(rows=[["\ud800", "a", "b"]], as_frame=True)
def test_buffer_and_subscription_read_alike(rows, as_frame):
    a = np.empty((len(rows), 3), dtype=object)
    for r, row in enumerate(rows):
        for c, cell in enumerate(row):
            a[r, c] = cell
    fast_table = frame_of(a) if as_frame else a
    slow_table = as_slow_frame(fast_table) if as_frame else as_slow(a)
    try:
        fast = round_trip(fast_table)
    except OverflowError:  # an int beyond the float range converts in neither path
        with pytest.raises(OverflowError):
            round_trip(slow_table)
        return
    slow = round_trip(slow_table)
    assert (bits(fast[0]) == bits(slow[0])).all()
    assert fast[1] == slow[1] and fast[3] == slow[3]
    assert same_cells(fast[2], slow[2])


def test_object_array_changed_by_a_cell_while_read():
    a = np.empty((3, 1), dtype=object)

    class Shrinker:
        def __float__(self):
            a.resize((1, 1), refcheck=False)  # the rows after this one are gone
            return 1.0

    a[0, 0], a[1, 0], a[2, 0] = 0.0, Shrinker(), 2.0
    with pytest.raises(panic_type()) as info:
        Encoder().encode(a)
    assert info.value.args[0].startswith(UNEXPECTED + "IndexError")

    b = np.array([[1.0, 2.0], [3.0, 4.0]], dtype=object)

    class Swapper:
        def __float__(self):
            b[1, 0] = "later"
            return 0.0

    b[0, 0] = Swapper()
    _, _, decoded, _ = round_trip(b)
    assert decoded[:, 0].tolist() == ["0", "later"]


def test_texts_freed_and_remade_by_a_cell_are_read_as_they_are_now():
    # A text object that Python code frees may leave its address to a new text object; the
    # reader must read the new one, not remember the old one by its address.
    a = np.empty((40, 1), dtype=object)

    freed = []

    class Recycler:
        def __str__(self):
            freed.append(id(a[1, 0]))
            for r in range(3, 40):
                a[r, 0] = None
            a[1, 0] = None  # the last reference to the remembered text goes
            for r in range(3, 40):
                a[r, 0] = "text%03d" % r  # new objects of the same size, likely in the freed slot
            return "recycler"

    a[0, 0] = "x"  # the column turns to text here
    a[1, 0] = "".join(["first", "!"])
    a[2, 0] = Recycler()
    for r in range(3, 40):
        a[r, 0] = a[1, 0]
    _, _, decoded, _ = round_trip(a)
    assert decoded[3:, 0].tolist() == ["text%03d" % r for r in range(3, 40)]
    assert freed[0] in [id(x) for x in a[3:, 0]] or pytest.skip("the freed address was not reused")
