"""Operators of your own, written in Python and compiled by numba: `register_operator`.

    >>> import numpy as np
    >>> import vorel_factor as vf
    >>> def mean_window(w):
    ...     return np.mean(w)
    >>> vf.register_operator("MyMean", mean_window, kind="window")
    >>> vf.compute(panel, {"m": "CSRank(MyMean($close, 20))"})

The function is compiled in nopython mode into a C-callable kernel that the engine's worker
threads call without the interpreter lock, so it runs in parallel at native speed. Once
registered, the name works wherever a catalogue operator does: formulas, `check`, `compile`,
`get_operators()` (category "user_defined"), the chunked and Dask modes (a plan carries its
user operators to the workers) and the command line (`--operators my_ops.py`).

Needs numba (the `vorel_factor[udf]` extra).
"""

from __future__ import annotations

import ctypes
import inspect
import re
import threading
import uuid
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any

from . import _vorel_factor

__all__ = ["register_operator", "unregister_operator"]

KINDS = ("elementwise", "window", "pair_window", "cross_section")
_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\Z")
_INSTALL = "pip install 'vorel_factor[udf]'"
# The series a window kind reads before its parameters.
_WINDOW_SERIES = {"window": 1, "pair_window": 2}
# What the registration check runs the function on: a short positive series, window 3.
_TRIAL = (1.0, 2.5, 3.0, 0.5, 4.0, 2.0, 1.5, 3.5)
_TRIAL_WINDOW = 3


@dataclass(frozen=True)
class Registration:
    """One registered operator as `register_operator` received it (what a plan ships to other
    processes, which register it again there)."""
    name: str
    func: Callable
    kind: str
    params: tuple[tuple[str, float | None], ...]
    description: str
    token: str  # one per call of register_operator, kept where a plan registers it again


_LOCK = threading.Lock()
_ENSURE_LOCK = threading.Lock()
_REGISTERED: dict[str, Registration] = {}  # lookup key (lower case) -> registration
# Every compiled kernel ever handed to the engine: compiled formulas may still call an earlier
# definition of a replaced name, so none is ever released.
_KEEP_ALIVE: list[Any] = []


def register_operator(name: str, func: Callable, kind: str = "elementwise",
                      params: Sequence[str | tuple[str, float]] = (),
                      description: str = "") -> None:
    """Registers `func` as the operator `name`, usable in every formula from now on.

    kind: how the engine calls `func`, per instrument unless said otherwise:
      "elementwise"   func(x1, ..., xk, *params) -> float, once per row, over the row's values
                      of the k series arguments: `Name($x1, ..., $xk, *params)`.
      "window"        func(window, *params) -> float, once per row, over the window of the
                      series ending at that row (a numpy array, oldest first; NaN included;
                      shorter at the start, as the built-in windows are; window 0 means all
                      rows so far): `Name($x, window, *params)`.
      "pair_window"   func(wx, wy, *params) -> float, the same over two aligned series:
                      `Name($x, $y, window, *params)`.
      "cross_section" func(x1, ..., xk, *params) -> array, once per date, over that date's
                      values of every instrument (numpy arrays of one length, a copy the
                      function may change), returning one value per instrument:
                      `Name($x1, ..., $xk, *params)`.
    params: names of the constant parameters, the function's last arguments, each a name or a
        (name, default) pair; a parameter with a default may be left out of a call. A
        parameter reads its argument's value at the instrument's first row (a literal, usually).
    description: the catalogue's text for the operator (default: its signature).

    `func` is a plain Python function (or a numba dispatcher) that numba compiles in nopython
    mode. Registration compiles it and runs it on a short series first, and refuses with the
    reason a name of the catalogue, a function numba cannot compile, a wrong number of
    arguments, or a cross-section whose result has another length. At run time an exception inside the function
    makes that instrument's value NaN (that date's, for a cross-section), as a failing built-in
    operator does; a NaN returned is a value like any other. A window function must not write
    into its window (that is the input data): registration refuses one that does on the trial.

    Registering a name again replaces the operator for formulas compiled from then on.
    """
    _register(name, func, kind, params, description, uuid.uuid4().hex)


def _register(name, func, kind, params, description, token: str) -> None:
    if not isinstance(name, str) or not _NAME.match(name):
        raise ValueError(f"operator name must be letters, digits and underscores, not "
                         f"starting with a digit, got {name!r}")
    if kind not in KINDS:
        raise ValueError(f"kind must be one of {', '.join(map(repr, KINDS))}, got {kind!r}")
    param_list = _params(params)
    if not isinstance(description, str):
        raise TypeError(f"description must be a str, not {type(description).__name__}")
    if not callable(func):
        raise TypeError(f"func must be a function, not {type(func).__name__}")
    numba = _numba()
    py_func = getattr(func, "py_func", func)  # a numba dispatcher: its Python function
    series = _series_count(name, py_func, kind, len(param_list))
    kernel = _compile(numba, name, py_func, kind, series, len(param_list))
    defaults = [default for _, default in param_list]
    _trial(name, kernel, kind, series, defaults)
    text = description or _signature(name, kind, series, param_list)
    with _LOCK:
        _vorel_factor._register_user_operator(
            name, kind, series, [p for p, _ in param_list], defaults, kernel.address, text)
        _KEEP_ALIVE.append(kernel)
        _REGISTERED[name.lower()] = Registration(name, func, kind, tuple(param_list), description,
                                                 token)


