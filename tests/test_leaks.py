"""Every public entry point, called over and over on its successful and its failing paths, leaves
the process's totals flat: the interpreter's reference total (debug interpreter only), its
allocated memory blocks, and the bytes held by the C allocator, where the native tables,
texts and maps live. A leak of one reference, object or buffer per call grows them by the
number of calls in every round."""

import array
import copy
import ctypes
import gc
import pickle
import sys
import warnings

import numpy as np
import pandas as pd
import pytest
from dataport import Encoder
from lacuna import MAR, MNAR
from support.panics import panic_type
from support.state_bytes import u64

CALLS = 100  # calls per round
WARM_UP = 2  # rounds before the first measurement: caches, interned texts, free lists
ROUNDS = 5  # measured rounds
PANIC = panic_type()


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
                 "fordblks", "keepcost")]


def _c_allocator_bytes():
    """Bytes in use in the C allocator (glibc's mallinfo2), or None where that is not known:
    another C library, or a sanitizer runtime that replaces malloc and reports zeros."""
    try:
        libc = ctypes.CDLL(None)
        mallinfo2 = libc.mallinfo2
    except (OSError, AttributeError):
        return None
    mallinfo2.restype = _MallInfo2
    info = mallinfo2()
    in_use = info.uordblks + info.hblkhd
    return in_use or None


def _blocks():
    blocks = sys.getallocatedblocks()
    return blocks or None  # 0 when the interpreter's allocator is plain malloc


MEASURES = {
    "references": getattr(sys, "gettotalrefcount", lambda: None),
    "blocks": _blocks,
    "C allocator bytes": _c_allocator_bytes,
}
# The least that a leak adds per call: one reference or block, or 32 bytes (a leaked text or
# table holds at least that).
LEAK_PER_CALL = {"references": 1, "blocks": 1, "C allocator bytes": 32}


@pytest.fixture(autouse=True, scope="module")
def frozen_heap():
    """Moves every object alive now out of the collector's reach, so that each measurement's
    full collection walks the objects made since rather than the whole test session's heap."""
    gc.collect()
    gc.freeze()
    yield
    gc.unfreeze()


def measure(totals, round_):
    """Writes this round's totals into preallocated arrays, so that keeping them allocates
    nothing that the next round would count."""
    gc.collect()
    for name, read in MEASURES.items():
        totals[name][round_] = read() or 0


# ---- the calls --------------------------------------------------------------------------------

TABLE = np.linspace(0.0, 1.0, 60).reshape(12, 5)
TEXT_TABLE = np.array([["a", 1.0, "x"], ["b", 2.5, None], ["a", float("nan"), "\udc80"],
                       [pd.NA, -0.0, "y"], ["c", 4.0, 7]], dtype=object)
FRAME = pd.DataFrame({"city": ["Oslo", "Bergen", "Oslo", None, "Rome", "Oslo"],
                      "n": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0], "k": [3, 1, 2, 2, 1, 0]})
INT_LABELS = pd.DataFrame(np.arange(12.0).reshape(4, 3))


class FloatFails:
    def __float__(self):
        raise ValueError("no number here")

    def __str__(self):
        return "float fails"


class StrFails:
    def __float__(self):
        raise ValueError("no number here")

    def __str__(self):
        raise RuntimeError("no text either")


ShapeFails = type("ndarray", (), {"shape": property(lambda self: (2, -1))})
ColumnsFail = type("DataFrame", (), {"columns": property(lambda self: 1 / 0)})
ValuesFail = type("DataFrame", (), {"columns": ["a"], "shape": (1, 1),
                                    "values": property(lambda self: [][1])})
SubscriptFails = type("ndarray", (), {"shape": (2, 2), "__getitem__": lambda self, key: {}[key]})


class ReentrantRate:
    """A missing_rate whose conversion calls the generator it is converted for, which is in use."""

    def __init__(self, generator):
        self.generator = generator

    def __float__(self):
        self.generator(TABLE, 0.1)
        return 0.1


def expect(kind, call, arrays=True):
    """A scenario: the call must raise `kind` (None: must succeed). arrays=False says that the
    call creates no NumPy array or pandas object."""
    return kind, call, arrays


def silently(call, action="ignore"):
    """Runs the call under one warnings filter action."""
    def run():
        with warnings.catch_warnings():
            warnings.simplefilter(action)
            return call()
    return run


def encoded():
    enc = Encoder()
    enc.encode(FRAME)
    return enc


ENCODER = encoded()
STATE = ENCODER.__getstate__()

