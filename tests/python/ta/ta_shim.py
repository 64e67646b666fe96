"""ctypes access to the test-only shim over our indicator library."""
import ctypes
import os
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parents[3]
DEFAULT_SHIM = REPO / "build" / "ta-shim" / "libvorel_ta_shim.so"
BUILD_HINT = (
    "cmake -S . -B build/ta-shim -G Ninja -DVOREL_BUILD_PYTHON=OFF -DVOREL_BUILD_TA_SHIM=ON "
    "&& cmake --build build/ta-shim --target vorel_ta_shim"
)

ERROR_KINDS = {1: "too_short", 2: "invalid_parameter", 3: "missing_input", 4: "length_mismatch", 5: "unknown"}


def shim_path():
    env = os.environ.get("VOREL_TA_SHIM")
    if env and Path(env).is_file():
        return Path(env)
    if DEFAULT_SHIM.is_file():
        return DEFAULT_SHIM
    return None


class TaFailure(Exception):
    def __init__(self, kind, message):
        super().__init__(f"{kind}: {message}")
        self.kind = kind
        self.message = message


class Shim:
    def __init__(self, path):
        lib = ctypes.CDLL(str(path))
        lib.vorel_ta_run.restype = ctypes.c_void_p
        lib.vorel_ta_run.argtypes = [
            ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_size_t), ctypes.c_int,
            ctypes.POINTER(ctypes.c_double), ctypes.c_int, ctypes.POINTER(ctypes.c_int),
            ctypes.c_char_p, ctypes.c_size_t,
        ]
        lib.vorel_ta_output_count.restype = ctypes.c_int
        lib.vorel_ta_output_count.argtypes = [ctypes.c_void_p]
        lib.vorel_ta_output.restype = ctypes.POINTER(ctypes.c_double)
        lib.vorel_ta_output.argtypes = [ctypes.c_void_p, ctypes.c_int]
        lib.vorel_ta_free.argtypes = [ctypes.c_void_p]
        lib.vorel_ta_lookback.restype = ctypes.c_longlong
        lib.vorel_ta_lookback.argtypes = [
            ctypes.c_char_p, ctypes.POINTER(ctypes.c_double), ctypes.c_int, ctypes.c_char_p, ctypes.c_size_t,
        ]
        self.lib = lib

    def run_views(self, name, inputs, params):
        """Runs `name`; returns (handle, zero-copy views of the outputs). Free the handle with `free`."""
        arrays = [None if a is None else np.ascontiguousarray(a, dtype=np.float64) for a in inputs]
        ptrs = (ctypes.c_void_p * len(arrays))(*[None if a is None else a.ctypes.data for a in arrays])
        lens = (ctypes.c_size_t * len(arrays))(*[0 if a is None else len(a) for a in arrays])
        pars = (ctypes.c_double * max(len(params), 1))(*[float(p) for p in params])
        status = ctypes.c_int(0)
        msg = ctypes.create_string_buffer(512)
        h = self.lib.vorel_ta_run(name.encode(), ptrs, lens, len(arrays), pars, len(params),
                                  ctypes.byref(status), msg, len(msg))
        if not h:
            raise TaFailure(ERROR_KINDS.get(status.value, "?"), msg.value.decode())
        n = len(arrays[0])
        views = [np.ctypeslib.as_array(self.lib.vorel_ta_output(h, i), shape=(n,))
                 for i in range(self.lib.vorel_ta_output_count(h))]
        return h, views

    def free(self, handle):
        self.lib.vorel_ta_free(handle)

    def run(self, name, inputs, params):
        h, views = self.run_views(name, inputs, params)
        try:
            return [v.copy() for v in views]
        finally:
            self.free(h)

    def lookback(self, name, params):
        pars = (ctypes.c_double * max(len(params), 1))(*[float(p) for p in params])
        msg = ctypes.create_string_buffer(512)
        r = self.lib.vorel_ta_lookback(name.encode(), pars, len(params), msg, len(msg))
        if r < 0:
            raise TaFailure("invalid_parameter", msg.value.decode())
        return r
