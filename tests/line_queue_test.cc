#include "line_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/eventually.h"

namespace quelby {
namespace {

std::vector<std::string> linesOf(const LineBatch& batch) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < batch.size(); ++i) out.emplace_back(batch[i]);
  return out;
}

// The capacity counts lines however they are stored; lines come out in order and whole though
// their chunks are reused, long and empty lines included.
TEST(LineQueue, CountsLinesAndKeepsThemWholeAcrossReusedChunks) {
  LineQueue q(500);
  std::vector<std::string> offered;
  offered.reserve(1200);
  for (int i = 0; i < 1200; ++i) {
    // Varied lengths: some long enough to fill a chunk by bytes before it fills by lines.
    offered.push_back(i % 97 == 0  ? std::string(70000, static_cast<char>('a' + i % 26))
                      : i % 5 == 0 ? std::string()
                                   : "line " + std::to_string(i));
  }
  std::vector<std::string> taken;
  std::vector<std::string> accepted;
  LineBatch batch;
  std::size_t next = 0;
  std::size_t refused = 0;
  for (int round = 0; round < 4; ++round) {
    // Offer 300 at a time; take one chunk after the second and third offers, so that chunks go
    // round and the queue is full in between.
    std::vector<std::string_view> views(offered.begin() + static_cast<long>(next),
                                        offered.begin() + static_cast<long>(next + 300));
    const std::size_t n = q.TryPutSome(views);
    accepted.insert(accepted.end(), views.begin(), views.begin() + static_cast<long>(n));
    next += 300;
    refused += views.size() - n;
    EXPECT_LE(q.size(), q.capacity());
    if (round == 0 || round == 3) continue;
    ASSERT_TRUE(q.TryTakeSome(batch));
    EXPECT_LE(batch.size(), 256u);
    for (const auto& l : linesOf(batch)) taken.push_back(l);
  }
  while (q.TryTakeSome(batch)) {
    for (const auto& l : linesOf(batch)) taken.push_back(l);
  }
  EXPECT_EQ(q.size(), 0u);
  EXPECT_EQ(taken.size() + refused, offered.size());
  EXPECT_GT(refused, 0u);
  EXPECT_EQ(taken, accepted);  // each offer's accepted lines are its first ones, in order
}

TEST(LineQueue, FullQueueRefusesTheRestOfAnOffer) {
  LineQueue q(3);
  const std::vector<std::string_view> five = {"1", "2", "3", "4", "5"};
  EXPECT_EQ(q.TryPutSome(five), 3u);
  EXPECT_FALSE(q.TryPut("6"));
  LineBatch batch;
  ASSERT_TRUE(q.TakeSome(batch));
  EXPECT_EQ(linesOf(batch), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_TRUE(q.TryPut("7"));
  q.Close();
  EXPECT_FALSE(q.TryPut("8"));
  ASSERT_TRUE(q.TakeSome(batch));  // what is left drains after the close
  EXPECT_EQ(linesOf(batch), std::vector<std::string>{"7"});
  EXPECT_FALSE(q.TakeSome(batch));
}

// Capacity 0 holds nothing: a line is accepted only while the reader waits for one, and that
// reader is woken with it.
TEST(LineQueue, CapacityZeroAcceptsOnlyWhileTheReaderWaits) {
  LineQueue q(0);
  EXPECT_FALSE(q.TryPut("early"));
  std::vector<std::string> got;
  std::thread reader([&] {
    LineBatch batch;
    if (q.TakeSome(batch)) got = linesOf(batch);
  });
  const std::vector<std::string_view> two = {"a", "b"};
  std::size_t accepted = 0;
  EXPECT_TRUE(quelby::testing::Eventually([&] { return (accepted = q.TryPutSome(two)) > 0; }));
  reader.join();
  EXPECT_EQ(accepted, 1u);
  EXPECT_EQ(got, std::vector<std::string>{"a"});
  EXPECT_FALSE(q.TryPut("late"));
}

// Many small offers while the reader sleeps and wakes: no offer is left unseen.
TEST(LineQueue, ReaderWokenForEveryOfferItMightMiss) {
  LineQueue q(1u << 20);
  constexpr int kLines = 20000;
  std::size_t got = 0;
  std::thread reader([&] {
    LineBatch batch;
    while (got < kLines && q.TakeSome(batch)) got += batch.size();
  });
  for (int i = 0; i < kLines; ++i) ASSERT_TRUE(q.TryPut(std::to_string(i)));
  reader.join();  // hangs if a wake-up was lost
  EXPECT_EQ(got, static_cast<std::size_t>(kLines));
}

}  // namespace
}  // namespace quelby
