"""The module frame: what the two modules and their classes show to Python, how every call
binds and converts its arguments, the per-object use flag, and how faults reach Python."""

import gc
import inspect
import subprocess
import sys
import threading
import warnings
import weakref

import dataport
import lacuna
import numpy as np
from hypothesis import given, strategies as st
import pytest
from lacuna import MAR, MNAR
from dataport import Encoder
from support.panics import panic_type


# ---- modules and classes ------------------------------------------------------------------------

def test_modules():
    assert lacuna.__all__ == ["MNAR", "MAR"]
    assert dataport.__all__ == ["Encoder"]
    assert lacuna.__doc__ == ""
    assert "natively" in dataport.__doc__
    assert not [n for n in dir(lacuna) if not n.startswith("__") and n not in ("MNAR", "MAR")]


@pytest.mark.parametrize("cls, module, signature", [
    (MAR, "builtins", '(mean=None, variance=None, max_missing_per_column=..., mode="GM", random_seed=None)'),
    (MNAR, "builtins", '(mean=None, variance=None, block_size=None, n_blobs=None, '
                       'max_missing_per_column=..., mode="GM", random_seed=None)'),
    (Encoder, "dataport", "(encoding=None)"),
])
def test_class_properties(cls, module, signature):
    assert cls.__module__ == module
    assert cls.__qualname__ == cls.__name__
    assert cls.__text_signature__ == signature
    assert cls.__doc__ == ""
    instance = cls()
    assert not gc.is_tracked(instance)
    with pytest.raises(AttributeError):
        instance.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(instance)
    with pytest.raises(TypeError, match="is not an acceptable base type"):
        type("Sub", (cls,), {})


def test_signatures_and_method_table():
    assert list(inspect.signature(MNAR).parameters) == [
        "mean", "variance", "block_size", "n_blobs", "max_missing_per_column", "mode", "random_seed"]
    methods = [n for n, v in vars(Encoder).items() if callable(v) and not n.startswith("__new")]
    assert methods == ["encode", "decode", "__getstate__", "__setstate__"]
    assert Encoder.encode.__text_signature__ == "($self, obj)"
    assert Encoder.__setstate__.__text_signature__ == "($self, state)"
    assert Encoder.__getstate__.__text_signature__ == "($self)"


def test_classes_are_created_once_per_process():
    import importlib.util
    found = importlib.util.find_spec("lacuna")
    again = importlib.util.module_from_spec(found)
    found.loader.exec_module(again)
    assert again.MAR is MAR and again.__all__ == ["MNAR", "MAR"]


