#include "line_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

// An offer is taken up to the capacity and refused beyond it; taking makes room again, and after
// the close nothing more is taken while what is left drains. A capacity of 0 holds nothing.
TEST(LineQueue, FullQueueRefusesTheRestOfAnOffer) {
  const std::vector<std::string_view> five = {"1", "2", "3", "4", "5"};
  const auto offer = [](LineQueue& q, std::string_view line) {
    return q.TryPutSome({&line, 1}) == 1;
  };
  LineBatch batch;

  LineQueue none(0);
  EXPECT_EQ(none.TryPutSome(five), 0u);
  EXPECT_FALSE(offer(none, "6"));
  EXPECT_FALSE(none.TryTakeSome(batch));

  LineQueue q(3);
  EXPECT_EQ(q.TryPutSome(five), 3u);
  EXPECT_FALSE(offer(q, "6"));
  EXPECT_EQ(q.size(), 3u);
  ASSERT_TRUE(q.TryTakeSome(batch));
  EXPECT_EQ(linesOf(batch), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_TRUE(offer(q, "7"));
  q.Close();
  EXPECT_FALSE(offer(q, "8"));
  ASSERT_TRUE(q.TryTakeSome(batch));
  EXPECT_EQ(linesOf(batch), std::vector<std::string>{"7"});
  EXPECT_FALSE(q.TryTakeSome(batch));
  EXPECT_EQ(q.size(), 0u);
}

// One writer and one reader at once, as the reader and the assembler use it: every line offered
// and taken comes out once, in order, while chunks are filled, taken and reused concurrently.
TEST(LineQueue, OneWriterAndOneReaderAtOnce) {
  LineQueue q(1000);
  constexpr int kLines = 20000;
  std::vector<std::string> accepted;
  std::atomic<bool> written{false};
  std::thread writer([&] {
    for (int i = 0; i < kLines; ++i) {
      const std::string line = std::to_string(i);
      const std::string_view view = line;
      if (q.TryPutSome({&view, 1}) == 1) accepted.push_back(line);
    }
    written = true;
  });
  std::vector<std::string> taken;
  LineBatch batch;
  for (bool last = false; !last;) {
    last = written.load();  // what was offered before it was set is taken below
    while (q.TryTakeSome(batch)) {
      for (const auto& l : linesOf(batch)) taken.push_back(l);
    }
    std::this_thread::yield();
  }
  writer.join();
  EXPECT_EQ(taken, accepted);
  EXPECT_FALSE(accepted.empty());
}

}  // namespace
}  // namespace quelby
