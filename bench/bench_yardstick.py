"""Yardstick: this machine's memory bandwidth and plain hand-written loops against a plan's call.

    python3 bench/bench_yardstick.py                           # Alpha101 on 500 x 600
    python3 bench/bench_yardstick.py --profile                 # ... with perf, per operator family
                                        # (module installed with --config-settings=install.strip=false)
    python3 bench/bench_yardstick.py --instruments 2000 --days 2500 --reps 1 --profile
    python3 bench/bench_yardstick.py --workload peers          # the 32-factor workload instead
    python3 bench/bench_yardstick.py --quick                   # a small run that checks it works
    python3 bench/bench_yardstick.py --regather --instruments 2000 --days 1000

In one run:
1. the yardstick (bench/cpp/yardstick/yardstick.cpp, compiled here with -O3 -march=native
   -ffp-contract=off): STREAM copy / scale / add / triad over arrays far larger than the caches,
   one thread (pinned) and two; and, pinned to one CPU, what a plain loop costs per element on a
   panel of the run's shape: an element-wise step, rolling sums, a rolling correlation, a window
   rank and maximum, the date-major matrix there and back, a per-date rank (std::sort, a
   byte-radix sort of 64-bit keys, and of float keys with the ties of the rounding put right)
   and a per-date scale;
2. the plan's call pinned to one CPU (a subprocess that sets its affinity before the module
   loads), median of --reps calls after a warm-up, and `$close` alone (the fixed cost); what it
   must touch: fields read x rows in, factors x rows out, the merged plan's nodes per operator
   family (from `Plan.explain()`);
3. a floor: the bytes in and out at the measured bandwidth, plus for every node of the plan the
   yardstick loop of its family over every row, against the measured ns per cell x factor and
   the 25 ns goal;
4. with --profile, `perf record` (DWARF call stacks) of those same calls, each sample given to
   the operator family of the first frame from the leaf that names one (memmove / memset go to
   their caller), shown beside that family's floor.

Figures are CPU seconds of the pinned process (the steadier measure on a shared machine); wall
times are printed beside them. The machine is shared: quote the load printed with every run and
compare figures within one run.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from collections import Counter, defaultdict
from pathlib import Path

import pyarrow as pa

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
SOURCE = HERE / "cpp" / "yardstick" / "yardstick.cpp"
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE / "alpha101"))

GOAL_NS = 25.0

# Operator families of the merged plan's nodes, with the yardstick loop each is costed at. Nodes
# of an operator missing here count as element-wise (printed, so the table can be extended).
NODE_FAMILIES = {
    "Corr/Cov": (("Corr", "Cov", "Slope", "Rsquare", "Resi"), "rolling_corr20"),
    "rolling sums": (("Sum", "Mean", "Delta", "Ref", "tsdecaylinear", "tsprod", "EMA", "WMA"),
                     "rolling_sum20"),
    "rolling moments": (("Std", "Var", "Skew", "Kurt"), "rolling_std20"),
    "rolling order": (("Rank", "Quantile", "Med"), "ts_rank10"),
    "rolling extrema": (("Max", "Min", "IdxMax", "IdxMin"), "rolling_max20"),
    "cross-section rank": (("CSRank",), "cs_rank_best"),
    "cross-section other": (("CSScale", "csneutralize", "CSZscore", "CSMean", "CSNeutralize"),
                            "cs_scale"),
}
CROSS_SECTION_FAMILIES = ("cross-section rank", "cross-section other")

# Profile families: the first frame from a sample's leaf that matches one of these names it.
PROFILE_RULES = [
    ("allocator / page faults",
     r"^(malloc|_int_malloc|_int_free|cfree|free|__libc_malloc|__libc_free|unlink_chunk|"
     r"malloc_consolidate|sysmalloc|operator new|operator delete|tcache|__munmap|__mmap|"
     r"mmap64|munmap)|clear_page|page_fault|handle_mm_fault|do_anonymous_page|__handle_mm|"
     r"folio|memcg|lruvec|zap_|unmap_page|__pte|alloc_pages|rmqueue|mas_|vma_|sys_munmap|"
     r"sys_madvise|sys_mmap|sys_brk|do_madvise|vm_munmap|tlb_finish|free_pages|"
     r"release_pages"),
    ("rolling order", r"counted_rank|window_rank|sorted_window|SortedWindow|quantile|"
                      r"window_quantile|order_stats"),
    ("rolling extrema", r"window_(max|min|argmax|argmin)|extrema|Extrema|MonotoneDeque"),
    ("Corr/Cov", r"window_corr|window_cov|PairWindow|window_slope|window_rsquare|"
                 r"window_resi|regression"),
    ("date matrix", r"DateMatrix::(fill|read)|date_matrix|transpose"),
    ("cross-section rank", r"radix|tolerant_ranks|rank_date|cs::.*rank"),
    ("cross-section other", r"DateMatrix::for_each_date|cs::|cs_stats|eval_cross_section|"
                            r"neutral|group_cross|CSScale|apply_root|write_root|build_shared"),
    ("rolling sums / moments", r"SumWindow|window_sum|window_mean|window_std|window_var|"
                               r"window_shift|window_delta|decay_linear|ByMoments|Moments|"
                               r"window_prod|ewm|window_ewm|window_"),
    ("element-wise", r"eval_fused|fused|eval_binary|eval_unary|eval_if|combine_|apply_binary|"
                     r"apply_unary|sign_of|ieee754|^pow|^log|^exp|signed_power|eval_not"),
    ("intake / export", r"GatheredColumn|RowLayout|DateIndex|number_keys|intake|by_date|"
                        r"export|to_arrow|arrow::|Arrow|written_rows|FactorData|Panel|unicode|"
                        r"TableIntake|result_table"),
    ("plan bookkeeping", r"NodeMemo|Workspace|vorel::evaluate|Value::|_Hashtable|_Map_base|"
                         r"_Sp_counted|vector<|ExprNode|eval_field|eval_named_field|tbb|"
                         r"parallel_for"),
]
TRANSPARENT = re.compile(r"^(__)?mem(move|cpy|set)|^\[unknown\]$|@plt$|^_start$")
PYTHON_DSO = re.compile(r"libpython|/python3|python3\.\d+$")

# Profile family -> the node families its floor is made of (date matrix: every cross-section).
PROFILE_FLOOR = {
    "Corr/Cov": ("Corr/Cov",),
    "rolling sums / moments": ("rolling sums", "rolling moments"),
    "rolling order": ("rolling order",),
    "rolling extrema": ("rolling extrema",),
    "cross-section rank": ("cross-section rank",),
    "cross-section other": ("cross-section other",),
    "element-wise": ("element-wise",),
}


def load() -> str:
    one, five, fifteen = os.getloadavg()
    return f"load average {one:.2f} / {five:.2f} / {fifteen:.2f} (1 / 5 / 15 min) on " \
           f"{os.cpu_count()} CPUs"


# --------------------------------------------------------------------------------------------
# the yardstick program


def build_yardstick(out_dir: Path) -> Path:
    exe = out_dir / "yardstick"
    if exe.exists() and exe.stat().st_mtime >= SOURCE.stat().st_mtime:
        return exe
    out_dir.mkdir(parents=True, exist_ok=True)
    cxx = os.environ.get("CXX") or shutil.which("c++") or "g++"
    subprocess.run(["nice", cxx, "-std=c++20", "-O3", "-march=native", "-ffp-contract=off",
                    "-pthread", str(SOURCE), "-o", str(exe)], check=True)
    return exe


def pinned(cpu: int):
    return lambda: os.sched_setaffinity(0, {cpu})


def run_yardstick(exe: Path, args: list[str], cpu: int | None) -> list[dict]:
    out = subprocess.run([str(exe), *args], capture_output=True, text=True, check=True,
                         preexec_fn=None if cpu is None else pinned(cpu))
    if out.stderr.strip():
        print("  yardstick: " + out.stderr.strip())
    return [json.loads(line) for line in out.stdout.splitlines() if line.startswith("{")]


def measure_machine(exe: Path, args, cpu: int) -> dict:
    stream = []
    for threads in (1, 2):
        stream += run_yardstick(exe, ["stream", "--mib", str(args.mib), "--threads",
                                      str(threads), "--reps", str(args.stream_reps)],
                                cpu if threads == 1 else None)
    sweep = [] if args.quick else run_yardstick(
        exe, ["sweep", "--mib", str(min(args.mib, 256)), "--reps", "3"], cpu)
    kernels = run_yardstick(exe, ["kernels", "--instruments", str(args.instruments),
                                  "--days", str(args.days), "--reps", "15"], cpu)
    kernels = {k["op"]: k["ns_per_element"] for k in kernels}
    kernels["cs_rank_best"] = min(kernels["cs_rank_sort"], kernels["cs_rank_radix"],
                                  kernels["cs_rank_float_key"])
    return {"stream": stream, "sweep": sweep, "kernels": kernels}


# --------------------------------------------------------------------------------------------
# the plan's call, in a pinned child


def workload_formulas(workload: str) -> tuple[list[str], list[str]]:
    if workload == "alpha101":
        import bench_alpha101

        alphas, _ = bench_alpha101.expressible(bench_alpha101.read_alphas())
        return list(alphas), list(alphas.values())
    from peers import workload as peers

    return list(peers.NAMES), list(peers.FORMULAS)


def make_panel(workload: str, instruments: int, days: int) -> pa.Table:
    if workload == "alpha101":
        import bench_alpha101

        return bench_alpha101.make_panel(instruments, days)
    from panel_gen import generate_panel

    return generate_panel(instruments, days)


def node_families(plan) -> dict:
    """The merged plan's nodes per family, from its explanation."""
    text = plan.explain()
    head = text.splitlines()[0]
    m = re.search(r"(\d+) nodes as written, (\d+) after merging, (\d+) shared", head)
    fields = set(plan.fields)
    families, unknown = Counter(), Counter()
    by_op = {op: fam for fam, (ops, _) in NODE_FAMILIES.items() for op in ops}
    for line in text.splitlines()[1:]:
        node = re.match(r"#\d+\s+(\S+)", line)
        if not node:
            continue
        op = node.group(1)
        if op in fields:
            families["field"] += 1
        elif re.fullmatch(r"[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?", op):
            families["constant"] += 1
        elif op in by_op:
            families[by_op[op]] += 1
        else:
            families["element-wise"] += 1
            if not re.fullmatch(r"[-+*/<>=!]+|If|Sign|Abs|Neg|Log|Exp|Sqrt|Power|signedpower|"
                                r"Less|Greater|Or|And|Not|\*\*", op):
                unknown[op] += 1
    return {"written": int(m.group(1)) if m else None, "merged": int(m.group(2)) if m else None,
            "shared": int(m.group(3)) if m else None, "families": dict(families),
            "counted as element-wise": dict(unknown)}


