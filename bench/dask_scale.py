"""``./dev bench dask``: ampute on a Dask array larger than a worker's memory, on a two-worker
LocalCluster, against the single-machine call on a tenth of its rows.

The array (float64, 10 columns) is made lazily, chunk by chunk, from a seeded generator, so
every pass over it makes its chunks again and no worker ever holds the table; the result is
reduced to the NaN count of each column. Each mechanism runs on a fresh cluster, so that the
peak memory of each worker (its process's peak resident size) is that mechanism's alone.

Options: --rows N (default 100,000,000), --single-rows N (default 10,000,000), --chunk-rows N
(default 1,000,000: 80 MB chunks), --memory-limit (per worker, default 3GiB), --mechanisms
(MNAR-MAX and MCAR by default; PATTERNS, response patterns over the columns, on request).
"""

from __future__ import annotations

import argparse
import multiprocessing
import resource
import time
import warnings

import numpy as np

COLS = 10
RATE = 0.3
# Response patterns over the 10 columns: MAR, MNAR, MAR+MNAR and MCAR groups, 0.3 of the rows.
PATTERNS = [
    {"incomplete": [0, 1], "freq": 0.3, "weights": {5: 1.0, 6: -1.0}},
    {"incomplete": [2], "freq": 0.3, "mechanism": "MNAR", "shape": "TAIL"},
    {"incomplete": [3, 4], "freq": 0.2, "mechanism": "MAR+MNAR", "weights": {3: 1.0, 7: 1.0}},
    {"incomplete": [8, 9], "freq": 0.2, "mechanism": "MCAR"},
]
MECHANISMS = {"MNAR-MAX": {"mechanism": "MNAR", "mode": "MAX"}, "MCAR": {"mechanism": "MCAR"},
              "PATTERNS": {"patterns": PATTERNS}}
DEFAULT = ["MNAR-MAX", "MCAR"]


def peak_rss_mb() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024  # Linux: KiB


def single_machine(rows: int, how: dict, out: multiprocessing.Queue) -> None:
    import lacuna_kit

    data = np.random.default_rng(1).random((rows, COLS))
    before = peak_rss_mb()
    start = time.perf_counter()
    result = lacuna_kit.ampute(data, RATE, **how, random_state=7)
    seconds = time.perf_counter() - start
    removed = int(np.isnan(result).sum())
    out.put((seconds, removed, before, peak_rss_mb()))


def on_cluster(rows: int, chunk_rows: int, memory_limit: str,
               how: dict) -> tuple[float, float, int, list[float]]:
    import dask.array as da
    import distributed

    import lacuna_kit

    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  memory_limit=memory_limit, dashboard_address=":0") as cluster, \
            distributed.Client(cluster) as client:
        data = da.random.default_rng(1).random((rows, COLS), chunks=(chunk_rows, COLS))
        start = time.perf_counter()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            result = lacuna_kit.ampute(data, RATE, **how, random_state=7)
        planned = time.perf_counter() - start
        removed = int(da.isnan(result).sum().compute())
        seconds = time.perf_counter() - start
        peaks = sorted(client.run(peak_rss_mb).values())
    return seconds, planned, removed, peaks


def _shares(total: int, weights: list) -> list[int]:
    """``total`` by largest remainder in proportion to ``weights`` (the patterns' rule)."""
    from fractions import Fraction

    whole = sum(Fraction(w) for w in weights)
    quotas = [total * Fraction(w) / whole for w in weights]
    out = [int(q) for q in quotas]
    for p in sorted(range(len(quotas)), key=lambda p: (-(quotas[p] - out[p]), p))[:total - sum(out)]:
        out[p] += 1
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=100_000_000)
    parser.add_argument("--single-rows", type=int, default=10_000_000)
    parser.add_argument("--chunk-rows", type=int, default=1_000_000)
    parser.add_argument("--memory-limit", default="3GiB")
    parser.add_argument("--mechanisms", nargs="+", default=DEFAULT, choices=list(MECHANISMS))
    args = parser.parse_args()
    gb = args.rows * COLS * 8 / 1e9
    print(f"dask: {args.rows:,} x {COLS} float64 ({gb:.1f} GB), chunks of {args.chunk_rows:,} rows, "
          f"2 workers x 1 thread, memory limit {args.memory_limit} per worker; rate {RATE}")
    context = multiprocessing.get_context("spawn")
    for name in args.mechanisms:
        how = MECHANISMS[name]
        queue = context.Queue()
        child = context.Process(target=single_machine, args=(args.single_rows, how, queue))
        child.start()
        single, single_removed, base, single_peak = queue.get()
        child.join()
        seconds, planned, removed, peaks = on_cluster(args.rows, args.chunk_rows, args.memory_limit,
                                                      how)
        # Patterns: 0.3 of the rows, each losing its pattern's columns (1.6 cells on average).
        expected = (int(np.ceil(args.rows * COLS * RATE)) if "patterns" not in how else
                    sum(int(n) * len(p["incomplete"]) for n, p in zip(
                        _shares(int(np.floor(RATE * args.rows + 0.5)),
                                _shares(args.rows, [p["freq"] for p in PATTERNS])), PATTERNS)))
        print(f"{name:<9} dask   {seconds:8.1f} s (plan {planned:.1f} s)  "
              f"{args.rows / seconds / 1e6:7.2f} M rows/s  removed {removed:,} of {expected:,}  "
              f"peak per worker {', '.join(f'{p:,.0f}' for p in peaks)} MB")
        print(f"{name:<9} single {single:8.2f} s                "
              f"{args.single_rows / single / 1e6:7.2f} M rows/s  removed {single_removed:,} "
              f"({args.single_rows:,} rows)  peak {single_peak:,.0f} MB (table {base:,.0f} MB)",
              flush=True)


if __name__ == "__main__":
    main()
