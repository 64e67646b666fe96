"""The native module through its public surface: contents, argument handling, errors, the
Arrow round trip of every accepted input type, and results of element-wise formulas."""

from __future__ import annotations

import gc
import inspect
import math
import subprocess
import sys

import pyarrow as pa
import pytest

import vorel_factor
import vorel_factor._vorel_factor as m
from conftest import equal_or_both_nan, ohlc_pair

NAN = float("nan")


def make_table(**overrides):
    """Two instruments, b then a, three and two rows."""
    return ohlc_pair(**overrides)


def values(result, name):
    return result.column(name).to_pylist()


# ---------------------------------------------------------------- module contents


def test_module_contents_in_order():
    names = [k for k in vars(m) if not k.startswith("__")]
    # The package's private helpers follow the documented contents.
    expected = ["_compute_arrow", "_analyze_ic_arrow", "get_operators", "VorelFactorError", "utils",
                "_analyze_ic_batch_arrow", "_compute_arrow_aliased", "_inspect_formulas",
                "_plan_stages", "_evaluate_stage_arrow", "_cross_section_by_date", "_compile_plan",
                "_register_user_operator", "_unregister_user_operator", "_test_interrupt_at",
                "_screen_arrow", "_test_last_intake", "_operator_parameters", "_Plan", "_carry_new", "_carry_feed",
                "_carry_save", "_carry_load", "_carry_memory", "_carry_commit",
                "_carry_rollback", "_stream_carriable", "_stream_program", "_stream_fields",
                "_stream_update"]
    assert names == expected


@pytest.mark.parametrize(
    "function, signature",
    [
        (m._compute_arrow,
         "(table, factors, factor_names=None, fill_na_value=None, output='pyarrow')"),
        (m.get_operators, "(category=None)"),
    ],
)
def test_text_signatures(function, signature):
    assert str(inspect.signature(function)) == signature
    assert function.__text_signature__ == signature.replace("'pyarrow'", '"pyarrow"')


def module_functions():
    return [f for f in [*vars(m).values(), *vars(m.utils).values()]
            if inspect.isbuiltin(f) and f.__text_signature__ is not None]


@pytest.mark.parametrize("function", module_functions(), ids=lambda f: f.__name__)
def test_binding_follows_the_text_signature(function):
    # The text signature and the argument binding come from one declaration: the parameters it
    # shows are the ones accepted by keyword, one more positional argument is refused.
    params = list(inspect.signature(function).parameters)
    with pytest.raises(TypeError) as info:
        function(no_such_parameter=1)
    assert str(info.value) == (
        f"{function.__name__}() got an unexpected keyword argument 'no_such_parameter'")
    with pytest.raises(TypeError) as info:
        function(*range(len(params) + 1))
    n = len(params) + 1
    assert str(info.value) == (f"{function.__name__}() takes {len(params)} positional arguments "
                               f"but {n} {'was' if n == 1 else 'were'} given")


def test_docstrings():
    assert m._compute_arrow.__doc__.startswith(
        "Compute factor expressions. Input/output are pyarrow.Table objects.\n\n"
    )
    assert not m.get_operators.__doc__


def test_error_type():
    e = m.VorelFactorError
    assert issubclass(e, RuntimeError)
    assert e.__doc__ is None
    assert e.__module__ == "vorel_factor" and e.__qualname__ == "VorelFactorError"
    assert vorel_factor.VorelFactorError is e
    with pytest.raises(e) as info:
        m._compute_arrow(make_table(), ["Foo($close)"])
    assert info.value.args == ("unknown operator: Foo",)


def test_utils_submodule_registered():
    assert sys.modules["vorel_factor._vorel_factor.utils"] is m.utils
    import vorel_factor._vorel_factor.utils as utils

    assert utils is m.utils
    assert m.utils.__name__ == "utils"


# ---------------------------------------------------------------- errors

T = make_table()
E = m.VorelFactorError

