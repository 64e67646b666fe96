/*
 * Lets a test fire a signal at one chosen phase. Arming resets the outcome and stores the signal
 * and phase, with phase 0 when the signal is 0. The first thread to reach the armed phase clears
 * it by compare-exchange, so each arm fires at most once. It then signals its own process, polls
 * cancellation every millisecond for up to 20 s, and records which came first.
 */
#include "core/interrupt_hook.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/parallel.h"

namespace vorel {

namespace {
std::atomic<int> g_phase{0};
std::atomic<int> g_signal{0};
std::atomic<int> g_outcome{0};
constexpr auto kWait = std::chrono::seconds(20);
}  // namespace

void arm_interrupt_hook(InterruptPhase phase, int signal) {
  g_outcome.store(static_cast<int>(InterruptOutcome::NotReached));
  g_signal.store(signal);
  g_phase.store(signal == 0 ? 0 : static_cast<int>(phase));
}

InterruptOutcome interrupt_hook_outcome() {
  return static_cast<InterruptOutcome>(g_outcome.load());
}

void interrupt_hook(InterruptPhase phase) {
  // The relaxed load is the cheap test; the compare-exchange below decides which thread fires.
  if (g_phase.load(std::memory_order_relaxed) != static_cast<int>(phase)) return;
  int armed = static_cast<int>(phase);
  if (!g_phase.compare_exchange_strong(armed, 0)) return;  // another thread took it
  kill(getpid(), g_signal.load());
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cancellation_requested()) {
      g_outcome.store(static_cast<int>(InterruptOutcome::Cancelled));
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  g_outcome.store(static_cast<int>(InterruptOutcome::NotCancelled));
}

}  // namespace vorel
