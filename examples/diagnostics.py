"""See what an amputation did: the pattern table, and the pictures of what went missing together.

A table of 2,000 rows and six columns, with 5% of ``income``, 4% of ``savings`` and 3% of
``region`` missing before anything is done, is amputed by three response patterns (0.3 of the
rows): ``income`` alone under MAR on ``age``, ``debt`` and ``savings`` together under MNAR,
``income`` and ``debt`` together under MAR on ``age``. The script prints ``missing_patterns`` of the result with the mask (2 = removed by the
call, 1 = missing before it) and draws ``plot_missing_patterns`` and
``plot_nullity_correlation`` into docs/images/ (``diagnostics_patterns.png``,
``diagnostics_nullity.png``).

Run with ``./dev demo`` (after the demo) or ``./dev run python3 examples/diagnostics.py``;
``--out DIR`` writes the pictures elsewhere.
"""

from __future__ import annotations

import argparse
from pathlib import Path
from typing import Any

import matplotlib

matplotlib.use("Agg")  # files only, no display
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from lacuna_kit import (ampute, missing_patterns, plot_missing_patterns,  # noqa: E402
                        plot_nullity_correlation)

IMAGES = Path(__file__).resolve().parent.parent / "docs" / "images"
ROWS = 2_000
PATTERNS: list[dict[str, Any]] = [
    {"incomplete": ["income"], "freq": 0.5, "weights": {"age": 1.0}},
    {"incomplete": ["debt", "savings"], "freq": 0.3, "mechanism": "MNAR"},
    {"incomplete": ["income", "debt"], "freq": 0.2, "weights": {"age": 1.0}, "shape": "TAIL"},
]


def table() -> pd.DataFrame:
    """Six columns of a loan book; some incomes, savings and regions were never recorded."""
    rng = np.random.default_rng(0)
    age = rng.integers(18, 80, ROWS)
    income = np.round(20_000 + 900 * (age - 18) + rng.normal(0, 8_000, ROWS), -2)
    income[rng.random(ROWS) < 0.05] = np.nan
    savings = np.round(rng.lognormal(8, 1.5, ROWS), -1)
    savings[rng.random(ROWS) < 0.04] = np.nan
    region = rng.choice(np.array(["north", "south", "east", "west"], dtype=object), ROWS)
    region[rng.random(ROWS) < 0.03] = None
    return pd.DataFrame({
        "age": age,
        "income": income,
        "debt": np.round(rng.lognormal(9, 1, ROWS), -1),
        "savings": savings,
        "region": region,
        "since": pd.Timestamp("2015-01-01") + pd.to_timedelta(rng.integers(0, 3_000, ROWS),
                                                              unit="D"),
    })


def save(ax: Any, path: Path) -> None:
    ax.figure.tight_layout()
    ax.figure.savefig(path, dpi=110)
    plt.close(ax.figure)
    print(f"wrote {path}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=IMAGES, help="folder of the pictures")
    out: Path = parser.parse_args().out
    out.mkdir(parents=True, exist_ok=True)

    result, mask = ampute(table(), 0.3, patterns=PATTERNS, random_state=5, return_mask=True)
    patterns = missing_patterns(result, mask=mask)
    print(patterns.to_string())

    fig, ax = plt.subplots(figsize=(7, 3.6))
    plot_missing_patterns(result, mask=mask, top=6, ax=ax)
    save(ax, out / "diagnostics_patterns.png")
    fig, ax = plt.subplots(figsize=(6, 4.8))
    plot_nullity_correlation(result, ax=ax)
    save(ax, out / "diagnostics_nullity.png")


if __name__ == "__main__":
    main()
