"""missing_patterns and its pictures on Dask collections, run by a two-process LocalCluster: the
table of the computed data (with the lazy mask that ampute returned on the collection, or a
NumPy one), whatever the partitioning: empty partitions, unknown lengths, columns in chunks."""

import numpy as np
import pandas as pd
import pytest

from support.diagnose import assert_table_matches
from support.legs import ordinary_legs_only
from support.pictures import agg_pyplot

pytestmark = [ordinary_legs_only, pytest.mark.usefixtures("dask_client")]

da = pytest.importorskip("dask.array", reason="dask[array] is not installed (pip install lacuna[dask])")
dd = pytest.importorskip("dask.dataframe", reason="dask[dataframe] is not installed (pip install lacuna[dask])")
pytest.importorskip("distributed", reason="distributed is not installed (pip install lacuna[dask])")

from lacuna_kit import ampute, missing_patterns, plot_missing_patterns, plot_nullity_correlation  # noqa: E402

SIZES = [40, 0, 1, 90, 0, 69]  # empty partitions, one of one row, uneven ones
ROWS = sum(SIZES)


def table(cols=6):
    rng = np.random.default_rng(11)
    x = rng.normal(size=(ROWS, cols))
    x[rng.random(x.shape) < 0.12] = np.nan
    return x


def as_dask_array(x):
    return da.from_array(x, chunks=(tuple(SIZES), (x.shape[1] - 2, 2)))


def as_dask_frame(x):
    frame = pd.DataFrame(x, columns=[f"c{j}" for j in range(x.shape[1])])
    edges = np.cumsum([0] + SIZES)
    parts = [frame.iloc[a:b] for a, b in zip(edges[:-1], edges[1:])]
    # Partitions from a function: unknown divisions and lengths.
    return dd.from_map(parts.__getitem__, range(len(parts)), meta=frame.iloc[:0],
                       enforce_metadata=False)


# 6 columns: patterns counted by a table of counts; 40: by sorting, in one word without the mask
# and two with it, merged across partitions either way.
@pytest.mark.parametrize("cols", [6, 40])
@pytest.mark.parametrize("make", [as_dask_array, as_dask_frame], ids=["array", "frame"])
def test_the_table_of_a_collection_is_that_of_its_computed_data(make, cols):
    x = table(cols)
    result, mask = ampute(make(x), 0.3, "MNAR", mode="MAX", random_state=3, return_mask=True)
    computed, computed_mask = result.compute(), mask.compute()
    missing = np.asarray(pd.isna(computed))
    labels = list(range(cols)) if make is as_dask_array else [f"c{j}" for j in range(cols)]
    assert computed_mask.sum() > 0 and (missing & ~computed_mask).sum() > 0
    assert_table_matches(missing_patterns(result), labels, missing)
    assert_table_matches(missing_patterns(result, mask=mask), labels, missing, computed_mask)
    # A NumPy mask goes with the collection too.
    assert_table_matches(missing_patterns(result, mask=computed_mask), labels, missing,
                         computed_mask)


def test_one_dimensional_collections():
    x = table()[:, 0]
    series = dd.from_pandas(pd.Series(x, name="s"), npartitions=4)
    assert_table_matches(missing_patterns(series), ["s"], np.isnan(x)[:, None])
    vector = da.from_array(x, chunks=50)
    removed = np.zeros_like(np.isnan(x))
    removed[np.flatnonzero(np.isnan(x))[::2]] = True
    assert_table_matches(missing_patterns(vector, mask=da.from_array(removed, chunks=70)), [0],
                         np.isnan(x)[:, None], removed[:, None])


@pytest.mark.parametrize("make", [as_dask_array, as_dask_frame], ids=["array", "frame"])
def test_a_mask_that_does_not_belong_is_refused(make):
    x = table()
    wrong = ~np.isnan(x)
    with pytest.raises(ValueError, match=rf"mask marks {wrong.sum()} cells that are present in data"):
        missing_patterns(make(x), mask=da.from_array(wrong, chunks=(33, 6)))
    with pytest.raises(ValueError, match=rf"mask must have the shape of data \({ROWS}, 6\), got \({ROWS - 1}, 6\)"):
        missing_patterns(make(x), mask=np.isnan(x)[1:])


def test_other_collections_are_refused():
    with pytest.raises(TypeError, match="data must be a 1-D or 2-D Dask array"):
        missing_patterns(da.zeros((2, 2, 2), chunks=1))


@pytest.mark.parametrize("make", [as_dask_array, as_dask_frame], ids=["array", "frame"])
def test_pictures_of_a_collection_are_those_of_its_computed_data(make):
    plt = agg_pyplot()
    x = table()
    result, mask = ampute(make(x), 0.3, "MNAR", mode="MAX", random_state=4, return_mask=True)
    computed, computed_mask = result.compute(), mask.compute()
    try:
        for draw, kwargs in [(plot_missing_patterns, {"mask": mask, "top": 4}),
                             (plot_nullity_correlation, {})]:
            lazy = draw(result, **kwargs)
            local = draw(computed, **{k: computed_mask if k == "mask" else v
                                      for k, v in kwargs.items()})
            np.testing.assert_allclose(lazy.get_images()[0].get_array(),
                                       local.get_images()[0].get_array(), atol=1e-12)
            assert lazy.get_title() == local.get_title()
            assert ([t.get_text() for t in lazy.get_yticklabels()]
                    == [t.get_text() for t in local.get_yticklabels()])
    finally:
        plt.close("all")
