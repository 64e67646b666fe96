// The error value of the signal and weight utilities. Each kind has one fixed text format; the
// Python binding raises that text as ValueError.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace vorel::utils {

class UtilsError {
 public:
  enum class Kind { InvalidParameter, SeriesTooShort, Schema, Message };

  static UtilsError invalid_parameter(std::string message) {
    return UtilsError(Kind::InvalidParameter, std::move(message));
  }
  static UtilsError series_too_short(uint64_t length, uint64_t m3) {
    UtilsError e(Kind::SeriesTooShort, {});
    e.length_ = length;
    e.m3_ = m3;
    return e;
  }
  static UtilsError schema(std::string message) {
    return UtilsError(Kind::Schema, std::move(message));
  }
  static UtilsError message(std::string message) {
    return UtilsError(Kind::Message, std::move(message));
  }

  Kind kind() const { return kind_; }
  // The message without its kind's prefix (empty for SeriesTooShort).
  const std::string& detail() const { return message_; }
  std::string display() const;

 private:
  UtilsError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
  uint64_t length_ = 0;
  uint64_t m3_ = 0;
};

template <class T>
using UtilsResult = std::expected<T, UtilsError>;

inline std::unexpected<UtilsError> fail(UtilsError error) {
  return std::unexpected(std::move(error));
}

}  // namespace vorel::utils
