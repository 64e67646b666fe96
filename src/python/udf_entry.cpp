// `_register_user_operator`, `_unregister_user_operator`: puts an operator compiled by the package (a C-callable kernel, see
// core/operator/user_operators.h) into the engine, refusing the names of the catalogue.
#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "core/operator/registry.h"
#include "ext/user/user_ops.h"
#include "python/args.h"
#include "python/entries.h"
#include "python/entry_point.h"
#include "python/errors.h"
#include "session/session.h"

namespace vorel::python {

namespace {

// Compares the text with each kind's user_kind_name; anything else, including a different letter
// case, gives nullopt.
std::optional<UserKind> kind_of(const std::string& text) {
  for (UserKind k : {UserKind::Elementwise, UserKind::Window, UserKind::PairWindow,
                     UserKind::CrossSection})
    if (text == user_kind_name(k)) return k;
  return std::nullopt;
}

PyObject* register_user_operator_body(Bound bound) {
  UserOperatorEntry entry;
  std::string kind;
  uint64_t series = 0;
  uint64_t address = 0;
  // Conversions run in argument order and stop at the first failure, leaving its error set;
  // defaults (bound[4]) is handled apart because its length must match params.
  if (!to_string(bound[0], "name", entry.name) || !to_string(bound[1], "kind", kind) ||
      !to_u64(bound[2], "series", series) || !to_string_list(bound[3], "params", entry.params) ||
      !to_u64(bound[5], "address", address) ||
      !to_string(bound[6], "description", entry.description))
    return nullptr;
  PyRef defaults = PyRef::steal(PySequence_Fast(bound[4], "defaults must be a sequence"));
  if (!defaults) return nullptr;
  // One default per parameter, e.g. two params need a two-item sequence.
  if (static_cast<size_t>(PySequence_Fast_GET_SIZE(defaults.get())) != entry.params.size())
    return raise(PyExc_ValueError, "defaults must have one entry per parameter");
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(defaults.get()); ++i) {
    std::optional<double> value;
    if (!to_optional_double(PySequence_Fast_GET_ITEM(defaults.get(), i), "defaults", value))
      return nullptr;
    // Defaults are kept in parameter order as optional doubles.
    entry.defaults.push_back(value);
  }
  const std::optional<UserKind> user_kind = kind_of(kind);
  if (!user_kind)
    return raise(PyExc_ValueError,
                 fmt::format("kind must be 'elementwise', 'window', 'pair_window' or "
                             "'cross_section', not '{}'",
                             kind));
  // series must lie in 1..64, so the cast to uint32_t below keeps its value.
  if (series == 0 || series > 64)
    return raise(PyExc_ValueError, "series must be between 1 and 64");
  if (address == 0) return raise(PyExc_ValueError, "address must not be 0");
  // Both names pass through operator_lookup_key, so a name whose key equals a catalogue operator's
  // is refused even if its text differs; the message shows the catalogue's spelling.
  const std::string key = operator_lookup_key(entry.name);
  for (const OperatorInfo& info : shared_registry(true).catalogue())
    if (operator_lookup_key(info.name) == key)
      return raise(PyExc_ValueError,
                   fmt::format("'{}' is the name of the operator {} of the catalogue; choose "
                               "another name",
                               entry.name, info.name));
  entry.kind = *user_kind;
  entry.series = static_cast<uint32_t>(series);
  // The integer is reinterpreted as the kernel function pointer; the zero check above is the only
  // check made on it.
  entry.kernel = reinterpret_cast<UserKernel>(static_cast<uintptr_t>(address));
  // Reached only after every check passes, so a refused call registers nothing.
  ext::register_user_operator(std::move(entry));
  Py_RETURN_NONE;
}

PyObject* unregister_user_operator_body(Bound bound) {
  std::string name;
  if (!to_string(bound[0], "name", name)) return nullptr;
  // Returns True or False from whether remove_user_operator found the name.
  return PyBool_FromLong(remove_user_operator(name) ? 1 : 0);
}

}  // namespace

// The seven names map to bound[0]..bound[6] in this order, which the body's indices rely on.
const EntryPoint kRegisterUserOperator{
    "_register_user_operator",
    {{"name"}, {"kind"}, {"series"}, {"params"}, {"defaults"}, {"address"}, {"description"}},
    "Registers (or replaces) a user operator. `address` is the kernel's C entry point; the\n"
    "caller keeps the code behind it alive for the life of the process.",
    register_user_operator_body};

const EntryPoint kUnregisterUserOperator{
    "_unregister_user_operator",
    {{"name"}},
    "Removes a user operator; returns whether there was one of that name.",
    unregister_user_operator_body};

}  // namespace vorel::python
