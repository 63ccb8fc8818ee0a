/*
 * Tests queue_t, a FIFO of owned items with an optional bound, and list_t, a list that owns its
 * payloads. The queue cases cover empty pops, refused pushes, the bound and many producers pushing
 * at once. The list cases cover removal by pointer, taking a payload back out, indexing and
 * conditional removal.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/fifo_queue.h"
#include "core/owning_list.h"

// Popping an empty queue gives nullptr, and pushing nullptr is refused with -1 and leaves the
// queue empty.
TEST(FifoQueue, PopOfEmptyThenNormalUse) {
  queue_t<std::unique_ptr<std::string>> queue;
  EXPECT_EQ(queue.pop(), nullptr);
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_EQ(queue.push(nullptr), -1);
  EXPECT_TRUE(queue.is_empty());
  ASSERT_EQ(queue.push(std::make_unique<std::string>("a")), 0);
  ASSERT_EQ(queue.push(std::make_unique<std::string>("b")), 0);
  EXPECT_EQ(*queue.pop(), "a");
  EXPECT_EQ(*queue.pop(), "b");
  EXPECT_TRUE(queue.is_empty());
}

// With a bound of 2, a third push returns kQueueFull and its item is not queued; one pop makes
// room again, and order is kept.
TEST(FifoQueue, ABoundedQueueRefusesWhatIsOverItsBound) {
  queue_t<std::unique_ptr<std::string>> queue(2);
  EXPECT_EQ(queue.capacity(), 2u);
  ASSERT_EQ(queue.push(std::make_unique<std::string>("a")), 0);
  ASSERT_EQ(queue.push(std::make_unique<std::string>("b")), 0);
  EXPECT_EQ(queue.push(std::make_unique<std::string>("c")), queue.kQueueFull);
  EXPECT_EQ(queue.size(), 2u);
  EXPECT_EQ(*queue.pop(), "a");
  ASSERT_EQ(queue.push(std::make_unique<std::string>("d")), 0);
  EXPECT_EQ(*queue.pop(), "b");
  EXPECT_EQ(*queue.pop(), "d");
}

// Four producers push 1000 distinct values each; pop_wait(1000) may come back empty on a time-out,
// so the loop keeps polling until all 4000 have arrived.
TEST(FifoQueue, ManyProducersLoseNothing) {
  queue_t<std::unique_ptr<int>> queue;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < 1000; ++i) queue.push(std::make_unique<int>(p * 1000 + i));
    });
  }
  int received = 0;
  while (received < 4000) {
    if (queue.pop_wait(1000)) ++received;
  }
  for (auto& t : producers) t.join();
  EXPECT_TRUE(queue.is_empty());
}

// remove returns 1 for a node it found, and the emptied list still takes appends at index 0.
TEST(OwningList, RemoveOnlyNodeThenAppend) {
  list_t<int> list;
  list.append(std::make_unique<int>(1));
  int* first = list.get_at(0);
  EXPECT_EQ(list.remove(first), 1);
  EXPECT_EQ(list.size(), 0u);
  EXPECT_EQ(list.get_at(0), nullptr);
  list.append(std::make_unique<int>(2));
  EXPECT_EQ(*list.get_at(0), 2);
  EXPECT_EQ(list.size(), 1u);
}

// A pointer to an equal value outside the list is not matched: remove returns 0 and the size stays
// 1.
TEST(OwningList, RemoveOfUnknownPointerFreesNothing) {
  list_t<int> list;
  list.append(std::make_unique<int>(1));
  int stranger = 1;
  EXPECT_EQ(list.remove(&stranger), 0);
  EXPECT_EQ(list.size(), 1u);
}

// take_at hands back ownership, and later items shift down one index; an index past the end gives
// nullptr.
TEST(OwningList, TakeAtHandsPayloadBackAndIndexesFollow) {
  list_t<std::string> list;
  for (const char* s : {"a", "b", "c"}) list.append(std::make_unique<std::string>(s));
  EXPECT_EQ(list.index_of(list.get_at(2)), 2);
  auto taken = list.take_at(1);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(*taken, "b");
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(*list.get_at(1), "c");
  EXPECT_EQ(list.take_at(5), nullptr);
  EXPECT_EQ(list.pop_front(), 1);
  EXPECT_EQ(*list.get_at(0), "c");
}

// The indexes passed run 0 to 5 even though 0, 20 and 40 are removed, so they count visited nodes
// rather than positions after removal.
TEST(OwningList, RemoveIfCountsEveryVisitedNode) {
  list_t<int> list;
  for (int i = 0; i < 6; ++i) list.append(std::make_unique<int>(i * 10));
  std::vector<uint32_t> seen;
  uint32_t removed = list.remove_if([&](uint32_t index, int& value) {
    seen.push_back(index);
    return value % 20 == 0;
  });
  EXPECT_EQ(removed, 3u);
  EXPECT_EQ(seen, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
  std::vector<int> left;
  list.for_each([&](int& v) { left.push_back(v); });
  EXPECT_EQ(left, (std::vector<int>{10, 30, 50}));
  EXPECT_TRUE(list.any_of([](const int& v) { return v == 30; }));
  list.clear();
  EXPECT_EQ(list.size(), 0u);
}
