"""The command line through a subprocess, and the error explanations it prints."""

import json
import os
import subprocess
import sys

import pandas as pd
import pyarrow as pa
import pyarrow.csv as pacsv
import pyarrow.feather as pafeather
import pyarrow.parquet as pq
import pytest

from conftest import cli
from vorel_factor._explain import error_position, explain, explain_fields, mark_position

SAMPLE = ["--sample", "--instruments", "12", "--days", "40"]


def test_compute_writes_each_format_and_reads_formula_files(tmp_path):
    import vorel_factor as vf

    formulas = tmp_path / "factors.txt"
    formulas.write_text("# momentum\nret5 = $close / Ref($close, 5) - 1\n\nrank = CSRank($close)\n")
    out = tmp_path / "out.parquet"
    code, _, err = cli("compute", *SAMPLE, "--file", str(formulas), "gap=$open - $close",
                       "-o", str(out))
    assert code == 0, err
    got = pq.read_table(out)
    assert got.column_names == ["dt", "symbol", "gap", "ret5", "rank"]
    expected = vf.compute(vf.sample.generate_panel(12, 40),
                          {"gap": "$open - $close", "ret5": "$close / Ref($close, 5) - 1",
                           "rank": "CSRank($close)"})
    pd.testing.assert_frame_equal(got.to_pandas(), expected.to_pandas())

    # The written CSV reads back as an input; -q keeps stderr empty.
    csv_out, feather_out = tmp_path / "out.csv", tmp_path / "out.feather"
    assert cli("-q", "compute", *SAMPLE, "c=$close", "-o", str(csv_out)) == (0, "", "")
    assert pacsv.read_csv(csv_out).num_rows == 12 * 40
    code, _, err = cli("-q", "compute", "-i", str(csv_out), "x=$c * 2", "-o", str(feather_out))
    assert (code, err) == (0, "")
    assert pafeather.read_table(feather_out).column_names == ["dt", "symbol", "x"]
    # Every suffix the input takes is one the output takes, compressed CSV too.
    tsv_out = tmp_path / "out.tsv.gz"
    assert cli("-q", "compute", "-i", str(feather_out), "y=$x", "-o", str(tsv_out)) == (0, "", "")
    assert vf.read_file(tsv_out).column("y").equals(vf.read_file(feather_out).column("x"))


def test_compute_prints_a_preview_without_output():
    code, out, _ = cli("-q", "compute", *SAMPLE, "up=$close > $open")
    assert code == 0
    assert out.splitlines()[0].split() == ["dt", "symbol", "up"]


@pytest.mark.parametrize("args, code, text", [
    (["compute", *SAMPLE, "a=$close", "b=CSRnak($close)"], 1,
     "b: unknown operator: CSRnak\n  CSRnak($close)\n  ^\ndid you mean CSRank"),
    (["compute", *SAMPLE, "a=Mean($close, 5) +"], 1,
     "a: parse error at position 17: unexpected token: End\n  Mean($close, 5) +\n"
     + " " * 19 + "^"),
    (["ic", *SAMPLE, "$close", "--label", "Reff($close, -1)"], 1,
     "label: unknown operator: Reff\n  Reff($close, -1)\n  ^\ndid you mean Ref?"),
    # A misspelt field would give an all-NaN column; the command line refuses it up front.
    (["compute", *SAMPLE, "a=Ref($clse, 1)"], 1,
     "a: field not found: clse (no column of the table provides $clse)\n  Ref($clse, 1)\n"
     "      ^\n"
     "did you mean $close?"),
    (["compute", "-i", "/no/such/panel.parquet", "a=$close"], 2, "no such file"),
    (["compute", *SAMPLE, "a=$close", "-o", "out.xlsx"], 2, "cannot tell the output format"),
    (["compute", *SAMPLE], 2, "give at least one formula"),
    (["compute", *SAMPLE, "a=$close", "a=$open"], 2, "more than one formula"),
    (["compute", "a=$close"], 2, "one of the arguments -i/--input --sample is required"),
    (["ic", *SAMPLE, "$close", "--groups", "1"], 2, "--groups must be at least 2"),
    (["operators", "--category", "nope"], 2, "the categories are: cross_section"),
    (["frobnicate"], 2, "invalid choice"),
    (["compute", "--sample", "--instruments", "0", "a=$close"], 2,
     "argument --instruments: must be at least 1, not 0"),
    (["check", "--sample", "--days", "0", "a=$close"], 2, "argument --days: must be at least 1"),
    # What the shell leaves of "Mean($close, 5)" in double quotes.
    (["compute", *SAMPLE, "a=Mean(, 5)"], 1, "hint: the formula reads no $field"),
    (["check", "a=TSIv($close)"], 1, "TSIv takes 2 arguments, as in TSIv($logret, window)"),
    # A formula that fails for every instrument is a failure.
    (["compute", *SAMPLE, "a=TSNormTripleSma($close, 5, 10, 100)", "-q"], 1,
     "'a' failed for every instrument"),
    (["ic", *SAMPLE, "$close", "--groups", "13"], 2, "groups=13 is more than the 12 instrument"),
])
def test_exit_codes_and_messages(args, code, text):
    got, out, err = cli(*args)
    assert got == code
    assert text in (out if args[0] == "check" and code == 1 else err)
    assert "Traceback" not in err


