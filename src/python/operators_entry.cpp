// `get_operators`: the operator catalogue as a list of dicts; `_operator_parameters`: the
// parameters each operator declares.
#include "core/operator/user_operators.h"
#include "python/args.h"
#include "python/entries.h"
#include "python/entry_point.h"
#include "python/errors.h"
#include "session/session.h"

namespace vorel::python {

namespace {

// Reads the optional category, builds the catalogue from a session over an empty workspace,
// appends run-time operators, and returns a list with one dict per operator. On any Python failure
// it returns null with the error set, and the PyRef holders free whatever was built so far.
PyObject* get_operators_body(Bound bound) {
  std::optional<std::string> category;
  if (!to_optional_string(bound[0], "category", category)) return nullptr;

  // The registry is built exactly as a compute call builds it: by a session over no data.
  Session session(Workspace{}, SessionConfig{});
  const auto& catalogue = session.registry().catalogue();

  // The four key strings are made once and reused for every row's dict; if any one fails to be
  // created, the call stops before the list is built.
  PyRef keys[4] = {utf8_text("name"), utf8_text("type"), utf8_text("category"),
                   utf8_text("desc")};
  for (const auto& key : keys)
    if (!key) return nullptr;
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  // Operators registered at run time follow the catalogue, marked by their category.
  std::vector<OperatorInfo> rows = catalogue;
  for (const auto& user : user_operators())
    rows.push_back({user->name, user_kind_name(user->kind), "user_defined", user->description, {}});
  for (const auto& info : rows) {
    // An exact string match: for example, category "user_defined" keeps only the operators
    // appended above.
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

// Maps a role to the text that _operator_parameters reports; None, and any value outside the
// listed cases, gives "none".
const char* role_name(ParamRole role) {
  switch (role) {
    case ParamRole::Series: return "series";
    case ParamRole::Text: return "string";
    case ParamRole::Integer: return "integer";
    case ParamRole::Real: return "real";
    case ParamRole::Unread: return "unread";
    case ParamRole::None: break;
  }
  return "none";
}

// Series and unread parameters always get None, even when a default is declared. An integer
// default is stored as a double, and PyLong_FromDouble truncates it toward zero, so 5.0 gives 5.
PyRef declared_default(const DeclaredParam& p) {
  if (!p.has_default || p.role == ParamRole::Series || p.role == ParamRole::Unread)
    return PyRef::borrow(Py_None);
  if (p.role == ParamRole::Integer) return PyRef::steal(PyLong_FromDouble(p.fallback));
  return PyRef::steal(PyFloat_FromDouble(p.fallback));
}

// Covers only the registry's catalogue, not operators registered at run time. Two catalogue
// entries with the same name leave only the later one's list in the dict.
PyObject* operator_parameters_body(Bound) {
  Session session(Workspace{}, SessionConfig{});
  PyRef out = PyRef::steal(PyDict_New());
  if (!out) return nullptr;
  for (const OperatorInfo& info : session.registry().catalogue()) {
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const DeclaredParam& p : info.params) {
      // The first None role ends the parameter list. For roles Series, Real, None, Integer, only
      // two tuples are produced.
      if (p.role == ParamRole::None) break;
      PyRef name = utf8_text(p.name);
      PyRef role = utf8_text(role_name(p.role));
      PyRef fallback = declared_default(p);
      if (!name || !role || !fallback) return nullptr;
      PyRef item = PyRef::steal(PyTuple_Pack(3, name.get(), role.get(), fallback.get()));
      if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
    }
    if (PyDict_SetItemString(out.get(), info.name.c_str(), list.get()) < 0) return nullptr;
  }
  return out.release();
}

}  // namespace

// The category defaults to None, which means no filter.
const EntryPoint kGetOperators{"get_operators", {{"category", "None"}}, "", get_operators_body};

const EntryPoint kOperatorParameters{
    "_operator_parameters",
    {},
    "Each catalogue operator's declared parameters, by name: a list of (name, role, default) with\n"
    "role 'series', 'string', 'integer', 'real' or 'unread' and default None when there is none.",
    operator_parameters_body};

}  // namespace vorel::python
