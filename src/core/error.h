// The engine's error value and its internal-fault ("panic") exception.
#pragma once

#include <cstdint>
#include <expected>
#include <stdexcept>
#include <string>

namespace vorel {

enum class ErrorKind : uint8_t {
  Parse,
  UnknownOperator,
  Argument,
  FieldNotFound,
  InstrumentNotFound,
  TypeMismatch,
  Eval,
  Io,
};

// A failure returned as a value. Which fields are meaningful depends on the kind:
// Parse uses position and message; Argument uses op and message; UnknownOperator,
// FieldNotFound and InstrumentNotFound carry their name in message; the rest use message.
struct FactorError {
  ErrorKind kind = ErrorKind::Eval;
  uint32_t position = 0;
  std::string op;
  std::string message;

  static FactorError parse(uint32_t position, std::string message);
  static FactorError unknown_operator(std::string name);
  static FactorError argument(std::string op, std::string message);
  static FactorError field_not_found(std::string name);
  static FactorError instrument_not_found(std::string symbol);
  static FactorError type_mismatch(std::string message);
  static FactorError eval(std::string message);
  static FactorError io(std::string message);

  // The text the user reads, e.g. "parse error at position 3: unexpected token: End".
  std::string display() const;

  bool operator==(const FactorError&) const = default;
};

template <class T>
using Result = std::expected<T, FactorError>;

inline std::unexpected<FactorError> fail(FactorError e) { return std::unexpected(std::move(e)); }

// An internal fault: a broken invariant, never a user error. Caught by the operator guard
// and at the Python boundary ("internal panic: {}").
class Panic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void panic(const std::string& message);

}  // namespace vorel
