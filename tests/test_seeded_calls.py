"""What every generator call promises whatever the mode: the memory order and the kind of
container do not change which cells go, a seed repeats a result while a second call continues
the stream, and one worker gives the same results as several."""

import warnings

import numpy as np
import pandas as pd
import pytest

import lacuna
from support.generators import MNAR_MODES, call, larger_table
from support.workers import run_with_one_worker

GENERATORS = ([(lacuna.MNAR, kwargs) for kwargs, _ in MNAR_MODES] +
              [(lacuna.MAR, kwargs) for kwargs in (dict(mode="GM", variance=0.3), dict(mode="MAX"), dict(mode="MIN"))])


@pytest.mark.parametrize("generator, kwargs", GENERATORS, ids=lambda p: getattr(p, "__name__", str(p)))
def test_memory_order_and_container_do_not_matter(generator, kwargs):
    table = larger_table(60, 5, 2)
    results = [call(generator(**kwargs, random_seed=9), data, 0.4)[0]
               for data in (table, np.asfortranarray(table), pd.DataFrame(table))]
    masks = [np.isnan(np.asarray(r, dtype=float)) for r in results]
    assert np.array_equal(masks[0], masks[1]) and np.array_equal(masks[0], masks[2])


@pytest.mark.parametrize("generator", [lacuna.MNAR, lacuna.MAR])
def test_same_seed_same_result_and_stream_continues(generator):
    table = larger_table(50, 4, 5)
    first = [call(generator(mode="GM", variance=0.2, random_seed=3), table, 0.4)[0] for _ in range(2)]
    assert np.array_equal(first[0], first[1], equal_nan=True)
    repeated = generator(mode="GM", variance=0.2, random_seed=3)
    call(repeated, table, 0.4)
    assert not np.array_equal(call(repeated, table, 0.4)[0], first[0], equal_nan=True)


WORKER_CASES = """
import hashlib, warnings
import numpy as np, lacuna
warnings.simplefilter("ignore")
digest = hashlib.sha256()
for seed, (rows, cols) in enumerate([(30000, 6), (3000, 6), (200, 9), (7, 3), (40, 300)]):
    rng = np.random.default_rng(seed)
    table = rng.normal(size=(rows, cols)).round(1)
    table[:, 1] = table[:, 0] * 2 + rng.normal(size=rows)
    table[rng.random((rows, cols)) < 0.03] = np.nan
    table[:, 2] = rng.normal(size=rows)
    calls = [(lacuna.MNAR, kwargs) for kwargs in [dict(mode="GM"), dict(mode="GM", variance=0.5), dict(mode="MAX"),
                                                   dict(mode="MIN"), dict(mode="BLOCK"), dict(mode="BLOB"),
                                                   dict(mode="BLOB", n_blobs=7)]]
    calls += [(lacuna.MAR, kwargs) for kwargs in [dict(mode="GM"), dict(mode="GM", variance=0.5), dict(mode="MAX"),
                                                  dict(mode="MIN")]]
    for cls, kwargs in calls:
        generator = cls(**kwargs, random_seed=seed)
        for rate in (0.5, 0.2):
            digest.update(generator(table, rate).tobytes())
            digest.update(generator(np.asfortranarray(table), rate).tobytes())
print(digest.hexdigest())
"""


@pytest.mark.once
def test_one_worker_and_several_agree():
    here = {}
    with warnings.catch_warnings():
        exec(WORKER_CASES.replace("print(digest.hexdigest())", "here['digest'] = digest.hexdigest()"), {"here": here})
    assert run_with_one_worker(WORKER_CASES).strip() == here["digest"]
