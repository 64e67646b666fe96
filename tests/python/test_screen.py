"""vf.screen: many candidates against one label, each row what analyze_ic gives for it alone."""

from __future__ import annotations

import json
import math
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import pytest

import vorel_factor as vf
from vorel_factor.screen import SCREEN_FIGURES, select

from conftest import equal_or_both_nan

CANDIDATES = [
    "-Delta($close, 5)",
    "Mean($volume, 10) / $volume",
    "CSRank(-Delta($close, 5))",             # shares -Delta($close, 5) with the first
    "CSZscore(Mean($close, 5)) - CSRank($volume)",  # nested cross-sections
    "Corr($close, $volume, 10)",
    "close",                                  # a bare field name
    "Std($close, 20) / Mean($close, 20)",
    "If($close > Ref($close, 1), 1, -1)",    # ties on every date
    "CSScale(Delta($close, 3), 2)",
    "-Delta($close, 5)",                      # the same formula twice
]


def messy_panel(seed: int = 0, shuffle: bool = True) -> pa.Table:
    """Instruments starting late and ending early, NaN fields, a date with a single
    instrument, integer volume, rows in random order."""
    rng = np.random.default_rng(seed)
    rows = []
    for k in range(12):
        first, last = int(rng.integers(0, 15)), int(rng.integers(45, 60))
        for d in range(first, last):
            rows.append((d, f"S{k:02d}"))
    rows.append((70, "S00"))  # one instrument alone on the last date
    n = len(rows)
    close = 50 + rng.standard_normal(n).cumsum() * 0.5
    close[rng.random(n) < 0.05] = np.nan
    volume = rng.integers(100, 10_000, n)
    table = pa.table({
        "dt": pa.array([d * 86_400_000_000_000 for d, _ in rows], pa.timestamp("ns")),
        "symbol": [s for _, s in rows],
        "close": close,
        "volume": pa.array(volume, pa.int64()),
    })
    if shuffle:
        table = table.take(pa.array(rng.permutation(n)))
    return table


def row_of(table: pa.Table, i: int) -> dict:
    return {name: table.column(name)[i].as_py() for name in table.column_names}


def assert_matches_analyze_ic(table, data, formula, row, **options):
    summary = vf.analyze_ic(data, formula, **options).summary
    for figure in (*SCREEN_FIGURES, "observation_count"):
        got, want = row[figure], summary[figure]
        # Bit for bit: equal, or both NaN.
        assert equal_or_both_nan(got, want) and (got != 0 or math.copysign(1, got) ==
                                                 math.copysign(1, want)), (formula, figure)


