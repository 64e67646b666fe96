"""The IC tear sheet: the rank autocorrelation series behind it, the charts' data, the PNG files,
the HTML page (also as headless Chromium renders it) and the `ic --report` command."""

import base64
import math
import re
import shutil
import subprocess
import sys

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

import vorel_factor as vf

pytest.importorskip("matplotlib", reason="the tear sheet needs matplotlib (the 'plot' extra)")
from PIL import Image  # noqa: E402  (matplotlib depends on pillow)

from conftest import cli  # noqa: E402
from vorel_factor import report  # noqa: E402

FACTORS = {"mom": "$close / Ref($close, 20) - 1", "rev5": "-($close / Ref($close, 5) - 1)"}
PNG_MAGIC = b"\x89PNG\r\n\x1a\n"
IC_BLUE = (31, 119, 180)


@pytest.fixture(scope="module")
def analyses():
    return vf.analyze_ic(vf.sample.generate_panel(40, 160), FACTORS,
                         segments={"late": ("2021-05-01", None)})


def ink(image: Image.Image) -> float:
    """Share of pixels that are not (near) white."""
    grey = np.asarray(image.convert("L"))
    return float((grey < 245).mean())


def colour_pixels(image: Image.Image, rgb, tolerance=30) -> int:
    px = np.asarray(image.convert("RGB")).astype(int)
    return int((np.abs(px - np.array(rgb)).max(axis=2) <= tolerance).sum())


def test_rank_autocorr_is_the_spearman_correlation_of_consecutive_dates():
    # Instruments come and go and some factor values are missing: each link correlates only
    # the instruments with a factor value on both dates.
    rng = np.random.default_rng(3)
    dates = pd.date_range("2022-01-03", periods=12, freq="D")
    rows = [(d, f"S{i}", rng.normal(), rng.normal()) for d in dates for i in range(9)
            if rng.random() > 0.2]
    frame = pd.DataFrame(rows, columns=["dt", "symbol", "x", "y"])
    frame.loc[frame.sample(frac=0.1, random_state=1).index, "x"] = np.nan
    a = vf.analyze_ic(pa.Table.from_pandas(frame, preserve_index=False), "$x", "$y")

    wide = frame.pivot(index="dt", columns="symbol", values="x")
    want = []
    for before, after in zip(wide.index[:-1], wide.index[1:]):
        both = wide.loc[[before, after]].dropna(axis=1)
        want.append(both.iloc[0].rank().corr(both.iloc[1].rank()) if both.shape[1] >= 2
                    else np.nan)
    got = a.rank_autocorr.to_pandas()
    assert list(got.dt) == list(wide.index[1:])
    np.testing.assert_allclose(got.rank_autocorr, want, rtol=1e-12)
    assert a.summary["factor_rank_autocorr"] == pytest.approx(np.nanmean(want), rel=1e-12)


def test_charts_show_the_cumulative_and_mean_series_of_the_result(analyses):
    a = analyses["rev5"]
    t = a.per_date.to_pandas()
    groups = [f"qret_g{g}" for g in range(5)]

    def lines(chart):
        return [line.get_ydata() for line in report.chart_figure(a, chart).axes[0].lines
                if len(line.get_ydata()) > 2]

    def running_sum(column):
        # Written out date by date: NaN until the first value (the warm-up is a gap, not a flat
        # line at 0), then a missing date adds nothing.
        total, seen, out = 0.0, False, []
        for v in t[column]:
            if not math.isnan(v):
                total, seen = total + v, True
            out.append(total if seen else math.nan)
        return out

    ic_line, rank_line = lines("ic")
    assert np.isnan(ic_line[0])  # the factor's 5-date warm-up
    np.testing.assert_allclose(ic_line, running_sum("ic"))
    np.testing.assert_allclose(rank_line, running_sum("rank_ic"))
    curves = lines("cumulative_returns")
    for got, column in zip(curves, groups + ["q_long_short"]):
        np.testing.assert_allclose(got, running_sum(column), err_msg=column)
    # Every date chart spans the same dates, the rank autocorrelation too.
    spans = {chart: report.chart_figure(a, chart).axes[0].get_xlim()
             for chart in ("ic", "cumulative_returns", "rank_autocorr")}
    assert len(set(spans.values())) == 1
    bars = [p.get_height() for p in report.chart_figure(a, "quantile_returns").axes[0].patches]
    np.testing.assert_allclose(bars, t[groups].mean() * 1e4)
    autocorr = lines("rank_autocorr")[0]
    np.testing.assert_allclose(autocorr, a.rank_autocorr.column("rank_autocorr").to_numpy())


@pytest.mark.parametrize("values, want", [
    ([math.nan, math.nan, 0.5, math.nan, -0.25], [math.nan, math.nan, 0.5, 0.5, 0.25]),
    ([1.0, 2.0, 3.0], [1.0, 3.0, 6.0]),
    ([math.nan, math.nan], [math.nan, math.nan]),
    ([], []),
])
def test_cumulative_worked_by_hand(values, want):
    got = report.cumulative(np.array(values, dtype=float))
    np.testing.assert_array_equal(got, np.array(want, dtype=float))


def test_plot_writes_each_chart_and_the_whole_page_as_png(analyses, tmp_path):
    files = analyses["mom"].plot(tmp_path / "charts", name="mom 20")
    assert list(files) == list(report.CHARTS) + ["tearsheet"]
    for chart, path in files.items():
        assert path.name == f"mom_20_{chart}.png"
        assert path.read_bytes()[:8] == PNG_MAGIC
        image = Image.open(path)
        if chart == "tearsheet":
            assert image.size == (1300, 1150)
        elif chart != "summary":
            assert image.size == (640, 360)
        assert ink(image) > 0.03, chart
    # The whole page carries every chart: the IC lines and histogram in their colour.
    assert colour_pixels(Image.open(files["tearsheet"]), IC_BLUE) > 500


