// The model of the server's queue that the queueing output's proofs stand on: it must play
// what a client wrote where it wrote it, and show a rewrite that falls short or a queue that
// ran dry.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "soundparts/dsound/testing/server_queue.h"

namespace soundparts {

namespace dsound::testing {
namespace {

std::vector<std::uint8_t> Counting(std::uint8_t from, std::size_t bytes) {
  std::vector<std::uint8_t> data(bytes);
  std::iota(data.begin(), data.end(), from);
  return data;
}

TEST(ServerQueueTest, PlaysAppendedBytesInOrderAtTheReadersPace) {
  ServerQueue queue;
  const std::vector<std::uint8_t> first = Counting(0, 8);
  const std::vector<std::uint8_t> second = Counting(8, 8);
  queue.Write(first.data(), first.size(), ServerQueue::Seek::kAtWriteIndex);
  queue.Write(second.data(), second.size(), ServerQueue::Seek::kAtWriteIndex);
  queue.Read(5);
  EXPECT_EQ(queue.Queued(), 11u);
  queue.Read(11);
  EXPECT_EQ(queue.Played(), Counting(0, 16));
  EXPECT_EQ(queue.Underruns(), 0);
}

TEST(ServerQueueTest, ARewriteFromTheReadIndexReplacesWhatWasNotPlayed) {
  ServerQueue queue;
  const std::vector<std::uint8_t> old = Counting(0, 16);
  queue.Write(old.data(), old.size(), ServerQueue::Seek::kAtWriteIndex);
  queue.Read(4);
  // Four bytes of margin after the read index, then new data to the old end and beyond.
  const std::vector<std::uint8_t> fresh = Counting(100, 12);
  queue.Write(fresh.data(), fresh.size(), ServerQueue::Seek::kFromReadIndex, 4);
  EXPECT_EQ(queue.WriteIndex(), 20u);
  queue.Read(16);
  std::vector<std::uint8_t> expected = Counting(0, 8);
  const std::vector<std::uint8_t> tail = Counting(100, 12);
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(queue.Played(), expected);
  EXPECT_EQ(queue.StaleBytesPlayed(), 0u);
}

TEST(ServerQueueTest, ARewriteShortOfTheOldEndLeavesStaleBytesThatAreCounted) {
  ServerQueue queue;
  const std::vector<std::uint8_t> old = Counting(0, 16);
  queue.Write(old.data(), old.size(), ServerQueue::Seek::kAtWriteIndex);
  const std::vector<std::uint8_t> fresh = Counting(100, 4);
  queue.Write(fresh.data(), fresh.size(), ServerQueue::Seek::kFromReadIndex, 2);
  EXPECT_EQ(queue.Queued(), 6u);
  queue.Read(16);
  EXPECT_EQ(queue.StaleBytesPlayed(), 10u);
}

TEST(ServerQueueTest, ReadingPastTheQueuePlaysSilenceAndCountsAnUnderrun) {
  ServerQueue queue(0x80);
  const std::vector<std::uint8_t> data = Counting(1, 3);
  queue.Write(data.data(), data.size(), ServerQueue::Seek::kAtWriteIndex);
  queue.Read(5);
  EXPECT_EQ(queue.Played(), (std::vector<std::uint8_t>{1, 2, 3, 0x80, 0x80}));
  EXPECT_EQ(queue.Underruns(), 1);
  EXPECT_EQ(queue.WriteIndex(), 5u);  // the next append follows what was heard
}

}  // namespace
}  // namespace dsound::testing

}  // namespace soundparts
