#include "core/lasting_state.h"

#include <gtest/gtest.h>

#include <vector>

namespace {
using Change = LastingState::Change;
}

// Each row: what the passes see, and the change each pass reports.
TEST(LastingState, ReportsOnlyTheBeginningAndTheEndOfEachEpisode) {
  struct Row {
    const char* name;
    std::vector<bool> seen;
    std::vector<Change> expected;
  };
  const Row rows[] = {
      {"never on", {false, false, false}, {Change::None, Change::None, Change::None}},
      {"one long episode", {true, true, true, true}, {Change::Began, Change::None, Change::None, Change::None}},
      {"begins and ends", {true, true, false, false}, {Change::Began, Change::None, Change::Ended, Change::None}},
      {"two episodes", {true, false, true, false}, {Change::Began, Change::Ended, Change::Began, Change::Ended}},
      {"off first, then on", {false, true, false}, {Change::None, Change::Began, Change::Ended}},
  };
  for (const Row& row : rows) {
    LastingState state;
    for (size_t i = 0; i < row.seen.size(); ++i) {
      EXPECT_EQ(state.see(row.seen[i]), row.expected[i]) << row.name << ", pass " << i;
      EXPECT_EQ(state.on(), row.seen[i]) << row.name << ", pass " << i;
    }
  }
}

TEST(LastingState, BeginAndEndAreTrueOncePerEpisodeAndResetForgetsWithoutAnEnd) {
  LastingState waiting;
  EXPECT_FALSE(waiting.end());
  EXPECT_TRUE(waiting.begin());
  EXPECT_FALSE(waiting.begin());
  EXPECT_TRUE(waiting.end());
  EXPECT_FALSE(waiting.end());

  EXPECT_TRUE(waiting.begin());
  waiting.reset();
  EXPECT_FALSE(waiting.on());
  EXPECT_FALSE(waiting.end());
  EXPECT_TRUE(waiting.begin());
}

TEST(LastingState, ACopyCarriesOnTheEpisodeItWasTakenIn) {
  LastingState failing;
  ASSERT_TRUE(failing.begin());
  LastingState copy(failing);
  EXPECT_FALSE(copy.begin()) << "the episode goes on in the copy";
  EXPECT_TRUE(copy.end());
  failing = LastingState{};
  EXPECT_FALSE(failing.end()) << "a record assigned afresh has no episode to end";
  EXPECT_TRUE(failing.begin());
}

TEST(LastingState, AnUnknownStartReportsTheFirstPassWhateverItSees) {
  LastingState off = LastingState::unknown();
  EXPECT_FALSE(off.on());
  EXPECT_EQ(off.see(false), Change::Ended);
  EXPECT_EQ(off.see(false), Change::None);
  EXPECT_EQ(off.see(true), Change::Began);

  LastingState on = LastingState::unknown();
  EXPECT_EQ(on.see(true), Change::Began);
  EXPECT_EQ(on.see(true), Change::None);
}
