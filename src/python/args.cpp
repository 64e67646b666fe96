/*
 * Converts Python call arguments into C++ values for extension entry points. Signature::bind first
 * spreads a fastcall argument vector over named parameters, and then a to_* converter turns each
 * bound object into a string, string list, string pair list, double, unsigned integer or bool.
 * Every converter reports failure by leaving a Python exception set and returning false, so
 * callers only need to pass false upward. Many converters rewrap the interpreter's own message
 * through take_error_message and argument_error so that it names the argument. The optional
 * converters treat a null pointer, which is what bind gives for an omitted argument, the same as
 * None.
 */
#include "python/args.h"

#include <fmt/format.h>

#include <cstring>

#include "python/errors.h"

namespace vorel::python {

namespace {

// Gives str() of any object as UTF-8. If str() or the encoding fails, the error is cleared and "?"
// is returned, so building a message never leaves a second exception pending.
std::string str_of(PyObject* object) {
  PyRef text = PyRef::steal(PyObject_Str(object));
  if (!text) {
    PyErr_Clear();
    return "?";
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (data == nullptr) {
    PyErr_Clear();
    return "?";
  }
  return std::string(data, static_cast<size_t>(size));
}

// The message of the pending Python exception, which is cleared.
std::string take_error_message() {
#if PY_VERSION_HEX >= 0x030C0000
  // 3.12 deprecates the (type, value, traceback) triple; the raised exception is one object.
  PyRef v = PyRef::steal(PyErr_GetRaisedException());
#else
  // Before 3.12 the exception arrives as a triple. Normalizing makes `value` an exception instance
  // rather than a bare argument, so its str() is the usual message; the PyRefs release all three
  // references.
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef t = PyRef::steal(type), v = PyRef::steal(value), tb = PyRef::steal(traceback);
#endif
  // When no exception was pending, `v` is null and the generic text is used.
  return v ? str_of(v.get()) : std::string("conversion failed");
}

// On failure, for example a str holding lone surrogates, the Python error stays set so the caller
// can take its message.
bool utf8_of(PyObject* text, std::string& out) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) return false;
  out.assign(data, static_cast<size_t>(size));
  return true;
}

}  // namespace

// For extension types tp_name includes the module, such as "numpy.bool_", which
// to_bool_accepting_numpy depends on.
std::string type_name(PyObject* object) { return Py_TYPE(object)->tp_name; }

// With "replace", invalid bytes become U+FFFD instead of failing the decode.
PyRef utf8_text(const std::string& value) {
  return PyRef::steal(
      PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "replace"));
}

// Always returns false, so a converter can write `return argument_error(...)`.
bool argument_error(const char* name, const std::string& reason) {
  raise(PyExc_TypeError, fmt::format("argument '{}': {}", name, reason));
  return false;
}

