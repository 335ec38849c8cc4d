"""Amputate a real table with every mechanism and mode, print what went missing and draw it.

The table is the wine recognition data that scikit-learn ships inside its package (178 wines,
13 measurements and the cultivar as a text column). First the front door: ``lacuna_kit.ampute``
on the DataFrame with each family of mechanisms (MCAR, MAR, MNAR by value, smooth, spatial and
response patterns), the removed cells against the target and every column's missing share, and
one picture of them side by side (docs/images/mechanisms.png). Then the exact generators beneath
on the encoded table, one missingness matrix per mode (rows x columns, missing cells dark).
Run with ``./dev demo`` (or ``python examples/demo.py`` after ``pip install .`` with
scikit-learn and matplotlib at hand); ``--out DIR`` writes the pictures elsewhere.
"""

import argparse
import math
import warnings
from pathlib import Path
from typing import Any

import matplotlib

matplotlib.use("Agg")  # files only, no display
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from sklearn.datasets import load_wine  # noqa: E402

from dataport import Encoder  # noqa: E402
from lacuna import MAR, MNAR  # noqa: E402
import lacuna_kit  # noqa: E402
from lacuna_kit import plot_pattern  # noqa: E402

RATE = 0.2
SEED = 7
CHECKOUT = Path(__file__).resolve().parent.parent
IMAGES = CHECKOUT / "docs" / "images"

# (file name, generator): every mechanism and mode, seeded so the pictures repeat exactly.
GENERATORS: list[tuple[str, MAR | MNAR]] = [
    ("mar_gm", MAR(mode="GM", random_seed=SEED)),
    ("mar_max", MAR(mode="MAX", random_seed=SEED)),
    ("mar_min", MAR(mode="MIN", random_seed=SEED)),
    ("mnar_gm", MNAR(mode="GM", random_seed=SEED)),
    ("mnar_max", MNAR(mode="MAX", random_seed=SEED)),
    ("mnar_min", MNAR(mode="MIN", random_seed=SEED)),
    ("mnar_block", MNAR(mode="BLOCK", block_size=(0.3, 0.15), random_seed=SEED)),
    ("mnar_blob", MNAR(mode="BLOB", n_blobs=3, random_seed=SEED)),
]


# (label, arguments of lacuna_kit.ampute after the rate): one call per family of mechanisms.
KIT_CALLS: list[tuple[str, dict[str, Any]]] = [
    ("MCAR", dict(mechanism="MCAR")),
    ("MAR MAX", dict(mechanism="MAR", mode="MAX")),
    ("MNAR MAX", dict(mechanism="MNAR", mode="MAX")),
    ("MNAR LOGISTIC", dict(mechanism="MNAR", mode="LOGISTIC", shape="TAIL", strength=4.0)),
    ("MNAR BLOCK", dict(mechanism="MNAR", mode="BLOCK", block_size=(0.3, 0.15))),
    ("MNAR BLOB", dict(mechanism="MNAR", mode="BLOB", n_blobs=3)),
    ("patterns", dict(patterns=[{"incomplete": ["alcohol", "malic_acid"], "freq": 0.5,
                                 "mechanism": "MAR", "weights": {"proline": 1.0}},
                                {"incomplete": ["color_intensity", "hue", "cultivar"], "freq": 0.5,
                                 "mechanism": "MNAR"}])),
]


def wine() -> Any:
    """The wine data as a DataFrame: 13 numeric columns and the cultivar's name as text."""
    bunch = load_wine(as_frame=True)
    frame = bunch.frame.drop(columns="target")
    frame["cultivar"] = [str(bunch.target_names[t]) for t in bunch.target]
    return frame


def draw(result: Any, removed: Any, title: str, path: Path) -> None:
    """The missingness matrix through lacuna_kit.plot_pattern: one row of pixels per table row,
    the cells this call removed dark."""
    fig, ax = plt.subplots(figsize=(7, 4.2), dpi=100)
    plot_pattern(result, removed, ax=ax)
    ax.set_title(title + "\n" + ax.get_title(), fontsize=9)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def shown(path: Path) -> str:
    """The path as the user can open it: relative to the checkout when it lies inside it (the
    development root sees the checkout under another name)."""
    try:
        return str(path.resolve().relative_to(CHECKOUT))
    except ValueError:
        return str(path)