ERROR_CASES = [
    # (id, call, exception type, exact message)
    ("factors str", lambda: m._compute_arrow(T, "Mean($close, 5)"), TypeError,
     "argument 'factors': a `str` cannot be extracted into a list of str"),
    ("factors int", lambda: m._compute_arrow(T, 5), TypeError,
     "argument 'factors': expected a sequence of str, got int"),
    ("factors item", lambda: m._compute_arrow(T, ["$close", 1]), TypeError,
     "argument 'factors': item 1: expected str, got int"),
    ("names str", lambda: m._compute_arrow(T, ["$close"], "x"), TypeError,
     "argument 'factor_names': a `str` cannot be extracted into a list of str"),
    ("fill text", lambda: m._compute_arrow(T, ["$close"], None, "x"), TypeError,
     "argument 'fill_na_value': must be real number, not str"),
    ("output None", lambda: m._compute_arrow(T, ["$close"], output=None), TypeError,
     "argument 'output': expected str, got NoneType"),
    ("too many positional", lambda: m._compute_arrow(T, [], None, None, "pyarrow", 1), TypeError,
     "_compute_arrow() takes 5 positional arguments but 6 were given"),
    ("unexpected keyword", lambda: m._compute_arrow(T, [], foo=1), TypeError,
     "_compute_arrow() got an unexpected keyword argument 'foo'"),
    ("multiple values", lambda: m._compute_arrow(T, [], factors=[]), TypeError,
     "_compute_arrow() got multiple values for argument 'factors'"),
    ("missing", lambda: m._compute_arrow(T), TypeError,
     "_compute_arrow() missing 1 required positional argument: 'factors'"),
    ("category int", lambda: m.get_operators(1), TypeError,
     "argument 'category': expected str, got int"),
    ("operators positional", lambda: m.get_operators(None, None), TypeError,
     "get_operators() takes 1 positional arguments but 2 were given"),
    ("operators keyword", lambda: m.get_operators(kind="ts"), TypeError,
     "get_operators() got an unexpected keyword argument 'kind'"),
    ("parse", lambda: m._compute_arrow(T, ["Mean($close"]), E,
     "parse error at position 11: expected RParen, found End"),
    ("unknown", lambda: m._compute_arrow(T, ["Foo($close)"]), E, "unknown operator: Foo"),
    ("empty", lambda: m._compute_arrow(T.slice(0, 0), ["$close"]), ValueError, "empty input"),
    ("no batches", lambda: m._compute_arrow(pa.Table.from_batches([], T.schema), ["$close"]),
     ValueError, "empty input"),
    ("no dt", lambda: m._compute_arrow(make_table(dt=None), ["$close"]), E,
     "evaluation error: column 'dt' not found"),
    ("no symbol", lambda: m._compute_arrow(make_table(symbol=None), ["$close"]), E,
     "evaluation error: column 'symbol' not found"),
    ("symbol dictionary",
     lambda: m._compute_arrow(make_table(symbol=pa.array(list("bbbaa")).dictionary_encode()),
                              ["$close"]),
     E, "evaluation error: symbol column must be string type (Utf8 or LargeUtf8)"),
    ("symbol int", lambda: m._compute_arrow(make_table(symbol=pa.array([1, 1, 1, 2, 2])), []),
     E, "evaluation error: symbol column must be string type (Utf8 or LargeUtf8)"),
    ("symbol checked before dt",
     lambda: m._compute_arrow(make_table(symbol=pa.array([1, 1, 1, 2, 2]),
                                         dt=pa.array([1, 2, 3, 4, 5])), []),
     E, "evaluation error: symbol column must be string type (Utf8 or LargeUtf8)"),
    ("dt int", lambda: m._compute_arrow(make_table(dt=pa.array([1, 2, 3, 1, 2])), []), E,
     "evaluation error: date column must be timestamp type"),
    ("dt date", lambda: m._compute_arrow(make_table(dt=pa.array([1, 2, 3, 1, 2], pa.date32())),
                                         []),
     E, "evaluation error: date column must be timestamp type"),
    ("dt null",
     lambda: m._compute_arrow(make_table(dt=pa.array([1, None, 3, 1, 2], pa.timestamp("s"))), []),
     E, "evaluation error: date column contains a null value at row 1"),
    ("symbol null",
     lambda: m._compute_arrow(make_table(symbol=pa.array(["b", "b", "b", "a", None])), []),
     E, "evaluation error: symbol column contains a null value at row 4"),
    ("not a table", lambda: m._compute_arrow(5, ["$close"]), AttributeError,
     "'int' object has no attribute 'to_batches'"),
    ("more names than formulas", lambda: m._compute_arrow(T, ["$close"], ["a", "b"]), E,
     "argument error in factor_names: 2 names given for 1 factors"),
    ("operands of different lengths",
     lambda: m._compute_arrow(T, ["ChangeInstrument('a', $close) + $close"]), E,
     "internal panic: element-wise operands have different lengths (2 and 3)"),
]


