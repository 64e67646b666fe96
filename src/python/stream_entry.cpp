// The carried kernel states of live streams (vorel_factor.stream): a bank per running-window
// node, held by Python as a capsule, fed the new rows' input values and saved as bytes.
#include <exception>
#include <string>
#include <string_view>

#include "python/args.h"
#include "python/entries.h"
#include "python/errors.h"
#include "stream/carry_bank.h"

namespace vorel::python {

namespace {

constexpr const char* kCapsule = "vorel_factor.CarryBank";

void free_bank(PyObject* capsule) {
  delete static_cast<stream::CarryBank*>(PyCapsule_GetPointer(capsule, kCapsule));
}

stream::CarryBank* bank_of(PyObject* object) {
  if (!PyCapsule_IsValid(object, kCapsule)) {
    argument_error("bank", "expected a carried-state bank, got " + type_name(object));
    return nullptr;
  }
  return static_cast<stream::CarryBank*>(PyCapsule_GetPointer(object, kCapsule));
}

template <class T>
bool bytes_span(PyObject* object, const char* name, std::span<const T>& out) {
  if (object == Py_None) {
    out = {};
    return true;
  }
  if (!PyBytes_Check(object)) return argument_error(name, "expected bytes, got " + type_name(object));
  const Py_ssize_t size = PyBytes_GET_SIZE(object);
  if (size % static_cast<Py_ssize_t>(sizeof(T)) != 0)
    return argument_error(name, "not a whole number of values");
  out = {reinterpret_cast<const T*>(PyBytes_AS_STRING(object)), size / sizeof(T)};
  return true;
}

PyObject* carry_new(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static const Signature signature("_carry_new", {{"kind", true}, {"window", true},
                                                    {"span", true}});
    PyObject* bound[3];
    if (!signature.bind(args, nargs, kwnames, bound)) return nullptr;
    std::string kind;
    uint64_t window = 0;
    double span = 0;
    if (!to_string(bound[0], "kind", kind) || !to_u64(bound[1], "window", window) ||
        !to_double(bound[2], "span", span))
      return nullptr;
    if (window > 1u << 30) return raise(PyExc_ValueError, "window too large to carry");
    auto bank = stream::CarryBank::make(kind, static_cast<int32_t>(window), span);
    if (!bank) return raise_factor_error(bank.error());
    PyObject* capsule = PyCapsule_New(bank->get(), kCapsule, free_bank);
    if (capsule != nullptr) (void)bank->release();
    return capsule;
  });
}

PyObject* carry_feed(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static const Signature signature("_carry_feed", {{"bank", true}, {"instruments", true},
                                                     {"x", true}, {"y", true}});
    PyObject* bound[4];
    if (!signature.bind(args, nargs, kwnames, bound)) return nullptr;
    stream::CarryBank* bank = bank_of(bound[0]);
    std::span<const int64_t> ids;
    std::span<const double> x, y;
    if (bank == nullptr || !bytes_span(bound[1], "instruments", ids) ||
        !bytes_span(bound[2], "x", x) || !bytes_span(bound[3], "y", y))
      return nullptr;
    PyRef out = PyRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(
                                                                    ids.size() * sizeof(double))));
    if (!out) return nullptr;
    std::span<double> values(reinterpret_cast<double*>(PyBytes_AS_STRING(out.get())), ids.size());
    Result<void> fed;
    std::exception_ptr fault;
    // The arguments are immutable bytes kept alive by the call; the bank is the caller's own
    // (a stream updates under its lock), so the lock can go while the kernels step. A fault is
    // rethrown once the lock is back, for the guard to turn into a Python exception.
    Py_BEGIN_ALLOW_THREADS
    try {
      fed = bank->feed(ids, x, y, values);
    } catch (...) {
      fault = std::current_exception();
    }
    Py_END_ALLOW_THREADS
    if (fault) std::rethrow_exception(fault);
    if (!fed) return raise_factor_error(fed.error());
    return out.release();
  });
}

PyObject* carry_save(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static const Signature signature("_carry_save", {{"bank", true}});
    PyObject* bound[1];
    if (!signature.bind(args, nargs, kwnames, bound)) return nullptr;
    stream::CarryBank* bank = bank_of(bound[0]);
    if (bank == nullptr) return nullptr;
    const std::string bytes = bank->save();
    return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
  });
}

PyObject* carry_load(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static const Signature signature("_carry_load", {{"bank", true}, {"state", true}});
    PyObject* bound[2];
    if (!signature.bind(args, nargs, kwnames, bound)) return nullptr;
    stream::CarryBank* bank = bank_of(bound[0]);
    std::span<const char> state;
    if (bank == nullptr || !bytes_span(bound[1], "state", state)) return nullptr;
    auto loaded = bank->load(std::string_view(state.data(), state.size()));
    if (!loaded) return raise(PyExc_ValueError, loaded.error().message);
    Py_RETURN_NONE;
  });
}

// `_carry_commit(bank)` / `_carry_rollback(bank)`: keep or undo what feeds changed.
template <bool Commit>
PyObject* carry_finish(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static const Signature signature(Commit ? "_carry_commit" : "_carry_rollback",
                                     {{"bank", true}});
    PyObject* bound[1];
    if (!signature.bind(args, nargs, kwnames, bound)) return nullptr;
    stream::CarryBank* bank = bank_of(bound[0]);
    if (bank == nullptr) return nullptr;
    if (Commit)
      bank->commit();
    else
      bank->rollback();
    Py_RETURN_NONE;
  });
}

PyObject* carry_memory(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static const Signature signature("_carry_memory", {{"bank", true}});
    PyObject* bound[1];
    if (!signature.bind(args, nargs, kwnames, bound)) return nullptr;
    stream::CarryBank* bank = bank_of(bound[0]);
    if (bank == nullptr) return nullptr;
    return PyLong_FromSize_t(bank->memory());
  });
}

template <class F>
PyCFunction method(F function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

PyMethodDef kStreamMethods[] = {
    {"_carry_new", method(carry_new), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_carry_feed", method(carry_feed), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_carry_save", method(carry_save), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_carry_load", method(carry_load), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_carry_memory", method(carry_memory), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_carry_commit", method(carry_finish<true>), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_carry_rollback", method(carry_finish<false>), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool add_stream_functions(PyObject* module) {
  return PyModule_AddFunctions(module, kStreamMethods) == 0;
}

}  // namespace vorel::python
