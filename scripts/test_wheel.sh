#!/usr/bin/env bash
# Builds the wheel, installs it into a fresh virtual environment and runs a formula there with
# the system's compiler, TBB and fmt hidden from the loader, so the wheel must carry all it needs.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

bash "$root/scripts/build_wheel.sh" "$work/dist" >/dev/null
wheel="$(ls "$work"/dist/vorel_factor-*.whl)"
echo "wheel: $(basename "$wheel") ($(du -k "$wheel" | cut -f1) KiB)"
python3 - "$wheel" <<'PY'
import sys, zipfile
names = zipfile.ZipFile(sys.argv[1]).namelist()
libs = [n for n in names if n.startswith("vorel_factor.libs/")]
print("bundled:", ", ".join(libs) or "nothing")
assert any("libtbb" in n for n in libs), "libtbb is not in the wheel"
PY

start=$(date +%s.%N)
python3 -m venv "$work/venv"
"$work/venv/bin/python" -m pip install -q --disable-pip-version-check "$wheel"
installed=$(date +%s.%N)

module="$("$work/venv/bin/python" -c 'import vorel_factor._vorel_factor as m; print(m.__file__)')"
case "$module" in "$work/venv/"*) ;; *) echo "module imported from $module"; exit 1 ;; esac
echo "ldd of the installed module:"
ldd "$module" | sed 's/^/  /'
if ldd "$module" | grep -q "not found"; then echo "unresolved libraries"; exit 1; fi
if ldd "$module" | grep -E "lib(tbb|fmt)" | grep -v "$work/venv/" | grep -q .; then
  echo "TBB or fmt resolved outside the wheel"; exit 1
fi

# What a newcomer does first with the wheel alone (pyarrow and numpy are its only
# dependencies): a formula, the README's first Python lines, the command line, and the paths
# that need an extra, which must name it instead of failing with a traceback.
cat > "$work/first_steps.py" <<'PY'
import datetime as dt
import pyarrow as pa
import vorel_factor as vf
days = [dt.datetime(2024, 1, 1) + dt.timedelta(days=d) for d in range(60)]
rows = [(f"S{s:02d}", d) for s in range(20) for d in days]
table = pa.table({"dt": pa.array([d for _, d in rows], pa.timestamp("s")),
                  "symbol": [s for s, _ in rows],
                  "close": [10.0 + (i * 37 % 101) / 10 for i in range(len(rows))]})
out = vf.compute(table, {"gap": "Mean($close, 5) / $close - 1",
                         "rank": "CSRank(TSRsi($close, 14))"})
assert out.num_rows == 1200 and out.column("gap").null_count == 0
print("formula ran:", out.num_rows, "rows,", len(vf.get_operators()), "operators")
for call, extra in [(lambda: vf.compute(table, {"x": "$close"}, output="pandas"), "pandas"),
                    (lambda: vf.analyze_ic(table, "$close").plot(), "plot")]:
    try:
        call()
    except ImportError as e:
        assert f"vorel_factor[{extra}]" in str(e), e
    else:
        print(f"(the {extra} extra is installed: its path ran)")
print("missing extras are named")
PY
# The first ```python block of the README, as a newcomer pastes it.
python3 - "$root/README.md" > "$work/readme_first.py" <<'PY'
import re, sys
print(re.search(r"```python\n(.*?)```", open(sys.argv[1], encoding="utf-8").read(), re.S)[1])
PY
cat > "$work/first_steps.sh" <<'SH'
set -e
cd "$WORK"
"$VENV/bin/python" first_steps.py
"$VENV/bin/python" readme_first.py > readme.out
echo "README's first lines ran ($(wc -l < readme.out) lines printed)"
cli="$VENV/bin/vorel-factor"
"$cli" --help > /dev/null
"$cli" compute --sample --instruments 20 --days 60 "ret5=\$close / Ref(\$close, 5) - 1" -o f.parquet
"$cli" compute -i f.parquet "r=CSRank(\$ret5)" > /dev/null
"$cli" ic -i f.parquet "r=\$ret5" --label "Ref(\$ret5, -1)" > /dev/null
"$cli" check "m=Mean(\$close, 5)" > /dev/null
"$cli" operators --search rank > /dev/null
status=0; "$cli" ic -i f.parquet "r=\$ret5" --label "Ref(\$ret5, -1)" --report r.html > /dev/null 2> err.txt || status=$?
if [ "$status" != 0 ] && { ! grep -q "vorel_factor\[plot\]" err.txt || grep -q Traceback err.txt; }; then
  cat err.txt; exit 1
fi
echo "command line ran: compute, ic, check, operators"
SH
hide=()
for lib in /usr/lib/x86_64-linux-gnu/lib{tbb,fmt}*.so*; do
  [ -f "$lib" ] && hide+=("$lib")
done
if [ "$(id -u)" = 0 ] && unshare --mount true 2>/dev/null; then
  # In a private mount namespace the system TBB/fmt libraries read as empty files and the
  # headers and compilers are gone; nothing changes outside it.
  script='set -e
    for f in "$@"; do mount --bind /dev/null "$f"; done
    for d in /usr/include /usr/lib/gcc; do [ -d "$d" ] && mount -t tmpfs none "$d"; done
    for c in /usr/bin/g++* /usr/bin/gcc* /usr/bin/c++ /usr/bin/cc /usr/bin/clang*; do
      if [ -e "$c" ]; then mount --bind /dev/null "$(readlink -f "$c")"; fi
    done
    if command -v g++ >/dev/null && g++ --version >/dev/null 2>&1; then exit 3; fi
    if "$PY" -c "import ctypes; ctypes.CDLL(\"libtbb.so.12\")" 2>/dev/null; then exit 4; fi
    bash "$WORK/first_steps.sh"'
  PY="$work/venv/bin/python" VENV="$work/venv" WORK="$work" unshare --mount sh -c "$script" hide "${hide[@]}"
  echo "ran with ${#hide[@]} system TBB/fmt libraries, /usr/include and the compilers hidden"
else
  VENV="$work/venv" WORK="$work" bash "$work/first_steps.sh"
  echo "could not hide system libraries (needs root and unshare): checked with ldd only"
fi
done_at=$(date +%s.%N)
python3 -c "import sys; a,b,c = map(float, sys.argv[1:]); print(f'fresh venv + install: {b-a:.1f} s, first run: {c-b:.1f} s')" \
  "$start" "$installed" "$done_at"