@pytest.mark.parametrize("formula", [
    "(" * 10_000 + "1" + ")" * 10_000,
    "- " * 10_000 + "1",
    "Abs(" * 10_000 + "$close" + ")" * 10_000,
    "+".join(["1"] * 10_000),
])
def test_deep_formulas_fail_cleanly_in_a_subprocess(formula, tmp_path):
    # A stack overflow would kill the interpreter, so run the call in a child process.
    script = tmp_path / "deep.py"
    script.write_text(
        "import sys, pyarrow as pa\n"
        "import vorel_factor._vorel_factor as m\n"
        "t = pa.table({'dt': pa.array([1, 2], pa.timestamp('s')), 'symbol': ['a', 'a'],\n"
        "              'close': [1.0, 2.0]})\n"
        "try:\n"
        f"    m._compute_arrow(t, [{formula!r}])\n"
        "except m.VorelFactorError as e:\n"
        "    print(e)\n")
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert "expression nested too deeply (more than 1000 " in done.stdout


@pytest.mark.parametrize("call, error, message", [c[1:] for c in ERROR_CASES],
                         ids=[c[0] for c in ERROR_CASES])
def test_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert type(info.value) is error
    assert str(info.value) == message


# ---------------------------------------------------------------- results


def test_element_wise_values_and_layout():
    t = make_table()
    out = m._compute_arrow(
        t,
        ["($close-$open)/$open", "($high-$low)/$open", "$close/$open-1", "$close > $open",
         "-$open + 2 * $close"],
        ["ret", "range", "ret1", "up", "lin"],
    )
    # Instruments in byte order (a before b), each in its input row order.
    assert values(out, "symbol") == ["a", "a", "b", "b", "b"]
    assert values(out, "dt") == [pa.scalar(s, pa.timestamp("s")).as_py() for s in (1, 2, 1, 2, 3)]
    o = [20.0, 21.0, 10.0, 11.0, 12.0]
    c = [21.0, 20.0, 11.0, 12.0, 11.0]
    h = [22.0, 21.5, 12.0, 12.5, 12.0]
    lo = [19.0, 19.5, 9.5, 10.5, 10.0]
    assert values(out, "ret") == [(ci - oi) / oi for ci, oi in zip(c, o)]
    assert values(out, "range") == [(hi - li) / oi for hi, li, oi in zip(h, lo, o)]
    assert values(out, "ret1") == [ci / oi - 1 for ci, oi in zip(c, o)]
    assert values(out, "up") == [1.0, 0.0, 1.0, 1.0, 0.0]
    assert values(out, "lin") == [-oi + 2 * ci for ci, oi in zip(c, o)]


def test_output_schema():
    out = m._compute_arrow(make_table(), ["$close"])
    assert out.schema.metadata is None
    assert out.schema == pa.schema([
        pa.field("dt", pa.timestamp("ns"), nullable=False),
        pa.field("symbol", pa.dictionary(pa.int32(), pa.string()), nullable=False),
        pa.field("$close", pa.float64()),
    ])
    assert out.column("$close").null_count == 0


def test_symbol_byte_order_and_unsorted_rows_kept():
    t = pa.table({
        "dt": pa.array([3, 1, 2, 5, 4], pa.timestamp("s")),
        "symbol": ["b", "C", "a", "b", "b"],
        "x": [1.0, 2.0, 3.0, 4.0, 5.0],
    })
    out = m._compute_arrow(t, ["$x"])
    assert values(out, "symbol") == ["C", "a", "b", "b", "b"]
    assert values(out, "$x") == [2.0, 3.0, 1.0, 4.0, 5.0]


@pytest.mark.parametrize("unit, scale", [("s", 1), ("ms", 10**3), ("us", 10**6), ("ns", 10**9)])
@pytest.mark.parametrize("tz", [None, "UTC", "Asia/Shanghai"])
def test_timestamp_units_and_zones(unit, scale, tz):
    seconds = [1_600_000_000, 1_600_086_400, 1_600_000_000, -86_400, 1_600_086_400]
    t = make_table(dt=pa.array([s * scale for s in seconds], pa.timestamp(unit, tz)))
    out = m._compute_arrow(t, ["$close"])
    assert out.schema.field("dt").type == pa.timestamp("ns")
    ns = out.column("dt").cast(pa.int64()).to_pylist()
    assert ns == [s * 10**9 for s in (-86_400, 1_600_086_400, 1_600_000_000, 1_600_086_400,
                                     1_600_000_000)]


