/*
 * Supplies the default lookback rule of extension operators and two process-wide registration
 * lists. The first is a lock-free, prepend-only linked list, read newest first. The second is a
 * mutex-guarded vector kept in append order, and reading it returns a copy.
 */
#include "core/operator/custom_operator.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace vorel {

// Each side takes its own maximum, so {(5, 0), (2, 3)} gives (5, 3); no arguments gives (0, 0).
LookPair CustomOperator::lookback(std::span<const LookPair> args) const {
  LookPair out{0, 0};
  for (const auto& [back, ahead] : args) {
    out.first = std::max(out.first, back);
    out.second = std::max(out.second, ahead);
  }
  return out;
}

namespace {
struct ListNode {
  const OperatorRegistration* registration;
  ListNode* next;
};
std::atomic<ListNode*> g_head{nullptr};
}  // namespace

void push_registration(const OperatorRegistration* registration) {
  // Nodes live for the whole process: the list only ever grows.
  auto* node = new ListNode{registration, nullptr};
  ListNode* head = g_head.load(std::memory_order_acquire);
  // On a failed exchange, compare_exchange_weak reloads the current head, and the loop relinks
  // node->next before retrying. The release order publishes the node's fields to readers that load
  // with acquire.
  do {
    node->next = head;
  } while (!g_head.compare_exchange_weak(head, node, std::memory_order_release,
                                         std::memory_order_acquire));
}

std::vector<const OperatorRegistration*> registrations() {
  std::vector<const OperatorRegistration*> out;
  // A snapshot from the head loaded once: nodes pushed while this loop walks the list are not
  // included.
  for (ListNode* n = g_head.load(std::memory_order_acquire); n; n = n->next)
    out.push_back(n->registration);
  return out;
}

namespace {
std::mutex g_appended_mutex;
// Never destroyed, like the list above: the records stay reachable for the whole process.
std::vector<const OperatorRegistration*>& appended_list() {
  static auto* list = new std::vector<const OperatorRegistration*>();
  return *list;
}
}  // namespace

void push_appended_registration(const OperatorRegistration* registration) {
  std::lock_guard lock(g_appended_mutex);
  appended_list().push_back(registration);
}

std::vector<const OperatorRegistration*> appended_registrations() {
  std::lock_guard lock(g_appended_mutex);
  // Returns a copy taken under the lock, so the caller can iterate it without holding the mutex.
  return appended_list();
}

}  // namespace vorel