def unregister_operator(name: str) -> bool:
    """Removes the user operator `name` from formulas compiled from now on (plans compiled
    before keep it); returns whether there was one."""
    if not isinstance(name, str):
        raise TypeError(f"name must be a str, not {type(name).__name__}")
    with _LOCK:
        removed = _vorel_factor._unregister_user_operator(name)
        _REGISTERED.pop(name.lower(), None)
    return removed


def registrations() -> tuple[Registration, ...]:
    """Every operator registered in this process, in registration order of their names."""
    with _LOCK:
        return tuple(_REGISTERED.values())


def used_by(texts: Sequence[str]) -> tuple[Registration, ...]:
    """The registered operators that the formula (or template) texts call."""
    with _LOCK:
        if not _REGISTERED:
            return ()
        records = tuple(_REGISTERED.values())
    joined = "\n".join(texts)
    return tuple(r for r in records
                 if re.search(rf"(?<![A-Za-z0-9_]){re.escape(r.name)}\s*\(", joined, re.I))


def ensure(records: Sequence[Registration]) -> None:
    """Registers in this process what another one registered (a plan's user operators), unless
    the same registration is already here."""
    with _ENSURE_LOCK:  # tasks unpickling one plan at once compile it once
        for r in records:
            with _LOCK:
                present = _REGISTERED.get(r.name.lower())
            if present is None or present.token != r.token:
                _register(r.name, r.func, r.kind, r.params, r.description, r.token)


def window_of_call(name: str, args: Sequence[str]) -> int | None:
    """For a call of a user operator (its lower-case name, its argument texts): the rows back
    its value reads, 1 for an element-wise one, 0 when that is not a fixed number (a window
    not written as a positive integer, or a cross-section); None for any other name. A user
    function sees only its window, so a fixed window is all it reads."""
    with _LOCK:
        r = _REGISTERED.get(name)
    if r is None:
        return None
    if r.kind == "elementwise":
        return 1
    if r.kind == "cross_section":
        return 0
    position = _WINDOW_SERIES[r.kind]
    text = args[position].strip() if position < len(args) else ""
    return int(text) if text.isdigit() and int(text) > 0 else 0


def load_operators(path: str) -> None:
    """Runs a Python file that registers operators (the command line's `--operators`)."""
    import runpy

    runpy.run_path(str(path), run_name="__vorel_operators__")


# ---------------------------------------------------------------- checks


def _numba():
    try:
        import numba
    except ImportError:
        raise ImportError(f"register_operator needs numba: {_INSTALL}") from None
    return numba


def _params(params) -> list[tuple[str, float | None]]:
    if isinstance(params, str):
        params = (params,)
    out: list[tuple[str, float | None]] = []
    for p in params:
        if isinstance(p, str):
            pname, default = p, None
        elif isinstance(p, tuple) and len(p) == 2 and isinstance(p[0], str):
            pname, default = p
            if default is not None:
                if isinstance(default, bool) or not isinstance(default, (int, float)):
                    raise TypeError(f"the default of parameter {pname!r} must be a number, "
                                    f"got {default!r}")
                default = float(default)
        else:
            raise TypeError(f"each parameter must be a name or a (name, default) pair, got {p!r}")
        if not _NAME.match(pname):
            raise ValueError(f"parameter name must be an identifier, got {pname!r}")
        if any(pname == q for q, _ in out):
            raise ValueError(f"parameter {pname!r} is named twice")
        if default is None and out and out[-1][1] is not None:
            raise ValueError(f"parameter {pname!r} has no default but follows one that has")
        out.append((pname, default))
    return out


def _series_count(name: str, py_func, kind: str, n_params: int) -> int:
    try:
        sig = inspect.signature(py_func)
    except (TypeError, ValueError):
        raise ValueError(f"cannot read the arguments of the function of {name}") from None
    positional = []
    for p in sig.parameters.values():
        if p.kind in (p.VAR_POSITIONAL, p.VAR_KEYWORD, p.KEYWORD_ONLY):
            raise ValueError(f"the function of {name} must take plain positional arguments "
                             f"(no *args, **kwargs or keyword-only ones)")
        positional.append(p)
    arity = len(positional)
    if kind in _WINDOW_SERIES:
        want = _WINDOW_SERIES[kind] + n_params
        if arity != want:
            shape = "window" if kind == "window" else "wx, wy"
            raise ValueError(
                f"a {kind} function takes ({shape}{', *params' if n_params else ''}): "
                f"{want} argument(s) with {n_params} parameter(s), but the function of {name} "
                f"takes {arity}")
        return _WINDOW_SERIES[kind]
    series = arity - n_params
    if series < 1:
        raise ValueError(f"the function of {name} takes {arity} argument(s), fewer than its "
                         f"{n_params} parameter(s) plus at least one series")
    return series


