/*
 * Builds each entry point's parameter list and its docstring, with a text-signature line, from a
 * single argument list. A call binds the arguments into a stack array and dispatches to the method
 * body or the plain body under `guarded`, so any escaping C++ exception becomes a Python
 * exception.
 */
#include "python/entry_point.h"

#include <fmt/format.h>

#include <vector>

namespace vorel::python {

namespace {

std::vector<Parameter> parameters_of(std::initializer_list<EntryArg> args) {
  std::vector<Parameter> out;
  // A parameter is required exactly when it has no shown default.
  for (const EntryArg& a : args) out.push_back({a.name, a.shown_default == nullptr});
  return out;
}

// For "_inspect_formulas" with {factors} and {aliases, "None"}, the text is
// "_inspect_formulas(factors, aliases=None)\n--\n\n" followed by the summary.
std::string doc_of(const char* name, std::initializer_list<EntryArg> args, const char* summary) {
  std::string text = fmt::format("{}(", name);
  const char* sep = "";
  for (const EntryArg& a : args) {
    text += sep;
    text += a.name;
    if (a.shown_default) text += fmt::format("={}", a.shown_default);
    sep = ", ";
  }
  return text + ")\n--\n\n" + summary;
}

}  // namespace

EntryPoint::EntryPoint(const char* name, std::initializer_list<EntryArg> args, const char* summary,
                       Body body)
    : name_(name),
      signature_(name, parameters_of(args)),
      doc_(doc_of(name, args, summary)),
      body_(body) {}

EntryPoint::EntryPoint(const char* name, std::initializer_list<EntryArg> args,
                       const char* summary, MethodBody body)
    : name_(name),
      signature_(name, parameters_of(args)),
      doc_(doc_of(name, args, summary)),
      method_body_(body) {}

PyObject* EntryPoint::call(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) const {
  return guarded([&]() -> PyObject* {
    PyObject* bound[kMaxEntryArgs];
    // This check runs before `bind` fills the fixed array of kMaxEntryArgs pointers.
    if (signature_.size() > kMaxEntryArgs)
      panic(fmt::format("{} declares too many parameters", name_));
    if (!signature_.bind(args, nargs, kwnames, bound)) return nullptr;
    // Only the MethodBody constructor sets method_body_.
    return method_body_ ? method_body_(self, bound) : body_(bound);
  });
}

}  // namespace vorel::python
