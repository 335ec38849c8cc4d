"""The pattern table of a result of response patterns: which sets of columns went missing
together, and in how many rows, next to how each pattern chose its rows.

Three patterns on a table of six columns, 0.3 of the rows: c missing under MAR on a and b
(RIGHT), d and e missing together under MNAR (MID), a and c missing together under MAR on the
lognormal column s (TAIL), with frequencies 0.4, 0.35 and 0.25. Left: the pattern table of one
result (a row per distinct set of missing columns, with its count; below, the cells missing per
column). Right: each pattern's amputation rate per decile of its group's score, over several
seeds. Drawn into docs/images/pattern_table.png.

Run with ``./dev run python3 examples/pattern_table.py`` (a few seconds); ``--small`` uses fewer
seeds, ``--out DIR`` writes the picture elsewhere.
"""

from __future__ import annotations

import argparse
from pathlib import Path
from typing import Any

import matplotlib

matplotlib.use("Agg")  # files only, no display
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import numpy.typing as npt  # noqa: E402
import pandas as pd  # noqa: E402
from matplotlib.colors import ListedColormap  # noqa: E402

from lacuna_kit import ampute, plan  # noqa: E402

IMAGES = Path(__file__).resolve().parent.parent / "docs" / "images"
ROWS = 10_000
RATE = 0.3
PATTERNS: list[dict[str, Any]] = [
    {"incomplete": ["c"], "freq": 0.4, "weights": {"a": 1.0, "b": -0.5}, "shape": "RIGHT"},
    {"incomplete": ["d", "e"], "freq": 0.35, "mechanism": "MNAR", "shape": "MID"},
    {"incomplete": ["a", "c"], "freq": 0.25, "weights": {"s": 1.0}, "shape": "TAIL"},
]
# Each pattern's drivers and weights as they score its rows (MNAR: its incomplete columns).
SCORED = [{"a": 1.0, "b": -0.5}, {"d": 1.0, "e": 1.0}, {"s": 1.0}]
LABELS = ["c | MAR on a, b | RIGHT", "d, e | MNAR | MID", "a, c | MAR on lognormal s | TAIL"]


def table() -> pd.DataFrame:
    rng = np.random.default_rng(0)
    frame = pd.DataFrame(rng.normal(size=(ROWS, 5)), columns=list("abcde"))
    frame["s"] = rng.lognormal(size=ROWS)
    return frame