def test_import_under_dev_mode_with_warnings_as_errors():
    done = subprocess.run([sys.executable, "-X", "dev", "-W", "error", "-c",
                           "import lacuna, dataport; print(lacuna.MAR(random_seed=1), dataport.Encoder())"],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("MAR[0.5] <dataport.Encoder object")


# ---- binding --------------------------------------------------------------------------------------

BINDING_ERRORS = [
    (lambda: MAR(0.5, 0.1, 0.8, "GM", 1, 2),
     "MAR.__new__() takes from 0 to 5 positional arguments but 6 were given"),
    (lambda: MNAR(1, 2, 3, 4, 5, 6, 7, 8),
     "MNAR.__new__() takes from 0 to 7 positional arguments but 8 were given"),
    (lambda: MAR(random_seed=1)(1, 2, 3),
     "MAR.__call__() takes 2 positional arguments but 3 were given"),
    (lambda: MNAR(random_seed=1)(),
     "MNAR.__call__() missing 2 required positional arguments: 'data' and 'missing_rate'"),
    (lambda: MNAR(random_seed=1)(missing_rate=0.1),
     "MNAR.__call__() missing 1 required positional argument: 'data'"),
    (lambda: Encoder().decode(),
     "Encoder.decode() missing 1 required positional argument: 'obj'"),
    (lambda: Encoder().encode(1, 2),
     "Encoder.encode() takes 1 positional arguments but 2 were given"),
    (lambda: Encoder(None, None),
     "Encoder.__new__() takes from 0 to 1 positional arguments but 2 were given"),
    (lambda: Encoder(None, encoding=None),
     "Encoder.__new__() got multiple values for argument 'encoding'"),
    (lambda: MAR(seed=1), "MAR.__new__() got an unexpected keyword argument 'seed'"),
    # The first offending keyword ends the binding.
    (lambda: MAR(seed=1, mean=2, **{"mean2": 3}), "MAR.__new__() got an unexpected keyword argument 'seed'"),
    (lambda: MAR(1, mode="gm", mean=2), "MAR.__new__() got multiple values for argument 'mean'"),
    (lambda: Encoder().__setstate__(), "Encoder.__setstate__() missing 1 required positional argument: 'state'"),
    (lambda: Encoder().__setstate__(state=b"", obj=1),
     "Encoder.__setstate__() got an unexpected keyword argument 'obj'"),
]


@pytest.mark.parametrize("call, message", BINDING_ERRORS)
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message
    assert not getattr(info.value, "__notes__", None)


# ---- conversions and notes ------------------------------------------------------------------------

class Floaty:
    def __float__(self):
        return 0.25


class Indexy:
    def __index__(self):
        return 7


CONVERSION_ERRORS = [
    (lambda: MAR(mode=None), TypeError, "'None' is not an instance of 'str'", "mode"),
    (lambda: MAR(mode=3), TypeError, "'int' object is not an instance of 'str'", "mode"),
    (lambda: MAR(max_missing_per_column=None), TypeError, None, "max_missing_per_column"),
    (lambda: MAR(mean="0.5", mode=None), TypeError, None, "mean"),
    (lambda: MAR(variance=[1]), TypeError, None, "variance"),
    (lambda: MAR(random_seed=-1), OverflowError, None, "random_seed"),
    (lambda: MAR(random_seed=2**64), OverflowError, None, "random_seed"),
    (lambda: MAR(random_seed=2.0), TypeError, None, "random_seed"),
    (lambda: MNAR(n_blobs=-3), OverflowError, None, "n_blobs"),
    (lambda: MNAR(block_size=[0.2, 0.3]), TypeError, "'list' object is not an instance of 'tuple'", "block_size"),
    (lambda: MNAR(block_size=(0.2,)), ValueError, "expected tuple of length 2, but got tuple of length 1",
     "block_size"),
    (lambda: MNAR(block_size=(0.2, "x")), TypeError, None, "block_size"),
    (lambda: MNAR(mode="max", block_size=(1, 2, 3)), ValueError,
     "expected tuple of length 2, but got tuple of length 3", "block_size"),
    (lambda: MAR(mode="gm\udc80"), UnicodeEncodeError, None, "mode"),
    (lambda: Encoder(encoding=5), TypeError, "'int' object is not an instance of 'str'", "encoding"),
    (lambda: Encoder().__setstate__(bytearray(5)), TypeError,
     "'bytearray' object is not an instance of 'bytes'", "state"),
    (lambda: Encoder().__setstate__(None), TypeError, "'None' is not an instance of 'bytes'", "state"),
    (lambda: Encoder().__setstate__("abc"), TypeError, "'str' object is not an instance of 'bytes'", "state"),
    (lambda: MAR(random_seed=1)(np.zeros((2, 2)), None), TypeError, None, "missing_rate"),
    (lambda: MNAR(random_seed=1)(np.zeros((2, 2)), "0.1"), TypeError, None, "missing_rate"),
]


@pytest.mark.parametrize("call, kind, message, parameter", CONVERSION_ERRORS)
def test_conversion_errors_carry_a_note(call, kind, message, parameter):
    with pytest.raises(kind) as info:
        call()
    assert type(info.value) is kind
    if message is not None:
        assert str(info.value) == message
    assert info.value.__notes__ == [f"while processing '{parameter}'"]


def test_qualified_name_in_cast_message():
    class Outer:
        class Inner:
            pass
    with pytest.raises(TypeError, match=r"^'test_qualified_name_in_cast_message.<locals>.Outer.Inner' object"):
        MAR(mode=Outer.Inner())


@pytest.mark.parametrize("kwargs, shown", [
    ({"mean": None}, "MAR[0.5]"),
    ({"mean": 1}, "MAR[1]"),
    ({"mean": True}, "MAR[1]"),
    ({"mean": Floaty()}, "MAR[0.25]"),
    ({"mean": Indexy()}, "MAR[7]"),
    ({"mean": np.float32(0.5)}, "MAR[0.5]"),
    ({"random_seed": Indexy()}, "MAR[0.5]"),
    ({"random_seed": np.uint64(2**64 - 1)}, "MAR[0.5]"),
    ({"mode": type("S", (str,), {"lower": lambda self: "max"})("Gm")}, "MAR[0.5]"),
])
def test_accepted_conversions(kwargs, shown):
    assert repr(MAR(**kwargs)) == shown


# ---- use flag -------------------------------------------------------------------------------------

class BlockingRate:
    """A missing_rate whose conversion waits, so the call holds its object meanwhile."""

    def __init__(self):
        self.entered = threading.Event()
        self.release = threading.Event()

    def __float__(self):
        self.entered.set()
        assert self.release.wait(10)
        return 0.0


def test_busy_generator_fails_at_once():
    gen = MNAR(random_seed=1)
    rate = BlockingRate()
    results = []
    worker = threading.Thread(target=lambda: results.append(gen(np.zeros((2, 2)), rate)))
    worker.start()
    try:
        assert rate.entered.wait(10)
        with pytest.raises(RuntimeError) as shared:
            repr(gen)
        assert str(shared.value) == "Already mutably borrowed"
        with pytest.raises(RuntimeError) as exclusive:
            gen(np.zeros((2, 2)), 0.1)
        assert str(exclusive.value) == "Already borrowed"
    finally:
        rate.release.set()
        worker.join()
    assert len(results) == 1 and results[0].shape == (2, 2)
    assert repr(gen) == "MNAR[0.5]"  # released after the call


def test_shared_uses_run_together():
    gen = MAR(random_seed=1)
    barrier = threading.Barrier(4)
    results = []

    def show():
        barrier.wait()
        for _ in range(2000):
            results.append(repr(gen))

    threads = [threading.Thread(target=show) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert set(results) == {"MAR[0.5]"} and len(results) == 8000


# ---- faults and warnings --------------------------------------------------------------------------

def test_panic_exception_class():
    panic = panic_type()
    assert issubclass(panic, BaseException) and not issubclass(panic, Exception)
    assert panic.__name__ == "PanicException"
    assert "BaseException" in panic.__doc__
    assert panic_type() is panic  # created once


def test_warning_turned_error_becomes_panic():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(BaseException) as info:
            try:
                MAR(mean=0.3, mode="MAX")
            except Exception:  # must not catch it
                pytest.fail("PanicException was caught by 'except Exception'")
    assert type(info.value).__name__ == "PanicException"
    assert len(info.value.args) == 1
    assert info.value.args[0].startswith("Something went wrong..: ")
    assert "Mean/variance passed without passing a mode that supports it!" in info.value.args[0]
    assert "UserWarning" in info.value.args[0]


def test_panic_raised_by_python_code_passes_through(capfd):
    panic = panic_type()

    class Panicky:
        def __float__(self):
            raise panic("deep trouble")

    with pytest.raises(BaseException) as info:
        MAR(mean=Panicky())
    assert type(info.value) is panic and info.value.args == ("deep trouble",)
    assert "deep trouble" in capfd.readouterr().err


def test_no_argument_crashes_or_leaks_a_reference():
    samples = [None, 0, -1, 2**70, 1.5, float("nan"), "", "x", "\udc80", b"b", (1,), (1, 2), (1, 2, 3),
               ("a", 1), [1, 2], {}, object(), np.int64(3), np.float64("inf"), Floaty(), Indexy(), True]
    for cls, params in [(MAR, ["mean", "variance", "max_missing_per_column", "mode", "random_seed"]),
                        (MNAR, ["mean", "variance", "block_size", "n_blobs", "max_missing_per_column",
                                "mode", "random_seed"])]:
        for name in params:
            for value in samples:
                before = sys.getrefcount(value)
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    try:
                        cls(**{name: value})
                    except (TypeError, ValueError, OverflowError, UnicodeEncodeError):
                        pass
                assert sys.getrefcount(value) == before, (cls, name, value)


ODD_VALUES = [None, 0, -1, 2**64, 2**64 - 1, 0.5, float("nan"), -0.0, "", "gm", "BLOCK", "blob", "\udc80",
              b"label", "label", (0.1, 0.2), (1,), ("a", "b"), [0.1, 0.2], {"a": 1}, object(), Floaty(),
              Indexy(), np.float64(2.0), np.uint8(3), np.array([1.0]), True, 1j]


@given(cls=st.sampled_from([MAR, MNAR, Encoder]),
       positional=st.lists(st.sampled_from(ODD_VALUES), max_size=8),
       keywords=st.dictionaries(st.sampled_from(["mean", "variance", "block_size", "n_blobs", "mode",
                                                 "max_missing_per_column", "random_seed", "encoding", "x"]),
                                st.sampled_from(ODD_VALUES), max_size=4))
def test_any_arguments_give_an_object_or_an_ordinary_exception(cls, positional, keywords):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            obj = cls(*positional, **keywords)
        except (TypeError, ValueError, OverflowError, UnicodeEncodeError):
            return
    assert isinstance(obj, cls)
    repr(obj)


def test_both_modules_raise_the_same_panic_class():
    import struct
    enc = Encoder()
    # A state naming text column 0 without tables for it: decoding then meets an internal fault.
    enc.__setstate__(b"\x01" + struct.pack("<QQQQ", 1, 0, 0, 0) + b"\x00\x00\x00\x00")
    with pytest.raises(BaseException) as info:
        enc.decode(np.zeros((1, 1)))
    assert type(info.value) is panic_type()
    assert info.value.args == ("no entry found for key",)
