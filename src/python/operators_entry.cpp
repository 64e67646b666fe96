// `get_operators`: the operator catalogue as a list of dicts.
#include "core/operator/user_operators.h"
#include "python/args.h"
#include "python/entries.h"
#include "python/errors.h"
#include "session/session.h"

namespace vorel::python {

const char kGetOperatorsDoc[] = "get_operators(category=None)\n--\n\n";

namespace {

PyObject* get_operators_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature signature("get_operators", {{"category", false}});
  PyObject* bound[1];
  if (!signature.bind(args, nargs, kwnames, bound)) return nullptr;
  std::optional<std::string> category;
  if (!to_optional_string(bound[0], "category", category)) return nullptr;

  // The registry is built exactly as a compute call builds it: by a session over no data.
  Session session(Workspace{}, SessionConfig{});
  const auto& catalogue = session.registry().catalogue();

  PyRef keys[4] = {utf8_text("name"), utf8_text("type"), utf8_text("category"),
                   utf8_text("desc")};
  for (const auto& key : keys)
    if (!key) return nullptr;
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  // Operators registered at run time follow the catalogue, marked by their category.
  std::vector<OperatorInfo> rows = catalogue;
  for (const auto& user : user_operators())
    rows.push_back({user->name, user_kind_name(user->kind), "user_defined", user->description});
  for (const auto& info : rows) {
    if (category && info.category != *category) continue;
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    const std::string* values[4] = {&info.name, &info.type, &info.category, &info.desc};
    for (int i = 0; i < 4; ++i) {
      PyRef value = utf8_text(*values[i]);
      if (!value || PyDict_SetItem(dict.get(), keys[i].get(), value.get()) < 0) return nullptr;
    }
    if (PyList_Append(list.get(), dict.get()) < 0) return nullptr;
  }
  return list.release();
}

}  // namespace

PyObject* get_operators(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] { return get_operators_body(args, nargs, kwnames); });
}

}  // namespace vorel::python