def child(args) -> None:
    """Pinned before the module loads: time the plan's call and `$close` alone."""
    os.sched_setaffinity(0, {args.cpu})
    import warnings

    import bench_alpha101
    import vorel_factor as vf

    with pa.OSFile(args.panel, "rb") as f:
        table = pa.ipc.open_file(f).read_all()
    names, formulas = workload_formulas(args.workload)
    plan = vf.compile(formulas, names=names)
    close = vf.compile(["$close"])
    warnings.simplefilter("ignore")

    def timed(fn, reps):
        wall, cpu = bench_alpha101.timed(fn, reps)  # medians
        return {"wall": wall, "cpu": cpu}

    plan.compute(table)
    close.compute(table)
    out = {"rows": table.num_rows, "factors": len(formulas), "fields": list(plan.fields),
           "plan": node_families(plan), "close": timed(lambda: close.compute(table), 3)}
    if args.wait_for_profiler:
        print("ready", flush=True)
        sys.stdin.readline()
    out["call"] = timed(lambda: plan.compute(table), args.reps)
    print(json.dumps(out), flush=True)


def regather(args) -> None:
    """n nested cross-sections of `$close`, rows by date against rows by symbol, pinned: a
    difference that grows with n is `$close` gathered again for every pass over the
    instruments."""
    os.sched_setaffinity(0, {args.cpu})
    import warnings

    import bench_alpha101
    import vorel_factor as vf
    from panel_gen import generate_panel

    warnings.simplefilter("ignore")
    by_date = generate_panel(args.instruments, args.days)
    by_symbol = by_date.sort_by([("symbol", "ascending"), ("dt", "ascending")])
    print(f"{load()}; {args.instruments} x {args.days}, one core, best of 5, CPU")
    for n in (1, 4, 16):
        plan = vf.compile([f"CSRank($close * {k + 1}) + 0" for k in range(n)])
        best = {}
        for name, table in (("date", by_date), ("symbol", by_symbol)):
            plan.compute(table)
            best[name] = min(bench_alpha101.timed(lambda: plan.compute(table), 1)[1]
                             for _ in range(5))
        print(f"  {n:2d} nested CSRank($close * k) + 0: by date {best['date'] * 1e3:7.1f} ms, "
              f"by symbol {best['symbol'] * 1e3:7.1f} ms, difference "
              f"{(best['date'] - best['symbol']) * 1e3:6.1f} ms", flush=True)
    print(load())


