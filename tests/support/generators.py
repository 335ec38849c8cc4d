"""What the tests of MNAR and MAR share: one call with the warnings it issued, the modes of MNAR,
the rate warning, the golden-results check and larger random tables."""

import warnings

import numpy as np

# Each MNAR mode under test: its constructor arguments and the same mode as the transcription's
# tuple (defaults written out).
MNAR_MODES = [
    (dict(mode="GM"), ("GM", 0.5, 0.0)),
    (dict(mode="GM", mean=0.3, variance=0.8), ("GM", 0.3, 0.8)),
    (dict(mode="MAX"), ("MAX",)),
    (dict(mode="MIN"), ("MIN",)),
    (dict(mode="BLOCK"), ("BLOCK", 0.5, 0.5)),
    (dict(mode="BLOB"), ("BLOB", 3)),
]
MNAR_MODE_IDS = [str(kwargs) for kwargs, _ in MNAR_MODES]

RATE_PREFIX = "Warning: Missing rate too high to ensure MAR properties! Maximum missing rate: "


def call(generator, data, rate):
    """The result and the texts of the warnings issued."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = generator(data, rate)
    return result, [str(w.message) for w in caught]


# The table of the golden results of both generators.
GOLDEN_TABLE = np.array([[0.5, -1.0, 3.0, 10.0], [2.0, 4.0, np.nan, -2.0], [-0.0, 4.0, 1.0, 7.5],
                         [1.5, -3.0, 2.0, 0.0], [8.0, 0.25, 2.0, -8.0], [3.0, 1.0, -5.0, 6.0],
                         [9.0, 0.5, 2.5, 1.0], [-4.0, 2.0, 0.0, 3.0]])


def assert_golden(generator, masks):
    """Successive calls at rates 0.3 and 0.5 on GOLDEN_TABLE remove the cells of the masks and
    keep every other cell as it was."""
    for rate, mask in zip((0.3, 0.5), masks):
        result, _ = call(generator, GOLDEN_TABLE, rate)
        got = " ".join("".join("x" if v else "." for v in row) for row in np.isnan(result))
        assert got == mask
        kept = ~np.isnan(result)
        assert np.array_equal(result[kept], GOLDEN_TABLE[kept])


def larger_table(rows, cols, seed, ties=False):
    rng = np.random.default_rng(seed)
    table = rng.integers(-4, 5, size=(rows, cols)).astype(float) if ties else rng.normal(size=(rows, cols))
    table[rng.random((rows, cols)) < 0.05] = np.nan
    return table
