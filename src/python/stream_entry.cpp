// The carried kernel states of live streams (vorel_factor.stream): a bank per running-window
// node, or a program of whole formulas over carried states, held by Python as a capsule, fed
// the new rows' values and saved as bytes.
#include <exception>
#include <string>
#include <string_view>

#include "python/args.h"
#include "python/entries.h"
#include "python/entry_point.h"
#include "python/errors.h"
#include "core/parser/compiler.h"
#include "python/interruptible.h"
#include "session/session.h"
#include "stream/carry_bank.h"
#include "stream/program.h"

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

// A new bytes object of `count` doubles, written by `fill` with the interpreter lock let go: the
// inputs are immutable bytes held by the call and the bank or program is the caller's own
// (a stream updates under its lock). A fault is rethrown once the lock is back, after
// `on_fault`, for the guard to turn into a Python exception. Null with an exception set when
// the bytes cannot be had or `fill` reports an error.
template <class Fill, class OnFault>
PyObject* filled_doubles(size_t count, Fill fill, OnFault on_fault) {
  PyRef out = PyRef::steal(
      PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(count * sizeof(double))));
  if (!out) return nullptr;
  std::span<double> values(reinterpret_cast<double*>(PyBytes_AS_STRING(out.get())), count);
  Result<void> done;
  std::exception_ptr fault;
  Py_BEGIN_ALLOW_THREADS
  try {
    done = fill(values);
  } catch (...) {
    fault = std::current_exception();
  }
  Py_END_ALLOW_THREADS
  if (fault) {
    on_fault();
    std::rethrow_exception(fault);
  }
  if (!done) return raise_factor_error(done.error());
  return out.release();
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

PyObject* carry_new(Bound bound) {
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
}

PyObject* carry_feed(Bound bound) {
  stream::CarryBank* bank = bank_of(bound[0]);
  std::span<const int64_t> ids;
  std::span<const double> x, y;
  if (bank == nullptr || !bytes_span(bound[1], "instruments", ids) ||
      !bytes_span(bound[2], "x", x) || !bytes_span(bound[3], "y", y))
    return nullptr;
  return filled_doubles(
      ids.size(), [&](std::span<double> values) { return bank->feed(ids, x, y, values); },
      [] {});
}

// ---------------------------------------------------------------- programs of whole formulas

constexpr const char* kProgramCapsule = "vorel_factor.StreamProgram";

void free_program(PyObject* capsule) {
  delete static_cast<stream::Program*>(PyCapsule_GetPointer(capsule, kProgramCapsule));
}

stream::Program* program_of(PyObject* object) {
  if (!PyCapsule_IsValid(object, kProgramCapsule)) {
    argument_error("program", "expected a stream program, got " + type_name(object));
    return nullptr;
  }
  return static_cast<stream::Program*>(PyCapsule_GetPointer(object, kProgramCapsule));
}

// The formulas compiled as a compute call compiles them (no aliases), off this thread.
bool compile_formulas(PyObject* object,
                      std::vector<Result<std::shared_ptr<const CompiledExpr>>>& compiled) {
  std::vector<std::string> formulas;
  if (!to_string_list(object, "formulas", formulas)) return false;
  return run_interruptible([&](CallerQueue&) {
    const OperatorRegistry& registry = shared_registry(true);
    for (const std::string& f : formulas) compiled.push_back(compile_expression(f, registry));
  });
}

// `_stream_carriable(formulas)`: per formula, (whether a program evaluates it, whether it holds
// a cross-section); a formula that does not compile is (False, False).
PyObject* stream_carriable(Bound bound) {
  std::vector<Result<std::shared_ptr<const CompiledExpr>>> compiled;
  if (!compile_formulas(bound[0], compiled)) return nullptr;
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& c : compiled) {
    const bool carry = c && stream::can_carry(**c);
    const bool cross = c && stream::has_cross_section(**c);
    PyRef pair = PyRef::steal(Py_BuildValue("(OO)", carry ? Py_True : Py_False,
                                            cross ? Py_True : Py_False));
    if (!pair || PyList_Append(list.get(), pair.get()) < 0) return nullptr;
  }
  return list.release();
}

// `_stream_program(formulas)`: a program of formulas that `_stream_carriable` accepts.
PyObject* stream_program(Bound bound) {
  std::vector<Result<std::shared_ptr<const CompiledExpr>>> compiled;
  if (!compile_formulas(bound[0], compiled)) return nullptr;
  std::vector<std::shared_ptr<const CompiledExpr>> exprs;
  for (auto& c : compiled) {
    if (!c) return raise_factor_error(c.error());
    exprs.push_back(std::move(*c));
  }
  auto program = stream::Program::make(std::move(exprs));
  if (!program) return raise_factor_error(program.error());
  PyObject* capsule = PyCapsule_New(program->get(), kProgramCapsule, free_program);
  if (capsule != nullptr) (void)program->release();
  return capsule;
}

// `_stream_fields(program)`: the fields an update takes, in order.
PyObject* stream_fields(Bound bound) {
  stream::Program* program = program_of(bound[0]);
  if (program == nullptr) return nullptr;
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const std::string& f : program->fields()) {
    PyRef name = PyRef::steal(PyUnicode_FromStringAndSize(f.data(),
                                                          static_cast<Py_ssize_t>(f.size())));
    if (!name || PyList_Append(list.get(), name.get()) < 0) return nullptr;
  }
  return list.release();
}

