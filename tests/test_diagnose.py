"""missing_patterns against a plain groupby of the missing cells on every in-memory container,
with cells missing before and cells removed by a real ampute call; its refusals."""

import numpy as np
import pandas as pd
import pytest

from lacuna_kit import missing_patterns
from support.diagnose import CONTAINERS, amputed, assert_table_matches, labels_of


# 40 columns: with a mask, 80 bits a row, past one 64-bit key.
@pytest.mark.parametrize("rows, cols, seed", [(300, 5, 1), (120, 40, 2), (60, 1, 3)])
@pytest.mark.parametrize("container", sorted(CONTAINERS))
def test_pattern_table_is_a_groupby_of_the_missing_and_removed_cells(rows, cols, seed, container):
    before, result, mask = amputed(rows, cols, seed)
    data = CONTAINERS[container](result)
    missing = np.isnan(result)
    assert_table_matches(missing_patterns(data), labels_of(data), missing)
    table = missing_patterns(data, mask=mask)
    assert_table_matches(table, labels_of(data), missing, mask)
    # The margin rows split each column's missing cells as they were made.
    np.testing.assert_array_equal(table.loc["before"].to_numpy()[:cols],
                                  np.isnan(before).sum(axis=0)[table.columns[:cols].map(
                                      labels_of(data).index)])


def test_one_dimensional_inputs_are_one_column():
    _, result, mask = amputed(80, 1, 4)
    series = pd.Series(result[:, 0], name="s")
    table = missing_patterns(series, mask=mask[:, 0])
    assert_table_matches(table, ["s"], np.isnan(result), mask)
    assert_table_matches(missing_patterns(result[:, 0]), [0], np.isnan(result))


def test_edge_tables():
    empty = missing_patterns(np.zeros((0, 3)))
    assert list(empty.index) == ["missing"]
    assert empty.loc["missing"].tolist() == [0, 0, 0, 0, 0]
    complete = missing_patterns(pd.DataFrame({"a": [1.0, 2.0], "b": [3.0, 4.0]}))
    assert complete.to_dict("index") == {0: {"a": 0, "b": 0, "count": 2, "n_missing": 0},
                                         "missing": {"a": 0, "b": 0, "count": 2, "n_missing": 0}}
    # Ties of count: patterns read left to right as digits, smallest first.
    ties = np.array([[np.nan, 1.0], [1.0, np.nan], [1.0, 1.0], [np.nan, np.nan]])
    table = missing_patterns(ties)
    assert table.iloc[:4, :2].to_numpy().tolist() == [[0, 0], [0, 1], [1, 0], [1, 1]]


@pytest.mark.parametrize("data, mask, error, message", [
    (np.zeros((4, 2)), np.zeros((3, 2), dtype=bool), ValueError,
     r"mask must have the shape of data \(4, 2\), got \(3, 2\)"),
    (np.zeros((4, 2)), np.zeros(8, dtype=bool), ValueError,
     r"mask must have the shape of data \(4, 2\), got \(8,\)"),
    (np.zeros((4, 2)), np.zeros((4, 2), dtype=int), ValueError,
     "mask must be a boolean array, got dtype int64"),
    (np.array([[np.nan, 1.0], [1.0, 1.0]]), np.array([[True, True], [False, False]]), ValueError,
     "mask marks 1 cells that are present in data"),
    (pd.DataFrame({"count": [1.0], "b": [np.nan]}), None, ValueError,
     "data has a column named 'count'"),
    ([[1.0, None]], None, TypeError, "data must be a 1-D or 2-D NumPy array"),
    (np.zeros((2, 2, 2)), None, TypeError, "data must be a 1-D or 2-D NumPy array"),
], ids=["rows", "flat", "ints", "present cells", "name clash", "list", "3-D"])
def test_bad_input_is_refused(data, mask, error, message):
    with pytest.raises(error, match=message):
        missing_patterns(data, mask=mask)
