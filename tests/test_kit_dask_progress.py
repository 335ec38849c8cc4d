"""Progress of a call on a Dask collection: its passes are one computation to Dask's diagnostics
(the callbacks active around the call, and ``progress=``'s bar), started and finished once, with
the tasks of every pass counted; the same cells with progress on as off, on the local schedulers
and on a distributed client."""

import io
import warnings

import numpy as np
import pandas as pd
import pytest

from support.legs import ordinary_legs_only

pytestmark = ordinary_legs_only

da = pytest.importorskip("dask.array", reason="dask[array] is not installed (the dask extra: pip install '.[dask]' in a clone, or pip install 'dist/<the wheel>.whl[dask]')")
dd = pytest.importorskip("dask.dataframe", reason="dask[dataframe] is not installed (the dask extra: pip install '.[dask]' in a clone, or pip install 'dist/<the wheel>.whl[dask]')")
dask = pytest.importorskip("dask")

from dask.callbacks import Callback  # noqa: E402
from dask.diagnostics import ProgressBar  # noqa: E402

import lacuna_kit  # noqa: E402

ROWS = 2_000


def table():
    rng = np.random.default_rng(26)
    x = rng.normal(size=(ROWS, 4))
    x[rng.random(x.shape) < 0.1] = np.nan
    return x


def collection(kind):
    x = table()
    if kind == "array":
        return da.from_array(x, chunks=(400, 4))
    # Unknown lengths: the counting pass comes first.
    frame = pd.DataFrame(x, columns=list("abcd"))
    parts = [frame.iloc[a:a + 500] for a in range(0, ROWS, 500)]
    return dd.from_map(parts.__getitem__, range(len(parts)), meta=frame.iloc[:0],
                       enforce_metadata=False)


class Events(Callback):
    """What a callback is told: starts, finishes (with their state's finished tasks and whether
    they failed), the states of the passes and the tasks done."""

    def __init__(self):
        super().__init__()
        self.starts, self.states, self.tasks, self.finishes = 0, 0, 0, []
        self.done = []  # the finished tasks the state holds after each task

    def _start(self, dsk):
        self.starts += 1

    def _start_state(self, dsk, state):
        self.states += 1

    def _posttask(self, key, result, dsk, state, worker_id):
        self.tasks += 1
        self.done.append(len(state["finished"]))

    def _finish(self, dsk, state, errored):
        self.finishes.append((len(state["finished"]), errored))


def cells(result):
    return np.asarray(result[1].compute())


CALLS = [  # (kind, call, arguments): several passes each
    ("array", lacuna_kit.ampute, dict(missing_rate=0.3, mechanism="MNAR", mode="MAX")),
    ("frame", lacuna_kit.ampute, dict(missing_rate=0.3, mechanism="MCAR")),
    ("frame", lacuna_kit.ampute, dict(missing_rate={"a": 0.4}, mechanism="MAR", mode="LOGISTIC")),
    ("array", lacuna_kit.ampute, dict(missing_rate=0.3, patterns=[{"incomplete": [0, 1]}])),
    ("frame", lacuna_kit.plan, dict(missing_rate=0.3, mechanism="MNAR", mode="MIN")),
]


@pytest.mark.parametrize("kind, call, kw", CALLS)
def test_an_active_callback_sees_one_computation_of_every_pass(kind, call, kw):
    data = collection(kind)
    extra = {} if call is lacuna_kit.plan else {"return_mask": True}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        plain = call(data, random_state=4, **kw, **extra)
        events = Events()
        with events, dask.config.set(scheduler="threads"):
            seen = call(data, random_state=4, **kw, **extra)
    assert events.states >= 2  # several passes ...
    assert events.starts == 1 and len(events.finishes) == 1  # ... as one computation
    # Every task of every pass counted once, the count never going back, the end at all of them.
    assert events.done == sorted(events.done) and events.done[-1] == events.tasks
    assert events.finishes == [(events.tasks, False)]
    if call is lacuna_kit.plan:
        assert seen == plain
    else:
        np.testing.assert_array_equal(cells(seen), cells(plain))


def bars(text):
    """The bars a ProgressBar drew: one line each (ended by its finish), the last drawing of
    each line."""
    return [line.rsplit("\r", 1)[-1] for line in text.split("\n")[:-1]]


