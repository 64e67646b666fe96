#include "core/column.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace vorel::detail {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;
size_t mapped_size(size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

#if defined(__linux__)

// A mapping aligned to a huge page, so that a system that backs all memory with huge pages can
// do so. It is not asked for them: where freed memory goes back to a hypervisor, a fresh huge
// page costs ten times what its 512 small pages cost (measured: 5-7 s against 0.6 s per GiB).
void* map_aligned(size_t size) {
  void* raw = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > start) munmap(raw, aligned - start);
  const uintptr_t end = start + size + kHugePage;
  if (end > aligned + size) munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
  return reinterpret_cast<void*>(aligned);
}

void unmap(void* p, size_t size) { munmap(p, size); }

// The kernel may take a cached mapping's pages back under memory pressure (they read as zeros
// then); until it does, reusing them costs nothing.
void mark_reclaimable(void* p, size_t size) {
#if defined(MADV_FREE)
  madvise(p, size, MADV_FREE);
#endif
}

#else

void mark_reclaimable(void*, size_t) {}

void* map_aligned(size_t size) { return ::operator new(size, std::align_val_t{kHugePage}); }
void unmap(void* p, size_t) { ::operator delete(p, std::align_val_t{kHugePage}); }

#endif

// Recently released mappings, kept for reuse: calls on the same data make columns of the same
// sizes again and again, and fresh memory costs a page fault and a kernel zero-fill per page.
// Bounded in bytes and reclaimable by the kernel meanwhile; mappings unused for a few seconds
// are returned to the system at the next allocation or release.
class MappingCache {
 public:
  void* take(size_t size) {
    std::lock_guard lock(mutex_);
    expire(Clock::now());
    for (size_t i = entries_.size(); i-- > 0;)
      if (entries_[i].size == size) {
        void* p = entries_[i].address;
        cached_ -= size;
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
        return p;
      }
    return nullptr;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    for (const Entry& e : entries_) unmap(e.address, e.size);
    entries_.clear();
    cached_ = 0;
  }

  // False when the mapping does not fit in the budget; the caller unmaps it then.
  bool give(void* p, size_t size) {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    expire(now);
    if (cached_ + size > kBudget) return false;
    mark_reclaimable(p, size);
    entries_.push_back({p, size, now});
    cached_ += size;
    return true;
  }

 private:
  using Clock = std::chrono::steady_clock;
  // Room for a large call's result (32 columns of 5 M rows take 1.2 GB): the next call's
  // columns then fault in no fresh pages. A call gives back what its result columns do not
  // take, so that a call never counts a former one's leftovers.
  static constexpr size_t kBudget = size_t{2} << 30;
  static constexpr auto kKeepFor = std::chrono::seconds(5);
  struct Entry {
    void* address;
    size_t size;
    Clock::time_point released;
  };

  void expire(Clock::time_point now) {
    std::erase_if(entries_, [&](const Entry& e) {
      if (now - e.released < kKeepFor) return false;
      unmap(e.address, e.size);
      cached_ -= e.size;
      return true;
    });
  }

  std::mutex mutex_;
  std::vector<Entry> entries_;
  size_t cached_ = 0;
};

MappingCache& cache() {
  static auto* instance = new MappingCache;  // never destroyed: columns may outlive statics
  return *instance;
}

}  // namespace

void* allocate_large_column(size_t bytes) {
  const size_t size = mapped_size(bytes);
  if (void* p = cache().take(size)) return p;
  return map_aligned(size);
}

void deallocate_large_column(void* p, size_t bytes) noexcept {
  const size_t size = mapped_size(bytes);
  try {
    if (cache().give(p, size)) return;
  } catch (...) {  // bookkeeping failed: let the mapping go instead
  }
  unmap(p, size);
}

}  // namespace vorel::detail

namespace vorel {

std::shared_ptr<double> make_returned_block(size_t count) {
  if (count > static_cast<size_t>(-1) / sizeof(double)) throw std::bad_array_new_length();
  const size_t bytes = count * sizeof(double);
#if defined(__linux__)
  // Small blocks stay with the heap: a mapping of their own would cost more than it gives back.
  constexpr size_t kOwnMapping = size_t{64} << 10;
  if (bytes >= kOwnMapping) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    // Should the owner's bookkeeping fail, the deleter unmaps the block before the throw.
    return std::shared_ptr<double>(static_cast<double*>(p), [bytes](double* q) { munmap(q, bytes); });
  }
#endif
  return std::shared_ptr<double>(new double[count], std::default_delete<double[]>());
}

void release_cached_columns() noexcept {
  try {
    detail::cache().clear();
  } catch (...) {  // a lock that cannot be taken: the mappings stay for reuse
  }
}

}  // namespace vorel
