/*
 * Builds the typed errors with their formatted messages and validates periods, real parameters,
 * moving-average types and input spans. prologue chains a lookback result into check_inputs and
 * returns both counts as a Frame. make_output then allocates a series whose leading lookback rows
 * are NaN.
 */
#include <cstdint>

#include <fmt/format.h>

#include "ta/detail.h"

namespace vorel::ta {

TaError TaError::insufficient_data(std::size_t need, std::size_t got) {
    return {TaErrorKind::InsufficientData,
            fmt::format("input data too short: need at least {} elements, got {}", need, got)};
}

TaError TaError::invalid_parameter(std::string_view name, std::string_view value, std::string_view reason) {
    return {TaErrorKind::InvalidParameter, fmt::format("invalid parameter: {} = {} ({})", name, value, reason)};
}

TaError TaError::missing_input(std::string_view name) {
    return {TaErrorKind::MissingInput, fmt::format("missing required input: {}", name)};
}

TaError TaError::length_mismatch(std::size_t expected, std::size_t got) {
    return {TaErrorKind::LengthMismatch, fmt::format("input length mismatch: expected {}, got {}", expected, got)};
}

namespace detail {

// Bounds are inclusive at both ends: with lo 2, a period of 1 is rejected and 2 passes.
std::optional<TaError> check_period(std::string_view name, std::int64_t value, std::int64_t lo, std::int64_t hi) {
    if (value < lo || value > hi)
        return TaError::invalid_parameter(name, fmt::format("{}", value), fmt::format("must be between {} and {}", lo, hi));
    return std::nullopt;
}

std::optional<TaError> check_period_named(std::string_view name, std::string_view label, std::int64_t value,
                                          std::int64_t lo) {
    if (value < lo || value > kMaxPeriod)
        return TaError::invalid_parameter(name, fmt::format("{}", value),
                                          fmt::format("{} must be between {} and {}", label, lo, kMaxPeriod));
    return std::nullopt;
}

// The in-range test is negated as a whole, so a NaN value, for which every comparison is false, is
// rejected too.
std::optional<TaError> check_real(std::string_view name, double value, double lo, double hi) {
    if (!(value >= lo && value <= hi))
        return TaError::invalid_parameter(name, fmt::format("{}", value),
                                          fmt::format("must be a number between {} and {}", lo, hi));
    return std::nullopt;
}

std::optional<TaError> check_matype(std::string_view name, int value) {
    if (value < 0 || value > 8)
        return TaError::invalid_parameter(name, fmt::format("{}", value), "must be a moving-average type 0 to 8");
    return std::nullopt;
}

// A null data pointer counts as missing only when at least one input holds data. When every input
// is empty, the length check runs and then fails as too short. The list must not be empty, because
// the first input's size is the reference.
TaResult<std::size_t> check_inputs(std::initializer_list<NamedInput> inputs, std::size_t lookback) {
    bool any_data = false;
    for (const auto& in : inputs) any_data = any_data || !in.data.empty();
    if (any_data) {
        for (const auto& in : inputs)
            if (in.data.data() == nullptr) return std::unexpected(TaError::missing_input(in.name));
    }
    const std::size_t n = inputs.begin()->data.size();
    for (const auto& in : inputs)
        if (in.data.size() != n) return std::unexpected(TaError::length_mismatch(n, in.data.size()));
    // Needs one row beyond the lookback. For example, lookback 13 with 13 rows reports that at
    // least 14 are needed.
    if (n <= lookback) return std::unexpected(TaError::insufficient_data(lookback + 1, n));
    return n;
}

TaResult<Frame> prologue(TaResult<std::size_t> lookback, std::initializer_list<NamedInput> inputs) {
    // An invalid parameter is reported before any problem with the inputs.
    if (!lookback) return std::unexpected(lookback.error());
    auto n = check_inputs(inputs, *lookback);
    if (!n) return std::unexpected(n.error());
    return Frame{*lookback, *n};
}

// Plain small pages even for long series: on a machine whose free memory goes back to its
// hypervisor, a fresh transparent huge page costs several times the small pages it replaces.
void* allocate_output_bytes(std::size_t bytes) { return ::operator new(bytes); }

Series make_buffer(std::size_t n) { return Series(n); }

Series make_output(std::size_t n, std::size_t lookback) {
    Series out = make_buffer(n);
    // Only the first min(lookback, n) rows are set to NaN, so a lookback longer than the series
    // stays in bounds.
    for (std::size_t i = 0; i < lookback && i < n; ++i) out[i] = kNaN;
    return out;
}

}  // namespace detail
}  // namespace vorel::ta
