// `_test_interrupt_at`: arms the engine's test-only interrupt stop (see core/interrupt_hook.h).
#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <optional>
#include <string>

#include "core/interrupt_hook.h"
#include "python/args.h"
#include "python/entries.h"
#include "python/entry_point.h"
#include "python/errors.h"
#include "session/table_intake.h"

namespace vorel::python {


namespace {

// Reads the outcome of the previously armed stop before arming again, so the returned string
// describes the stop armed by the earlier call, not the one set now.
PyObject* test_interrupt_at_body(Bound bound) {
  std::optional<std::string> phase;
  if (!to_optional_string(bound[0], "phase", phase)) return nullptr;
  // When bound[1] is null the signal stays SIGINT; any value is checked only on the named-phase
  // path below.
  uint64_t signal = SIGINT;
  if (bound[1] != nullptr && !to_u64(bound[1], "signal", signal)) return nullptr;

  const char* outcomes[] = {"not reached", "cancelled", "not cancelled"};
  // The outcome's integer value indexes the three strings, so its order must match the outcomes
  // array.
  PyRef last = utf8_text(outcomes[static_cast<int>(interrupt_hook_outcome())]);
  if (!last) return nullptr;
  // A None phase arms Intake with signal 0, which the entry's help text treats as disarming; the
  // given signal is neither checked nor used.
  if (!phase) {
    arm_interrupt_hook(InterruptPhase::Intake, 0);
  } else {
    const std::pair<const char*, InterruptPhase> phases[] = {
        {"intake", InterruptPhase::Intake},
        {"cross_section", InterruptPhase::CrossSection},
        {"staged", InterruptPhase::Staged},
        {"analysis", InterruptPhase::Analysis}};
    // Exact, case-sensitive match against the four names; 'Intake', for example, is rejected.
    const auto* it = std::find_if(std::begin(phases), std::end(phases),
                                  [&](const auto& p) { return *phase == p.first; });
    if (it == std::end(phases))
      return raise(PyExc_ValueError, fmt::format("unknown phase '{}'", *phase));
    // Checked after the phase, so an unknown phase is reported first; NSIG bounds the platform's
    // signal numbers, e.g. 2 passes and 0 fails.
    if (signal == 0 || signal >= NSIG)
      return raise(PyExc_ValueError, fmt::format("invalid signal number {}", signal));
    arm_interrupt_hook(it->second, static_cast<int>(signal));
  }
  return last.release();
}

}  // namespace

PyObject* test_last_intake_body(Bound) {
  const IntakeStats stats = last_intake_stats();
  PyRef fields = PyRef::steal(PyList_New(0));
  if (!fields) return nullptr;
  for (const std::string& name : stats.fields) {
    PyRef text = utf8_text(name);
    if (!text || PyList_Append(fields.get(), text.get()) < 0) return nullptr;
  }
  // The O format adds its own reference to fields, which PyRef still releases; the three counts
  // are cast to Py_ssize_t for the n formats.
  return Py_BuildValue("{s:O,s:n,s:n,s:n}", "fields", fields.get(), "copied",
                       static_cast<Py_ssize_t>(stats.copied_values), "viewed",
                       static_cast<Py_ssize_t>(stats.viewed_values), "gathered",
                       static_cast<Py_ssize_t>(stats.gathered_values));
}

const EntryPoint kTestLastIntake{
    "_test_last_intake",
    {},
    "For tests only. What the last intake of a table took in: {\"fields\": the field columns\n"
    "taken in, \"copied\": values of them copied, \"viewed\": values read in place,\n"
    "\"gathered\": values gathered by instrument when read}.",
    test_last_intake_body};

const EntryPoint kTestInterruptAt{
    "_test_interrupt_at",
    {{"phase"}, {"signal", "2"}},
    "For tests only. Arms a stop in the engine: the next call to reach `phase` (\"intake\",\n"
    "\"cross_section\", \"staged\" or \"analysis\") sends `signal` to this process and waits\n"
    "until the call is cancelled. phase None disarms. Returns what the last armed stop saw:\n"
    "\"not reached\", \"cancelled\" or \"not cancelled\" (the call went on for 20 s uncancelled).",
    test_interrupt_at_body};

}  // namespace vorel::python
