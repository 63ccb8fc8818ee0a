#include "core/bounded_queue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "support/test_support.h"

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

// The senders and closers below act once this thread waits in its
// receive, whatever the machine's pace.
TEST(BoundedQueue, ReceiveForeverBlocksUntilAnItemArrives) {
  auto queue = xQueueCreate<std::unique_ptr<int>>(1);
  const pid_t receiver = gettid();
  std::atomic<bool> sentWhileWaiting{false};
  std::jthread sender([&] {
    sentWhileWaiting = testing_support::wait_until_blocked(receiver);
    auto item = std::make_unique<int>(7);
    xQueueSend(queue.get(), item, 0);
  });
  std::unique_ptr<int> out;
  ASSERT_EQ(xQueueReceive(queue.get(), out, kWaitForever), 0);
  sender.join();
  EXPECT_TRUE(sentWhileWaiting.load());
  EXPECT_EQ(*out, 7);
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
  const pid_t receiver = gettid();
  std::atomic<bool> closedWhileWaiting{false};
  std::jthread closer([&] {
    closedWhileWaiting = testing_support::wait_until_blocked(receiver);
    queue->close();
  });
  int out = 0;
  EXPECT_EQ(xQueueReceive(queue.get(), out, kWaitForever), -1);
  closer.join();
  EXPECT_TRUE(closedWhileWaiting.load());
}
