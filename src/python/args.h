// Argument binding for METH_FASTCALL | METH_KEYWORDS functions and the conversions the entry
// points share. Every failure raises TypeError and returns false.
#pragma once

#include "python/py_ref.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorel::python {

struct Parameter {
  const char* name;
  bool required;
};

class Signature {
 public:
  Signature(const char* function, std::initializer_list<Parameter> parameters)
      : function_(function), parameters_(parameters) {}
  Signature(const char* function, std::vector<Parameter> parameters)
      : function_(function), parameters_(std::move(parameters)) {}

  size_t size() const { return parameters_.size(); }
  // Binds positional and keyword arguments to parameters: out[i] is the borrowed argument of
  // parameter i, or null when it was omitted. `out` holds size() pointers.
  bool bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) const;

 private:
  const char* function_;
  std::vector<Parameter> parameters_;
};

// A str of UTF-8 bytes (invalid bytes replaced); null with a Python error set on failure.
PyRef utf8_text(const std::string& value);

// Raises TypeError "argument '{name}': {reason}" and returns false.
bool argument_error(const char* name, const std::string& reason);

// The Python name of an object's type, for messages.
std::string type_name(PyObject* object);

bool to_string(PyObject* object, const char* name, std::string& out);
// None gives an empty optional.
bool to_optional_string(PyObject* object, const char* name, std::optional<std::string>& out);
// A sequence of str; a str itself is refused rather than split into characters.
bool to_string_list(PyObject* object, const char* name, std::vector<std::string>& out);
// A mapping of str to str, as (key, value) pairs in the mapping's iteration order.
bool to_string_pairs(PyObject* object, const char* name,
                     std::vector<std::pair<std::string, std::string>>& out);
// None (or an absent argument) gives an empty optional; otherwise as to_string_pairs.
bool to_optional_string_pairs(PyObject* object, const char* name,
                              std::optional<std::vector<std::pair<std::string, std::string>>>& out);
// None gives an empty optional; otherwise the float protocol (float, int, __float__, __index__).
bool to_optional_double(PyObject* object, const char* name, std::optional<double>& out);
// The float protocol (float, int, __float__, __index__); None is refused.
bool to_double(PyObject* object, const char* name, double& out);
// An int or an object with __index__; OverflowError when negative or too large.
bool to_u64(PyObject* object, const char* name, uint64_t& out);
// Exactly True or False (an int is refused): "expected bool, got {type}".
bool to_bool(PyObject* object, const char* name, bool& out);

// The IC analysis entry points' documented rules, which differ from the ones above:
// - a flag is a bool or numpy's boolean scalar (an int is refused), failing with
//   "'{type}' object cannot be converted to 'PyBool'";
bool to_bool_accepting_numpy(PyObject* object, const char* name, bool& out);
// - a count is an int or any object with __index__; a negative or too large value raises the
//   interpreter's OverflowError as it stands (to_u64 puts the argument's name in front).
bool to_size_keeping_overflow(PyObject* object, const char* name, size_t& out);
// Their floats follow to_double (None fails with "must be real number, not NoneType").

// Raises TypeError "argument '{name}': '{type}' object cannot be converted to '{target}'" and
// returns false.
bool cannot_convert(const char* name, PyObject* object, const char* target);

}  // namespace vorel::python