MALFORMED_STATES = {
    "empty": b"",
    "bad tag": b"\x02",
    "bad strategy": b"\x00\x01\x00\x00\x00",
    "truncated": STATE[:-7],
    "huge count": b"\x01" + u64(0) + u64(2**63),
    "bad utf-8": b"\x01" + u64(0) + u64(1) + u64(0) + u64(1) + u64(1) + b"\xff" + b"\x00" + u64(0) + b"\x00" * 4,
    "text past the end": b"\x01" + u64(0) + u64(1) + u64(0) + u64(1) + u64(2**64 - 1),
}

GENERATOR = MNAR(random_seed=3)

SCENARIOS = {
    # construction, representation, argument binding and conversion
    "MNAR every mode": expect(None, lambda: [repr(MNAR(mode=m, random_seed=1))
                                             for m in ("GM", "MAX", "MIN", "BLOCK", "BLOB")], arrays=False),
    "MAR construction": expect(None, lambda: repr(MAR(mode="max", random_seed=2**64 - 1)), arrays=False),
    "ignored parameters warn": expect(None, silently(lambda: MNAR(mode="max", mean=0.2, block_size=(0.1, 0.1),
                                                                  n_blobs=2)), arrays=False),
    "warning turned into an error": expect(PANIC, silently(lambda: MNAR(mode="max", mean=0.2), "error"), arrays=False),
    "unknown mode": expect(ValueError, lambda: MNAR(mode="nonsense"), arrays=False),
    "MAR refuses BLOB": expect(ValueError, lambda: MAR(mode="blob"), arrays=False),
    "mode not a text": expect(TypeError, lambda: MNAR(mode=3), arrays=False),
    "mode with a lone surrogate": expect(UnicodeEncodeError, lambda: MNAR(mode="gm\udc80"), arrays=False),
    "negative seed": expect(OverflowError, lambda: MNAR(random_seed=-1), arrays=False),
    "short block size": expect(ValueError, lambda: MNAR(block_size=(0.2,)), arrays=False),
    "too many arguments": expect(TypeError, lambda: MNAR(1, 2, 3, 4, 5, 6, 7, 8), arrays=False),
    "unknown keyword": expect(TypeError, lambda: MNAR(colour=1), arrays=False),
    "parameter given twice": expect(TypeError, lambda: MNAR(0.5, mean=0.5), arrays=False),
    "call without arguments": expect(TypeError, lambda: GENERATOR(), arrays=False),
    "rate not a number": expect(TypeError, lambda: GENERATOR(TABLE, "0.1"), arrays=False),
    "generator in use": expect(RuntimeError, lambda: GENERATOR(TABLE, ReentrantRate(GENERATOR)), arrays=False),
    # generator calls on every kind of table
    **{f"MNAR {mode} on floats": expect(None, lambda mode=mode: MNAR(mode=mode, random_seed=5)(TABLE, 0.3))
       for mode in ("GM", "MAX", "MIN", "BLOCK", "BLOB")},
    **{f"MNAR {mode} on texts": expect(None, silently(lambda mode=mode: MNAR(mode=mode, random_seed=5)(TEXT_TABLE, 0.3)))
       for mode in ("GM", "MAX", "BLOB")},
    "MNAR on a frame": expect(None, lambda: MNAR(mode="MIN", random_seed=5)(FRAME, 0.3)),
    "MNAR on integer labels": expect(None, lambda: MNAR(mode="BLOCK", random_seed=5)(INT_LABELS, 0.3)),
    "MNAR capped rate warns": expect(None, silently(lambda: MNAR(mode="MAX", random_seed=5)(TABLE, 0.99))),
    "MNAR capped rate as error": expect(PANIC, silently(lambda: MNAR(mode="MAX", random_seed=5)(TABLE, 0.99),
                                                        "error")),
    "MNAR stops early": expect(None, silently(lambda: MNAR(mode="BLOB", n_blobs=0, random_seed=5)(TABLE, 0.3))),
    "MNAR empty table": expect(None, lambda: MNAR(random_seed=5)(np.zeros((0, 3)), 0.3)),
    **{f"MAR call {mode}": expect(None, lambda mode=mode: MAR(mode=mode, random_seed=5)(TABLE, 0.3))
       for mode in ("GM", "MAX", "MIN")},
    "MAR call on texts": expect(None, silently(lambda: MAR(mode="MAX", random_seed=5)(TEXT_TABLE, 0.3))),
    "MAR call on a frame": expect(None, lambda: MAR(mode="GM", random_seed=5)(FRAME, 0.3)),
    "MAR unreachable target": expect(RuntimeError, lambda: MAR(mode="MAX", max_missing_per_column=2.0,
                                                               random_seed=5)(TABLE[:, :2], 1.0)),
    "MAR capped rate as error": expect(PANIC, silently(lambda: MAR(mode="MAX", random_seed=5)(TABLE, 0.99),
                                                       "error")),
    # refused and unreadable tables
    "list refused": expect(TypeError, lambda: GENERATOR([[1.0]], 0.1), arrays=False),
    "matrix refused": expect(TypeError, silently(lambda: Encoder().encode(np.asmatrix(TABLE)))),
    "one-dimensional array": expect(PANIC, lambda: GENERATOR(np.zeros(4), 0.1)),
    "bad shape": expect(PANIC, lambda: Encoder().encode(ShapeFails()), arrays=False),
    "columns fail": expect(ZeroDivisionError, lambda: Encoder().encode(ColumnsFail()), arrays=False),
    "values fail": expect(PANIC, lambda: Encoder().encode(ValuesFail()), arrays=False),
    "subscription fails": expect(PANIC, lambda: Encoder().encode(SubscriptFails()), arrays=False),
    "cell __float__ fails": expect(None, lambda: Encoder().encode(np.array([[FloatFails(), 1]], dtype=object))),
    "cell __str__ fails": expect(PANIC, lambda: Encoder().encode(np.array([[StrFails(), 1]], dtype=object))),
    # Encoder
    "Encoder constructions": expect(None, lambda: (Encoder(), Encoder("label"), Encoder(encoding=None)), arrays=False),
    "unknown encoding": expect(ValueError, lambda: Encoder("Label"), arrays=False),
    "encoding not a text": expect(TypeError, lambda: Encoder(5), arrays=False),
    "encode and decode a frame": expect(None, lambda: ENCODER.decode(encoded().encode(FRAME)[0])),
    "encode and decode texts": expect(None, lambda: ENCODER.decode(Encoder().encode(TEXT_TABLE)[0])),
    "encode floats": expect(None, lambda: Encoder().encode(TABLE)),
    "decode without the text column": expect(PANIC, lambda: ENCODER.decode(np.zeros((2, 0)))),
    "state round trip": expect(None, lambda: Encoder().__setstate__(ENCODER.__getstate__()), arrays=False),
    "pickle, copy, deepcopy": expect(None, lambda: (pickle.loads(pickle.dumps(ENCODER)), copy.copy(ENCODER),
                                                   copy.deepcopy(ENCODER)), arrays=False),
    "state not bytes": expect(TypeError, lambda: Encoder().__setstate__(bytearray(STATE)), arrays=False),
    **{f"malformed state: {name}": expect(ValueError, lambda state=state: Encoder().__setstate__(state), arrays=False)
       for name, state in MALFORMED_STATES.items()},
}


