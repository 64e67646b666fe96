"""Screening generated candidates: one `vorel_factor.screen` call against a loop of
`analyze_ic`, one call per candidate, on the same panel and in the same run.

The panel: `panel_gen` (2,000 instruments x 2,500 days by default, rows by date then symbol,
late listings, suspensions and NaN). The candidates: formulas drawn at random (seeded) from
templates of time-series, cross-section and arithmetic operators over the panel's fields, the
way a genetic-programming population looks. Reported: seconds per candidate for the screen and
for the loop (the loop runs on the first --loop candidates only), their ratio, the peak memory
the screen added over the prepared panel (sampled from /proc every 5 ms) against its bound, the
machine's load, and a check that the loop's figures equal the screen's bit for bit.

    python bench/bench_screen.py [--instruments N] [--days N] [--candidates N] [--loop N]
                                 [--memory-limit MB]

With --handoff, what the screen costs beyond the analysis instead: on a panel of as many
instruments as groups (the engine's work per candidate almost vanishes, the results keep their
size: one row of figures per candidate, one rank IC per candidate and date), medians of
--repeat screens keeping the rank IC series (max_correlation, top 10) of the time from the
engine's last batch to the end of its call (handing the results over), of the package's side
after that call, and of the whole call; then, in one more call under tracemalloc, the peak of
Python-object memory during the call. Run it under two installed builds and compare.

    python bench/bench_screen.py --handoff [--days N] [--candidates N] [--repeat R]
"""

from __future__ import annotations

import argparse
import math
import os
import random
import sys
import threading
import time
import warnings
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from panel_gen import generate_panel  # noqa: E402

import vorel_factor as vf  # noqa: E402
from vorel_factor._io import prepare  # noqa: E402
from vorel_factor.screen import SCREEN_FIGURES  # noqa: E402

FIELDS = ["$close", "$open", "$high", "$low", "$volume"]
TS = ["Mean", "Std", "Delta", "Sum", "Max", "Min", "Rank", "EMA", "WMA", "Slope"]
PAIR = ["Corr", "Cov"]
CS = ["CSRank", "CSZscore"]


def candidates(count: int, seed: int = 11) -> list[str]:
    """`count` distinct formulas from random templates; windows from a short list, so that
    sub-expressions recur across candidates as they do in a population."""
    rng = random.Random(seed)
    windows = [3, 5, 10, 20, 40]

    def leaf() -> str:
        f = rng.choice(FIELDS)
        return f if rng.random() < 0.3 else f"{rng.choice(TS)}({f}, {rng.choice(windows)})"

    def term() -> str:
        kind = rng.random()
        if kind < 0.25:
            return f"{rng.choice(PAIR)}({rng.choice(FIELDS)}, {rng.choice(FIELDS)}, " \
                   f"{rng.choice(windows[1:])})"
        if kind < 0.6:
            return f"({leaf()} / ({leaf()} + 1e-9))"
        return f"({leaf()} - {leaf()})"

    out: list[str] = []
    seen: set[str] = set()
    while len(out) < count:
        body = term() if rng.random() < 0.6 else f"{term()} * {term()}"
        formula = f"{rng.choice(CS)}({body})" if rng.random() < 0.5 else body
        if formula not in seen:
            seen.add(formula)
            out.append(formula)
    return out


def rss() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class PeakRss:
    """The largest resident size seen while the block runs, sampled every 5 ms."""

    def __enter__(self):
        self.start = self.peak = rss()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._watch, daemon=True)
        self._thread.start()
        return self

    def _watch(self):
        while not self._stop.wait(0.005):
            self.peak = max(self.peak, rss())

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self.peak = max(self.peak, rss())


