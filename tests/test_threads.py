"""Many Python threads at once: threads sharing one generator or one Encoder meet only the
use flag's RuntimeError, never a crash, a hang or a wrong result; threads with their own seeded
objects get, cell for cell, what a sequential run gets."""

import faulthandler
import sys
import threading
import time

import numpy as np
import pandas as pd
import pytest

from dataport import Encoder
from lacuna import MAR, MNAR
from support.state_bytes import parse_state

# Warnings filters are process-wide and not safe to change from several threads at once: the
# generators' advisory warnings are ignored for the whole module instead.
pytestmark = pytest.mark.filterwarnings("ignore::UserWarning")

THREADS = 8
REFUSALS = {"Already borrowed", "Already mutably borrowed"}

GENERATORS = [
    (MNAR, dict(mode="GM", variance=0.5)),
    (MNAR, dict(mode="MAX")),
    (MNAR, dict(mode="MIN")),
    (MNAR, dict(mode="BLOCK")),
    (MNAR, dict(mode="BLOB")),
    (MAR, dict(mode="GM", variance=0.5)),
    (MAR, dict(mode="MAX")),
    (MAR, dict(mode="MIN")),
]
GENERATOR_IDS = [f"{cls.__name__} {kwargs['mode']}" for cls, kwargs in GENERATORS]


@pytest.fixture(autouse=True)
def no_hang():
    """A hang (even one holding the interpreter lock) ends the run with every thread's stack."""
    faulthandler.dump_traceback_later(120, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


class Pause:
    """A cell whose conversion to float lets the other threads run for a moment, so a call that
    reads it still holds its object while they arrive."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        time.sleep(0.0005)
        return self.value


def paused_table(seed, rows=30, cols=5):
    """An object array of numbers with a pausing cell in its first column."""
    table = np.random.default_rng(seed).normal(size=(rows, cols)).round(2).astype(object)
    table[rows // 2, 0] = Pause(table[rows // 2, 0])
    return table


def paused_frame(seed, rows=30, markers=True):
    """A DataFrame with two text columns (with missing markers or without), two numeric ones
    and a pausing cell."""
    rng = np.random.default_rng(seed)
    words = np.array(["oak", "ash", "elm", "yew", "fir", "nan" if markers else "box"], dtype=object)
    frame = pd.DataFrame({"tree": rng.choice(words, rows), "x": rng.normal(size=rows).round(2),
                          "shade": rng.choice(words[:3], rows), "y": rng.integers(0, 9, rows).astype(object)})
    frame.loc[rows // 3, "y"] = Pause(3)
    return frame


def bits(result):
    """A result's cells as comparable bytes: numbers by their bit patterns, texts as they are."""
    cells = result.to_numpy(dtype=object) if isinstance(result, pd.DataFrame) else np.asarray(result)
    if cells.dtype == object:
        return repr([[np.float64(c).view(np.uint64) if isinstance(c, float) else c for c in row] for row in cells])
    return cells.tobytes()


def run_together(work, count=THREADS):
    """Runs work(i) on `count` threads released together by a barrier; returns their results in
    thread order, re-raising the first failure of any thread."""
    barrier = threading.Barrier(count, timeout=30)
    results, errors = [None] * count, []

    def run(i):
        try:
            barrier.wait()
            results[i] = work(i)
        except BaseException as error:  # noqa: BLE001 - reported on the main thread
            errors.append(error)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads), "a thread did not finish"
    if errors:
        raise errors[0]
    return results


def attempt(name, operation, *args):
    """(name, "ok", result) or (name, "refused", the RuntimeError's text); anything else
    propagates."""
    try:
        return name, "ok", operation(*args)
    except RuntimeError as error:
        assert error.args[0] in REFUSALS, error.args
        return name, "refused", error.args[0]


def contend(step, wanted, least=12, most=3000):
    """Runs step(i, k) for k = 0, 1, ... on every thread: at least `least` times, then on until
    the threads together have met every (name, refusal text) in `wanted`, so that contention
    surely happened. Returns all outcomes."""
    met = set()

    def work(i):
        outcomes = []
        for k in range(most):
            if k >= least and wanted <= met:
                break
            name, status, value = step(i, k)
            if status == "refused":
                met.add((name, value))
            outcomes.append((name, status, value))
            time.sleep(0.0005)  # a gap, so a use that others refuse finds the object free at times
        return outcomes

    outcomes = [o for per_thread in run_together(work) for o in per_thread]
    assert wanted <= met, met
    return outcomes


