"""``./dev bench dask``: ampute on a Dask array larger than a worker's memory, on a two-worker
LocalCluster, against the single-machine call on a tenth of its rows.

The array (float64, 10 columns) is made lazily, chunk by chunk, from a seeded generator, so
every pass over it makes its chunks again and no worker ever holds the table; the result is
reduced to the NaN count of each column. Each mechanism runs on a fresh cluster, so that the
peak memory of each worker (its process's peak resident size) is that mechanism's alone.

With --persist the array is persisted in the two workers' memory first (not timed), and the
single-machine call runs on the same table, computed into this process: the issue's side by side
(Dask over single machine, goal <= 2x). Every Dask line counts the passes the plan made: the
computations that the client asked Dask for while ``ampute`` planned (the marking, when the
result is computed, not counted).

Options: --rows N (default 100,000,000), --single-rows N (default 10,000,000), --chunk-rows N
(default 1,000,000: 80 MB chunks), --memory-limit (per worker, default 3GiB), --mechanisms
(MNAR-MAX and MCAR by default; MNAR-LOGISTIC, and PATTERNS, response patterns over the
columns, on request),
--persist.
"""

from __future__ import annotations

import argparse
import logging
import multiprocessing
import os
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
              "MNAR-LOGISTIC": {"mechanism": "MNAR", "mode": "LOGISTIC"},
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


class Passes:
    """Counts the computations the client asks Dask for (``dask.compute`` and ``.compute()``)
    while it is entered."""

    def __enter__(self) -> "Passes":
        import dask
        from dask.delayed import Delayed

        self.count = 0
        self.saved = dask.compute, Delayed.compute
        compute, delayed_compute = self.saved

        def counting(*args, **kwargs):
            self.count += 1
            return compute(*args, **kwargs)

        def counting_delayed(node, **kwargs):
            self.count += 1
            return delayed_compute(node, **kwargs)

        dask.compute, Delayed.compute = counting, counting_delayed
        return self

    def __exit__(self, *exc: object) -> None:
        import dask
        from dask.delayed import Delayed

        dask.compute, Delayed.compute = self.saved


def on_cluster(rows: int, chunk_rows: int, memory_limit: str, how: dict,
               persist: bool) -> tuple[float, float, int, list[float], int, tuple[float, int] | None]:
    import dask.array as da
    import distributed

    import lacuna_kit

    # The workers' logs are silenced: their heartbeats fail noisily while the cluster closes.
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  memory_limit=memory_limit, dashboard_address=":0",
                                  silence_logs=logging.CRITICAL) as cluster, \
            distributed.Client(cluster) as client:
        data = da.random.default_rng(1).random((rows, COLS), chunks=(chunk_rows, COLS))
        client.run(warm)  # each worker imports the kit once, before the clock starts
        single = None
        if persist:
            data = data.persist()
            distributed.wait(data)
            table = data.compute()
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                start = time.perf_counter()
                removed = int(np.isnan(lacuna_kit.ampute(table, RATE, **how, random_state=7)).sum())
                single = (time.perf_counter() - start, removed)
            del table
        start = time.perf_counter()
        with warnings.catch_warnings(), Passes() as passes:
            warnings.simplefilter("ignore")
            result = lacuna_kit.ampute(data, RATE, **how, random_state=7)
        planned = time.perf_counter() - start
        removed = int(da.isnan(result).sum().compute())
        seconds = time.perf_counter() - start
        peaks = sorted(client.run(peak_rss_mb).values())
    return seconds, planned, removed, peaks, passes.count, single


def warm() -> None:
    import lacuna_kit._dask  # noqa: F401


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
    parser.add_argument("--persist", action="store_true")
    args = parser.parse_args()
    gb = args.rows * COLS * 8 / 1e9
    print(f"dask: {args.rows:,} x {COLS} float64 ({gb:.1f} GB), chunks of {args.chunk_rows:,} rows, "
          f"2 workers x 1 thread, memory limit {args.memory_limit} per worker; rate {RATE}"
          + ("; persisted, single machine on the same table" if args.persist else "")
          + f"; load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    context = multiprocessing.get_context("spawn")
    for name in args.mechanisms:
        how = MECHANISMS[name]
        seconds, planned, removed, peaks, passes, same = on_cluster(
            args.rows, args.chunk_rows, args.memory_limit, how, args.persist)
        if same is not None:
            ratio = seconds / same[0]
            print(f"{name:<9} dask   {seconds:8.2f} s (plan {planned:.2f} s, {passes} passes)  "
                  f"single {same[0]:.2f} s on the same table  {ratio:.2f}x (goal <= 2x: "
                  f"{'met' if ratio <= 2 else 'NOT MET'})  removed {removed:,} and {same[1]:,}",
                  flush=True)
            continue
        queue = context.Queue()
        child = context.Process(target=single_machine, args=(args.single_rows, how, queue))
        child.start()
        single, single_removed, base, single_peak = queue.get()
        child.join()
        # Patterns: 0.3 of the rows, each losing its pattern's columns (1.6 cells on average).
        expected = (int(np.ceil(args.rows * COLS * RATE)) if "patterns" not in how else
                    sum(int(n) * len(p["incomplete"]) for n, p in zip(
                        _shares(int(np.floor(RATE * args.rows + 0.5)),
                                _shares(args.rows, [p["freq"] for p in PATTERNS])), PATTERNS)))
        print(f"{name:<9} dask   {seconds:8.1f} s (plan {planned:.1f} s, {passes} passes)  "
              f"{args.rows / seconds / 1e6:7.2f} M rows/s  removed {removed:,} of {expected:,}  "
              f"peak per worker {', '.join(f'{p:,.0f}' for p in peaks)} MB")
        print(f"{name:<9} single {single:8.2f} s                "
              f"{args.single_rows / single / 1e6:7.2f} M rows/s  removed {single_removed:,} "
              f"({args.single_rows:,} rows)  peak {single_peak:,.0f} MB (table {base:,.0f} MB)",
              flush=True)


if __name__ == "__main__":
    main()
