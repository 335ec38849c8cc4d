"""The Encoder: construction, what encode and decode return and keep, and its use flag under
threads."""

import threading

import numpy as np
import pandas as pd
import pytest
from dataport import Encoder
from support.state_bytes import encoding_of

CITIES = pd.DataFrame({"city": ["Oslo", "Bergen", "Oslo"], "n": [1, 2, 3]})


@pytest.mark.parametrize("make", [Encoder, lambda: Encoder(None), lambda: Encoder("label"),
                                  lambda: Encoder(encoding="label"), lambda: Encoder(encoding=None)])
def test_equal_constructions(make):
    assert make().__getstate__() == b"\x00" * 5


@pytest.mark.parametrize("encoding", ["Label", "", "label ", "onehot", "l\u00e4bel"])
def test_unknown_strategies(encoding):
    with pytest.raises(ValueError) as info:
        Encoder(encoding)
    assert info.value.args == (encoding + " is not a supported encoding strategy for strings!",)


def test_encode_and_decode_of_a_frame():
    enc = Encoder()
    encoded, text_columns = enc.encode(CITIES)
    assert text_columns == [0]
    assert encoded["city"].tolist() == [1.0, 0.0, 1.0] and encoded["n"].tolist() == [1.0, 2.0, 3.0]
    decoded = enc.decode(encoded)
    assert decoded["city"].tolist() == ["Oslo", "Bergen", "Oslo"] and decoded["n"].tolist() == [1.0, 2.0, 3.0]
    amputated = encoded.copy()
    amputated.iloc[1, 0] = amputated.iloc[2, 1] = np.nan
    decoded = enc.decode(amputated)
    assert decoded["city"].tolist() == ["Oslo", None, "Oslo"]
    assert decoded["n"].tolist()[:2] == [1.0, 2.0] and np.isnan(decoded["n"][2])


@pytest.mark.parametrize("table, kind, columns", [
    (np.zeros((2, 2)), np.ndarray, None),
    (np.zeros((2, 2), dtype=np.int32), np.ndarray, []),
    (np.array([["a", 1.0]], dtype=object), np.ndarray, [0]),
    (pd.DataFrame({"a": [1.0]}), pd.DataFrame, []),
])
def test_what_encode_returns(table, kind, columns):
    out, text_columns = Encoder().encode(table)
    assert type(out) is kind and text_columns == columns
    assert (out.dtypes == np.float64).all() if kind is pd.DataFrame else out.dtype == np.float64


def test_fresh_encoder_decodes_nothing():
    enc = Encoder()
    a = enc.decode(np.array([["b", 2], ["a", 3]], dtype=object))
    assert a.dtype == np.float64 and a.tolist() == [[1.0, 2.0], [0.0, 3.0]]
    df = enc.decode(CITIES)
    assert list(df.dtypes) == [np.float64] * 2 and df["city"].tolist() == [1.0, 0.0, 1.0]


def test_encode_keeps_only_the_latest_encoding():
    enc = Encoder()
    enc.encode(CITIES)
    enc.encode(pd.DataFrame({"x": [1.0], "y": ["q"]}))
    assert encoding_of(enc) == ([1], {1: {"q": 0}}, {1: {0: "q"}})
    enc.encode(np.zeros((1, 1)))  # a float64 array: no encoding at all
    assert enc.__getstate__() == b"\x00" * 5
    enc.encode(CITIES)
    with pytest.raises(TypeError):
        enc.encode([1, 2])
    assert encoding_of(enc)[0] == [0]  # a failed read keeps what was there


def test_encode_failing_while_writing_keeps_the_new_encoding():
    class DataFrame:  # labels that do not fit the columns make pandas refuse the frame
        columns = ["only"]
        shape = (1, 2)
        values = np.array([["x", "y"]], dtype=object)

    enc = Encoder()
    enc.encode(CITIES)
    with pytest.raises(ValueError):
        enc.encode(DataFrame())
    assert encoding_of(enc)[0] == [0, 1]


def test_decode_applies_the_encoding_to_any_table():
    enc = Encoder()
    enc.encode(CITIES)
    out = enc.decode(pd.DataFrame({"other": [0.0, 1.0], "z": ["p", "q"]}))
    assert out["other"].tolist() == ["Bergen", "Oslo"] and out["z"].tolist() == [0.0, 1.0]


# ---- the use flag ----------------------------------------------------------------------------------

class Gate:
    """Holds a call inside Python code that the library calls until the test opens it; the
    barrier says that the call has arrived there."""

    def __init__(self):
        self.arrived = threading.Barrier(2, timeout=10)
        self.open = threading.Event()

    def wait(self):
        self.arrived.wait()
        assert self.open.wait(10)


class BlockingColumns:
    """Column labels whose tolist() waits at the gate."""

    def __init__(self, gate):
        self.gate = gate

    def tolist(self):
        self.gate.wait()
        return [0]


class BlockingCell:
    def __init__(self, gate):
        self.gate = gate

    def __float__(self):
        self.gate.wait()
        return 1.0


def frame_with_columns(columns):
    class DataFrame:
        shape = (1, 1)
        values = np.zeros((1, 1))
    frame = DataFrame()
    frame.columns = columns
    return frame


def outcome(call, *args):
    try:
        call(*args)
        return "ok"
    except RuntimeError as e:
        return str(e)


def run_while_held(enc, hold):
    """Runs `hold` on a thread until it waits at its gate, and meanwhile every other call."""
    gate = Gate()
    results = {}
    worker = threading.Thread(target=lambda: results.setdefault("held", hold(gate)))
    worker.start()
    try:
        gate.arrived.wait()
        results["encode"] = outcome(enc.encode, np.zeros((1, 1)))
        results["setstate"] = outcome(enc.__setstate__, b"\x00" * 5)
        results["decode"] = outcome(enc.decode, np.zeros((1, 1)))
        results["getstate"] = outcome(enc.__getstate__)
    finally:
        gate.open.set()
        worker.join()
    return results


def test_encode_excludes_every_other_call():
    enc = Encoder()
    results = run_while_held(enc, lambda gate: outcome(enc.encode, frame_with_columns(BlockingColumns(gate))))
    assert results == {"encode": "Already borrowed", "setstate": "Already borrowed",
                       "decode": "Already mutably borrowed", "getstate": "Already mutably borrowed",
                       "held": "ok"}
    assert encoding_of(enc) == ([], {}, {})  # the held encode finished and stored its result


def test_decode_shares_with_decode_and_getstate():
    enc = Encoder()
    enc.encode(CITIES)
    table = np.empty((1, 1), dtype=object)
    results = run_while_held(enc, lambda gate: (table.__setitem__((0, 0), BlockingCell(gate)),
                                                outcome(enc.decode, table))[1])
    assert results == {"encode": "Already borrowed", "setstate": "Already borrowed",
                       "decode": "ok", "getstate": "ok", "held": "ok"}
    assert encoding_of(enc)[0] == [0]  # the refused setstate changed nothing


def test_failed_calls_release_the_flag():
    enc = Encoder()
    for bad in ([1], np.zeros(3)):
        with pytest.raises(BaseException):
            enc.encode(bad)
        with pytest.raises(BaseException):
            enc.decode(bad)
    with pytest.raises(ValueError):
        enc.__setstate__(b"\x07")
    assert enc.encode(CITIES)[1] == [0] and enc.__getstate__()
