"""lacuna_kit.plan: what ampute would remove, counted without removing anything, for every
mechanism and both forms; the split left open where only a run tells it."""

import warnings

import numpy as np
import pandas as pd
import pytest

import lacuna_kit


def make_frame():
    rng = np.random.default_rng(3)
    frame = pd.DataFrame(np.round(rng.normal(size=(40, 4)), 1), columns=["a", "b", "c", "d"])
    frame.iloc[rng.random((40, 4)) < 0.1] = np.nan
    frame["d"] = frame["d"].astype("Float64")
    return frame


FRAME = make_frame()
CASES = [("MNAR", "MAX", {}), ("MNAR", "MIN", {}), ("MNAR", "GM", {"mean": 0.7}), ("MCAR", None, {}),
         ("MAR", "MAX", {}), ("MAR", "GM", {}), ("MAR", "MIN", {})]
RATES = [0.3, {"b": 0.5, "d": 1.0}, 0.9]  # 0.9: the cap lowers the rate


@pytest.mark.parametrize("rate", RATES, ids=["table", "columns", "capped"])
@pytest.mark.parametrize("mechanism, mode, extra", CASES)
def test_the_plan_counts_the_cells_that_ampute_removes(mechanism, mode, extra, rate):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", lacuna_kit.ShortfallWarning)
        try:
            _, mask = lacuna_kit.ampute(FRAME, rate, mechanism, mode=mode, random_state=11, return_mask=True,
                                        **extra)
        except ValueError as refused:  # MAR's columns ran out of cells: the plan says so too
            with pytest.raises(ValueError, match=str(refused)[:40]):
                lacuna_kit.plan(FRAME, rate, mechanism, mode=mode, random_state=11, **extra)
            return
    p = lacuna_kit.plan(FRAME, rate, mechanism, mode=mode, random_state=11, **extra)
    assert p.seed == 11 and p.rows == 40
    if p.known:
        assert p.cells == dict(zip(FRAME.columns, mask.sum(axis=0).tolist()))
    else:  # MAR's table form with column 0 both incomplete and a driver: known after the run
        assert p.cells is None and p.target >= mask.sum()
    assert (p.drivers is not None) == (mechanism == "MAR")
    if p.drivers is not None:
        assert set(p.drivers) >= {c for c in FRAME.columns if p.cells and p.cells[c]}
        assert all(d not in (rate if isinstance(rate, dict) else {}) for d in p.drivers.values())
    text = repr(p)
    assert "seed=11" in text and (p.cells is None or all(repr(c) in text for c in FRAME.columns))


@pytest.mark.parametrize("rate, extra", [(0.3, {"mode": "GM", "variance": 0.4}), (0.3, {"mode": "BLOCK"}),
                                         (0.2, {"mode": "BLOB", "n_blobs": 2}),
                                         ({"a": 0.5, "c": 0.25}, {"mode": "GM", "variance": 1.0})])
def test_modes_whose_split_only_a_run_tells_give_the_target(rate, extra):
    p = lacuna_kit.plan(FRAME, rate, "MNAR", random_state=4, **extra)
    assert not p.known and p.cells is None and p.total is None
    assert "known only after the run" in repr(p)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", lacuna_kit.ShortfallWarning)  # BLOB's blobs overlap
        _, mask = lacuna_kit.ampute(FRAME, rate, "MNAR", random_state=4, return_mask=True, **extra)
    assert 0 < mask.sum() <= p.target
    if isinstance(rate, dict):
        present = FRAME.notna().sum()
        assert p.target == sum(int(np.floor(present[c] * r + 0.5)) for c, r in rate.items())
    else:
        assert p.requested == int(np.ceil(FRAME.size * rate))


def test_the_plan_checks_its_arguments_as_ampute_does():
    with pytest.raises(ValueError, match="unknown column label 'z'"):
        lacuna_kit.plan(FRAME, {"z": 0.2})
    with pytest.raises(ValueError, match="MCAR takes no mode"):
        lacuna_kit.plan(FRAME, 0.2, "MCAR", mode="MAX")
    inf = FRAME.assign(a=FRAME["a"].where(FRAME.index != 5, np.inf))
    with pytest.raises(ValueError, match="mode 'GM' cannot use column 'a'"):
        lacuna_kit.plan(inf, 0.2, mode="GM")
