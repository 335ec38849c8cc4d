"""The Encoder's state bytes: the layout written by __getstate__, every reading error of
__setstate__, its refusal to trust counts, and pickle, copy and deepcopy."""

import copy
import pickle
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
from dataport import Encoder
from hypothesis import given, settings, strategies as st
from support.state_bytes import build_state, encoding_of, parse_state, u64

PREFIX = "failed to unpickle Encoder: "
EMPTY = b"\x00" * 5


def text(raw):
    return u64(len(raw)) + raw


def encoded_example():
    enc = Encoder()
    enc.encode(pd.DataFrame({"only": ["b", "a", float("nan")]}))
    return enc


def test_the_151_byte_example():
    state = encoded_example().__getstate__()
    assert len(state) == 151
    assert state[:33] == b"\x01" + u64(1) + u64(0) + u64(1) + u64(0)  # tag, text_columns [0], 1 table for 0
    assert state[33:41] == u64(3)
    entries = {text(b"a") + b"\x01" + u64(0), text(b"b") + b"\x01" + u64(1), text(b"nan") + b"\x00"}
    body, pos = state[41:89], 0
    for _ in range(3):  # three entries in some order
        match = next(e for e in entries if body.startswith(e, pos))
        entries.remove(match)
        pos += len(match)
    assert state[89:113] == u64(1) + u64(0) + u64(2)
    assert {state[113:130], state[130:147]} == {u64(0) + text(b"a"), u64(1) + text(b"b")}
    assert state[147:] == b"\x00\x00\x00\x00"


def test_states_round_trip_through_setstate():
    enc = Encoder()
    enc.encode(pd.DataFrame({"x": ["é", "\U0001f600", "", "nan", "<NA>"], "n": [1, 2, 3, 4, 5],
                             "y": [None, "b", "a", "a", 2]}))
    info = encoding_of(enc)
    assert info[0] == [0, 2] and info[1][0] == {"": 0, "é": 1, "\U0001f600": 2, "nan": None, "<NA>": None}
    other = Encoder()
    other.encode(np.array([["zzz"]], dtype=object))
    other.__setstate__(enc.__getstate__())
    assert encoding_of(other) == info
    assert len(other.__getstate__()) == len(enc.__getstate__())


@pytest.mark.parametrize("state, message", [
    (b"", "io error: unexpected end of file"),
    (b"\x00", "io error: unexpected end of file"),
    (b"\x00\x00\x00\x00", "io error: unexpected end of file"),
    (b"\x02", "tag for enum is not valid, found 2"),
    (b"\xff" + EMPTY, "tag for enum is not valid, found 255"),
    (b"\x00\x01\x00\x00\x00", "invalid value: integer `1`, expected variant index 0 <= i < 1"),
    (b"\x00\xff\xff\xff\xff", "invalid value: integer `4294967295`, expected variant index 0 <= i < 1"),
    (b"\x01" + u64(2) + u64(0), "io error: unexpected end of file"),
    (b"\x01" + u64(2**63), "io error: unexpected end of file"),
    (b"\x01" + u64(0) + u64(2**63), "io error: unexpected end of file"),
    (b"\x01" + u64(0) + u64(1) + u64(0) + u64(2**64 - 1), "io error: unexpected end of file"),
    (b"\x01" + u64(0) + u64(0) + u64(2**63 + 5), "io error: unexpected end of file"),
    (b"\x01" + u64(0) + u64(0) + u64(1) + u64(0) + u64(2**62), "io error: unexpected end of file"),
    (b"\x01" + u64(0) + u64(1) + u64(0) + u64(1) + u64(2) + b"a", "io error: "),
    (b"\x01" + u64(0) + u64(1) + u64(0) + u64(1) + u64(2**64 - 1), "io error: "),
    (b"\x01" + u64(0) + u64(1) + u64(0) + u64(1) + u64(1) + b"a", "io error: unexpected end of file"),
    (b"\x01" + u64(0) + u64(1) + u64(0) + u64(1) + text(b"a") + b"\x02", "tag for enum is not valid, found 2"),
    (b"\x01" + u64(0) + u64(1) + u64(0) + u64(1) + text(b"a") + b"\x01" + b"\x00" * 7,
     "io error: unexpected end of file"),
    (b"\x01" + u64(0) + u64(0) + u64(1) + u64(0) + u64(1) + u64(0) + u64(3) + b"ab", "io error: "),
    (b"\x01" + u64(0) + u64(0) + u64(0), "io error: unexpected end of file"),
    (b"\x01" + u64(0) + u64(0) + u64(0) + b"\x00\x00\x00", "io error: unexpected end of file"),
])
def test_reading_errors(state, message):
    enc = encoded_example()
    before = enc.__getstate__()
    with pytest.raises(ValueError) as info:
        enc.__setstate__(state)
    assert info.value.args == (PREFIX + message,)
    assert parse_state(enc.__getstate__()) == parse_state(before)  # unchanged


