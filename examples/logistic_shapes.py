"""How LOGISTIC removes cells: the removal rate against the score's value for its four shapes,
next to MAX and MCAR, at missing_rate 0.3 on a standard-normal column (MNAR, so the score is
the cell's own value).

Each panel shows the share of cells removed in narrow bins of the value, over a few seeds
(dots), and for the LOGISTIC shapes the law it follows, sigmoid(strength * eta - t) with t set
so that the expected count is the exact count (line). Drawn into docs/images/logistic_shapes.png.

Run with ``./dev run python3 examples/logistic_shapes.py`` (a few seconds); ``--small`` uses
fewer rows and seeds, ``--out DIR`` writes the picture elsewhere.
"""

from __future__ import annotations

import argparse
from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # files only, no display
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import numpy.typing as npt  # noqa: E402

from lacuna_kit import ampute  # noqa: E402

Floats = npt.NDArray[np.float64]

IMAGES = Path(__file__).resolve().parent.parent / "docs" / "images"
RATE = 0.3
STRENGTH = 1.0
SHAPES = ("RIGHT", "LEFT", "MID", "TAIL")


def eta(z: Floats, shape: str) -> Floats:
    return {"RIGHT": z, "LEFT": -z, "MID": -np.abs(z), "TAIL": np.abs(z)}[shape]


def sigmoid(x: Floats) -> Floats:
    result: Floats = 0.5 + 0.5 * np.tanh(0.5 * x)
    return result


def law(values: Floats, shape: str, k: int) -> Floats:
    """Each cell's chance of removal in the limit: sigmoid(strength * eta - t), t by bisection
    so that the chances add up to k."""
    z = (values - values.mean()) / values.std()
    logits = STRENGTH * eta(z, shape)
    lo, hi = float(logits.min()) - 40.0, float(logits.max()) + 40.0
    for _ in range(100):
        t = 0.5 * (lo + hi)
        lo, hi = (t, hi) if sigmoid(logits - t).sum() > k else (lo, t)
    return sigmoid(logits - 0.5 * (lo + hi))


def removal_rate(values: Floats, seeds: int, mechanism: str, mode: str | None,
                 shape: str | None) -> Floats:
    """The share of seeds in which each cell was removed."""
    hits = np.zeros(values.size)
    strength = STRENGTH if mode == "LOGISTIC" else None
    for seed in range(seeds):
        _, mask = ampute(values, RATE, mechanism, mode=mode, shape=shape, strength=strength,
                         random_state=seed, return_mask=True)
        hits += mask
    rate: Floats = hits / seeds
    return rate


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--small", action="store_true", help="fewer rows and seeds")
    parser.add_argument("--out", type=Path, default=IMAGES, help="folder of the picture")
    args = parser.parse_args()
    rows, seeds = (20_000, 2) if args.small else (200_000, 4)
    values = np.random.default_rng(7).normal(size=rows)
    k = int(np.floor(rows * RATE + 0.5))
    edges = np.linspace(-3.0, 3.0, 49)
    bins = np.digitize(values, edges)
    inside = (bins > 0) & (bins < edges.size)
    centres = 0.5 * (edges[1:] + edges[:-1])
    order = np.argsort(values)

    # (title, mechanism, mode, shape, the law or None)
    panels: list[tuple[str, str, str | None, str | None, Floats | None]] = [
        (f"LOGISTIC {shape}", "MNAR", "LOGISTIC", shape, law(values, shape, k))
        for shape in SHAPES]
    panels += [("MNAR MAX", "MNAR", "MAX", None, None), ("MCAR", "MCAR", None, None, None)]
    fig, axes = plt.subplots(2, 3, figsize=(11, 6), sharex=True, sharey=True)
    for ax, (title, mechanism, mode, shape, chances) in zip(axes.flat, panels):
        rate = removal_rate(values, seeds, mechanism, mode, shape)
        per_bin = (np.bincount(bins[inside], weights=rate[inside], minlength=edges.size)
                   / np.maximum(np.bincount(bins[inside], minlength=edges.size), 1))[1:]
        ax.plot(centres, per_bin, "o", ms=3.5, color="tab:blue", label="removed (measured)")
        if chances is not None:
            ax.plot(values[order], chances[order], color="tab:red", lw=1.5,
                    label="sigmoid(strength*eta - t)")
        ax.axhline(RATE, color="grey", lw=0.8, ls=":")
        ax.set_title(title)
        ax.set_xlim(-3.2, 3.2)
        ax.set_ylim(-0.03, 1.03)
        ax.grid(alpha=0.3)
    for ax in axes[1]:
        ax.set_xlabel("value of the score (standard normal)")
    for ax in axes[:, 0]:
        ax.set_ylabel("share of cells removed")
    axes[0, 0].legend(loc="upper left", fontsize=8)
    fig.suptitle(f"missing_rate {RATE}, {rows:,} cells, {seeds} seeds: exactly "
                 f"{k:,} cells removed each time (dotted: the rate)")
    fig.tight_layout()
    args.out.mkdir(parents=True, exist_ok=True)
    path = args.out / "logistic_shapes.png"
    fig.savefig(path, dpi=110)
    print(f"wrote {path}")


if __name__ == "__main__":
    main()