// `_stream_update(program, instruments, dates, fields)`: instruments and dates as int64 bytes,
// fields a list of float64 bytes (one per program field); the formulas' values as float64
// bytes, formula by formula.
PyObject* stream_update(Bound bound) {
  stream::Program* program = program_of(bound[0]);
  std::span<const int64_t> ids, dates;
  if (program == nullptr || !bytes_span(bound[1], "instruments", ids) ||
      !bytes_span(bound[2], "dates", dates))
    return nullptr;
  if (!PyList_Check(bound[3]) ||
      static_cast<size_t>(PyList_GET_SIZE(bound[3])) != program->fields().size())
    return argument_error("fields", "expected a list of one bytes per field"), nullptr;
  std::vector<const double*> fields;
  for (Py_ssize_t f = 0; f < PyList_GET_SIZE(bound[3]); ++f) {
    std::span<const double> column;
    if (!bytes_span(PyList_GET_ITEM(bound[3], f), "fields", column)) return nullptr;
    if (column.size() != ids.size())
      return argument_error("fields", "a field's values differ in number from the rows"),
             nullptr;
    fields.push_back(column.data());
  }
  // A fault mid-update leaves the program as it was before the update.
  return filled_doubles(
      program->outputs() * ids.size(),
      [&](std::span<double> values) { return program->update(ids, dates, fields, values); },
      [program] { program->rollback(); });
}



// The carried states of a capsule holding a bank or a program: saved, loaded, committed and
// rolled back alike.
struct Carried {
  stream::CarryBank* bank = nullptr;
  stream::Program* program = nullptr;
  explicit operator bool() const { return bank != nullptr || program != nullptr; }
  std::string save() const { return bank ? bank->save() : program->save(); }
  Result<void> load(std::string_view b) const { return bank ? bank->load(b) : program->load(b); }
  void commit() const { bank ? bank->commit() : program->commit(); }
  void rollback() const { bank ? bank->rollback() : program->rollback(); }
  size_t memory() const { return bank ? bank->memory() : program->memory(); }
};

Carried carried_of(PyObject* object) {
  if (PyCapsule_IsValid(object, kProgramCapsule))
    return {nullptr, static_cast<stream::Program*>(PyCapsule_GetPointer(object, kProgramCapsule))};
  return {bank_of(object), nullptr};
}

PyObject* carry_save(Bound bound) {
  const Carried bank = carried_of(bound[0]);
  if (!bank) return nullptr;
  const std::string bytes = bank.save();
  return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
}

PyObject* carry_load(Bound bound) {
  const Carried bank = carried_of(bound[0]);
  std::span<const char> state;
  if (!bank || !bytes_span(bound[1], "state", state)) return nullptr;
  auto loaded = bank.load(std::string_view(state.data(), state.size()));
  if (!loaded) return raise(PyExc_ValueError, loaded.error().message);
  Py_RETURN_NONE;
}

// `_carry_commit(bank)` / `_carry_rollback(bank)`: keep or undo what feeds changed.
template <bool Commit>
PyObject* carry_finish(Bound bound) {
  const Carried bank = carried_of(bound[0]);
  if (!bank) return nullptr;
  if (Commit)
    bank.commit();
  else
    bank.rollback();
  Py_RETURN_NONE;
}

PyObject* carry_memory(Bound bound) {
  const Carried bank = carried_of(bound[0]);
  if (!bank) return nullptr;
  return PyLong_FromSize_t(bank.memory());
}


const EntryPoint kCarryNew{"_carry_new", {{"kind"}, {"window"}, {"span"}},
                           "A bank of carried states of one running-window kernel.", carry_new};
const EntryPoint kCarryFeed{"_carry_feed", {{"bank"}, {"instruments"}, {"x"}, {"y"}},
                            "Steps the bank's states on by the new rows; returns their values.",
                            carry_feed};
const EntryPoint kCarrySave{"_carry_save", {{"bank"}}, "The carried states as bytes.",
                            carry_save};
const EntryPoint kCarryLoad{"_carry_load", {{"bank"}, {"state"}},
                            "Replaces the carried states by saved ones.", carry_load};
const EntryPoint kCarryMemory{"_carry_memory", {{"bank"}}, "Bytes held by the carried states.",
                              carry_memory};
const EntryPoint kCarryCommit{"_carry_commit", {{"bank"}}, "Keeps what feeds changed.",
                              carry_finish<true>};
const EntryPoint kCarryRollback{"_carry_rollback", {{"bank"}}, "Undoes what feeds changed.",
                                carry_finish<false>};
const EntryPoint kStreamCarriable{
    "_stream_carriable", {{"formulas"}},
    "Per formula, whether a program evaluates it and whether it holds a cross-section.",
    stream_carriable};
const EntryPoint kStreamProgram{"_stream_program", {{"formulas"}},
                                "A program of formulas over carried states.", stream_program};
const EntryPoint kStreamFields{"_stream_fields", {{"program"}},
                               "The fields an update takes, in order.", stream_fields};
const EntryPoint kStreamUpdate{"_stream_update", {{"program"}, {"instruments"}, {"dates"},
                                                  {"fields"}},
                               "The formulas' values on the new rows, formula by formula.",
                               stream_update};

}  // namespace

bool add_stream_functions(PyObject* module) {
  // Built on first use, once every declaration above has been constructed.
  static PyMethodDef rows[] = {
      method_row<kCarryNew>(),        method_row<kCarryFeed>(),      method_row<kCarrySave>(),
      method_row<kCarryLoad>(),       method_row<kCarryMemory>(),    method_row<kCarryCommit>(),
      method_row<kCarryRollback>(),   method_row<kStreamCarriable>(), method_row<kStreamProgram>(),
      method_row<kStreamFields>(),    method_row<kStreamUpdate>(),   {nullptr, nullptr, 0, nullptr},
  };
  return PyModule_AddFunctions(module, rows) == 0;
}

}  // namespace vorel::python
