"""plot_missing_patterns and plot_nullity_correlation drawn on the Agg backend from real ampute
results and read back: the pattern rows, codes and counts drawn, the folded row, the heat map's
correlations and the columns its title leaves out; matplotlib stays optional."""

import sys

import numpy as np
import pandas as pd
import pytest

from lacuna_kit import missing_patterns
from support.diagnose import CONTAINERS, amputed, labels_of
from support.pictures import agg_pyplot, close_figures  # noqa: F401 (autouse)

plt = agg_pyplot()

from lacuna_kit import plot_missing_patterns, plot_nullity_correlation  # noqa: E402

PRESENT, REMOVED, FOLDED = 0, 2, 3


def tick_texts(labels):
    return [t.get_text() for t in labels]


@pytest.mark.parametrize("container", sorted(CONTAINERS))
def test_pattern_picture_draws_the_top_patterns_and_folds_the_rest(container):
    _, result, mask = amputed(400, 6, 5)
    data = CONTAINERS[container](result)
    table = missing_patterns(data, mask=mask)
    patterns = table.iloc[:-3]
    assert len(patterns) > 8  # enough to fold
    ax = plot_missing_patterns(data, mask=mask, top=5)
    image = ax.get_images()[0].get_array()
    np.testing.assert_array_equal(image[:5], patterns.iloc[:5, :6].to_numpy())
    np.testing.assert_array_equal(image[5], FOLDED)
    assert image.shape == (6, 6)
    counts = patterns["count"].to_numpy()
    assert tick_texts(ax.get_yticklabels()) == [f"{c:,}" for c in counts[:5]] + [
        f"{counts[5:].sum():,}"]
    assert f"{len(patterns) - 5:,} more patterns" in [t.get_text() for t in ax.texts]
    assert ax.get_title() == f"{len(patterns):,} patterns of missing cells in 400 rows; the 5 most frequent shown"
    assert tick_texts(ax.get_xticklabels()) == [str(c) for c in table.columns[:6]]
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["removed", "missing before", "present"]

    # Without a mask: every missing cell dark, nothing folded when top covers every pattern.
    whole = missing_patterns(data)
    ax = plot_missing_patterns(data, top=1000)
    np.testing.assert_array_equal(ax.get_images()[0].get_array(),
                                  np.where(whole.iloc[:-1, :6].to_numpy() > 0, REMOVED, PRESENT))
    assert tick_texts(ax.get_yticklabels()) == [f"{c:,}" for c in whole["count"].iloc[:-1]]
    assert len(ax.texts) == 0 and ax.get_legend() is None


def indicator_correlation(missing):
    return np.corrcoef(missing.T.astype(float))


@pytest.mark.parametrize("container", sorted(CONTAINERS))
def test_nullity_correlation_is_the_indicators_correlation_without_constant_columns(container):
    _, result, _ = amputed(300, 5, 6)
    result = result.copy()
    result[:, 1] = np.nan  # always missing
    result[:, 3] = np.arange(300.0)  # never missing
    data = CONTAINERS[container](result)
    labels = [str(label) for label in labels_of(data)]
    ax = plot_nullity_correlation(data)
    kept = [0, 2, 4]
    np.testing.assert_allclose(ax.get_images()[0].get_array(),
                               indicator_correlation(np.isnan(result[:, kept])), atol=1e-12)
    assert ax.get_title() == ("correlation of the missing indicators\nleft out, never missing: "
                              f"{labels[3]}; always missing: {labels[1]}")
    assert tick_texts(ax.get_xticklabels()) == [labels[j] for j in kept]
    assert tick_texts(ax.get_yticklabels()) == [labels[j] for j in kept]
    assert len(ax.texts) == 9  # each cell's value written in it


def test_nullity_correlation_of_correlated_columns():
    """Columns missing together correlate at 1, never together at -1."""
    gone = np.array([1, 0, 1, 0, 1, 0, 0, 0], dtype=bool)
    frame = pd.DataFrame({"a": np.where(gone, np.nan, 1.0), "b": np.where(gone, np.nan, 2.0),
                          "c": np.where(~gone, np.nan, 3.0), "d": 4.0})
    ax = plot_nullity_correlation(frame)
    np.testing.assert_allclose(ax.get_images()[0].get_array(),
                               [[1, 1, -1], [1, 1, -1], [-1, -1, 1]], atol=1e-12)
    assert ax.get_title().endswith("left out, never missing: d")
    lone = plot_nullity_correlation(frame[["a", "d"]])
    assert lone.get_title().startswith("correlation of the missing indicators (one column is "
                                       "sometimes missing)")


def test_pictures_draw_into_given_axes():
    _, result, mask = amputed(100, 4, 7)
    fig, (left, right) = plt.subplots(1, 2)
    figures = plt.get_fignums()
    assert plot_missing_patterns(result, mask=mask, ax=left) is left
    assert plot_nullity_correlation(result, ax=right) is right
    assert plt.get_fignums() == figures


@pytest.mark.parametrize("top", [0, -1, 2.5, True, "3"])
def test_top_must_be_a_positive_integer(top):
    with pytest.raises(ValueError, match="top must be a positive integer"):
        plot_missing_patterns(np.zeros((3, 2)), top=top)


def test_without_matplotlib_the_pictures_say_how_to_get_it(monkeypatch):
    for name in ("matplotlib", "matplotlib.pyplot", "matplotlib.colors"):
        monkeypatch.setitem(sys.modules, name, None)
    for draw in (plot_missing_patterns, plot_nullity_correlation):
        with pytest.raises(ImportError, match=rf"{draw.__name__} needs matplotlib.*pip install matplotlib"):
            draw(np.zeros((3, 2)))


def test_tables_with_nothing_to_correlate_or_fold():
    complete = pd.DataFrame({"a": [1.0, 2.0, 3.0], "b": [4.0, 5.0, 6.0]})
    ax = plot_nullity_correlation(complete)
    assert ax.get_images() == []
    assert ax.get_title() == ("correlation of the missing indicators (no column is sometimes "
                              "missing)\nleft out, never missing: a, b")
    ax = plot_missing_patterns(complete)
    np.testing.assert_array_equal(ax.get_images()[0].get_array(), [[PRESENT, PRESENT]])
    assert ax.get_title() == "1 pattern of missing cells in 3 rows"
    assert tick_texts(ax.get_yticklabels()) == ["3"]