def test_ic_prints_the_summary_table_per_segment():
    code, out, err = cli("ic", *SAMPLE, "rev=-Mean($close, 5) / $close", "--groups", "3",
                         "--segment", "early=:2021-02-01")
    assert code == 0, err
    lines = out.splitlines()
    assert lines[0] == "factor rev = -Mean($close, 5) / $close"
    assert lines[3].split() == ["whole", "period", "early"]
    assert any(line.startswith("IC mean") for line in lines)
    assert [line.split()[:3] for line in lines if line.startswith("group")] == \
        [["group", str(g), "return"] for g in range(3)]
    # Both pair counts, as the tear sheet shows them: every row, and those with a factor value
    # and a label (counted here from the formulas' own values).
    counts = {line.rsplit(None, 2)[0]: [int(v) for v in line.split()[-2:]]
              for line in lines if line.startswith("pairs,")}
    import vorel_factor as vf
    from vorel_factor.sample import generate_panel

    panel = generate_panel(12, 40)
    values = vf.compute(panel, {"f": "-Mean($close, 5) / $close",
                                "y": "Ref($close, -1) / $close - 1"}, output="pandas",
                        allow_lookahead=True)
    usable = int((values["f"].notna() & values["y"].notna()).sum())
    assert counts["pairs, all rows"][0] == panel.num_rows
    assert counts["pairs, usable"][0] == usable < panel.num_rows
    assert counts["pairs, usable"][1] <= counts["pairs, all rows"][1]


def test_operators_filters_and_suggests():
    code, out, _ = cli("operators", "--category", "cross_section", "--search", "rank")
    assert code == 0
    rows = [line.split()[:2] for line in out.splitlines()]
    assert ["CSRank", "cross_section"] in rows
    assert all(cat == "cross_section" for _, cat in rows)
    # The English descriptions are searched too, and shown.
    code, out, _ = cli("operators", "--search", "moving average")
    names = [line.split()[0] for line in out.splitlines()]
    assert code == 0 and {"EMA", "WMA", "TSKama"} <= set(names)
    assert "Exponential moving average" in out
    code, out, err = cli("operators", "--search", "CSRnak")
    assert (code, out) == (0, "")
    assert "did you mean CSRank" in err


def test_a_reader_that_stops_early_gets_no_traceback():
    # `vorel-factor operators | head`: the pipe is closed before anything is written.
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        proc = subprocess.run([sys.executable, "-m", "vorel_factor", "operators"],
                              stdout=write_end, stderr=subprocess.PIPE, text=True, timeout=300)
    finally:
        os.close(write_end)
    assert proc.returncode == 1
    assert proc.stderr == ""