def front_door(table: Any, out: Path) -> None:
    """lacuna_kit.ampute on the DataFrame itself: each family of mechanisms, what it removed, and
    the pictures side by side."""
    rows, cols = table.shape
    print(f"== lacuna_kit.ampute on the wine DataFrame: {rows} rows x {cols} columns, "
          f"missing_rate {RATE}, random_state {SEED}")
    short = [str(c)[:6] for c in table.columns]
    print(f"{'call':<16} {'removed':>7} {'target':>6}  " + " ".join(f"{s:>6}" for s in short))
    fig, axes = plt.subplots(1, len(KIT_CALLS), figsize=(1.6 * len(KIT_CALLS), 3.4), dpi=100,
                             sharey=True)
    for ax, (label, arguments) in zip(axes, KIT_CALLS):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            result, mask = lacuna_kit.ampute(table, RATE, **arguments, random_state=SEED,
                                             return_mask=True)
            plan = lacuna_kit.plan(table, RATE, **arguments, random_state=SEED)
        target = plan.target if plan.target is not None else math.ceil(rows * cols * RATE)
        rates = " ".join(f"{r:>6.0%}" for r in result.isna().mean())
        print(f"{label:<16} {int(np.asarray(mask).sum()):>7} {target:>6}  {rates}")
        for w in caught:
            print(f"{'':<16} warning: {w.message}")
        plot_pattern(result, mask, ax=ax)
        ax.set_title(label, fontsize=9)
        ax.set_aspect("auto")
        ax.set_xticks([])
        if ax.get_legend() is not None:
            ax.get_legend().remove()
    print(f"dtypes, index and labels are the frame's own: {result.dtypes.astype(str).value_counts().to_dict()}")
    fig.suptitle(f"lacuna_kit.ampute on the wine data at missing_rate {RATE}: removed cells dark",
                 fontsize=10)
    fig.tight_layout()
    fig.savefig(out / "mechanisms.png")
    plt.close(fig)
    print()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=IMAGES, help="folder for the PNG files")
    out: Path = parser.parse_args().out
    out.mkdir(parents=True, exist_ok=True)

    table = wine()
    front_door(table, out)
    print("== the exact generators beneath: lacuna.MAR and lacuna.MNAR on the encoded table")
    rows, cols = table.shape
    target = math.ceil(rows * cols * RATE)
    print(f"wine: {rows} rows x {cols} columns ({cols - 1} measurements, 'cultivar' as text), "
          f"{rows * cols} cells")
    print(f"missing_rate {RATE} -> target {target} cells per call\n")

    encoder = Encoder()
    codes, text_columns = encoder.encode(table)
    print(f"text columns {text_columns} encoded as codes; each call amputates the codes, "
          f"decode brings the texts back\n")

    short = [str(c)[:6] for c in table.columns]
    print(f"{'generator':<24} {'removed':>7} {'target':>6}  " + " ".join(f"{s:>6}" for s in short))
    for name, generator in GENERATORS:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            restored = encoder.decode(generator(codes, RATE))
        missing = restored.isna()
        removed_cells = missing.to_numpy() & ~table.isna().to_numpy()
        removed = int(missing.to_numpy().sum())
        rates = " ".join(f"{r:>6.0%}" for r in missing.mean())
        print(f"{repr(generator):<24} {removed:>7} {target:>6}  {rates}")
        for w in caught:
            print(f"{'':<24} warning: {w.message}")
        path = out / f"{name}.png"
        draw(restored, removed_cells, f"{generator!r} at missing_rate {RATE} (target {target} cells)", path)

    print("\nBlobs may overlap, and a cell in two blobs counts twice towards the target, so on a "
          "table this small BLOB ends short of it.")
    example = encoder.decode(MNAR(mode="BLOB", random_seed=SEED)(codes, RATE))
    print("\nfirst rows after MNAR BLOB, decoded (None where the cultivar went missing):")
    print(pd.DataFrame(example).iloc[:6, [0, 1, 2, cols - 1]].to_string())
    names = ["mechanisms", *(n for n, _ in GENERATORS)]
    print(f"\npictures: {', '.join(f'{n}.png' for n in names)} in {shown(out)}")


if __name__ == "__main__":
    main()
