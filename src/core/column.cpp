#include "core/column.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace vorel::detail {

namespace {
constexpr size_t kHugePage = size_t{2} << 20;
size_t mapped_size(size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }
}  // namespace

#if defined(__linux__)

// A mapping aligned to a huge page, which the kernel is asked to back with huge pages.
void* allocate_large_column(size_t bytes) {
  const size_t size = mapped_size(bytes);
  void* raw = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > start) munmap(raw, aligned - start);
  const uintptr_t end = start + size + kHugePage;
  if (end > aligned + size) munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
  madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);  // a hint: failure is harmless
  return reinterpret_cast<void*>(aligned);
}

void deallocate_large_column(void* p, size_t bytes) noexcept { munmap(p, mapped_size(bytes)); }

#else

void* allocate_large_column(size_t bytes) { return ::operator new(bytes); }
void deallocate_large_column(void* p, size_t) noexcept { ::operator delete(p); }

#endif

}  // namespace vorel::detail
