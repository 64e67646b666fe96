/*
 * Turns a UtilsError into its display text, one format per kind.
 */
#include "utils/common/error.h"

#include <fmt/format.h>

namespace vorel::utils {

std::string UtilsError::display() const {
  switch (kind_) {
    case Kind::InvalidParameter: return fmt::format("invalid parameter: {}", message_);
    case Kind::SeriesTooShort:
      // This kind carries no message; its text comes from length_ and m3_.
      return fmt::format("series length {} must be greater than m3 {}", length_, m3_);
    case Kind::Schema: return fmt::format("schema error: {}", message_);
    case Kind::Message: return message_;
  }
  return message_;
}

}  // namespace vorel::utils
