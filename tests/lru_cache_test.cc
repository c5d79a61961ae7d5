/*
 * Tests LruCache<int> by reading keys(), most recent first, and size() after a sequence of add,
 * get and resize calls from a table of cases. Further tests check that a re-added key returns its
 * latest value and that concurrent use stays within capacity.
 */
#include "util/lru_cache.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace quelby {
namespace {

using Cache = LruCache<int>;

struct Case {
  std::string name;
  std::int64_t capacity;
  std::function<void(Cache&)> ops;
  std::vector<std::string> keys;  // most recent first, afterwards
};

TEST(LruCache, AddGetResize) {
  const auto fill = [](Cache& c, int n) {
    for (int i = 0; i < n; ++i) c.add("k" + std::to_string(i), i);
  };
  // Each case starts with a new cache of the given capacity, runs its operations, then compares
  // the key order and the size.
  const std::vector<Case> cases = {
      {"adding past capacity removes the least recent, one at a time",
       3,
       [&](Cache& c) { fill(c, 5); },
       {"k4", "k3", "k2"}},
      {"a lookup protects an entry from being the next removed",
       3,
       [&](Cache& c) {
         fill(c, 3);
         // The get moves k0 to the front, so adding k3 removes k1, now the least recent.
         c.get("k0");
         c.add("k3", 3);
       },
       {"k3", "k0", "k2"}},
      {"re-adding a key replaces it without removing another",
       3,
       [&](Cache& c) {
         fill(c, 3);
         // Re-adding k0 moves it to the front and the count stays at three.
         c.add("k0", 10);
       },
       {"k0", "k2", "k1"}},
      {"a lookup of a missing key changes nothing",
       3,
       [&](Cache& c) {
         fill(c, 2);
         c.get("nope");
       },
       {"k1", "k0"}},
      {"shrinking removes the least recent",
       5,
       [&](Cache& c) {
         fill(c, 5);
         c.get("k1");
         // After the get the order is k1, k4, k3, k2, k0, and shrinking to 2 keeps the first two.
         c.resize(2);
       },
       {"k1", "k4"}},
      {"growing keeps everything",
       2,
       [&](Cache& c) {
         fill(c, 2);
         c.resize(4);
         c.add("x", 0);
       },
       {"x", "k1", "k0"}},
      {"resize to zero empties, and it stays empty",
       3,
       [&](Cache& c) {
         fill(c, 3);
         c.resize(0);
         // Capacity stays at zero after the resize, so both later adds keep nothing.
         fill(c, 2);
       },
       {}},
      {"a negative size behaves as zero",
       3,
       [&](Cache& c) {
         fill(c, 3);
         c.resize(-4);
         c.add("x", 1);
       },
       {}},
      {"a later positive size works again",
       3,
       [&](Cache& c) {
         c.resize(0);
         c.add("lost", 1);
         c.resize(2);
         // The entry added at zero capacity is gone; at capacity 2, adding k0 to k2 leaves k2 and
         // k1.
         fill(c, 3);
       },
       {"k2", "k1"}},
      {"zero capacity from the start", 0, [&](Cache& c) { fill(c, 2); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cache cache(c.capacity);
    c.ops(cache);
    EXPECT_EQ(cache.keys(), c.keys);
    EXPECT_EQ(cache.size(), c.keys.size());
  }
}

TEST(LruCache, GetReturnsTheLatestValue) {
  Cache cache(2);
  EXPECT_FALSE(cache.get("a").has_value());
  cache.add("a", 1);
  cache.add("a", 2);
  EXPECT_EQ(cache.get("a"), 2);
}

// Run under the thread sanitizer in CI: every operation must be safe against the others.
TEST(LruCache, ConcurrentUseKeepsTheCapacity) {
  Cache cache(50);
  {
    // The jthreads join when this scope ends, so every thread is done before the checks below.
    std::vector<std::jthread> threads;
    threads.reserve(4);
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&cache, t] {
        for (int i = 0; i < 2000; ++i) {
          // Keys range over 120 values, so threads collide on the same entries, and each thread's
          // resizes go to 40 plus its number.
          const std::string key = std::to_string((i * 7 + t) % 120);
          cache.add(key, i);
          cache.get(std::to_string(i % 120));
          if (i % 500 == 0) cache.resize(40 + t);
        }
      });
    }
  }
  EXPECT_LE(cache.size(), 50u);
  const auto keys = cache.keys();
  // Every key listed by keys() must still be found by get.
  for (const auto& k : keys) EXPECT_TRUE(cache.get(k).has_value()) << k;
}

}  // namespace
}  // namespace quelby
