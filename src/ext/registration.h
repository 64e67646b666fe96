// Loads every extension operator family onto the process-wide registration list, once.
#pragma once

namespace vorel::ext {

// Idempotent and thread-safe; the list is complete when it returns.
void register_all_operators();

// Clears the calling thread's per-instrument caches (the indicator cache); called by the
// session before each instrument.
void clear_thread_caches();

}  // namespace vorel::ext