def _signature(name, kind, series, params) -> str:
    args = [f"$x{k + 1}" for k in range(series)] if series > 1 else ["$x"]
    if kind == "pair_window":
        args = ["$x", "$y"]
    if kind in _WINDOW_SERIES:
        args.append("window")
    args += [p if d is None else f"{p}={d:g}" for p, d in params]
    return f"{name}({', '.join(args)}): user-defined {kind} operator"


# ---------------------------------------------------------------- compiling


def _kernel_source(kind: str, series: int, n_params: int) -> str:
    """The C-callable wrapper around the user's function (see core/operator/user_operators.h for
    the calling convention): status 0, row + 1 when the function raised, -1 for a cross-section
    result of the wrong length."""
    xs = [f"x{k}" for k in range(series)]
    ps = [f"params[{j}]" for j in range(n_params)]
    lines = ["def kernel(ins, n, params, window, out):"]
    lines += [f"    x{k} = carray(ins[{k}], (n,))" for k in range(series)]
    lines.append("    o = carray(out, (n,))")
    if kind == "cross_section":
        # The function may change its arrays: it gets copies, never the engine's columns.
        args = ", ".join([f"{x}.copy()" for x in xs] + ps)
        lines += ["    try:",
                  f"        r = user({args})",
                  "        if len(r) != n:",
                  "            return -1",
                  "        for i in range(n):",
                  "            o[i] = r[i]",
                  "    except:  # noqa: E722 - anything raised stays in the kernel",
                  "        return 1",
                  "    return 0"]
        return "\n".join(lines) + "\n"
    if kind == "elementwise":
        call = "user(" + ", ".join([f"{x}[i]" for x in xs] + ps) + ")"
    else:
        call = "user(" + ", ".join([f"{x}[lo:i + 1]" for x in xs] + ps) + ")"
    lines += ["    i = 0",
              "    try:",
              "        while i < n:"]
    if kind != "elementwise":
        lines.append("            lo = 0 if window == 0 or i < window else i + 1 - window")
    lines += [f"            o[i] = {call}",
              "            i += 1",
              "    except:  # noqa: E722 - anything raised stays in the kernel",
              "        return i + 1",
              "    return 0"]
    return "\n".join(lines) + "\n"


def _compile(numba, name: str, py_func, kind: str, series: int, n_params: int):
    from numba import types

    try:
        user = numba.njit(nogil=True, boundscheck=True, error_model="numpy")(py_func)
    except Exception as e:  # numba refuses some functions before compiling them
        raise ValueError(f"numba cannot compile the function of {name}: {e}") from None
    namespace = {"user": user, "carray": numba.carray}
    exec(_kernel_source(kind, series, n_params), namespace)
    signature = types.int64(types.CPointer(types.CPointer(types.float64)), types.int64,
                            types.CPointer(types.float64), types.int64,
                            types.CPointer(types.float64))
    try:
        return numba.cfunc(signature, nopython=True)(namespace["kernel"])
    except Exception as e:
        message = _first_lines(str(e))
        raise ValueError(f"numba cannot compile the function of {name} as a {kind} operator "
                         f"(nopython mode, float64 arguments): {message}") from None


def _first_lines(text: str, limit: int = 12) -> str:
    lines = [line for line in text.strip().splitlines() if line.strip()]
    return "\n".join(lines[:limit])


def _trial(name: str, kernel, kind: str, series: int, defaults) -> None:
    """Runs the kernel on a short series, as the engine calls it."""
    n = len(_TRIAL)
    columns = [(ctypes.c_double * n)(*[v + k for v in _TRIAL]) for k in range(series)]
    before = [list(c) for c in columns]
    inputs = (ctypes.POINTER(ctypes.c_double) * series)(
        *[ctypes.cast(c, ctypes.POINTER(ctypes.c_double)) for c in columns])
    params = (ctypes.c_double * max(len(defaults), 1))(
        *[1.0 if d is None else d for d in defaults])
    out = (ctypes.c_double * n)()
    window = _TRIAL_WINDOW if kind in _WINDOW_SERIES else 0
    status = kernel.ctypes(inputs, n, params, window, out)
    if status == -1:
        raise ValueError(f"the cross-section function of {name} must return one value per "
                         f"instrument (an array of its input's length)")
    # An exception here may depend on the data (or on the parameters, which the trial guesses):
    # it is the run's business, as it would be for any other input.
    if status == 0 and [list(c) for c in columns] != before:
        raise ValueError(f"the function of {name} writes into its input, which is the engine's "
                         f"data; work on a copy (np.copy)")