def run_round(kind, call):
    for _ in range(CALLS):
        try:
            call()
        except BaseException as exc:  # noqa: BLE001 - PanicException derives from BaseException
            assert kind is not None and type(exc) is kind, f"raised {exc!r}"
        else:
            assert kind is None, f"did not raise {kind.__name__}"


@pytest.mark.skipif(not any(read() for read in MEASURES.values()),
                    reason="no allocation totals here (a sanitizer runtime replaces the allocators)")
@pytest.mark.parametrize("name", SCENARIOS)
def test_repeated_calls_leave_totals_flat(name):
    kind, call, arrays = SCENARIOS[name]
    for _ in range(WARM_UP):
        run_round(kind, call)
    totals = {what: array.array("q", [0] * (ROUNDS + 1)) for what in MEASURES}
    measure(totals, 0)
    for round_ in range(1, ROUNDS + 1):
        run_round(kind, call)
        measure(totals, round_)
    for what, unit in LEAK_PER_CALL.items():
        values = totals[what].tolist()
        if not values[0]:
            continue  # not measurable here
        steps = [b - a for a, b in zip(values, values[1:])]
        # NumPy and pandas are release builds: their own reference counting bypasses the debug
        # interpreter's total, which drifts by a fixed amount per call of theirs (np.zeros: +2).
        # The total is exact for calls that make no arrays.
        if what == "references" and arrays:
            continue
        # A leak grows its total by about one unit per call (or more) in every round; caches,
        # first uses and allocator noise grow it in some rounds only, and by less.
        assert min(steps) < unit * CALLS // 2, f"{what} grew by {steps} per round"
