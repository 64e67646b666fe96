// Errors of the Arrow layer are values carrying the text the caller shows.
#pragma once

#include <expected>
#include <string>

namespace vorel::arrow {

struct ArrowError {
  std::string message;
  const std::string& display() const { return message; }
};

template <class T>
using ArrowResult = std::expected<T, ArrowError>;

inline std::unexpected<ArrowError> arrow_fail(std::string message) {
  return std::unexpected(ArrowError{std::move(message)});
}

}  // namespace vorel::arrow
