"""The benchmark workload: classic daily price-volume factors as a researcher writes them.

Each entry is (name, formula in our language). The pandas and polars modules next to this one
compute the same columns under the same names; a name a peer leaves out is listed in its
`UNSUPPORTED` mapping with the reason.
"""

FACTORS: list[tuple[str, str]] = [
    # candle shapes
    ("kmid", "($close - $open) / $open"),
    ("klen", "($high - $low) / $open"),
    ("kup", "($high - Greater($open, $close)) / $open"),
    ("klow", "(Less($open, $close) - $low) / $open"),
    # returns
    ("ret5", "$close / Ref($close, 5) - 1"),
    ("ret10", "$close / Ref($close, 10) - 1"),
    ("ret20", "$close / Ref($close, 20) - 1"),
    ("ret60", "$close / Ref($close, 60) - 1"),
    # moving-average ratios
    ("ma5", "Mean($close, 5) / $close"),
    ("ma20", "Mean($close, 20) / $close"),
    ("ma60", "Mean($close, 60) / $close"),
    # dispersion
    ("std20", "Std($close, 20) / $close"),
    ("vol20", "Std($close / Ref($close, 1) - 1, 20)"),
    # extremes
    ("max20", "Max($high, 20) / $close"),
    ("min20", "Min($low, 20) / $close"),
    # order statistics
    ("rank20", "Rank($close, 20)"),
    ("qtlu20", "Quantile($close, 20, 0.8) / $close"),
    ("qtld20", "Quantile($close, 20, 0.2) / $close"),
    # price-volume correlation
    ("corr20", "Corr($close, Log($volume + 1), 20)"),
    ("cord20", "Corr($close / Ref($close, 1), Log($volume / Ref($volume, 1) + 1), 20)"),
    # regression on time
    ("beta20", "Slope($close, 20) / $close"),
    ("rsqr20", "Rsquare($close, 20)"),
    ("resi20", "Resi($close, 20) / $close"),
    # exponential averages
    ("ema12", "EMA($close, 12) / $close"),
    ("macd", "(EMA($close, 12) - EMA($close, 26)) / $close"),
    # volume
    ("vwma20", "Sum($close * $volume, 20) / Sum($volume, 20) / $close"),
    ("vma20", "Mean($volume, 20) / ($volume + 1e-12)"),
    # counts of up / down days
    ("cntp20", "Mean($close > Ref($close, 1), 20)"),
    ("cntd20", "Mean($close > Ref($close, 1), 20) - Mean($close < Ref($close, 1), 20)"),
    # cross-sections at the root
    ("csrank_ret20", "CSRank($close / Ref($close, 20) - 1)"),
    ("cszscore_ma20", "CSZscore(Mean($close, 20) / $close)"),
    # nested cross-section: rolling correlation of the daily ranks of open and volume
    ("corr_rank_ov10", "-1 * Corr(CSRank($open), CSRank($volume), 10)"),
]

NAMES = [n for n, _ in FACTORS]
FORMULAS = [f for _, f in FACTORS]