def test_check_reports_fields_history_and_errors(tmp_path):
    formulas = tmp_path / "factors.txt"
    formulas.write_text("fwd = Ref($close, -1)\nbad = Mean($close, 5) +\n")
    code, out, err = cli("check", "mom=Mean($close, 5) / Ref($volume, 10)", "--file",
                         str(formulas))
    assert code == 1
    assert out.splitlines() == [
        "mom = Mean($close, 5) / Ref($volume, 10)",
        "  fields: close, volume; lookback 10, lookahead 0; first 10 row(s) of each instrument "
        "on a shorter history (partial windows or NaN)",
        "fwd = Ref($close, -1)",
        "  fields: close; lookback 0, lookahead 1; full history from the first row",
        "  look-ahead: reads 1 row after the current one (lookahead 1)",
        "bad = Mean($close, 5) +",
        "  error: parse error at position 17: unexpected token: End",
        "    Mean($close, 5) +",
        "    " + " " * 17 + "^",
    ]
    assert "3 formula(s): 1 with errors, 1 looking ahead" in err

    # With a panel the fields are checked against its columns; JSON for scripts.
    code, out, _ = cli("-q", "check", "--json", "--sample", "a=TResample($close, 'W', 'sum')",
                       "b=$clse")
    assert code == 1
    a, b = json.loads(out)
    assert (a["fields"], a["lookahead"], a["error"]) == (["close"], 0, None)
    assert "TResample" in a["lookahead_reason"]
    assert (b["error"], b["lookback"]) == ("field not found: clse", 0)
    assert cli("-q", "check", "b=$clse") == (0, "b = $clse\n  fields: clse; lookback 0, "
                                                 "lookahead 0; full history from the first row\n", "")


def test_compute_warns_on_the_terminal():
    code, _, err = cli("-q", "compute", *SAMPLE, "f=Ref($close, -1)")
    assert code == 0
    assert err.startswith("vorel-factor: warning: factor 'Ref($close, -1)' reads 1 row after")
    assert cli("-q", "compute", *SAMPLE, "f=Ref($close, -1)", "--allow-lookahead")[2] == ""
    code, _, err = cli("-q", "ic", *SAMPLE, "f=Ref($close, -1)")
    assert (code, err.count("vorel-factor: warning: factor 'Ref($close, -1)'")) == (0, 1)
    assert cli("-q", "ic", *SAMPLE, "f=Ref($close, -1)", "--allow-lookahead")[2] == ""


def test_version_and_a_formula_file_given_as_the_panel(tmp_path):
    import vorel_factor as vf

    assert cli("--version") == (0, f"vorel-factor {vf.__version__}\n", "")
    formulas = tmp_path / "factors.txt"
    formulas.write_text("ret5 = $close / Ref($close, 5) - 1\n")
    code, _, err = cli("compute", "-i", str(formulas), "a=$close")
    assert code == 2 and "cannot tell the format" in err


def test_compute_warns_about_row_order_and_failed_formulas_and_sort_orders_the_rows(tmp_path):
    bars = tmp_path / "bars.csv"  # b's first two days swapped
    bars.write_text("dt,symbol,close\n2024-01-02,b,2\n2024-01-01,b,1\n2024-01-03,b,3\n"
                    "2024-01-01,a,5\n2024-01-02,a,6\n")
    out = tmp_path / "out.csv"
    formulas = ["r=Ref($close, 1)", "x=ChangeInstrument('NOPE', $close)"]
    code, _, err = cli("compute", "-i", str(bars), *formulas, "-o", str(out))
    # x failed for every instrument: the results are written, and the exit code says so.
    assert code == 1, err
    assert "vorel-factor: formula error: 'x' failed for every instrument" in err
    said = [line for line in err.splitlines() if line.startswith("vorel-factor: warning: ")]
    assert len(said) == 2, err
    assert said[0].startswith("vorel-factor: warning: the rows of instrument 'b' are not in time "
                              "order (2024-01-01 comes after 2024-01-02)")
    assert said[1].startswith("vorel-factor: warning: 'x' failed for 2 of 2 instrument(s), "
                              "whose rows are NaN; the first error: instrument not found: NOPE")
    # Read as given: b's "previous" close on day 1 is day 2's.
    assert pacsv.read_csv(out).column("r").to_pylist()[2:5] == [None, 2.0, 1.0]

    code, _, err = cli("compute", "-i", str(bars), *formulas, "--sort", "-o", str(out))
    assert code == 1, err
    said = [line for line in err.splitlines() if line.startswith("vorel-factor: warning: ")]
    assert len(said) == 1 and "'x' failed for 2 of 2" in said[0], err
    got = pacsv.read_csv(out)
    assert got.column("symbol").to_pylist() == ["a", "a", "b", "b", "b"]
    assert got.column("r").to_pylist() == [None, 5.0, None, 1.0, 2.0]


def test_demo_runs():
    code, out, _ = cli("demo", "--instruments", "10", "--days", "80")
    assert code == 0
    assert "computed 9 factors" in out


