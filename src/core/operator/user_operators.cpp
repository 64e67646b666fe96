/*
 * Keeps the process-wide table of run-time operators, keyed by lookup key. Writers lock it
 * exclusively, and readers share the lock. Entries are held as shared pointers to const, so
 * replacing or removing a name leaves any pointer already handed out valid and unchanged. A side
 * vector records the keys in first-registration order, for listing.
 */
#include "core/operator/user_operators.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "core/operator/registry.h"

namespace vorel {

namespace {
// Registration may happen while other threads compile formulas: readers share the lock.
struct Table {
  std::shared_mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<const UserOperatorEntry>> by_key;
  std::vector<std::string> order;  // lookup keys, first registration first
};
Table& table() {
  static auto* t = new Table();  // never destroyed: kernels may run until the process ends
  return *t;
}
}  // namespace

const char* user_kind_name(UserKind kind) {
  switch (kind) {
    case UserKind::Elementwise: return "elementwise";
    case UserKind::Window: return "window";
    case UserKind::PairWindow: return "pair_window";
    case UserKind::CrossSection: return "cross_section";
  }
  // A value outside the four enumerators falls back to "elementwise".
  return "elementwise";
}

void put_user_operator(std::shared_ptr<const UserOperatorEntry> entry) {
  std::string key = operator_lookup_key(entry->name);
  Table& t = table();
  std::unique_lock lock(t.mutex);
  // A replaced key keeps its original place in order; only a new key is appended.
  auto [it, inserted] = t.by_key.insert_or_assign(key, std::move(entry));
  if (inserted) t.order.push_back(std::move(key));
}

bool remove_user_operator(std::string_view name) {
  const std::string key = operator_lookup_key(name);
  Table& t = table();
  std::unique_lock lock(t.mutex);
  if (t.by_key.erase(key) == 0) return false;
  // Keys in order are unique, since put appends only on a fresh insert, so at most one is erased.
  std::erase(t.order, key);
  return true;
}

std::shared_ptr<const UserOperatorEntry> find_user_operator(std::string_view name) {
  Table& t = table();
  std::shared_lock lock(t.mutex);
  // An empty table returns at once, without computing the lookup key.
  if (t.by_key.empty()) return nullptr;
  auto it = t.by_key.find(operator_lookup_key(name));
  return it == t.by_key.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<const UserOperatorEntry>> user_operators() {
  Table& t = table();
  std::shared_lock lock(t.mutex);
  std::vector<std::shared_ptr<const UserOperatorEntry>> out;
  out.reserve(t.order.size());
  // at() finds every key, because put and remove keep order and by_key in step.
  for (const std::string& key : t.order) out.push_back(t.by_key.at(key));
  return out;
}

}  // namespace vorel