@pytest.mark.parametrize("string_type", [pa.string(), pa.large_string()])
def test_symbol_string_types(string_type):
    out = m._compute_arrow(make_table(symbol=pa.array(list("bbbaa"), string_type)), ["$close"])
    assert values(out, "symbol") == ["a", "a", "b", "b", "b"]
    assert values(out, "$close") == [21.0, 20.0, 11.0, 12.0, 11.0]


NUMERIC_TYPES = [pa.int8(), pa.int16(), pa.int32(), pa.int64(), pa.uint8(), pa.uint16(),
                 pa.uint32(), pa.uint64(), pa.float32(), pa.float64()]


@pytest.mark.parametrize("numeric_type", NUMERIC_TYPES, ids=str)
def test_every_numeric_type_is_a_field(numeric_type):
    raw = [1, 2, 3, 4, 100]
    out = m._compute_arrow(make_table(volume=pa.array(raw, numeric_type)), ["$volume * 2"])
    assert values(out, "$volume * 2") == [8.0, 200.0, 2.0, 4.0, 6.0]


def test_extreme_integers_round_to_nearest_double():
    big = [2**63 - 1, -(2**63), 2**53 + 1, 0, 1]
    out = m._compute_arrow(make_table(v=pa.array(big, pa.int64()),
                                      u=pa.array([2**64 - 1, 0, 0, 0, 0], pa.uint64())),
                           ["$v", "$u"])
    assert values(out, "$v") == [0.0, 1.0, float(2**63 - 1), float(-(2**63)), float(2**53 + 1)]
    assert values(out, "$u")[2] == float(2**64 - 1)


def test_non_numeric_columns_are_not_fields():
    t = make_table(name=pa.array(list("vwxyz")), flag=pa.array([True] * 5),
                   half=pa.array([1, 2, 3, 4, 5], pa.float16()))
    out = m._compute_arrow(t, ["$name", "$flag", "$half"], fill_na_value=None)
    for name in ("$name", "$flag", "$half"):
        assert all(math.isnan(v) for v in values(out, name))


def test_null_field_values_read_as_nan():
    t = make_table(close=pa.array([11.0, None, 11.0, 21.0, 20.0]),
                   volume=pa.array([1, 2, None, 4, 5], pa.int64()))
    out = m._compute_arrow(t, ["$close", "$volume"])
    assert equal_or_both_nan(values(out, "$close"), [21.0, 20.0, 11.0, NAN, 11.0])
    assert equal_or_both_nan(values(out, "$volume"), [4.0, 5.0, 1.0, 2.0, NAN])


def test_fields_differing_only_in_case_are_refused():
    # `$close` could read either column: the table is refused, naming both.
    t = make_table(CLOSE=pa.array([1.0, 2.0, 3.0, 4.0, 5.0]))
    with pytest.raises(m.VorelFactorError, match="field columns 'close' and 'CLOSE' differ only "
                                                 "in letter case"):
        m._compute_arrow(t, ["$close"])
    # A non-numeric column is no field, so it collides with nothing.
    m._compute_arrow(make_table(CLOSE=pa.array(list("abcde"))), ["$close"])