def run_child(args, panel: Path, profile_to: Path | None) -> dict:
    cmd = [sys.executable, str(Path(__file__).resolve()), "--child", "--panel", str(panel),
           "--workload", args.workload, "--reps", str(args.reps), "--cpu", str(args.cpu)]
    if profile_to is None:
        out = subprocess.run(cmd, capture_output=True, text=True, check=True)
        return json.loads(out.stdout.strip().splitlines()[-1])
    # The profiler attaches after the warm-up, so the samples are the measured calls only.
    proc = subprocess.Popen(cmd + ["--wait-for-profiler"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    assert proc.stdout.readline().strip() == "ready"
    perf = subprocess.Popen(["perf", "record", "-q", "-F", str(args.frequency), "--call-graph",
                             "dwarf,16384", "-p", str(proc.pid), "-o", str(profile_to)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    time.sleep(1.0)
    proc.stdin.write("go\n")
    proc.stdin.flush()
    line = proc.stdout.read().strip().splitlines()[-1]
    proc.wait()
    perf.wait()
    return json.loads(line)


# --------------------------------------------------------------------------------------------
# the profile, per operator family


def classify(frames: list[tuple[str, str]]) -> tuple[str, str]:
    """frames: (symbol, dso) from the leaf up. The family and the frame that named it."""
    if not frames:
        return "other", "?"
    kernel_leaf = None
    for sym, dso in frames:
        if TRANSPARENT.search(sym):
            continue
        in_kernel = "kernel" in dso
        if in_kernel or kernel_leaf is None:
            for family, pattern in PROFILE_RULES:
                if re.search(pattern, sym) and (family == "allocator / page faults"
                                                or not in_kernel):
                    return family, sym
        if in_kernel:
            # Locks and page lists: look further up for the fault or the call that led here.
            kernel_leaf = kernel_leaf or sym
            continue
        if kernel_leaf is not None:
            return "kernel other", kernel_leaf
        if PYTHON_DSO.search(dso) and "_vorel_factor" not in dso:
            return "Python", sym
    if kernel_leaf is not None:
        return "kernel other", kernel_leaf
    leaf_sym, leaf_dso = frames[0]
    return ("Python" if PYTHON_DSO.search(leaf_dso) else "other"), leaf_sym


def short(symbol: str) -> str:
    """A symbol without template arguments and parameters, to name it in a table."""
    depth, out = 0, []
    for ch in symbol:
        if ch in "<(":
            depth += 1
        elif ch in ">)":
            depth -= 1
        elif depth == 0:
            out.append(ch)
    return "".join(out).replace("vorel::", "").replace("(anonymous namespace)::", "")[:60]


def module_has_symbols() -> bool:
    """Whether the installed module kept its symbol table: a stripped one (pip's default) names
    only its exported functions, and the samples of everything else go unnamed."""
    import importlib.util

    module = importlib.util.find_spec("vorel_factor._vorel_factor")
    out = subprocess.run(["nm", module.origin], capture_output=True, text=True)
    return out.returncode == 0 and "no symbols" not in out.stderr


def profile_families(data: Path) -> tuple[Counter, dict]:
    out = subprocess.run(["perf", "script", "-i", str(data), "-F", "ip,sym,dso", "--no-inline"],
                         capture_output=True, text=True, check=True).stdout
    families, named_by = Counter(), defaultdict(Counter)
    frame = re.compile(r"^\s*[0-9a-f]+\s+(.*?)\s+\((.*)\)\s*$")
    for block in out.split("\n\n"):
        frames = []
        for line in block.splitlines():
            m = frame.match(line)
            if m:
                frames.append((re.sub(r"\+0x[0-9a-f]+$", "", m.group(1)), m.group(2)))
        if not frames:
            continue
        family, symbol = classify(frames)
        families[family] += 1
        named_by[family][short(symbol)] += 1
    return families, named_by


# --------------------------------------------------------------------------------------------
# the floor and the report


def best_bandwidth(machine: dict, threads: int, key: str = "gb_per_s_cpu") -> dict:
    return {s["op"]: s[key] for s in machine["stream"] if s["threads"] == threads}


def floors(result: dict, machine: dict) -> dict:
    """ns per cell x factor each node family's yardstick loops cost, and the bytes in and out."""
    rows, factors = result["rows"], result["factors"]
    kernels = machine["kernels"]
    fam = result["plan"]["families"]
    per = {}
    for name, (_, kernel) in NODE_FAMILIES.items():
        per[name] = fam.get(name, 0) * kernels[kernel] / factors
    # Element-wise steps as a fused chain computes them (three steps per pass over the rows).
    per["element-wise"] = fam.get("element-wise", 0) * kernels["chain3"] / 3 / factors
    cross = sum(fam.get(f, 0) for f in CROSS_SECTION_FAMILIES)
    per["date matrix"] = cross * kernels["date_matrix"] / factors
    # Bytes a plan must move: every field it reads and the timestamps in, every factor out.
    triad = best_bandwidth(machine, 1)["triad"]
    bytes_moved = rows * 8 * (len(result["fields"]) + 1 + factors)
    per["intake / export"] = bytes_moved / (triad * 1e9) / (rows * factors) * 1e9
    return {"per": per, "bytes": bytes_moved, "triad_gb_s": triad}


def report(args, machine: dict, result: dict, profile: Counter | None, loads) -> str:
    rows, factors = result["rows"], result["factors"]
    cells = rows * factors
    lines = [f"{args.workload} on {args.instruments} x {args.days} (rows by {args.order}): "
             f"{rows:,} rows, "
             f"{factors} factors, fields read {', '.join(result['fields'])}",
             f"{loads[0]} (start); {loads[1]} (end)"]
    lines.append("memory bandwidth (STREAM, %d MiB per array; GB/s by CPU time, by wall):"
                 % args.mib)
    for threads in (1, 2):
        cpu, wall = best_bandwidth(machine, threads), best_bandwidth(machine, threads, "gb_per_s")
        lines.append(f"  {threads} thread{'s' if threads > 1 else ' '}: " + ", ".join(
            f"{op} {cpu[op]:.1f} / {wall[op]:.1f}" for op in ("copy", "scale", "add", "triad")))
    if machine["sweep"]:
        lines.append("  triad by array size (one thread, GB/s by CPU time): " + ", ".join(
            f"{s['kib_per_array'] // 1024 or s['kib_per_array']}"
            f"{' MiB' if s['kib_per_array'] >= 1024 else ' KiB'} {s['gb_per_s_cpu']:.0f}"
            for s in machine["sweep"]))
    lines.append(f"plain loops on {args.instruments} x {args.days}, one core, ns per element "
                 "(CPU): " + ", ".join(f"{k} {v:.2f}" for k, v in machine["kernels"].items()))
    plan = result["plan"]
    lines.append(f"plan: {plan['written']} nodes as written, {plan['merged']} after merging, "
                 f"{plan['shared']} shared; per family: " + ", ".join(
                     f"{k} {v}" for k, v in sorted(plan["families"].items(), key=lambda kv: -kv[1])))
    if plan["counted as element-wise"]:
        lines.append("  counted as element-wise: " + ", ".join(
            f"{k} {v}" for k, v in plan["counted as element-wise"].items()))
    call, close = result["call"], result["close"]
    ns_cpu = call["cpu"] / cells * 1e9
    fixed = close["cpu"] / cells * 1e9
    lines.append(f"call on one core: {call['cpu']:.3f} s CPU ({call['wall']:.3f} s wall), "
                 f"{ns_cpu:.1f} ns per cell x factor of CPU ({call['wall'] / cells * 1e9:.1f} "
                 f"wall); `$close` alone {close['cpu'] * 1e3:.1f} ms CPU = {fixed:.1f} ns per "
                 f"cell x factor; goal {GOAL_NS:.0f}")
    fl = floors(result, machine)
    floor_total = sum(fl["per"].values())
    lines.append(f"floor: {fl['bytes'] / 2**20:,.0f} MiB in and out at {fl['triad_gb_s']:.1f} "
                 f"GB/s = {fl['per']['intake / export']:.2f} ns per cell x factor; the plan's "
                 f"nodes as plain loops {floor_total - fl['per']['intake / export']:.1f}; total "
                 f"{floor_total:.1f} ns per cell x factor: the call is {ns_cpu / floor_total:.1f}x "
                 f"the floor, the goal {GOAL_NS / floor_total:.1f}x")
    total_samples = sum(profile.values()) if profile else 0
    lines.append("")
    head = "| family | floor (ns per cell x factor) |"
    if profile:
        head += (" share of the call's samples | measured (ns per cell x factor) | measured / "
                 "floor | best known |")
    lines.append(head)
    lines.append("|---|---:|" + ("---:|---:|---:|---:|" if profile else ""))
    best_total = 0.0
    order = list(PROFILE_FLOOR) + ["date matrix", "intake / export"]
    if profile:
        order += [f for f, _ in profile.most_common() if f not in order]
    for family in order:
        floor = sum(fl["per"].get(n, 0) for n in PROFILE_FLOOR.get(family, (family,)))
        row = f"| {family} | {floor:.2f} |"
        if profile:
            share = profile.get(family, 0) / total_samples
            measured = share * ns_cpu
            ratio = f"{measured / floor:.1f}x" if floor > 0.005 else "-"
            # Where our kernel already beats the plain loop, the plain loop is no floor.
            best = min(floor, measured)
            best_total += best
            row += f" {share * 100:.1f} % | {measured:.1f} | {ratio} | {best:.2f} |"
        lines.append(row)
    lines.append(f"| total | {floor_total:.1f} |" + (
        f" 100 % ({total_samples} samples) | {ns_cpu:.1f} | {ns_cpu / floor_total:.1f}x | "
        f"{best_total:.1f} |" if profile else ""))
    if profile:
        lines.append(f"best known floor (per family the faster of the plain loop and ours, "
                     f"nothing else): {best_total:.1f} ns per cell x factor; the call is "
                     f"{ns_cpu / best_total:.1f}x that, the goal {GOAL_NS / best_total:.1f}x")
    return "\n".join(lines)


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--instruments", type=int, default=500)
    p.add_argument("--days", type=int, default=600)
    p.add_argument("--reps", type=int, default=3, help="measured calls (median)")
    p.add_argument("--workload", choices=("alpha101", "peers"), default="alpha101")
    p.add_argument("--mib", type=int, default=512, help="MiB per STREAM array (three arrays)")
    p.add_argument("--stream-reps", type=int, default=5)
    p.add_argument("--cpu", type=int, default=1, help="the CPU the one-core runs are pinned to")
    p.add_argument("--order", choices=("date", "symbol"), default="date",
                   help="the panel's rows by date then symbol (as generated: fields gathered "
                        "per instrument) or by symbol then date (read in place)")
    p.add_argument("--profile", action="store_true", help="perf record the measured calls")
    p.add_argument("--frequency", type=int, default=0, help="perf samples per second")
    p.add_argument("--keep", type=Path, help="keep the perf data and the yardstick here")
    p.add_argument("--quick", action="store_true", help="a small run: 100 x 250, 64 MiB arrays")
    p.add_argument("--json", type=Path, help="also write every figure to this file")
    p.add_argument("--regather", action="store_true",
                   help="only: 1, 4 and 16 nested cross-sections of $close, rows by date "
                        "against rows by symbol (is a field gathered again for every pass?)")
    p.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--panel", help=argparse.SUPPRESS)
    p.add_argument("--wait-for-profiler", action="store_true", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.child:
        child(args)
        return
    if args.regather:
        regather(args)
        return
    if args.quick:
        args.instruments, args.days, args.mib, args.reps, args.stream_reps = 100, 250, 64, 1, 2
    if args.profile and not shutil.which("perf"):
        sys.exit("--profile needs perf")
    if args.profile and shutil.which("nm") and not module_has_symbols():
        print("note: the module is stripped, so most of a profile goes unnamed; for one by "
              "family install it with `pip install --config-settings=install.strip=false .`")

    with tempfile.TemporaryDirectory() as tmp:
        work = args.keep or Path(tmp)
        work.mkdir(parents=True, exist_ok=True)
        exe = build_yardstick(work)
        loads = [load()]
        print(f"{loads[0]}; measuring the machine ...", flush=True)
        machine = measure_machine(exe, args, args.cpu)
        print(f"generating {args.workload}'s panel {args.instruments} x {args.days} ...",
              flush=True)
        panel = work / "panel.arrow"
        table = make_panel(args.workload, args.instruments, args.days)
        if args.order == "symbol":
            table = table.sort_by([("symbol", "ascending"), ("dt", "ascending")])
        with pa.OSFile(str(panel), "wb") as f, pa.ipc.new_file(f, table.schema) as w:
            w.write_table(table)
        del table
        print("the call on one core ...", flush=True)
        profile = None
        if args.profile:
            if not args.frequency:  # about 5,000 samples whatever the panel
                factors = len(workload_formulas(args.workload)[1])
            args.frequency = max(49, min(999, int(5000 / max(
                1.0, args.reps * args.instruments * args.days * factors * 5e-8))))
            data = work / "perf.data"
            result = run_child(args, panel, data)
            print("reading the profile ...", flush=True)
            profile, named_by = profile_families(data)
        else:
            result = run_child(args, panel, None)
        loads.append(load())
        text = report(args, machine, result, profile, loads)
        print("\n" + text)
        if profile:
            total = sum(profile.values())
            print("\nwhat each family holds (the frames that named it, % of all samples):")
            for family, _ in profile.most_common():
                print(f"  {family}: " + "; ".join(
                    f"{sym} {n / total * 100:.1f}" for sym, n in named_by[family].most_common(5)))
        if args.json:
            args.json.write_text(json.dumps({"machine": machine, "call": result,
                                             "profile": dict(profile or {}), "loads": loads,
                                             "profile_symbols": {f: dict(c.most_common(20))
                                                                 for f, c in named_by.items()}
                                             if profile else {}},
                                            indent=1))


if __name__ == "__main__":
    main()