@pytest.mark.parametrize("options", [
    {},
    {"dropna": True},
    {"winsor": 0.1, "groups": 3},
    {"label": "Ref($close, -2) / $close - 1", "dropna": True, "winsor": 0.05},
])
@pytest.mark.parametrize("memory_limit", [None, 1])  # one batch, or one candidate per batch
def test_every_row_equals_analyze_ic_for_the_formula_alone(options, memory_limit):
    data = messy_panel(shuffle=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", vf.DataOrderWarning)
        table = vf.screen(data, CANDIDATES, memory_limit=memory_limit, **options)
    assert table.column("formula").to_pylist() == CANDIDATES
    assert table.column("error").null_count == len(CANDIDATES)
    analysis_options = {k: v for k, v in options.items()}
    for i, formula in enumerate(CANDIDATES):
        row = row_of(table, i)
        assert_matches_analyze_ic(table, data, formula, row, **analysis_options)


def test_unordered_rows_and_repeated_timestamps_match_analyze_ic():
    data = messy_panel(seed=3)
    # Two rows of one instrument at one date-time.
    data = pa.concat_tables([data, data.slice(5, 1)])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", vf.DataOrderWarning)
        table = vf.screen(data, CANDIDATES[:5], sort=False)
        for i, formula in enumerate(CANDIDATES[:5]):
            assert_matches_analyze_ic(table, data, formula, row_of(table, i))


def long_panel(instruments: int = 40, days: int = 300, seed: int = 7) -> pa.Table:
    """Rows by date then symbol over many dates: instruments listing late and leaving early,
    suspended days, NaN closes, so that the dates span several bands and a date's instruments
    differ from the previous date's."""
    rng = np.random.default_rng(seed)
    dts, symbols, closes, volumes = [], [], [], []
    spans = [(int(rng.integers(0, 60)), int(rng.integers(days - 60, days)))
             for _ in range(instruments)]
    for d in range(days):
        for k, (first, last) in enumerate(spans):
            if first <= d < last and rng.random() > 0.04:
                dts.append(d * 86_400_000_000_000)
                symbols.append(f"S{k:03d}")
                closes.append(math.nan if rng.random() < 0.03 else 50 + rng.standard_normal())
                volumes.append(float(rng.integers(100, 10_000)))
    return pa.table({"dt": pa.array(dts, pa.timestamp("ns")), "symbol": symbols,
                     "close": closes, "volume": volumes})


@pytest.mark.parametrize("options", [{}, {"winsor": 0.1}])
def test_many_dates_and_outermost_cross_sections_match_analyze_ic(options):
    data = long_panel()
    candidates = ["CSRank(Delta($close, 3))", "Mean($close, 5) / $close", "CSZscore($volume)",
                  "CSScale(Std($close, 10), 2)", "CSRank(If($close > 50, 1, 0))",
                  "Corr($close, $volume, 8)", "Delta($close, 3) * Std($close, 10)",
                  "Mean($close, 5) - Delta($close, 3)"]
    table = vf.screen(data, candidates, **options)
    for i, formula in enumerate(candidates):
        assert_matches_analyze_ic(table, data, formula, row_of(table, i), **options)
    # One candidate per batch, with no room for shared sub-expressions or with room for a few
    # kept between batches: the same rows as one batch of all.
    for memory_limit in (1, 3 * 8 * data.num_rows):
        alone = vf.screen(data, candidates, memory_limit=memory_limit, **options)
        for i in range(len(candidates)):
            assert all(equal_or_both_nan(row_of(alone, i)[k], row_of(table, i)[k])
                       for k in (*SCREEN_FIGURES, "coverage"))
    values = vf.compute(data, candidates)
    for i, formula in enumerate(candidates):
        column = values.column(formula)
        present = len(column) - pc.sum(pc.is_nan(pc.fill_null(column, math.nan))).as_py()
        assert table.column("coverage")[i].as_py() == present / data.num_rows


def test_coverage_is_the_share_of_rows_with_a_value():
    data = messy_panel(shuffle=False)
    table = vf.screen(data, ["Mean($close, 10)", "$close"])
    values = vf.compute(data, ["Mean($close, 10)", "$close"])
    for i, name in enumerate(["Mean($close, 10)", "$close"]):
        column = values.column(name)
        present = len(column) - pc.sum(pc.is_nan(pc.fill_null(column, math.nan))).as_py()
        assert table.column("coverage")[i].as_py() == present / data.num_rows


def test_failing_candidates_get_their_error_and_leave_the_others_alone():
    data = messy_panel(shuffle=False)
    good = CANDIDATES[:4]
    mixed = {"a": good[0], "broken": "Mean($close, ", "b": good[1], "unknown": "$nosuch * 2",
             "c": good[2], "op": "NoSuchOp($close)", "d": good[3]}
    table = vf.screen(data, mixed)
    assert table.column("name").to_pylist() == list(mixed)
    errors = dict(zip(table.column("name").to_pylist(), table.column("error").to_pylist()))
    assert errors["a"] is errors["b"] is errors["c"] is errors["d"] is None
    assert "nosuch" in errors["unknown"]
    assert "NoSuchOp" in errors["op"]
    # Each message is the one analyze_ic raises for the formula alone.
    for name in ("broken", "unknown", "op"):
        with pytest.raises(vf.FormulaError) as raised:
            vf.analyze_ic(data, mixed[name])
        assert errors[name] == str(raised.value)
        i = list(mixed).index(name)
        assert math.isnan(table.column("ic_mean")[i].as_py())
    alone = vf.screen(data, good)
    kept = table.filter(pc.is_null(table.column("error")))
    for figure in SCREEN_FIGURES:
        assert equal_or_both_nan(kept.column(figure).to_pylist(), alone.column(figure).to_pylist())


def test_a_label_that_does_not_compile_fails_the_call():
    with pytest.raises(vf.FormulaError):
        vf.screen(messy_panel(), ["$close"], label="Ref($close, ")


@pytest.mark.parametrize("kwargs, message", [
    ({"top": 0}, "top must be a positive integer"),
    ({"max_correlation": 0}, "max_correlation must be"),
    ({"by": "sharpe"}, "by must name one of"),
    ({"memory_limit": -1}, "memory_limit must be"),
    ({"winsor": 0.5}, "winsor must be"),
    ({"output": "csv"}, "output must be one of"),
])
def test_bad_options_are_refused(kwargs, message):
    with pytest.raises(ValueError, match=message):
        vf.screen(messy_panel(), ["$close"], **kwargs)


def test_outputs_and_progress_bar():
    pytest.importorskip("tqdm")
    data = messy_panel(shuffle=False)
    frame = vf.screen(data, CANDIDATES[:3] + ["Bad("], output="pandas", progress=True,
                      memory_limit=1)
    assert list(frame["formula"]) == CANDIDATES[:3] + ["Bad("]
    assert list(frame.columns[:4]) == ["name", "formula", "coverage", "observation_count"]


# ---------------------------------------------------------------- selection


def test_select_is_greedy_by_absolute_score_under_the_correlation_bound():
    base = np.array([0.1, -0.2, 0.3, 0.0, 0.2, -0.1, np.nan, 0.05])
    other = np.array([0.2, 0.2, -0.1, -0.3, 0.1, 0.0, 0.1, np.nan])
    series = [base, -base, base * 2 + 0.01, other, np.full(8, np.nan)]
    scores = [0.5, -0.9, 0.4, 0.3, math.nan]
    # -base is best; base and 2*base follow it exactly (|corr| = 1); other is kept.
    assert select(scores, series, None, 0.9) == [1, 3]
    assert select(scores, series, 1, 0.9) == [1]
    assert select(scores, series, 3, None) == [1, 0, 2]
    assert select(scores, series, None, None) == [1, 0, 2, 3]


def test_top_and_max_correlation_pick_distinct_candidates():
    data = messy_panel(shuffle=False)
    formulas = {"rev": "-Delta($close, 5)", "mom": "Delta($close, 5)",
                "rev2": "-Delta($close, 5) * 2", "volume": "Mean($volume, 10) / $volume",
                "bad": "Bad("}
    full = vf.screen(data, formulas)
    picked = vf.screen(data, formulas, top=2, max_correlation=0.95)
    names = picked.column("name").to_pylist()
    # rev, mom and rev2 share one rank IC series (up to sign): one of them and volume.
    assert len(names) == 2 and "volume" in names
    assert len({"rev", "mom", "rev2"} & set(names)) == 1
    # Best first by |rank_ic_ir|, the figures those of the full run.
    scores = [abs(s) for s in picked.column("rank_ic_ir").to_pylist()]
    assert scores == sorted(scores, reverse=True)
    by_name = dict(zip(full.column("name").to_pylist(), full.column("rank_ic_ir").to_pylist()))
    assert all(by_name[n] == s for n, s in
               zip(names, picked.column("rank_ic_ir").to_pylist()))
    best3 = vf.screen(data, formulas, top=3, by="ic_mean")
    assert len(best3) == 3 and "bad" not in best3.column("name").to_pylist()


@pytest.mark.filterwarnings("ignore::vorel_factor.DataOrderWarning")
@pytest.mark.parametrize("panel", [messy_panel, long_panel])  # rows shuffled, by date
def test_the_engine_hands_over_figures_and_rank_ic_series_as_arrow(panel):
    from vorel_factor import _vorel_factor
    from vorel_factor._io import prepare
    from vorel_factor.analysis import DEFAULT_LABEL

    data = panel()
    formulas = CANDIDATES[:5] + ["Bad("]
    raw = _vorel_factor._screen_arrow(prepare(data), DEFAULT_LABEL, formulas, batch=2,
                                      keep_rank_ic=True)
    table = vf.screen(data, CANDIDATES[:5])
    figures = raw["figures"]
    assert figures.num_rows == len(formulas) and raw["error"][:5] == [None] * 5
    assert "parse error" in raw["error"][5]
    for name in ("coverage", "observation_count", *SCREEN_FIGURES):
        assert figures.column(name).slice(0, 5).equals(table.column(name).chunk(0)), name
    assert figures.column("observation_count")[5].as_py() == 0
    dates = raw["dates"].column("dt").cast(pa.int64()).to_numpy()
    series = raw["rank_ic"].to_numpy().reshape(len(formulas), len(dates))
    assert np.isnan(series[5]).all()
    # Per date of analyze_ic's table, its rank IC bit for bit; NaN on dates it leaves out.
    for k, formula in enumerate(CANDIDATES[:5]):
        per_date = vf.analyze_ic(data, formula).per_date
        at = np.searchsorted(dates, per_date.column("dt").cast(pa.int64()).to_numpy())
        assert series[k][at].tobytes() == per_date.column("rank_ic").to_numpy().tobytes()
        assert np.isnan(np.delete(series[k], at)).all()


# ---------------------------------------------------------------- memory and interruption


def run_child(code: str, timeout: float = 300) -> subprocess.CompletedProcess:
    """`code` after the panel's set-up, in a fresh interpreter."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(PANEL) + textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=timeout)


PANEL = """
    import numpy as np, pyarrow as pa
    rng = np.random.default_rng(0)
    n, rows = 400, 500
    t = pa.table({"dt": pa.array(np.tile(np.arange(rows), n) * 86400, pa.timestamp("s")),
                  "symbol": np.repeat([f"s{i:04d}" for i in range(n)], rows),
                  "close": 100 + rng.standard_normal(n * rows).cumsum() * 0.1,
                  "volume": rng.random(n * rows)})
    def candidates(count):
        return [f"Mean($close, {2 + k % 40}) / Mean($volume, {3 + k // 40}) - $close"
                for k in range(count)]
"""


def test_peak_memory_stays_within_the_bound_whatever_the_number_of_candidates():
    # 200,000 rows: a column is 1.6 MB; the bound allows about three candidates at once.
    column = 8 * 200_000
    peaks = {}
    for count in (6, 120):
        done = run_child(f"""
            import resource, vorel_factor as vf
            vf.screen(t, candidates(2))  # the engine's own start-up costs paid once
            before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
            out = vf.screen(t, candidates({count}), memory_limit={6 * column})
            assert out.column("error").null_count == {count}
            after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
            print(after * 1024, before * 1024)
        """)
        assert done.returncode == 0, done.stderr[-2000:]
        after, before = map(int, done.stdout.split())
        peaks[count] = after - before
    # Twenty times the candidates, the same peak: batches of the same size pass through.
    assert peaks[120] <= peaks[6] + 8 * column, peaks


@pytest.mark.parametrize("phase", ["intake", "cross_section", "analysis"])
def test_ctrl_c_stops_the_screen_and_the_engine_works_after(phase):
    done = run_child(f"""
        import json
        import vorel_factor as vf
        import vorel_factor._vorel_factor as m
        formulas = candidates(4) + ["CSRank(Mean($close, 5)) - CSRank($volume)"]
        expected = vf.screen(t, formulas, memory_limit=1).to_pydict()
        m._test_interrupt_at({phase!r})
        try:
            vf.screen(t, formulas, memory_limit=1)
            print("finished")
        except KeyboardInterrupt:
            print("KeyboardInterrupt")
        print(m._test_interrupt_at(None))
        again = vf.screen(t, formulas, memory_limit=1).to_pydict()
        print("same" if json.dumps(again) == json.dumps(expected) else "different")
    """)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split() == ["KeyboardInterrupt", "cancelled", "same"], \
        done.stdout + done.stderr[-2000:]


# ---------------------------------------------------------------- command line


def test_the_screen_command_reads_a_candidate_file_and_keeps_the_best(tmp_path):
    from conftest import cli

    candidates = tmp_path / "candidates.txt"
    candidates.write_text("# generated\nrev = -Delta($close, 5)\nMean($volume, 10) / $volume\n"
                          "Delta($close, 5)\nBad(\n", encoding="utf-8")
    sample = ["--sample", "--instruments", "60", "--days", "120"]
    code, out, err = cli("screen", *sample, "--file", str(candidates), "-q")
    assert code == 0, err
    lines = out.splitlines()
    assert len(lines) == 5 and "parse error at position 4" in out and "\\n" not in out
    written = tmp_path / "scores.parquet"
    code, out, err = cli("screen", *sample, "--file", str(candidates), "--top", "2",
                         "--max-correlation", "0.9", "-o", str(written))
    assert code == 0, err
    import pyarrow.parquet as pq

    kept = pq.read_table(written).column("name").to_pylist()
    # rev and Delta($close, 5) are one candidate turned round: one of them is kept.
    assert len(kept) == 2 and "Mean($volume, 10) / $volume" in kept
    code, out, err = cli("screen", *sample, "Bad(", "$nosuch")
    assert code == 1 and "no candidate could be scored" in err
    code, out, err = cli("screen", *sample, "$close", "--label", "Ref($close, ")
    assert code == 1 and "label" in err


# ---------------------------------------------------------------- the documented DEAP example


def test_the_deap_example_scores_each_generation_with_one_screen_call(monkeypatch):
    pytest.importorskip("deap")
    import importlib.util
    from pathlib import Path

    path = Path(__file__).resolve().parents[2] / "docs" / "examples" / "screen_deap.py"
    spec = importlib.util.spec_from_file_location("screen_deap", path)
    example = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(example)

    calls = []
    real = vf.screen

    def counting(data, formulas, *args, **kwargs):
        calls.append(len(formulas))
        return real(data, formulas, *args, **kwargs)

    monkeypatch.setattr(vf, "screen", counting)
    panel = messy_panel(shuffle=False)
    fame, table = example.evolve(panel, population=30, generations=2)
    # One call per generation (the first scores the whole population).
    assert len(calls) == 3 and calls[0] == 30
    assert table.num_rows == calls[-1]
    best = fame[0]
    formula = example.to_formula(best)
    # The fitness is what the screen reported: |rank IC IR| of the formula alone.
    summary = vf.analyze_ic(panel, formula).summary
    want = summary["rank_ic_ir"]
    assert best.fitness.values[0] == (0.0 if math.isnan(want) else abs(want))