def cpu() -> float:
    import resource

    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def load() -> str:
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def handoff(days: int, count: int, repeat: int) -> None:
    """The screen's results handed from the engine to the package (see the module's text)."""
    import statistics
    import tracemalloc

    from vorel_factor import _vorel_factor

    table = prepare(generate_panel(5, days))
    formulas = candidates(count)
    native = _vorel_factor._screen_arrow
    marks: dict[str, float] = {}

    def timed(*args):
        args = list(args)
        update = args[10]

        def progress(done):
            marks["last_batch"] = time.perf_counter(), cpu()
            if update is not None:
                update(done)

        args[10] = progress
        out = native(*args)
        marks["returned"] = time.perf_counter(), cpu()
        return out

    _vorel_factor._screen_arrow = timed
    runs = []
    for k in range(repeat + 1):
        start = time.perf_counter(), cpu()
        vf.screen(table, formulas, top=10, max_correlation=0.9)
        end = time.perf_counter(), cpu()
        if k:  # the first call warms up
            spans = {"engine_after_last_batch": (marks["last_batch"], marks["returned"]),
                     "package_side": (marks["returned"], end), "screen": (start, end)}
            runs.append({f"{name}_{unit}_ms": (b[i] - a[i]) * 1e3
                         for name, (a, b) in spans.items()
                         for i, unit in enumerate(("wall", "cpu"))})
    tracemalloc.start()
    vf.screen(table, formulas, top=10, max_correlation=0.9)
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    print(f"handoff: {count} candidates x {days} dates (5 instruments), medians of {repeat}; "
          f"load {load()}")
    for key in runs[0]:
        print(f"  {key}: {statistics.median(r[key] for r in runs):.1f}")
    print(f"  python_peak_mib: {peak / 2**20:.2f}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--instruments", type=int, default=2000)
    parser.add_argument("--days", type=int, default=2500)
    parser.add_argument("--candidates", type=int, default=10_000)
    parser.add_argument("--loop", type=int, default=10)
    parser.add_argument("--memory-limit", type=int, default=512, metavar="MB")
    parser.add_argument("--handoff", action="store_true")
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    warnings.simplefilter("ignore", vf.LookaheadWarning)
    if args.handoff:
        handoff(args.days, args.candidates, args.repeat)
        return

    table = prepare(generate_panel(args.instruments, args.days))
    formulas = candidates(args.candidates)
    print(f"panel: {table.num_rows:,} rows ({args.instruments} instruments x {args.days} days), "
          f"{table.nbytes / 2**20:.0f} MiB; {len(formulas)} candidates; {os.cpu_count()} cores")
    print(f"load before: {load()}")

    bound = args.memory_limit * 2**20
    t0, c0 = time.perf_counter(), cpu()
    with PeakRss() as memory:
        result = vf.screen(table, formulas, memory_limit=bound)
    screen_s, screen_cpu = time.perf_counter() - t0, cpu() - c0
    failed = result.num_rows - result.column("error").null_count
    per_screen, cpu_screen = screen_s / len(formulas), screen_cpu / len(formulas)
    added = memory.peak - memory.start
    column = 8 * table.num_rows
    # The engine's own copy of the fields read, the label, the date layout and a few columns
    # beyond the batch.
    allowed = table.nbytes + bound + 6 * column
    print(f"screen: {screen_s:.1f} s, {per_screen * 1000:.1f} ms per candidate, "
          f"{cpu_screen * 1000:.1f} ms of CPU per candidate ({failed} failed); load {load()}")
    print(f"  peak memory added: {added / 2**20:.0f} MiB; input {table.nbytes / 2**20:.0f} MiB + "
          f"bound {args.memory_limit} MiB + six columns ({6 * column / 2**20:.0f} MiB) = "
          f"{allowed / 2**20:.0f} MiB: {'within' if added <= allowed else 'ABOVE'}")

    looped = formulas[:args.loop]
    t0, c0 = time.perf_counter(), cpu()
    summaries = [vf.analyze_ic(table, f).summary for f in looped]
    loop_s, loop_cpu = time.perf_counter() - t0, cpu() - c0
    per_loop, cpu_loop = loop_s / len(looped), loop_cpu / len(looped)
    print(f"loop of analyze_ic: {loop_s:.1f} s for {len(looped)}, {per_loop * 1000:.1f} ms per "
          f"candidate, {cpu_loop * 1000:.1f} ms of CPU; load {load()}")
    print(f"ratio (loop / screen, per candidate): {per_loop / per_screen:.1f}x wall, "
          f"{cpu_loop / cpu_screen:.1f}x CPU")

    same = all(
        (math.isnan(s[k]) and math.isnan(result.column(k)[i].as_py()))
        or s[k] == result.column(k)[i].as_py()
        for i, s in enumerate(summaries) for k in SCREEN_FIGURES)
    print(f"figures of the loop equal the screen's bit for bit: {same}")


if __name__ == "__main__":
    main()