// Uses the vectorcall layout: `args` holds nargs positional values followed by one value for each
// name in `kwnames`.
bool Signature::bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     PyObject** out) const {
  const auto count = static_cast<Py_ssize_t>(parameters_.size());
  // Clearing every slot first is what lets null mean "not bound" in the duplicate and missing
  // checks below.
  for (Py_ssize_t i = 0; i < count; ++i) out[i] = nullptr;
  // With two parameters and three positionals the message is "f() takes 2 positional arguments but
  // 3 were given".
  if (nargs > count) {
    raise(PyExc_TypeError, fmt::format("{}() takes {} positional arguments but {} {} given",
                                       function_, count, nargs, nargs == 1 ? "was" : "were"));
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];

  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    Py_ssize_t index = -1;
    // This is a linear search over the parameter names, and it stops at the first match.
    for (Py_ssize_t i = 0; i < count && index < 0; ++i)
      if (PyUnicode_CompareWithASCIIString(key, parameters_[i].name) == 0) index = i;
    if (index < 0) {
      raise(PyExc_TypeError, fmt::format("{}() got an unexpected keyword argument '{}'",
                                         function_, str_of(key)));
      return false;
    }
    // This catches a keyword that names a parameter already filled, either positionally or by an
    // earlier keyword.
    if (out[index] != nullptr) {
      raise(PyExc_TypeError, fmt::format("{}() got multiple values for argument '{}'", function_,
                                         parameters_[index].name));
      return false;
    }
    // Keyword values sit after the positionals, in the same order as `kwnames`.
    out[index] = args[nargs + k];
  }

  std::vector<std::string> missing;
  for (Py_ssize_t i = 0; i < count; ++i)
    if (parameters_[i].required && out[i] == nullptr)
      missing.push_back(fmt::format("'{}'", parameters_[i].name));
  if (!missing.empty()) {
    std::string names;
    for (size_t i = 0; i < missing.size(); ++i) {
      // For three missing parameters a, b and c, i=1 adds ", " and i=2 (the last, with size>2)
      // adds ", and ", giving "'a', 'b', and 'c'". Two missing give "'a' and 'b'".
      if (i > 0) names += (i + 1 == missing.size()) ? (missing.size() > 2 ? ", and " : " and ") : ", ";
      names += missing[i];
    }
    raise(PyExc_TypeError, fmt::format("{}() missing {} required positional argument{}: {}",
                                       function_, missing.size(), missing.size() == 1 ? "" : "s",
                                       names));
    return false;
  }
  return true;
}

// PyUnicode_Check also accepts str subclasses.
bool to_string(PyObject* object, const char* name, std::string& out) {
  if (!PyUnicode_Check(object))
    return argument_error(name, fmt::format("expected str, got {}", type_name(object)));
  if (!utf8_of(object, out)) return argument_error(name, take_error_message());
  return true;
}

bool to_optional_string(PyObject* object, const char* name, std::optional<std::string>& out) {
  // A null pointer comes from an argument that bind left unbound.
  if (object == nullptr || object == Py_None) {
    out.reset();
    return true;
  }
  std::string value;
  if (!to_string(object, name, value)) return false;
  out = std::move(value);
  return true;
}

bool to_string_list(PyObject* object, const char* name, std::vector<std::string>& out) {
  // A str is itself a sequence, so it has to be rejected before the sequence check.
  if (PyUnicode_Check(object))
    return argument_error(name, "a `str` cannot be extracted into a list of str");
  if (!PySequence_Check(object))
    return argument_error(name, fmt::format("expected a sequence of str, got {}",
                                            type_name(object)));
  // The fast sequence is a list or tuple whose item array stays valid while `items` holds it. The
  // items are borrowed.
  PyRef items = PyRef::steal(PySequence_Fast(object, ""));
  if (!items) return argument_error(name, take_error_message());
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  PyObject** values = PySequence_Fast_ITEMS(items.get());
  // If a later item fails, `out` keeps the items converted so far.
  out.clear();
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // For example, ["a", 1] fails with "item 1: expected str, got int".
    if (!PyUnicode_Check(values[i]))
      return argument_error(name, fmt::format("item {}: expected str, got {}", i,
                                              type_name(values[i])));
    std::string text;
    if (!utf8_of(values[i], text))
      return argument_error(name, fmt::format("item {}: {}", i, take_error_message()));
    out.push_back(std::move(text));
  }
  return true;
}

bool to_optional_string_pairs(PyObject* object, const char* name,
                              std::optional<std::vector<std::pair<std::string, std::string>>>& out) {
  // If conversion fails after emplace, `out` stays engaged and holds a partly filled vector.
  out.reset();
  if (object == nullptr || object == Py_None) return true;
  out.emplace();
  return to_string_pairs(object, name, *out);
}