@pytest.fixture
def quick_switches():
    """Lets the interpreter switch threads often, between any two bytecodes of pandas' code."""
    before = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    yield
    sys.setswitchinterval(before)


# ---- one object, many threads ------------------------------------------------------------------

@pytest.mark.parametrize("cls, kwargs", GENERATORS, ids=GENERATOR_IDS)
def test_threads_sharing_a_generator(cls, kwargs, quick_switches):
    table = paused_table(1)
    shared = cls(**kwargs, random_seed=5)
    shown = repr(shared)

    def step(i, k):
        if (i + k) % 3 == 0:
            return attempt("repr", repr, shared)
        return attempt("call", shared, table, 0.3)

    # A call is refused only by another call ("Already borrowed"), a representation only while a
    # call runs ("Already mutably borrowed").
    wanted = {("call", "Already borrowed"), ("repr", "Already mutably borrowed")}
    outcomes = contend(step, wanted)
    assert {(kind, text) for kind, status, text in outcomes if status == "refused"} == wanted
    assert {text for kind, status, text in outcomes if kind == "repr" and status == "ok"} <= {shown}
    # Calls took the object one at a time, each continuing the stream where the one before left
    # it: the results are a sequential run's, in some order.
    results = sorted(bits(r) for kind, status, r in outcomes if kind == "call" and status == "ok")
    sequential = cls(**kwargs, random_seed=5)
    assert results == sorted(bits(sequential(table, 0.3)) for _ in results)
    assert repr(shared) == shown  # released


def test_threads_sharing_an_encoder(quick_switches):
    frame = paused_frame(2)
    reference = Encoder()
    encoded, text_columns = reference.encode(frame)
    state = reference.__getstate__()
    # decode's input: the encoded cells, one of them pausing
    codes = encoded.to_numpy().astype(object)
    codes[4, 1] = Pause(codes[4, 1])
    decoded = reference.decode(codes)

    shared = Encoder()
    shared.encode(frame)
    operations = {
        "encode": (lambda: shared.encode(frame), lambda out: bits(out[0]) == bits(encoded) and out[1] == text_columns),
        "decode": (lambda: shared.decode(codes), lambda out: bits(out) == bits(decoded)),
        "getstate": (shared.__getstate__, lambda out: parse_state(out) == parse_state(state)),
        "setstate": (lambda: shared.__setstate__(state), lambda out: out is None),
    }
    names = list(operations)

    def step(i, k):
        name = names[(i + k) % 4]
        return attempt(name, operations[name][0])

    outcomes = contend(step, {("encode", "Already borrowed"), ("decode", "Already mutably borrowed")})
    for name, status, value in outcomes:
        if status == "ok":
            assert operations[name][1](value), name
        else:  # exclusive uses meet "Already borrowed", shared ones "Already mutably borrowed"
            assert value == ("Already borrowed" if name in ("encode", "setstate") else "Already mutably borrowed")
    assert parse_state(shared.__getstate__()) == parse_state(state)


# ---- own objects, many threads -------------------------------------------------------------------

RATES = (0.2, 0.4, 0.3)


def amputate_all(generator, tables):
    return [bits(generator(table, rate)) for table in tables for rate in RATES]


@pytest.mark.parametrize("cls, kwargs", GENERATORS, ids=GENERATOR_IDS)
def test_own_seeded_generators_match_a_sequential_run(cls, kwargs, quick_switches):
    tables = [[paused_table(i), paused_frame(i, markers=False), np.random.default_rng(i).normal(size=(200, 6))]
              for i in range(THREADS)]
    sequential = [amputate_all(cls(**kwargs, random_seed=100 + i), tables[i]) for i in range(THREADS)]
    together = run_together(lambda i: amputate_all(cls(**kwargs, random_seed=100 + i), tables[i]))
    assert together == sequential


def encode_and_decode(frame, table):
    """What one Encoder gives for a frame and then for an array: encoded cells, text columns,
    decoded cells and state of each."""
    enc = Encoder()
    out = []
    for data in (frame, table):
        encoded, text_columns = enc.encode(data)
        out += [bits(encoded), text_columns, bits(enc.decode(encoded)), parse_state(enc.__getstate__())]
    return out


def test_own_encoders_match_a_sequential_run(quick_switches):
    inputs = [(paused_frame(i), np.array([["a", Pause(i)], [str(i), 2.5], ["a", "b"]], dtype=object))
              for i in range(THREADS)]
    sequential = [encode_and_decode(*inputs[i]) for i in range(THREADS)]
    assert run_together(lambda i: encode_and_decode(*inputs[i])) == sequential
