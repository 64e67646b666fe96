// Bulk vectors: uninitialised growth, large buffers on their own (reused) mappings.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "core/column.h"

namespace vorel {
namespace {

TEST(BulkVector, ValuesSurviveGrowthPastTheLargeBufferSize) {
  BulkVector<int64_t> v;
  const size_t n = 3 * detail::kLargeColumnBytes / sizeof(int64_t) + 17;
  for (size_t i = 0; i < n; ++i) v.push_back(static_cast<int64_t>(i) * 3);  // heap, then mappings
  for (size_t i = 0; i < n; i += 4099) ASSERT_EQ(v[i], static_cast<int64_t>(i) * 3);
  v.resize(10);
  v.shrink_to_fit();  // back from a mapping to the heap
  EXPECT_EQ(v[9], 27);
}

TEST(BulkVector, ReleasedMappingsAreReusedSafelyAcrossThreads) {
  const size_t n = detail::kLargeColumnBytes / sizeof(double) * 2;
  auto work = [n](int seed) {
    for (int round = 0; round < 20; ++round) {
      DoubleColumn a(n), b(n + 1);
      for (size_t i = 0; i < n; i += 512) a[i] = b[i] = seed + round + static_cast<double>(i);
      for (size_t i = 0; i < n; i += 512) {
        ASSERT_EQ(a[i], seed + round + static_cast<double>(i));
        ASSERT_EQ(b[i], a[i]);
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(work, t * 1000);
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace vorel