@pytest.mark.parametrize("kind", ["array", "frame"])
def test_progress_draws_one_bar_for_the_call_and_nothing_by_default(kind, capsys):
    data = collection(kind)
    plain = lacuna_kit.ampute(data, 0.3, "MNAR", mode="MAX", random_state=8, return_mask=True)
    assert capsys.readouterr().out == ""
    drawn = lacuna_kit.ampute(data, 0.3, "MNAR", mode="MAX", random_state=8, return_mask=True,
                              progress=True)
    (bar,) = bars(capsys.readouterr().out)
    assert bar.startswith("[" + "#" * 40 + "] | 100% Completed")
    np.testing.assert_array_equal(cells(drawn), cells(plain))
    # Under a bar of the caller's, progress=True draws no second one.
    out = io.StringIO()
    with ProgressBar(out=out):
        lacuna_kit.ampute(data, 0.3, "MNAR", mode="MAX", random_state=8, progress=True)
    assert capsys.readouterr().out == "" and len(bars(out.getvalue())) == 1
    # A bar of the caller's own, and a series (runs: a pass per step of the search) on it.
    out = io.StringIO()
    series = da.from_array(table().reshape(100, 20, 4), chunks=(30, 20, 4))
    lacuna_kit.ampute(series, 0.3, "MCAR", gaps="runs", run_length=3, random_state=2,
                      progress=ProgressBar(out=out))
    (bar,) = bars(out.getvalue())
    assert "100% Completed" in bar


def test_a_failed_pass_finishes_the_computation_once_and_the_next_call_starts_afresh():
    def broken(block):
        raise RuntimeError("a partition that cannot be read")

    data = da.from_array(table(), chunks=(400, 4)).map_blocks(broken, dtype=float)
    events = Events()
    with events:
        with pytest.raises(RuntimeError, match="cannot be read"):
            lacuna_kit.ampute(data, 0.3, "MNAR", mode="MAX", random_state=1)
        assert events.starts == 1 and [errored for _, errored in events.finishes] == [True]
        lacuna_kit.ampute(collection("array"), 0.3, "MNAR", mode="MAX", random_state=1)
    assert events.starts == 2 and [errored for _, errored in events.finishes] == [True, False]


@pytest.mark.parametrize("progress", ["yes", 1, None, ProgressBar])
@pytest.mark.parametrize("lazy", [False, True])
def test_progress_is_true_false_or_a_callback(progress, lazy):
    data = collection("array") if lazy else table()
    with pytest.raises(TypeError, match="progress must be True, False or a dask.callbacks.Callback"):
        lacuna_kit.ampute(data, 0.3, random_state=0, progress=progress)


def test_on_a_distributed_client_one_bar_follows_every_pass():
    distributed = pytest.importorskip("distributed", reason="distributed is not installed (the dask extra: pip install '.[dask]' in a clone, or pip install 'dist/<the wheel>.whl[dask]')")
    data = collection("frame")
    expected = cells(lacuna_kit.ampute(data, 0.3, "MCAR", random_state=3, return_mask=True))
    with distributed.LocalCluster(n_workers=1, processes=False, threads_per_worker=2,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster):
        events, out = Events(), io.StringIO()
        with events:  # a local callback: Dask tells it nothing of a distributed computation
            silent = lacuna_kit.ampute(data, 0.3, "MCAR", random_state=3, return_mask=True)
        assert events.starts == 0
        drawn = lacuna_kit.ampute(data, 0.3, "MCAR", random_state=3, return_mask=True,
                                  progress=ProgressBar(out=out))
        (bar,) = bars(out.getvalue())
        assert bar.startswith("[" + "#" * 40 + "] | 100% Completed")
        np.testing.assert_array_equal(cells(silent), expected)
        np.testing.assert_array_equal(cells(drawn), expected)
        counted = Events()
        lacuna_kit.ampute(data, 0.3, "MCAR", random_state=3, progress=counted)
    # The frame's counting pass and the plan's passes, a task per partition each, as one.
    assert counted.starts == 1 and counted.states >= 3
    assert counted.tasks == counted.states * data.npartitions
    assert counted.finishes == [(counted.tasks, False)]
