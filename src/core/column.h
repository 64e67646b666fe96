// Columns over all rows of a call: vectors whose new elements start uninitialised, with large
// buffers in their own mappings, kept for reuse a while after release. Such a column is written
// in full right after it is made, by the worker threads that compute its rows: zero-filling it
// first would only add a single-threaded pass over fresh memory.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace vorel {

namespace detail {
// Buffers of at least this many bytes come from their own mapping.
inline constexpr size_t kLargeColumnBytes = size_t{4} << 20;
void* allocate_large_column(size_t bytes);  // throws std::bad_alloc
void deallocate_large_column(void* p, size_t bytes) noexcept;
}  // namespace detail

// Gives the mappings kept for reuse back to the system. Until then their pages still count as
// the process's memory: a computation calls this once it has let go of its own scratch
// columns, so that what it no longer holds does not add to what comes next.
void release_cached_columns() noexcept;

// `count` doubles, left uninitialised, in a block that goes back to the system as soon as its
// last owner lets go, never to the reuse cache: for memory a call lets go of while it goes on,
// which the cache would keep counted as the process's until the call ends.
std::shared_ptr<double> make_returned_block(size_t count);

template <class T>
struct UninitializedAllocator {
  using value_type = T;
  UninitializedAllocator() noexcept = default;
  template <class U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    if (n * sizeof(T) >= detail::kLargeColumnBytes)
      return static_cast<T*>(detail::allocate_large_column(n * sizeof(T)));
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n * sizeof(T) >= detail::kLargeColumnBytes) detail::deallocate_large_column(p, n * sizeof(T));
    else std::allocator<T>().deallocate(p, n);
  }
  // Value-initialisation (resize, the size constructor) is left undone.
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const UninitializedAllocator<U>&) const noexcept { return true; }
};

template <class T>
using BulkVector = std::vector<T, UninitializedAllocator<T>>;
using DoubleColumn = BulkVector<double>;

}  // namespace vorel