def test_a_result_without_dates_still_plots(tmp_path):
    # One instrument: no date has two pairs, so every series is empty.
    single = vf.sample.generate_panel(1, 30)
    a = vf.analyze_ic(single, "$close")
    assert a.per_date.num_rows == 0
    files = a.plot(tmp_path)
    assert all(p.stat().st_size > 1000 for p in files.values())
    assert "<td>(empty)</td>" in report.render_html(a)


def test_html_page_is_self_contained_with_factors_side_by_side(analyses):
    page = report.render_html(analyses, title="Momentum & reversal")
    assert not re.search(r"https?:|<script|<link|@import|url\(", page)
    sources = re.findall(r'<img [^>]*src="([^"]+)"', page)
    # The comparison, then five charts per factor.
    assert len(sources) == 1 + 5 * len(FACTORS)
    for src in sources:
        assert src.startswith("data:image/png;base64,")
        assert base64.b64decode(src.split(",", 1)[1])[:8] == PNG_MAGIC
    assert "repeat(2," in page and "Momentum &amp; reversal" in page
    # A summary column per factor and segment.
    heads = re.findall(r"<th>(\w+)<br>([\w ]+)</th>", page)
    assert heads == [(f, s) for f in FACTORS for s in ("whole period", "late")]
    assert f"{analyses['mom'].summary['ic_mean']:,.4f}" in page


def test_the_tear_sheet_reads_any_result_of_the_ic_result_shape(analyses):
    # Only what the protocol names is read: a plain record of those attributes draws the same
    # chart as the analysis it copies; anything else is refused by name.
    mom = analyses["mom"]
    names = ("factor", "label", "per_date", "rank_autocorr", "raw", "usable_pairs")
    copy = type("Copied", (), {n: getattr(mom, n) for n in names})()
    assert isinstance(mom, report.IcResult) and isinstance(copy, report.IcResult)
    assert report.summaries_of(copy) == report.summaries_of(mom)
    page = report.render_html({"mom": copy})
    assert f"{mom.summary['ic_mean']:,.4f}" in page
    with pytest.raises(TypeError, match="expected IcAnalysis results of analyze_ic, not dict"):
        report.render_html({"mom": {"factor": "x"}})


def test_missing_matplotlib_gives_a_clear_error(analyses, monkeypatch):
    for name in ["matplotlib", "matplotlib.figure", "matplotlib.dates",
                 "matplotlib.backends.backend_agg"]:
        monkeypatch.setitem(sys.modules, name, None)
    with pytest.raises(ImportError, match=r"pip install 'vorel_factor\[plot\]'"):
        analyses["mom"].plot("unused")


@pytest.fixture(scope="module")
def cli_report(tmp_path_factory):
    out = tmp_path_factory.mktemp("report")
    code, stdout, err = cli("ic", "--sample", "--instruments", "60", "--days", "250",
                            *[f"{n}={f}" for n, f in FACTORS.items()],
                            "--report", str(out / "ic.html"), "--png-dir", str(out / "png"))
    assert code == 0, err
    assert "IC mean" in stdout and "wrote the tear sheet to" in err
    return out


def test_cli_writes_the_report_and_the_pngs(cli_report):
    page = (cli_report / "ic.html").read_text(encoding="utf-8")
    assert page.count("<img ") == 11 and "rev5" in page and "mom" in page
    names = sorted(p.name for p in (cli_report / "png").iterdir())
    assert names == sorted(["comparison.png"] + [f"{n}_{c}.png" for n in FACTORS
                                                 for c in list(report.CHARTS) + ["tearsheet"]])


def test_cli_report_errors_exit_2(tmp_path):
    code, _, err = cli("ic", "--sample", "--instruments", "8", "--days", "30", "$close",
                       "--report", str(tmp_path / "missing" / "ic.html"))
    assert code == 2 and "cannot write the tear sheet" in err


def test_report_renders_in_headless_chromium(cli_report, tmp_path):
    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    if browser is None:
        pytest.skip("chromium is not installed (scripts/setup.sh installs Debian's chromium)")
    shot = tmp_path / "shot.png"
    width, height = 1400, 2400
    # Root needs --no-sandbox; a fresh profile keeps runs independent.
    proc = subprocess.run(
        [browser, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
         f"--user-data-dir={tmp_path / 'profile'}", f"--screenshot={shot}",
         f"--window-size={width},{height}", (cli_report / "ic.html").as_uri()],
        capture_output=True, text=True, timeout=180)
    assert proc.returncode == 0 and shot.exists(), proc.stderr[-2000:]
    image = Image.open(shot).convert("RGB")
    assert image.size == (width, height)
    # Rendered figures, not alt texts: enough ink, many colours, and the IC lines' blue.
    assert ink(image) > 0.08
    assert len(image.getcolors(maxcolors=1 << 20)) > 500
    assert colour_pixels(image, IC_BLUE) > 3000
    # Side by side: the two factors' charts fill both halves of the page.
    below = image.crop((0, height // 2, width, height))
    assert ink(below.crop((0, 0, width // 2, height // 2))) > 0.05
    assert ink(below.crop((width // 2, 0, width, height // 2))) > 0.05