@pytest.mark.parametrize("formula, message, position, marked", [
    ("$close +", "parse error at position 8: unexpected token: End", 8,
     "  $close +\n          ^"),
    # Code points, and wide characters take two columns.
    ("$成交量 + #", "parse error at position 7: unexpected character: '#'", 7,
     "  $成交量 + #\n            ^"),
    # Only the failing line of a program is shown.
    ("x = $close\ny = Foo(x)", "unknown operator: Foo", 15, "  y = Foo(x)\n      ^"),
    # A name that is part of a longer one is not the call.
    ("TSFoo($x) + Foo($x)", "unknown operator: Foo", 12, "  TSFoo($x) + Foo($x)\n              ^"),
    ("$close", "some other error", None, None),
])
def test_error_position_and_caret(formula, message, position, marked):
    assert error_position(formula, message) == position
    if position is not None:
        assert mark_position(formula, position) == marked


def test_explain_keeps_the_message_and_suggests_names():
    import vorel_factor as vf

    with pytest.raises(vf.VorelFactorError) as caught:
        vf.compute(vf.sample.generate_panel(3, 5), "CSRnak($close)")
    text = explain("CSRnak($close)", caught.value)
    assert text.startswith(caught.value.args[0] + "\n")
    assert text.endswith("did you mean CSRank or TSRank or Rank?")
    undefined = ("parse error at position 4: undefined variable or unknown operator 'csrank'; "
                 "use $name for field references")
    assert explain("1 + csrank", undefined) == \
        undefined + "\n  1 + csrank\n      ^\ndid you mean CSRank?"
    assert "did you mean" not in explain("$close +", "parse error at position 8: unexpected token: End")
    # A field written without its `$` is that field, not the nearest operator name.
    bare = ("parse error at position 5: undefined variable or unknown operator 'close'; "
            "use $name for field references")
    assert explain("Mean(close, 5)", bare).endswith("did you mean $close?")


SCHEMA = pa.schema([("dt", pa.timestamp("ns")), ("symbol", pa.string()), ("close", pa.float64()),
                    ("Volume", pa.int64()), ("name", pa.string()), ("成交量", pa.float32())])


@pytest.mark.parametrize("formula, expected", [
    # Field names ignore case, `$$` is the same field, strings are not fields.
    ("$CLOSE / $volume + $$close", None),
    ("CSExtFeature('$nope') + Feature(\"a\\\"$x\") + $close", None),
    ("$clse + 1", "field not found: clse (no column of the table provides $clse)\n"
                  "  $clse + 1\n  ^\ndid you mean $close?"),
    ("$成交量 + $成交", "field not found: 成交 (no column of the table provides $成交)\n"
                      "  $成交量 + $成交\n" + " " * 12 + "^\ndid you mean $成交量?"),
    ("1 + $name", "field not found: name (column 'name' is of type string, which formulas "
                  "cannot read: they read integer and float columns)\n  1 + $name\n      ^"),
])
def test_unknown_fields_are_named_with_the_nearest_columns(formula, expected):
    assert explain_fields(formula, SCHEMA) == expected


def test_input_files_that_are_not_what_they_seem(tmp_path):
    formulas = tmp_path / "f.txt"
    formulas.write_bytes(b"a = Mean(\xff$close, 5)\n")
    header_only = tmp_path / "empty.csv"
    header_only.write_text("dt,symbol,close\n")
    for args, text in [
        (["compute", *SAMPLE, "--file", str(formulas)], "is not UTF-8 text (byte 0xff at offset 9)"),
        (["compute", "-i", str(header_only), "a=$close"], "column 'dt' has no values: the data "
                                                            "has no rows"),
    ]:
        code, _, err = cli(*args)
        assert (code, "Traceback" in err) == (2, False), err
        assert text in err


def test_quiet_anywhere_and_warnings_name_flags(tmp_path):
    import vorel_factor as vf

    panel = tmp_path / "p.parquet"
    data = vf.sample.generate_panel(4, 10)
    pq.write_table(data.take(pa.array(list(range(data.num_rows))[::-1])), panel)
    code, _, err = cli("compute", "-i", str(panel), "a=Mean($close, 2)", "-o",
                       str(tmp_path / "o.parquet"), "-q")
    assert code == 0
    assert "Pass --sort to sort" in err and "sort=True" not in err
    assert "wrote" not in err  # -q after the command is taken
