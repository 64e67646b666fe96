// Test support: a stop at a known point of a call where a signal is delivered, so that tests of
// Ctrl-C land the interrupt in the phase they mean to test instead of after a guessed delay.
// Only the Python test suite arms it (through the module's private `_test_interrupt_at`);
// unarmed, a stop costs one atomic load.
#pragma once

namespace vorel {

enum class InterruptPhase : int {
  Intake = 1,        // the table is grouped by instrument, its fields not yet read
  CrossSection = 2,  // a nested cross-section's shared values are about to be built
  Staged = 3,        // a level of the staged plan is about to be evaluated
  Analysis = 4,      // the per-date IC analysis is about to start
};

enum class InterruptOutcome : int {
  NotReached = 0,    // the armed stop was never reached
  Cancelled = 1,     // the call was cancelled while the stop waited
  NotCancelled = 2,  // the call went on uncancelled for the whole wait
};

// Arms the stop at `phase` to send `signal` to this process the next time it is reached (once),
// and forgets the last outcome; `signal` 0 disarms.
void arm_interrupt_hook(InterruptPhase phase, int signal);
// What the last armed stop saw.
InterruptOutcome interrupt_hook_outcome();
// The stop: when armed for `phase`, sends the signal, then waits until the running call is
// cancelled (or 20 s have passed) and records which came first.
void interrupt_hook(InterruptPhase phase);

}  // namespace vorel
