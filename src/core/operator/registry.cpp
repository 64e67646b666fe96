/*
 * Builds the operator catalogue and the map from lookup key to factory, then resolves call names
 * through that map. Names are compared by operator_lookup_key, so a qualified or differently cased
 * call finds the same factory. try_build refuses any key already held by a built-in or by an
 * earlier registration, and build turns that refusal into a panic. Lookup tries the registry's own
 * factories first, and then the run-time user table.
 */
#include "core/operator/registry.h"

#include <fmt/format.h>

#include <iterator>
#include <unordered_set>

#include "core/operator/builtins.h"
#include "core/operator/user_operators.h"
#include "core/unicode.h"

namespace vorel {

std::string operator_lookup_key(std::string_view name) {
  // rfind takes the last dot, so "a.b.Rank" keeps "Rank" and is then lowered to "rank"; a name
  // ending in a dot gives an empty key.
  if (auto dot = name.rfind('.'); dot != std::string_view::npos) name = name.substr(dot + 1);
  return unicode::to_lower(name);
}

Result<OperatorRegistry> OperatorRegistry::try_build(
    std::span<const OperatorRegistration* const> registrations,
    std::span<const OperatorRegistration* const> appended) {
  auto twice = [](const char* name) {
    return FactorError::argument("registry", fmt::format("operator '{}' is registered twice", name));
  };
  // Built-in keys are collected only to refuse clashes: built-ins get no factory here, so
  // lookup_factory never returns one for them.
  std::unordered_set<std::string> builtin_keys;
  for (const BuiltinOperator& row : builtin_operators())
    builtin_keys.insert(operator_lookup_key(row.name));
  OperatorRegistry registry;
  registry.catalogue_.reserve(registrations.size() + builtin_operators().size() + appended.size());
  auto add = [&](const OperatorRegistration* r) -> Result<void> {
    std::string key = operator_lookup_key(r->name);
    if (builtin_keys.contains(key)) return fail(twice(r->name));
    // emplace keeps the first factory for a key; a false second means an earlier registration,
    // from either list, already holds it.
    if (!registry.factories_.emplace(std::move(key), r->factory).second) return fail(twice(r->name));
    registry.catalogue_.push_back({r->name, r->kind, r->category, r->description, r->params});
    return {};
  };
  // Catalogue order is the registrations, then the built-in rows, then the appended ones. The
  // first failure ends the build and discards the partial registry.
  for (const OperatorRegistration* r : registrations)
    if (auto ok = add(r); !ok) return fail(std::move(ok.error()));
  for (const BuiltinOperator& row : builtin_operators())
    registry.catalogue_.push_back({row.name, row.type, row.category, row.desc, row.params});
  for (const OperatorRegistration* r : appended)
    if (auto ok = add(r); !ok) return fail(std::move(ok.error()));
  return registry;
}

OperatorRegistry OperatorRegistry::build(bool register_operators) {
  // With no factories, lookup_factory returns null without consulting the user table.
  if (!register_operators) return {};
  auto registry = try_build(registrations(), appended_registrations());
  if (!registry) panic(registry.error().message);
  return std::move(*registry);
}

OperatorFactory OperatorRegistry::lookup_factory(std::string_view name) const {
  auto it = factories_.find(operator_lookup_key(name));
  if (it != factories_.end()) return it->second;
  // Operators registered at run time, only where extension operators resolve at all.
  if (factories_.empty()) return nullptr;
  // Matched by the same lookup key; an entry whose factory is null still yields null.
  auto user = find_user_operator(name);
  return user ? user->factory : nullptr;
}

}  // namespace vorel
