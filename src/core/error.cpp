/*
 * Builds FactorError values of each kind and renders them as the text users see, and throws Panic
 * for internal faults. Each factory fills only the fields its kind reads, leaving position 0 and
 * op empty otherwise, so display and the defaulted equality see a fixed shape per kind.
 */
#include "core/error.h"

#include <fmt/format.h>

namespace vorel {

FactorError FactorError::parse(uint32_t position, std::string message) {
  return {ErrorKind::Parse, position, {}, std::move(message)};
}
FactorError FactorError::unknown_operator(std::string name) {
  return {ErrorKind::UnknownOperator, 0, {}, std::move(name)};
}
FactorError FactorError::argument(std::string op, std::string message) {
  return {ErrorKind::Argument, 0, std::move(op), std::move(message)};
}
FactorError FactorError::field_not_found(std::string name) {
  return {ErrorKind::FieldNotFound, 0, {}, std::move(name)};
}
FactorError FactorError::instrument_not_found(std::string symbol) {
  return {ErrorKind::InstrumentNotFound, 0, {}, std::move(symbol)};
}
FactorError FactorError::type_mismatch(std::string message) {
  return {ErrorKind::TypeMismatch, 0, {}, std::move(message)};
}
FactorError FactorError::eval(std::string message) {
  return {ErrorKind::Eval, 0, {}, std::move(message)};
}
FactorError FactorError::io(std::string message) {
  return {ErrorKind::Io, 0, {}, std::move(message)};
}

std::string FactorError::display() const {
  switch (kind) {
    case ErrorKind::Parse: return fmt::format("parse error at position {}: {}", position, message);
    case ErrorKind::UnknownOperator: return fmt::format("unknown operator: {}", message);
    case ErrorKind::Argument: return fmt::format("argument error in {}: {}", op, message);
    case ErrorKind::FieldNotFound: return fmt::format("field not found: {}", message);
    case ErrorKind::InstrumentNotFound: return fmt::format("instrument not found: {}", message);
    case ErrorKind::TypeMismatch: return fmt::format("type mismatch: {}", message);
    case ErrorKind::Eval: return fmt::format("evaluation error: {}", message);
    case ErrorKind::Io: return fmt::format("io error: {}", message);
  }
  // Reached only when kind holds a value outside the enumerators; then the bare message is
  // returned.
  return message;
}

// Always throws, which is what lets the header declare panic [[noreturn]].
void panic(const std::string& message) { throw Panic(message); }

}  // namespace vorel