LIMITED_MEMORY = """
import resource, struct
from dataport import Encoder
def u64(x):
    return struct.pack("<Q", x)
size = int(next(line for line in open("/proc/self/status") if line.startswith("VmSize")).split()[1]) * 1024
resource.setrlimit(resource.RLIMIT_AS, (size + 2**28, size + 2**28))  # 256 MiB more than now
for state in [b"\\x01" + u64(2**27),
              b"\\x01" + u64(0) + u64(2**26),
              b"\\x01" + u64(0) + u64(1) + u64(0) + u64(2**26),
              b"\\x01" + u64(0) + u64(0) + u64(1) + u64(0) + u64(2**26)]:
    try:
        Encoder().__setstate__(state + bytes(64))
    except ValueError as e:
        print(e)
"""


def test_counts_do_not_decide_the_reservation():
    # Each state announces entries worth a gigabyte or more; under a 256 MiB allowance any
    # reservation by count would be a MemoryError instead of the end-of-file error.
    done = subprocess.run([sys.executable, "-c", LIMITED_MEMORY], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [PREFIX + "io error: unexpected end of file"] * 4


@pytest.mark.parametrize("raw, description", [
    (b"\xff", "invalid utf-8 sequence of 1 bytes from index 0"),
    (b"\xc3", "incomplete utf-8 byte sequence from index 0"),
    (b"ab\xc3", "incomplete utf-8 byte sequence from index 2"),
    (b"a\xe2\x82", "incomplete utf-8 byte sequence from index 1"),
    (b"\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 0"),
    (b"\x80", "invalid utf-8 sequence of 1 bytes from index 0"),
    (b"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"),
    (b"\xc3\x28", "invalid utf-8 sequence of 1 bytes from index 0"),
    (b"\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"),
    (b"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"),  # a surrogate
    (b"\xe2\x82\x28", "invalid utf-8 sequence of 2 bytes from index 0"),
    (b"xy\xf0\x9f\x98\x28", "invalid utf-8 sequence of 3 bytes from index 2"),
    (b"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"),  # above U+10FFFF
    (b"\xf5", "invalid utf-8 sequence of 1 bytes from index 0"),
    (b"ok\xe2\x82\xac\xff", "invalid utf-8 sequence of 1 bytes from index 5"),
])
def test_texts_that_are_not_utf8(raw, description):
    message = PREFIX + "string is not valid utf8: " + description
    in_encode = b"\x01" + u64(0) + u64(1) + u64(0) + u64(1) + text(raw) + b"\x00" + u64(0) + b"\x00" * 4
    in_decode = b"\x01" + u64(0) + u64(0) + u64(1) + u64(0) + u64(1) + u64(0) + text(raw) + b"\x00" * 4
    for state in (in_encode, in_decode):
        with pytest.raises(ValueError) as info:
            Encoder().__setstate__(state)
        assert info.value.args == (message,)


def test_valid_utf8_edges_are_accepted():
    texts = ["\x7f", "\u0080", "\u07ff", "\u0800", "\ud7ff", "\ue000", "\uffff", "\U00010000", "\U0010ffff"]
    enc = Encoder()
    enc.__setstate__(build_state([0], {0: {t: i for i, t in enumerate(texts)}}, {0: dict(enumerate(texts))}))
    assert encoding_of(enc)[2] == {0: dict(enumerate(texts))}


def test_trailing_bytes_are_ignored_and_empty_state_forgets():
    enc = encoded_example()
    enc.__setstate__(EMPTY + b"anything at all")
    assert enc.__getstate__() == EMPTY
    assert enc.decode(np.array([[0.0]])).dtype == np.float64


def test_repeated_entries_keep_the_later_one():
    state = (b"\x01" + u64(2) + u64(1) + u64(1)
             + u64(3)
             + u64(2) + u64(1) + text(b"x") + b"\x01" + u64(0)
             + u64(3) + u64(2) + text(b"x") + b"\x01" + u64(0) + text(b"x") + b"\x01" + u64(5)
             + u64(2) + u64(1) + text(b"y") + b"\x00"
             + u64(3)
             + u64(9) + u64(1) + u64(0) + text(b"gone")
             + u64(9) + u64(2) + u64(0) + text(b"p") + u64(0) + text(b"q")
             + u64(4) + u64(1) + u64(1) + text(b"r")
             + b"\x00\x00\x00\x00")
    enc = Encoder()
    enc.__setstate__(state)
    assert encoding_of(enc) == ([1, 1], {2: {"y": None}, 3: {"x": 5}}, {9: {0: "q"}, 4: {1: "r"}})


def test_mismatched_fields_are_accepted_and_used_as_they_are():
    enc = Encoder()
    enc.__setstate__(build_state([1, 0], {}, {0: {0: "zero"}, 1: {3: "three"}, 7: {}}))
    assert encoding_of(enc) == ([1, 0], {}, {0: {0: "zero"}, 1: {3: "three"}, 7: {}})
    assert enc.decode(np.array([[0.0, 3.0], [1.0, 0.0]])).tolist() == [["zero", "three"], ["NaN", "NaN"]]


def test_copies_and_pickles_decode_alike():
    enc = Encoder()
    encoded, _ = enc.encode(pd.DataFrame({"t": ["x", "y", None, "x"], "n": [1.0, 2.0, 3.0, 4.0],
                                          "u": ["é", "a", "b", "é"]}))
    copies = [pickle.loads(pickle.dumps(enc)), pickle.loads(pickle.dumps(enc, protocol=2)),
              copy.copy(enc), copy.deepcopy(enc)]
    expected = enc.decode(encoded)
    for other in copies:
        assert type(other) is Encoder and other is not enc
        assert other.decode(encoded).equals(expected)
        assert encoding_of(other) == encoding_of(enc)
    fresh = copy.deepcopy(Encoder())
    assert fresh.__getstate__() == EMPTY


def test_failing_setstate_keeps_the_encoder_working():
    enc = Encoder()
    encoded, _ = enc.encode(pd.DataFrame({"t": ["x", "y"]}))
    expected = enc.decode(encoded)
    broken = encoded_example().__getstate__()[:-10]
    with pytest.raises(ValueError):
        enc.__setstate__(broken)
    assert enc.decode(encoded).equals(expected)


def with_a_valid_start(data):
    """Random bytes alone, or after the start of a real state so that the reader gets past
    its first counts."""
    heads = [b"", b"\x01" + u64(0) + u64(1) + u64(0), b"\x01" + u64(1) + u64(0) + u64(0) + u64(1),
             b"\x01" + u64(0) + u64(0)]
    return st.sampled_from(heads).map(lambda head: head + data)


@pytest.mark.once
@settings(max_examples=5000)
@given(st.binary(max_size=80).flatmap(with_a_valid_start))
def test_random_bytes_are_read_or_refused(data):
    enc = encoded_example()
    before = enc.__getstate__()
    try:
        enc.__setstate__(data)
    except ValueError as e:
        assert str(e).startswith(PREFIX)
        assert parse_state(enc.__getstate__()) == parse_state(before)
        return
    # what was accepted is what an independent reader of the layout finds
    assert parse_state(enc.__getstate__()) == parse_state(data)
