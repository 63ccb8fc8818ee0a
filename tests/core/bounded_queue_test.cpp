#include "core/bounded_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

using namespace std::chrono;

TEST(BoundedQueue, EleventhSendIsRefusedAtOnceAndOrderIsKept) {
  auto queue = xQueueCreate<std::unique_ptr<int>>(10);
  for (int i = 0; i < 10; ++i) {
    auto item = std::make_unique<int>(i);
    ASSERT_EQ(xQueueSend(queue.get(), item, 0), 0);
  }
  // Refused at once: the send does not wait for room. Nothing receives
  // until it has returned, so a send that waited would never return.
  auto extra = std::make_unique<int>(10);
  auto refused = std::async(std::launch::async, [&] { return xQueueSend(queue.get(), extra, 0); });
  if (refused.wait_for(seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the send waited for room";
    std::unique_ptr<int> room;
    xQueueReceive(queue.get(), room, 0);
  }
  EXPECT_EQ(refused.get(), -1);
  ASSERT_NE(extra, nullptr);  // a refused message stays with its sender
  EXPECT_EQ(*extra, 10);
  for (int i = 0; i < 10; ++i) {
    std::unique_ptr<int> out;
    ASSERT_EQ(xQueueReceive(queue.get(), out, 0), 0);
    EXPECT_EQ(*out, i);
  }
  std::unique_ptr<int> none;
  EXPECT_EQ(xQueueReceive(queue.get(), none, 0), -1);
}

TEST(BoundedQueue, ReceiveForeverBlocksUntilAnItemArrives) {
  auto queue = xQueueCreate<std::unique_ptr<int>>(1);
  // Taken before the sender starts: its 30 ms come after it, however late
  // this thread runs again.
  auto start = steady_clock::now();
  std::thread sender([&] {
    std::this_thread::sleep_for(milliseconds(30));
    auto item = std::make_unique<int>(7);
    xQueueSend(queue.get(), item, 0);
  });
  std::unique_ptr<int> out;
  ASSERT_EQ(xQueueReceive(queue.get(), out, kWaitForever), 0);
  EXPECT_GE(steady_clock::now() - start, milliseconds(30));
  EXPECT_EQ(*out, 7);
  sender.join();
}

TEST(BoundedQueue, FullQueueWithTimeOutWaitsThenRefuses) {
  auto queue = xQueueCreate<int>(1);
  int item = 1;
  ASSERT_EQ(xQueueSend(queue.get(), item, 0), 0);
  auto start = steady_clock::now();
  EXPECT_EQ(xQueueSend(queue.get(), item, 50), -1);
  EXPECT_GE(steady_clock::now() - start, milliseconds(50));
}

TEST(BoundedQueue, CloseWakesAForeverReceiver) {
  auto queue = xQueueCreate<int>(2);
  std::thread closer([&] {
    std::this_thread::sleep_for(milliseconds(20));
    queue->close();
  });
  int out = 0;
  EXPECT_EQ(xQueueReceive(queue.get(), out, kWaitForever), -1);
  closer.join();
}