bool to_string_pairs(PyObject* object, const char* name,
                     std::vector<std::pair<std::string, std::string>>& out) {
  // Lists and tuples also pass PyMapping_Check, so sequences are excluded explicitly.
  if (!PyMapping_Check(object) || PySequence_Check(object))
    return argument_error(name, fmt::format("expected a mapping of str to str, got {}",
                                            type_name(object)));
  PyRef items = PyRef::steal(PyMapping_Items(object));
  if (!items) return argument_error(name, take_error_message());
  const Py_ssize_t n = PyList_GET_SIZE(items.get());
  out.clear();
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);
    // A custom mapping's items() may yield anything, so each entry's shape is checked.
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2)
      return argument_error(name, "items() must give (key, value) pairs");
    std::pair<std::string, std::string> pair;
    for (int side = 0; side < 2; ++side) {
      PyObject* text = PyTuple_GET_ITEM(item, side);
      const char* what = side == 0 ? "key" : "value";
      if (!PyUnicode_Check(text))
        return argument_error(name, fmt::format("{} {}: expected str, got {}", what, i,
                                                type_name(text)));
      if (!utf8_of(text, side == 0 ? pair.first : pair.second))
        return argument_error(name, fmt::format("{} {}: {}", what, i, take_error_message()));
    }
    out.push_back(std::move(pair));
  }
  return true;
}

bool to_optional_double(PyObject* object, const char* name, std::optional<double>& out) {
  if (object == nullptr || object == Py_None) {
    out.reset();
    return true;
  }
  double value = PyFloat_AsDouble(object);
  // -1.0 is also a legitimate result, so it counts as a failure only when an error is pending.
  if (value == -1.0 && PyErr_Occurred()) return argument_error(name, take_error_message());
  out = value;
  return true;
}

bool to_double(PyObject* object, const char* name, double& out) {
  double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) return argument_error(name, take_error_message());
  out = value;
  return true;
}

bool to_u64(PyObject* object, const char* name, uint64_t& out) {
  // PyNumber_Index rejects floats and accepts ints and objects with __index__.
  PyRef index = PyRef::steal(PyNumber_Index(object));
  if (!index) return argument_error(name, take_error_message());
  unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // The cast of -1 equals 2^64−1, which is a valid value, so only a pending error marks a failure.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    // Keeps the interpreter's OverflowError, with the argument's name in front.
    std::string reason = take_error_message();
    // Raising OverflowError rather than TypeError keeps the interpreter's exception class.
    raise(PyExc_OverflowError, fmt::format("argument '{}': {}", name, reason));
    return false;
  }
  out = value;
  return true;
}

bool to_bool(PyObject* object, const char* name, bool& out) {
  if (!PyBool_Check(object))
    return argument_error(name, fmt::format("expected bool, got {}", type_name(object)));
  // True and False are singletons, so comparing identity is enough.
  out = object == Py_True;
  return true;
}

bool cannot_convert(const char* name, PyObject* object, const char* target) {
  return argument_error(name, fmt::format("'{}' object cannot be converted to '{}'",
                                          type_name(object), target));
}

bool to_bool_accepting_numpy(PyObject* object, const char* name, bool& out) {
  if (PyBool_Check(object)) {
    out = object == Py_True;
    return true;
  }
  const char* type = Py_TYPE(object)->tp_name;
  // The type is matched by name, in both spellings, so numpy never has to be imported.
  if (std::strcmp(type, "numpy.bool_") == 0 || std::strcmp(type, "numpy.bool") == 0) {
    const int truth = PyObject_IsTrue(object);
    // The error raised by the scalar's truth test is left pending as it stands, without the
    // argument's name.
    if (truth < 0) return false;
    out = truth != 0;
    return true;
  }
  return cannot_convert(name, object, "PyBool");
}

bool to_size_keeping_overflow(PyObject* object, const char* name, size_t& out) {
  PyRef index = PyRef::steal(PyNumber_Index(object));
  if (!index) {
    // The interpreter's TypeError is replaced with a message in the same wording.
    PyErr_Clear();
    return argument_error(name, fmt::format("'{}' object cannot be interpreted as an integer",
                                            type_name(object)));
  }
  // A negative or too large value makes PyLong_AsSize_t raise OverflowError, which is returned
  // unchanged.
  out = PyLong_AsSize_t(index.get());
  return !(out == static_cast<size_t>(-1) && PyErr_Occurred());
}

}  // namespace vorel::python
