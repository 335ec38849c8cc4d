"""Constructing generators: mode parsing, the warnings for parameters a mode ignores, the
refusals, the order of the checks, and the representations."""

import warnings

import pytest
from lacuna import MAR, MNAR

MEAN_WARNING = "Mean/variance passed without passing a mode that supports it!"
BLOCK_WARNING = "Block size passed without passing a mode that supports it!"
BLOB_WARNING = "Number of Blobs passed without passing a mode that supports it!"


def build(cls, **kwargs):
    """Constructs an object and returns it with the texts of the warnings it issued, in order."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        obj = cls(**kwargs)
    assert all(w.category is UserWarning for w in caught)
    return obj, [str(w.message) for w in caught]


@pytest.mark.parametrize("cls, kwargs, shown, issued", [
    (MAR, {}, "MAR[0.5]", []),
    (MNAR, {}, "MNAR[0.5]", []),
    (MAR, {"mode": "gm", "mean": 2}, "MAR[2]", []),
    (MAR, {"mean": 0.1, "variance": 3.0}, "MAR[0.1]", []),
    (MAR, {"mean": 1e-7}, "MAR[0.0000001]", []),
    (MAR, {"mean": 1e20}, "MAR[100000000000000000000]", []),
    (MAR, {"mean": 1e23}, "MAR[1" + "0" * 23 + "]", []),   # the shortest digits, not the binary value's
    (MAR, {"mean": -7.5e299}, "MAR[-75" + "0" * 298 + "]", []),
    (MAR, {"mean": 2.0**70}, "MAR[1180591620717411300000]", []),
    (MAR, {"mean": -(2.0**60)}, "MAR[-1152921504606847000]", []),
    (MAR, {"mean": -0.0}, "MAR[-0]", []),
    (MAR, {"mean": float("nan")}, "MAR[NaN]", []),
    (MAR, {"mean": float("-inf")}, "MAR[-inf]", []),
    (MAR, {"mean": 0.1 + 0.2}, "MAR[0.30000000000000004]", []),
    (MAR, {"mode": "MAX", "mean": 0.3}, "MAR[MAX]", [MEAN_WARNING]),
    (MAR, {"mode": "Min", "variance": 0.3, "mean": 1}, "MAR[MIN]", [MEAN_WARNING]),
    (MNAR, {"mode": "max"}, "MNAR[MAX]", []),
    (MNAR, {"mode": "Block"}, "MNAR[Blocks(0.5, 0.5)]", []),
    (MNAR, {"mode": "block", "block_size": (0.25, 1)}, "MNAR[Blocks(0.25, 1)]", []),
    (MNAR, {"mode": "BLOCK", "n_blobs": 4}, "MNAR[Blocks(0.5, 0.5)]", [BLOB_WARNING]),
    (MNAR, {"mode": "blob"}, "MNAR[Blobs(3)]", []),
    (MNAR, {"mode": "blob", "n_blobs": 0}, "MNAR[Blobs(0)]", []),
    (MNAR, {"mode": "blob", "n_blobs": 2**64 - 1}, "MNAR[Blobs(18446744073709551615)]", []),
    (MNAR, {"mode": "blob", "block_size": (1.0, 1.0)}, "MNAR[Blobs(3)]", [BLOCK_WARNING]),
    (MNAR, {"mode": "min", "variance": 1.0, "block_size": (0.1, 0.1), "n_blobs": 2}, "MNAR[MIN]",
     [MEAN_WARNING, BLOCK_WARNING, BLOB_WARNING]),
    (MNAR, {"mode": "gm", "mean": None, "block_size": None, "n_blobs": None}, "MNAR[0.5]", []),
    (MNAR, {"max_missing_per_column": -3, "random_seed": 2**64 - 1}, "MNAR[0.5]", []),
])
def test_representation_and_warnings(cls, kwargs, shown, issued):
    obj, caught = build(cls, **kwargs)
    assert repr(obj) == shown and str(obj) == shown
    assert caught == issued


@pytest.mark.parametrize("cls, kwargs, message, issued", [
    (MAR, {"mode": "Blob"}, "Mode BLOB not supported for MAR yet.", []),
    (MAR, {"mode": "block"}, "Mode BLOCK not supported for MAR yet.", []),
    (MAR, {"mode": "blob", "mean": 1.0}, "Mode BLOB not supported for MAR yet.", [MEAN_WARNING]),
    (MAR, {"mode": "gaussian", "mean": 1.0},
     'Unknown mode parameter: gaussian (Alloed: ["GM", "MAX", "MIN", "BLOCK", "BLOB"])', []),
    (MNAR, {"mode": " gm"}, 'Unknown mode parameter:  gm (Alloed: ["GM", "MAX", "MIN", "BLOCK", "BLOB"])', []),
    (MNAR, {"mode": ""}, 'Unknown mode parameter:  (Alloed: ["GM", "MAX", "MIN", "BLOCK", "BLOB"])', []),
    (MNAR, {"mode": "BLOBS", "n_blobs": 1},
     'Unknown mode parameter: BLOBS (Alloed: ["GM", "MAX", "MIN", "BLOCK", "BLOB"])', []),
])
def test_refused_modes(cls, kwargs, message, issued):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(ValueError) as info:
            cls(**kwargs)
    assert str(info.value) == message
    assert [str(w.message) for w in caught] == issued


def test_mode_names_use_full_unicode_lowercasing():
    # "İ".lower() is "i̇" (two code points), so a dotted capital I never matches "min".
    assert repr(MNAR(mode="MİN".replace("İ", "I"))) == "MNAR[MIN]"
    with pytest.raises(ValueError, match="^Unknown mode parameter: MİN "):
        MNAR(mode="MİN")
    # The Kelvin sign lower-cases to a plain k, so "BLOCK" spelled with it is recognised.
    assert repr(MNAR(mode="BLOC\u212a")) == "MNAR[Blocks(0.5, 0.5)]"


def test_conversion_fails_before_parsing_and_warning():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(OverflowError):
            MNAR(mode="nonsense", mean=1, random_seed=-1)
    assert caught == []

