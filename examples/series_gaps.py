"""The four kinds of gaps that lacuna_kit.ampute cuts into time series, on one sample: points
(cells anywhere), runs of consecutive steps, blocks of steps by adjacent features and dropout
(every step of a series from its dropout step on), each at missing_rate 0.3 of a [samples,
48 steps, 12 features] array. One
panel per kind: steps across, features down, removed cells coloured. Drawn into
docs/images/series_gaps.png.

Run with ``./dev run python3 examples/series_gaps.py`` (a second or two); ``--small`` uses fewer
samples, ``--out DIR`` writes the picture elsewhere.
"""

from __future__ import annotations

import argparse
from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # files only, no display
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from matplotlib.colors import ListedColormap  # noqa: E402

from lacuna_kit import ampute  # noqa: E402

IMAGES = Path(__file__).resolve().parent.parent / "docs" / "images"
STEPS, FEATURES = 48, 12
RATE = 0.3
RUN_LENGTH = 6
BLOCK = {"block_steps": 6, "block_features": 3}
SAMPLE = 0  # the sample drawn


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--small", action="store_true", help="fewer samples")
    parser.add_argument("--out", type=Path, default=IMAGES, help="folder of the picture")
    args = parser.parse_args()
    samples = 5 if args.small else 50
    x = np.random.default_rng(3).normal(size=(samples, STEPS, FEATURES))
    eligible = x.size
    target = int(np.floor(RATE * eligible + 0.5))

    # (gaps, its arguments)
    kinds: list[tuple[str, dict[str, int]]] = [("points", {}), ("runs", {"run_length": RUN_LENGTH}),
                                               ("blocks", BLOCK), ("dropout", {})]
    fig, axes = plt.subplots(len(kinds), 1, figsize=(9, 10.5), sharex=True)
    colours = ListedColormap(["#f2f2f2", "tab:red"])
    for ax, (gaps, extra) in zip(axes, kinds):
        _, mask = ampute(x, RATE, "MCAR", gaps=gaps, run_length=extra.get("run_length"),
                         block_steps=extra.get("block_steps"),
                         block_features=extra.get("block_features"), random_state=11,
                         return_mask=True)
        assert int(mask.sum()) == target
        shown = mask[SAMPLE].T  # features down, steps across
        ax.imshow(shown, cmap=colours, vmin=0, vmax=1, aspect="auto", interpolation="nearest")
        ax.set_xticks(np.arange(-0.5, STEPS, 1), minor=True)
        ax.set_yticks(np.arange(-0.5, FEATURES, 1), minor=True)
        ax.grid(which="minor", color="white", lw=0.6)
        ax.tick_params(which="minor", length=0)
        ax.set_yticks(range(0, FEATURES, 2))
        ax.set_ylabel("feature")
        call = ", ".join([f'gaps="{gaps}"'] + [f"{k}={v}" for k, v in extra.items()])
        ax.set_title(f"{call}: {int(shown.sum())} of {shown.size} cells of sample {SAMPLE} "
                     "missing")
    axes[-1].set_xlabel("step")
    fig.suptitle(f"missing_rate {RATE} of {samples} samples x {STEPS} steps x {FEATURES} "
                 f"features: exactly {target:,} cells removed by each kind\n"
                 f"sample {SAMPLE} shown, red: missing")
    fig.tight_layout()
    args.out.mkdir(parents=True, exist_ok=True)
    path = args.out / "series_gaps.png"
    fig.savefig(path, dpi=100)
    print(f"wrote {path}")


if __name__ == "__main__":
    main()