def standardised(x: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    centred = x - x.mean()
    out: npt.NDArray[np.float64] = centred / np.sqrt((centred**2).mean())
    return out


def pattern_codes(missing: npt.NDArray[np.bool_]) -> npt.NDArray[np.int64]:
    """Each row's set of missing columns as a number (bit j for column j)."""
    codes: npt.NDArray[np.int64] = missing.astype(np.int64) @ (
        1 << np.arange(missing.shape[1], dtype=np.int64))
    return codes


def draw_table(ax: Any, missing: npt.NDArray[np.bool_], columns: list[str]) -> None:
    """A row per distinct set of missing columns (most frequent first), coloured cells."""
    sets, counts = np.unique(missing, axis=0, return_counts=True)
    order = np.argsort(-counts, kind="stable")
    sets, counts = sets[order], counts[order]
    ax.imshow(sets, cmap=ListedColormap(["#4c72b0", "#dd4444"]), vmin=0, vmax=1,
              aspect="auto")
    ax.set_xticks(range(len(columns)), columns)
    ax.xaxis.tick_top()
    ax.set_yticks(range(len(counts)), [f"{c:,}" for c in counts])
    ax.set_ylabel("rows with this set of missing columns")
    for i, row in enumerate(sets):
        ax.text(len(columns) - 0.35, i, f"{int(row.sum())} missing", va="center", fontsize=9)
    per_column = missing.sum(axis=0)
    for j, n in enumerate(per_column):
        ax.text(j, len(counts) - 0.35, f"{n:,}", ha="center", va="top", fontsize=9)
    ax.set_xlim(-0.5, len(columns) + 1.4)
    ax.set_ylim(len(counts) - 0.5 + 0.45, -0.5)
    for spine in ax.spines.values():
        spine.set_visible(False)
    for i in range(1, len(counts)):
        ax.axhline(i - 0.5, color="white", lw=2)
    for j in range(1, len(columns)):
        ax.axvline(j - 0.5, color="white", lw=2)
    ax.set_title("pattern table of one result (red: missing)\nbelow: cells missing per column",
                 fontsize=10)


def decile_rates(frame: pd.DataFrame, seeds: int,
                 amputed: list[int]) -> list[npt.NDArray[np.float64]]:
    """Each pattern's amputation rate per decile of its group's score, over the seeds, checking
    that each pattern amputes exactly ``amputed[k]`` rows in every seed. A row's group is read
    from the same call at rate 1, where every candidate row loses its columns."""
    codes = [pattern_codes(frame.columns.isin(p["incomplete"])[None, :])[0] for p in PATTERNS]
    hits = [np.zeros(10) for _ in PATTERNS]
    rows = [np.zeros(10) for _ in PATTERNS]
    for seed in range(seeds):
        _, everyone = ampute(frame, 1.0, patterns=PATTERNS, random_state=seed, return_mask=True)
        _, mask = ampute(frame, RATE, patterns=PATTERNS, random_state=seed, return_mask=True)
        group, chosen = pattern_codes(everyone), pattern_codes(mask)
        for k, code in enumerate(codes):
            members = np.flatnonzero(group == code)
            assert int((chosen == code).sum()) == amputed[k], "not the planned count"
            score = standardised(sum((w * standardised(frame[c].to_numpy()[members])
                                      for c, w in SCORED[k].items()), np.zeros(members.size)))
            rank = np.empty(members.size, dtype=np.intp)
            rank[np.argsort(score, kind="stable")] = np.arange(members.size)
            decile = rank * 10 // members.size
            hits[k] += np.bincount(decile, weights=chosen[members] == code, minlength=10)
            rows[k] += np.bincount(decile, minlength=10)
    return [h / r for h, r in zip(hits, rows)]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--small", action="store_true", help="fewer seeds")
    parser.add_argument("--out", type=Path, default=IMAGES, help="folder of the picture")
    args = parser.parse_args()
    seeds = 3 if args.small else 20
    frame = table()
    counts = plan(frame, RATE, patterns=PATTERNS, random_state=1).patterns
    assert counts is not None  # set with patterns=
    _, mask = ampute(frame, RATE, patterns=PATTERNS, random_state=1, return_mask=True)
    for p in counts:
        print(f"pattern {list(p.incomplete)}: {p.rows:,} rows in its group, "
              f"{p.amputed:,} amputed")

    fig, (left, right) = plt.subplots(1, 2, figsize=(12, 4.8),
                                      gridspec_kw={"width_ratios": [1, 1.25]})
    draw_table(left, mask, list(frame.columns))
    rates = decile_rates(frame, seeds, [p.amputed for p in counts])
    for k, (rate, label) in enumerate(zip(rates, LABELS)):
        right.plot(np.arange(1, 11), rate, "o-", label=f"{label} ({counts[k].amputed:,}"
                   f" of {counts[k].rows:,} rows)")
    right.axhline(RATE, color="grey", lw=0.8, ls=":")
    right.set_xticks(range(1, 11))
    right.set_xlabel("decile of the group's standardised score")
    right.set_ylabel("share of the group's rows amputed")
    right.set_ylim(0, 1)
    right.grid(alpha=0.3)
    right.legend(fontsize=8, loc="upper center")
    right.set_title(f"each pattern within its group, {seeds} seeds (dotted: the rate)",
                    fontsize=10)
    fig.suptitle(f"{ROWS:,} rows, missing_rate {RATE} of the rows: exactly "
                 f"{sum(p.amputed for p in counts):,} rows amputed, each pattern its "
                 "own exact count, in every seed")
    fig.tight_layout()
    args.out.mkdir(parents=True, exist_ok=True)
    path = args.out / "pattern_table.png"
    fig.savefig(path, dpi=110)
    print(f"wrote {path}")


if __name__ == "__main__":
    main()
