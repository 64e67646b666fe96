// Operators defined at run time (compiled functions handed over by the Python package): their
// description and the process-wide table the registry consults after its own factories.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/operator/custom_operator.h"

namespace vorel {

enum class UserKind : uint8_t { Elementwise, Window, PairWindow, CrossSection };

// The calling convention of a user kernel. `inputs` holds one pointer per series argument, each
// to `rows` values; `params` the constant parameters; `window` the window length (window kinds
// only); `out` receives `rows` values. It returns 0 when every value was written, row + 1 when
// the function raised at that row (0-based; cross-sections report 1), and -1 when a
// cross-section function returned a result of another length. It must be callable from any
// thread at once and never touch the interpreter.
using UserKernel = int64_t (*)(const double* const* inputs, int64_t rows, const double* params,
                               int64_t window, double* out);

struct UserOperatorEntry {
  std::string name;
  UserKind kind = UserKind::Elementwise;
  uint32_t series = 1;                          // series arguments, written first
  std::vector<std::string> params;              // constant parameters, after the window if any
  std::vector<std::optional<double>> defaults;  // one per parameter
  UserKernel kernel = nullptr;
  std::string description;
  OperatorFactory factory = nullptr;  // what the resolver calls for this name
};

// Text of a kind as users write it ("elementwise", "window", "pair_window", "cross_section").
const char* user_kind_name(UserKind kind);

// Adds or replaces (same lookup key) a user operator. Compilations already holding the previous
// definition keep it; the caller keeps its kernel valid for the life of the process.
void put_user_operator(std::shared_ptr<const UserOperatorEntry> entry);
// Removes the user operator of that name (compilations holding it keep it); whether there was one.
bool remove_user_operator(std::string_view name);
// The user operator registered under a call name (matched as the registry matches), or null.
std::shared_ptr<const UserOperatorEntry> find_user_operator(std::string_view name);
// Every user operator, in the order their names were first registered.
std::vector<std::shared_ptr<const UserOperatorEntry>> user_operators();

}  // namespace vorel
