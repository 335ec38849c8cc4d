"""Check what a mechanism did: the removed values against the kept ones, and Little's test.

A table of 3,000 rows and four correlated normal columns x, a, b, c. Column a loses 30% of its
cells by MNAR MAX, b 30% by MAR LOGISTIC driven by x, c 30% by MCAR (three calls, one column
each). ``plot_mechanism`` draws each column's removed values against its kept ones (left) and
x's values in the rows that lost the column against those that kept it (right); the picture is
written to docs/images/mechanism_check.png. ``little_mcar_test`` is then run on each call's
result, and on MNAR MAX of a column correlated with no other, which it cannot see.

Run with ``./dev run python3 examples/mechanism_check.py`` (a second or two); ``--out DIR``
writes the picture elsewhere.
"""

from __future__ import annotations

import argparse
from pathlib import Path
from typing import Any

import matplotlib

matplotlib.use("Agg")  # files only, no display
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from lacuna_kit import ampute, little_mcar_test, plot_mechanism  # noqa: E402

IMAGES = Path(__file__).resolve().parent.parent / "docs" / "images"
ROWS = 3000
RATE = 0.3
COLUMNS = ["x", "a", "b", "c"]
COVARIANCE = np.array([[1.0, 0.6, 0.6, 0.6],
                       [0.6, 1.0, 0.3, 0.3],
                       [0.6, 0.3, 1.0, 0.3],
                       [0.6, 0.3, 0.3, 1.0]])
# (column, how it loses its cells, the arguments of ampute after the rate)
CALLS: list[tuple[str, str, dict[str, Any]]] = [
    ("a", "MNAR MAX", dict(mechanism="MNAR", mode="MAX")),
    ("b", "MAR LOGISTIC on x", dict(mechanism="MAR", mode="LOGISTIC", weights={"x": 1.0})),
    ("c", "MCAR", dict(mechanism="MCAR")),
]


def table(covariance: np.ndarray = COVARIANCE, seed: int = 0) -> pd.DataFrame:
    values = np.random.default_rng(seed).multivariate_normal(np.zeros(4), covariance, ROWS)
    return pd.DataFrame(values, columns=COLUMNS)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=IMAGES, help="folder for the picture")
    out = parser.parse_args().out
    out.mkdir(parents=True, exist_ok=True)

    frame = table()
    mask = np.zeros(frame.shape, dtype=bool)
    print(f"{'column':8}{'mechanism':22}{'statistic':>11}{'dof':>5}{'p-value':>12}")
    for column, name, arguments in CALLS:
        result, removed = ampute(frame, {column: RATE}, random_state=1, return_mask=True,
                                 **arguments)
        mask |= removed
        statistic, dof, pvalue, _ = little_mcar_test(result)
        print(f"{column:8}{name:22}{statistic:11.2f}{dof:5d}{pvalue:12.3g}")

    figure = plot_mechanism(frame, mask, drivers="x")
    figure.suptitle("removed against kept: a by MNAR MAX, b by MAR LOGISTIC on x, c by MCAR",
                    fontsize=10)
    figure.tight_layout()
    figure.savefig(out / "mechanism_check.png", dpi=100)
    print(f"wrote {out / 'mechanism_check.png'}")

    # MNAR MAX of a column that no other column follows: invisible to Little's test.
    lone = COVARIANCE.copy()
    lone[1, [0, 2, 3]] = lone[[0, 2, 3], 1] = 0.0
    result = ampute(table(lone), {"a": RATE}, "MNAR", mode="MAX", random_state=1)
    statistic, dof, pvalue, _ = little_mcar_test(result)
    print(f"{'a':8}{'MNAR MAX, a alone':22}{statistic:11.2f}{dof:5d}{pvalue:12.3g}")


if __name__ == "__main__":
    main()
