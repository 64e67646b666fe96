// `utils.ts_norm`: the method list converted into method specs, the batch's columns checked, the
// symbol index built, and the normalisation run without the interpreter lock.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "python/args.h"
#include "python/entries.h"
#include "python/entry_point.h"
#include "python/errors.h"
#include "python/utils_bridge.h"
#include "utils/ts_norm/catalogue.h"
#include "utils/ts_norm/engine.h"

namespace vorel::python {

namespace {

// A dict entry as a strong reference (the dict may change while later values convert), or
// empty when absent; false with an error set when the look-up itself failed.
bool dict_item(PyObject* dict, const char* key, PyRef& out) {
  // The key is made a str object because PyDict_GetItemWithError takes an object; the dict hands
  // back a borrowed value, which borrow turns into an owned one, and null with no pending error
  // means the key is absent.
  PyRef name = PyRef::steal(PyUnicode_FromString(key));
  if (!name) return false;
  out = PyRef::borrow(PyDict_GetItemWithError(dict, name.get()));
  return out || !PyErr_Occurred();
}

// One item of `methods`: {"method": name, "params": {...}} with the catalogue's defaults for
// whatever params leaves out.
bool method_spec(PyObject* item, utils::MethodSpec& out) {
  // Non-dict items and wrong value types go through argument_error, while a missing 'method' key
  // raises a plain ValueError.
  if (!PyDict_Check(item))
    return argument_error("methods", fmt::format("each item must be a dict, got {}", type_name(item)));
  PyRef name_object, params;
  if (!dict_item(item, "method", name_object)) return false;
  if (!name_object) {
    raise(PyExc_ValueError, "each methods item must provide a 'method' key");
    return false;
  }
  if (!PyUnicode_Check(name_object.get()))
    return argument_error("method", fmt::format("expected str, got {}", type_name(name_object.get())));
  // params may be absent, in which case every parameter keeps its catalogue default.
  if (!dict_item(item, "params", params)) return false;
  if (params && !PyDict_Check(params.get()))
    return argument_error("params", fmt::format("expected dict, got {}", type_name(params.get())));

  Py_ssize_t size = 0;
  // The explicit size keeps the whole name, including any embedded NUL, for the catalogue look-up.
  const char* text = PyUnicode_AsUTF8AndSize(name_object.get(), &size);
  if (text == nullptr) return false;
  const std::string name(text, static_cast<size_t>(size));
  auto method = utils::method_by_name(name);
  if (!method) {
    raise(PyExc_ValueError, fmt::format("Unsupported ts_norm method: {}", name));
    return false;
  }

  out = utils::default_spec(*method);
  if (!params) return true;
  const utils::MethodInfo& info = utils::method_info(*method);
  // Walks the catalogue's parameters, not the dict's keys, so keys that name no parameter are
  // ignored and out.params[i] lines up with info.params[i]; e.g. a method with two parameters
  // given params holding only the second keeps the first at its default.
  for (size_t i = 0; i < info.param_count; ++i) {
    const utils::ParamInfo& p = info.params[i];
    PyRef value;
    if (!dict_item(params.get(), p.name, value)) return false;
    if (!value) continue;
    // The catalogue's integer flag picks which member of the slot is written; a failed conversion
    // leaves its error set.
    const bool ok = p.integer ? to_u64(value.get(), p.name, out.params[i].integer)
                              : to_double(value.get(), p.name, out.params[i].real);
    if (!ok) return false;
  }
  return true;
}

// Each tuple is (name, value) with the name's length passed explicitly; PyList_SET_ITEM takes over
// entry's reference, and an early return drops the partly filled list.
PyObject* timings_list(const std::vector<std::pair<std::string, double>>& timings) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(timings.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < timings.size(); ++i) {
    PyObject* entry = Py_BuildValue("(s#d)", timings[i].first.data(),
                                    static_cast<Py_ssize_t>(timings[i].first.size()), timings[i].second);
    if (entry == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), entry);
  }
  return list.release();
}

PyObject* ts_norm_body(Bound bound) {
  std::string factor;
  if (!to_string(bound[1], "factor", factor)) return nullptr;
  PyObject* methods = bound[2];
  if (!PyList_Check(methods)) {
    argument_error("methods", fmt::format("expected list, got {}", type_name(methods)));
    return nullptr;
  }

  auto batch = import_record_batch(bound[0]);
  if (!batch) return nullptr;
  // Held while converting: a parameter's __index__ could otherwise empty the list under us.
  PyRef owned_methods = PyRef::borrow(methods);
  std::vector<utils::MethodSpec> specs;
  // The size is re-read on each pass, so a list shortened by a conversion ends the loop rather
  // than indexing past its end.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(methods); ++i) {
    PyRef item = PyRef::borrow(PyList_GET_ITEM(methods, i));
    utils::MethodSpec setup;
    if (!method_spec(item.get(), setup)) return nullptr;
    specs.push_back(setup);
  }

  // Indices come back in the order asked: [0] symbol, [1] the factor column, [2] dt.
  auto columns = find_columns(*batch, {"symbol", factor, "dt"});
  if (!columns) return nullptr;
  auto values = float64_column(*batch, (*columns)[1]);
  if (!values) return nullptr;
  auto dt = dt_column(*batch, (*columns)[2]);
  if (!dt) return nullptr;
  auto symbols = symbol_column(*batch, (*columns)[0]);
  if (!symbols) return nullptr;
  // Row count and ordering by date then symbol are checked before the symbol index is built from
  // the symbols.
  if (auto ok = utils::check_row_count(symbols->size()); !ok) return raise_utils_error(ok.error());
  if (auto ok = utils::check_sorted_by_date_and_symbol(*dt, *symbols); !ok)
    return raise_utils_error(ok.error());
  auto index = utils::build_symbol_index(*symbols);
  if (!index) return raise_utils_error(index.error());

  // values, index and specs point into the batch and the spec vector of this frame, which outlive
  // the call that runs with the lock released.
  auto result = without_gil([&] { return utils::run_ts_norm(*values, *index, specs); });
  if (!result) return raise_utils_error(result.error());
  PyRef timings = PyRef::steal(timings_list(result->timings));
  if (!timings) return nullptr;
  PyRef array = PyRef::steal(export_float64(std::move(result->signal)));
  if (!array) return nullptr;
  // Returns (signal array, timings list); PyTuple_Pack adds its own references, and the PyRefs
  // drop theirs.
  return PyTuple_Pack(2, array.get(), timings.get());
}

}  // namespace

const EntryPoint kTsNorm{
    "ts_norm",
    {{"batch"}, {"factor"}, {"methods"}},
    "",
    ts_norm_body};

}  // namespace vorel::python