def test_sliced_and_chunked_tables_match_whole():
    n = 60
    full = pa.table({
        "dt": pa.array([i // 3 for i in range(n)], pa.timestamp("s")),
        "symbol": [f"s{i % 3}" for i in range(n)],
        "x": [float(i * i % 17) for i in range(n)],
        "y": pa.array([i % 5 + 1 for i in range(n)], pa.int32()),
    })
    formulas = ["$x / $y", "$x - $y"]
    sliced = full.slice(7, 40)
    expected = m._compute_arrow(pa.Table.from_batches([sliced.combine_chunks().to_batches()[0]]),
                                formulas)
    # The same rows, as a slice (non-zero offsets) and as many batches of different lengths.
    assert m._compute_arrow(sliced, formulas).equals(expected)
    batches = [b for k in range(0, 40, 6) for b in sliced.slice(k, 6).to_batches()]
    chunked = pa.Table.from_batches(batches)
    assert chunked.column("x").num_chunks == 7
    assert m._compute_arrow(chunked, formulas).equals(expected)


def test_large_table_in_many_batches_keeps_each_instruments_row_order():
    """Enough rows for the grouping to work on several pieces at once, in batches of different
    lengths (one empty, one with nulls, one sliced), rows in no particular order."""
    np = pytest.importorskip("numpy")
    rng = np.random.default_rng(11)
    n = 700_000
    symbol_ids = np.where(rng.random(n) < 0.5, np.arange(n) % 2_500, rng.integers(0, 4_000, n))
    symbols = np.array([f"S{i:04d}" for i in range(4_000)], dtype=object)[symbol_ids]
    dt = rng.integers(0, 10**6, n) * 10**9
    x = rng.normal(size=n)
    v = rng.integers(-10**6, 10**6, n)
    cuts = [0, 1, 100_000, 300_001, 300_001, 555_555, n]
    batches = []
    for k, (a, b) in enumerate(zip(cuts[:-1], cuts[1:])):
        nulls = np.zeros(b - a, bool)
        if k == 4:
            nulls = rng.random(b - a) < 0.01
        columns = [pa.array(dt[a:b], pa.timestamp("ns")), pa.array(symbols[a:b], pa.string()),
                   pa.array(x[a:b], mask=nulls if nulls.any() else None),
                   pa.array(v[a:b], pa.int64(), mask=nulls if nulls.any() else None)]
        if k == 5:  # a slice of a larger batch: non-zero offsets
            columns = [pa.concat_arrays([c[:7], c]).slice(7) for c in columns]
        batches.append(pa.record_batch(columns, names=["dt", "symbol", "x", "v"]))
        x[a:b][nulls] = np.nan
    table = pa.Table.from_batches(batches)
    assert table.column("x").chunk(5).offset == 7
    out = m._compute_arrow(table, ["$x", "$v"])

    order = np.lexsort((np.arange(n), symbols.astype(str)))  # stable, by symbol bytes
    assert out.column("symbol").to_pylist() == list(symbols[order])
    assert np.array_equal(out.column("dt").cast(pa.int64()).to_numpy(), dt[order])
    assert np.array_equal(out.column("$x").to_numpy(), x[order], equal_nan=True)
    expected_v = v.astype(float)
    expected_v[np.isnan(x)] = np.nan
    assert np.array_equal(out.column("$v").to_numpy(), expected_v[order], equal_nan=True)


def test_fill_na_and_names():
    out = m._compute_arrow(make_table(), ["$missing", "$close"], ["a", "b"], 0)
    assert values(out, "a") == [0.0] * 5
    assert out.column_names == ["dt", "symbol", "a", "b"]
    out = m._compute_arrow(make_table(), ["$close", "$open"], ["only"])
    assert out.column_names == ["dt", "symbol", "only"]
    out = m._compute_arrow(make_table(), ["$missing"], fill_na_value=-1.5)
    assert values(out, "$missing") == [-1.5] * 5
    out = m._compute_arrow(make_table(), [])
    assert out.column_names == ["dt", "symbol"] and out.num_rows == 5


@pytest.mark.parametrize("output, kind", [("pandas", "DataFrame"), ("PANDAS", "Table"),
                                          ("arrow", "Table"), ("pyarrow", "Table")])
def test_output_kinds(output, kind):
    out = m._compute_arrow(make_table(), ["$close"], output=output)
    assert type(out).__name__ == kind
    if kind == "DataFrame":
        assert list(out.columns) == ["dt", "symbol", "$close"]
        assert list(out["$close"]) == [21.0, 20.0, 11.0, 12.0, 11.0]


def test_keywords_and_none_defaults():
    a = m._compute_arrow(table=make_table(), factors=["$close"], factor_names=None,
                         fill_na_value=None, output="pyarrow")
    assert a.equals(m._compute_arrow(make_table(), ("$close",)))


# ---------------------------------------------------------------- operators


# Every extension operator in catalogue order (the reverse of registration order).
EXTENSION_ORDER = [
    "TSDoubleSma", "TSMode", "TSKdjJ", "TSDeriv2", "TSRollingArgMax", "TSTaWma", "TSMidPoint",
    "TSMom", "TSTrima", "TSBop", "TSFama", "TSPlusDm", "TSRocP", "TSPlusDi", "TSAd", "TSMama",
    "TSSar", "TSMinusDm", "TSTsf", "TSBbUp", "TSTaVar", "TSCci", "TSBbMid", "TSTrange",
    "TSRsi", "TSDema", "TSAroonOsc", "TSBeta", "TSBbLow", "TSAroonUp", "TSAdOsc", "TSAdx",
    "TSRoc", "TSAtr", "TSLinRegAngle", "TSMfi", "TSMacdSig", "TSDx", "TSPpo", "TSTrix",
    "TSLinRegSlope", "TSStdDev", "TSRocR", "TSCmo", "TSAroonDown", "TSMacd", "TSMidPrice",
    "TSObv", "TSMinusDi", "TSLinReg", "TSStochK", "TSMacdHist", "TSSarExt", "TSCorrel",
    "TSTema", "TSStochD", "TSLinRegInt", "TSKama", "TSApo", "CSLog1P", "TSRank",
    "TSPercentile", "TSStd", "TSArgMax", "TSQuantile", "TSProd", "TSMax", "CSFloor", "TSKurt",
    "CSPow", "TSLowDay", "TSMin", "TSRegBeta", "TSMean", "TSRegResi", "TSSum", "TSMedian",
    "TSSkew", "TSCount", "TSMad", "TSArgMin", "TSCovariance", "TSHighDay", "CSMinN", "CSSqrt",
    "TSPctChange", "CSMaxN", "TSDecayLinear", "TSSumIf", "TSSequence", "TSVar", "TSCorr",
    "TSFilter", "EVCrossPair", "EVFilter", "EVCrossMA", "EVExist", "EVQuantileBreak",
    "EVChangeRate", "EVTrend", "EVValueWhen", "EVTurningPoint", "EVLongCross", "EVVolFilter",
    "EVBetween", "EVEvery", "EVLast", "EVCross", "TSNormRsiReverse", "TSNormMms", "TSNormEma",
    "TSNormSma", "TSNormKama", "TSNormRank", "TSNormTanh", "TSNormLinearR2",
    "TSNormLinearSlope", "TSNormBoll", "TSNormBollReverse", "TSNormT3", "TSNormMid",
    "TSNormTema", "TSNormTrima", "TSNormSingleWma", "TSNormWma", "TSNormDema",
    "TSNormTripleSma", "TSNormSingleSma", "TSNormSingleEma", "TSNormDoubleSma", "TSNormMama",
    "TSZScore", "TSLogRet", "TSPctSigmoid", "TSMar", "CSExp", "CSClip", "TSVwap",
    "TSRollingGap", "TSRankSub", "CSTan", "TSRankDiv", "TSAutoCorr", "TSSnr", "CSInv",
    "TSXyRsquare", "TSBias", "CSTanh", "CSFillNa", "TSUltimateSmooth", "TSQuantileDiff",
    "CSSin", "CSCos", "CSExtFeature", "TSGaussianSmooth", "TSIv",
]


# The built-in rows, in catalogue order after the extension operators.
BUILTIN_ORDER = [
    "Add", "Sub", "Mul", "Div", "Power", "Mod", "Abs", "Log", "Log1p", "Exp", "Sign", "Sqrt",
    "Negate", "Gt", "Ge", "Lt", "Le", "Eq", "Ne", "Greater", "Less", "And", "Or", "Not", "If",
    "Mean", "Sum", "Std", "Var", "Max", "Min", "Count", "Rank", "Med", "Quantile", "Skew",
    "Kurt", "Mad", "IdxMax", "IdxMin", "Slope", "Rsquare", "Resi", "EMA", "WMA", "Corr", "Cov",
    "Ref", "Delta", "CSRank", "CSZscore", "CSMean", "CSStd", "CSMedian", "CSSkew", "CSKurt",
    "CSScale", "Feature", "PFeature", "Rolling", "TResample", "ChangeInstrument", "Mask",
]

# Operators added after the built-in table, in their order.
APPENDED_ORDER = ["CSNeutralize", "CSGroupMean", "CSGroupRank", "CSGroupZScore", "CSResidual",
                  "SignedPower"]


def test_get_operators_catalogue():
    """The whole catalogue in order: extension operators (the most recently registered first),
    then the built-in rows; the one check of catalogue order."""
    ops = m.get_operators()
    names = [d["name"] for d in ops]
    assert names == EXTENSION_ORDER + BUILTIN_ORDER + APPENDED_ORDER
    assert len(EXTENSION_ORDER) == 156 and len(BUILTIN_ORDER) == 63
    types = [d["type"] for d in ops[:156]]
    assert {t: types.count(t) for t in set(types)} == {"ts": 82, "talib": 52, "cs": 16, "pair": 6}
    assert all(list(d) == ["name", "type", "category", "desc"] for d in ops)
    assert all(type(v) is str for d in ops for v in d.values())
    assert all(d["desc"] for d in ops)
    # A fresh list each call; a category filter keeps the order; names are exact.
    assert m.get_operators() is not ops
    assert m.get_operators(None) == ops
    for category in {d["category"] for d in ops}:
        assert m.get_operators(category) == [d for d in ops if d["category"] == category]
    cs = [d["name"] for d in m.get_operators(category="cross_section")]
    assert cs[-8 - len(APPENDED_ORDER):] == ["CSRank", "CSZscore", "CSMean", "CSStd", "CSMedian",
                                            "CSSkew", "CSKurt", "CSScale"] + APPENDED_ORDER
    assert m.get_operators(category="Cross_Section") == []
    assert m.get_operators("cs") == []
    transform = [d["name"] for d in m.get_operators(category="transform")]
    assert "Mod" in transform and "Negate" in transform


# ---------------------------------------------------------------- resources


def _rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
def test_repeated_calls_do_not_leak():
    n = 20_000
    t = pa.table({
        "dt": pa.array(list(range(n)), pa.timestamp("s")),
        "symbol": [f"s{i % 50}" for i in range(n)],
        "x": [float(i) for i in range(n)],
        "v": pa.array(list(range(n)), pa.int64()),
    })
    formulas = ["$x / $v", "$x - 1"]

    def run(times):
        for _ in range(times):
            m._compute_arrow(t, formulas, ["a", "b"], 0.0)
            m._compute_arrow(t, formulas, output="pandas")
            m.get_operators()
            with pytest.raises(m.VorelFactorError):
                m._compute_arrow(t, ["Foo($x)"])

    run(20)
    gc.collect()
    before = _rss_bytes()
    run(200)
    gc.collect()
    growth = _rss_bytes() - before
    # One call moves ~1 MB of data: 200 leaked copies would be hundreds of MB.
    assert growth < 20 * 2**20, f"RSS grew by {growth / 2**20:.1f} MiB"


def test_repeated_large_calls_do_not_leak():
    """Columns this long take their own mappings, which are reused across calls."""
    np = pytest.importorskip("numpy")
    n = 700_000  # 5.6 MB per float column
    t = pa.table({
        "dt": pa.array(np.arange(n) // 50, pa.timestamp("s")),
        "symbol": pa.array([f"s{i}" for i in range(50)] * (n // 50)),
        "x": np.arange(n, dtype=float),
    })
    formulas = ["$x * 2", "CSRank($x)", "$x"]
    expected = m._compute_arrow(t, formulas)
    for _ in range(3):
        m._compute_arrow(t, formulas)
    gc.collect()
    before = _rss_bytes()
    for _ in range(30):
        out = m._compute_arrow(t, formulas)
        assert out.equals(expected)  # reused buffers are written in full
        del out
    gc.collect()
    growth = _rss_bytes() - before
    # One call holds ~25 MB in large buffers: leaking them would grow by ~750 MB.
    assert growth < 100 * 2**20, f"RSS grew by {growth / 2**20:.1f} MiB"


def _load_again():
    import importlib.util

    found = importlib.util.spec_from_file_location("vorel_factor._vorel_factor", m.__file__)
    return importlib.util.module_from_spec(found)


def test_initialised_once_per_process():
    assert _load_again() is m


def test_sub_interpreter_refused():
    testcapi = pytest.importorskip("_testcapi")
    if not hasattr(testcapi, "run_in_subinterp"):
        pytest.skip("no sub-interpreter helper")
    # Loads the extension file alone (pyarrow does not support sub-interpreters).
    code = (
        "import importlib.util\n"
        f"found = importlib.util.spec_from_file_location('vorel_factor._vorel_factor', {m.__file__!r})\n"
        "try:\n"
        "    importlib.util.module_from_spec(found)\n"
        "except ImportError as e:\n"
        "    assert 'sub-interpreter' in str(e), e\n"
        "else:\n"
        "    raise SystemError('loaded in a sub-interpreter')\n"
    )
    assert testcapi.run_in_subinterp(code) == 0
