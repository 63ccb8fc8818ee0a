/*
 * Tests event-group waits and the per-gun wrappers built on them. xEventGroupWaitBits takes the
 * group, the bits, a clear-on-exit flag, a wait-for-all flag and a time-out in milliseconds, and
 * returns the group's word from the start of the wait. Waiting threads are woken by setters that
 * act only once wait_until_blocked reports the waiter blocked.
 */
#include "core/event_group.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/gun_events.h"
#include "support/test_support.h"

using namespace std::chrono;

// A poll with time-out 0 for a bit that is not set returns the whole word, 0x10, and clears
// nothing even with clear-on-exit set.
TEST(EventGroup, PollOfClearBitsReturnsWordAndChangesNothing) {
  auto group = xEventGroupCreate();
  xEventGroupSetBits(group.get(), 0x10);
  EXPECT_EQ(xEventGroupWaitBits(group.get(), 0x1, 1, 0, 0), 0x10u);
  EXPECT_EQ(group->value(), 0x10u);
}

TEST(EventGroup, ClearOnExitReturnsWordWithBitAndClearsOnlyRequestedBits) {
  auto group = xEventGroupCreate();
  xEventGroupSetBits(group.get(), 0x3);
  // The word 0x3 is returned, but only the requested bit 0x2 is cleared, leaving 0x1.
  EXPECT_EQ(xEventGroupWaitBits(group.get(), 0x2, 1, 0, 0), 0x3u);
  EXPECT_EQ(group->value(), 0x1u);
  // The bit was taken: a second poll no longer sees it.
  EXPECT_EQ(xEventGroupWaitBits(group.get(), 0x2, 1, 0, 0) & 0x2, 0u);
}

// The setters below set their bits once this thread waits, whatever the
// machine's pace.
TEST(EventGroup, WaitReturnsWordFromItsStartAfterBeingWoken) {
  auto group = xEventGroupCreate();
  const pid_t waiter = gettid();
  std::atomic<bool> setWhileWaiting{false};
  std::jthread setter([&] {
    setWhileWaiting = testing_support::wait_until_blocked(waiter);
    xEventGroupSetBits(group.get(), 0x4);
  });
  // The 0 returned is the word when the wait began, not the 0x4 that woke it.
  EXPECT_EQ(xEventGroupWaitBits(group.get(), 0x4, 0, 0, kWaitForever), 0u);
  setter.join();
  EXPECT_TRUE(setWhileWaiting.load());
  EXPECT_EQ(group->value(), 0x4u);
}

TEST(EventGroup, WaitForAllNeedsEveryBit) {
  auto group = xEventGroupCreate();
  xEventGroupSetBits(group.get(), 0x1);
  const pid_t waiter = gettid();
  std::atomic<bool> setWhileWaiting{false};
  std::atomic<bool> secondBitSet{false};
  std::jthread setter([&] {
    setWhileWaiting = testing_support::wait_until_blocked(waiter);
    secondBitSet = true;
    xEventGroupSetBits(group.get(), 0x2);
  });
  // Needs both 0x1 and 0x2; the 0x1 returned is the word from the start, and secondBitSet proves
  // the wait ended only after the setter ran.
  EXPECT_EQ(xEventGroupWaitBits(group.get(), 0x3, 0, 1, 60000), 0x1u);
  EXPECT_TRUE(secondBitSet.load()) << "the wait ended before the second bit came";
  setter.join();
  EXPECT_TRUE(setWhileWaiting.load());
}

// The 1999 ms wait must last at least its time-out and, with 60 s as the bound, must still end.
TEST(EventGroup, FiniteWaitEndsAtItsTimeOut) {
  auto group = xEventGroupCreate();
  auto start = steady_clock::now();
  xEventGroupWaitBits(group.get(), 0x1, 0, 0, 1999);
  auto waited = steady_clock::now() - start;
  // No bit comes: the wait ends by its time-out, not before it (how long
  // after it is up to the machine's load).
  EXPECT_GE(waited, milliseconds(1999));
  EXPECT_LT(waited, seconds(60));
}

TEST(GunEvents, BothGunsAlwaysHaveGroupsAndOutOfRangeIsIgnored) {
  GunEventGroupInit();
  for (uint8_t gun = 0; gun < kMaxGuns; ++gun) {
    GunEventSetBits(gun, GunEventSession, SESSION_CONTACTOR_ON);
    EXPECT_EQ(GunEventWaitBits(gun, GunEventSession, 0x6, 0, 0), SESSION_CONTACTOR_ON);
    GunEventClearBits(gun, GunEventSession, SESSION_CONTACTOR_ON);
    EXPECT_EQ(GunEventWaitBits(gun, GunEventSession, 0x6, 0, 0), 0u);
  }
  // Gun index 2 is past the two guns and GunEventKindCount is past the kinds: both calls return 0.
  EXPECT_EQ(GunEventSetBits(2, GunEventSession, 1), 0u);
  EXPECT_EQ(GunEventWaitBits(0, GunEventKindCount, 1, 0, 0), 0u);
}

TEST(GunEvents, CardRefusedIsTakenOnce) {
  GunEventSetBits(1, GunEventCard, CARD_REFUSED | CARD_PRESENTED);
  // CARD_REFUSED is taken by the first wait even with clear-on-exit 0, so the second wait no
  // longer sees it, while CARD_PRESENTED stays set.
  EXPECT_TRUE(GunEventWaitBits(1, GunEventCard, CARD_REFUSED, 0, 1) & CARD_REFUSED);
  EXPECT_FALSE(GunEventWaitBits(1, GunEventCard, CARD_REFUSED, 0, 1) & CARD_REFUSED);
  EXPECT_TRUE(GunEventWaitBits(1, GunEventCard, CARD_PRESENTED, 0, 0) & CARD_PRESENTED);
}
