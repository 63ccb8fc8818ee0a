#include "ocpp/resend_list.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

using namespace std::chrono;

namespace {

OcppFramePtr call(const std::string& id, const std::string& action) {
  auto frame = std::make_unique<ocpp_frame>();
  frame->messageCode = OCPP_CALL;
  frame->messageID = id;
  frame->action = action;
  return frame;
}

struct Recorder {
  std::vector<std::string> sent;
  std::vector<std::string> dropped;
  std::function<bool(const ocpp_resend_node&)> held;
  ResendActions actions() {
    return {[this](ocpp_resend_node& n) { sent.push_back(n.frame->messageID); },
            [this](ocpp_resend_node& n) { dropped.push_back(n.frame->messageID); }, held};
  }
};

}  // namespace

// The wait after n sends is n intervals: 30 s after the first, 60 s after
// the second; the last send waits as long for its answer before the drop.
TEST(ResendList, SentAtOnceThenAfterTheIntervalTimesTheSendsThenDroppedAfterTheLimit) {
  ocpp_resend_list list;
  list.append(make_resend_node(call("a", "StartTransaction"), 30, 3));
  Recorder rec;
  auto t0 = ResendClock::time_point{} + hours(1);
  std::vector<int> sentAt;
  int droppedAt = -1;
  for (int s = 0; s <= 200 && droppedAt < 0; ++s) {
    const size_t before = rec.sent.size();
    if (run_resend_pass(list, t0 + seconds(s), rec.actions()) == 1) droppedAt = s;
    if (rec.sent.size() > before) sentAt.push_back(s);
  }
  EXPECT_EQ(sentAt, (std::vector<int>{0, 30, 90}));
  EXPECT_EQ(droppedAt, 180);
  EXPECT_EQ(rec.dropped, std::vector<std::string>{"a"});
  EXPECT_EQ(list.size(), 0u);
}

// A CALLERROR to a transaction message is a failed attempt: the CALL stays,
// its next send waits from the error, and once its attempts are spent the
// next pass drops it without waiting. Anything else is no such failure.
TEST(ResendList, AFailedAttemptWaitsFromTheErrorAndTheLastOneIsDroppedAtOnce) {
  ocpp_resend_list list;
  auto node = make_resend_node(call("t", "StopTransaction"), 30, 3);
  node->transactionMessage = true;
  list.append(std::move(node));
  list.append(make_resend_node(call("auth", "Authorize"), 1000, 3));
  Recorder rec;
  auto t0 = ResendClock::time_point{} + hours(1);
  const auto at = [&](int s) { return t0 + seconds(s); };
  run_resend_pass(list, at(0), rec.actions());
  EXPECT_EQ(rec.sent, (std::vector<std::string>{"t", "auth"}));
  EXPECT_EQ(note_failed_attempt(list, "auth", at(1)), std::nullopt) << "no transaction message";
  EXPECT_EQ(note_failed_attempt(list, "other", at(1)), std::nullopt);

  struct Step {
    int errorAt;
    uint16_t attempts;
    int wait;
    int sentAgainAt;  // -1: dropped at the error's second
  };
  const Step steps[] = {{2, 1, 30, 32}, {33, 2, 60, 93}, {94, 3, 0, -1}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.errorAt);
    rec.sent.clear();
    std::optional<FailedAttempt> failed = note_failed_attempt(list, "t", at(step.errorAt));
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->counted);
    EXPECT_EQ(failed->action, "StopTransaction");
    EXPECT_EQ(failed->attempts, step.attempts);
    EXPECT_EQ(failed->maxAttempts, 3);
    EXPECT_EQ(failed->wait, seconds(step.wait));
    EXPECT_FALSE(note_failed_attempt(list, "t", at(step.errorAt))->counted) << "one failure per send";
    if (step.sentAgainAt < 0) {
      run_resend_pass(list, at(step.errorAt), rec.actions());
      EXPECT_EQ(rec.dropped, std::vector<std::string>{"t"});
      continue;
    }
    run_resend_pass(list, at(step.sentAgainAt) - milliseconds(1), rec.actions());
    EXPECT_TRUE(rec.sent.empty());
    run_resend_pass(list, at(step.sentAgainAt), rec.actions());
    EXPECT_EQ(rec.sent, std::vector<std::string>{"t"});
  }
  EXPECT_EQ(list.size(), 1u) << "the Authorize waits on";
}

// Transaction messages go one at a time, in the order added: none
// overtakes an earlier one still on the list, and a held one (waiting
// for another CALL's answer) is never sent and holds up those behind it.
// Other CALLs go their own way.
TEST(ResendList, TransactionMessagesGoOneAtATimeAndAHeldOneWaits) {
  ocpp_resend_list list;
  for (const char* id : {"start", "auth", "values", "stop"}) {
    auto node = make_resend_node(call(id, id == std::string("auth") ? "Authorize" : "MeterValues"), 30, 2);
    node->transactionMessage = id != std::string("auth");
    if (id != std::string("start") && id != std::string("auth")) node->waitsFor = "start";
    list.append(std::move(node));
  }
  Recorder rec;
  auto t0 = ResendClock::time_point{} + hours(1);
  run_resend_pass(list, t0, rec.actions());
  EXPECT_EQ(rec.sent, (std::vector<std::string>{"start", "auth"}));
  ASSERT_NE(take_resend_node(list, "start"), nullptr);
  run_resend_pass(list, t0 + seconds(1), rec.actions());
  EXPECT_EQ(rec.sent.size(), 2u) << "held: nothing goes";
  EXPECT_EQ(note_failed_attempt(list, "values", t0)->counted, false) << "never sent, never failed";

  list.for_each([](ocpp_resend_node& node) { node.waitsFor.clear(); });
  run_resend_pass(list, t0 + seconds(2), rec.actions());
  EXPECT_EQ(rec.sent, (std::vector<std::string>{"start", "auth", "values"}));
  ASSERT_NE(take_resend_node(list, "values"), nullptr);
  run_resend_pass(list, t0 + seconds(3), rec.actions());
  EXPECT_EQ(rec.sent, (std::vector<std::string>{"start", "auth", "values", "stop"}));
}

// A held node is left as it is, its wait and its attempts untouched, even
// past its interval; once released it is sent as if the hold never was.
TEST(ResendList, AHeldNodeIsNeitherSentNorCountedNorDropped) {
  ocpp_resend_list list;
  list.append(make_resend_node(call("boot", "BootNotification"), 30, 1));
  list.append(make_resend_node(call("auth", "Authorize"), 5, 1));
  Recorder rec;
  bool holding = true;
  rec.held = [&](const ocpp_resend_node& n) { return holding && n.frame->action == "Authorize"; };
  auto t0 = ResendClock::time_point{} + hours(1);
  for (int s = 0; s <= 20; ++s) run_resend_pass(list, t0 + seconds(s), rec.actions());
  EXPECT_EQ(rec.sent, std::vector<std::string>{"boot"});
  EXPECT_TRUE(rec.dropped.empty());
  holding = false;
  run_resend_pass(list, t0 + seconds(21), rec.actions());
  EXPECT_EQ(rec.sent, (std::vector<std::string>{"boot", "auth"}));
  run_resend_pass(list, t0 + seconds(26), rec.actions());
  EXPECT_EQ(rec.dropped, std::vector<std::string>{"auth"}) << "its one attempt, then its interval";
}

TEST(ResendList, LimitZeroDropsWithoutSending) {
  ocpp_resend_list list;
  list.append(make_resend_node(call("a", "StopTransaction"), 30, 0));
  Recorder rec;
  run_resend_pass(list, ResendClock::now(), rec.actions());
  EXPECT_TRUE(rec.sent.empty());
  EXPECT_EQ(rec.dropped.size(), 1u);
}

TEST(ResendList, TakeMatchesTheExactIdOnly) {
  ocpp_resend_list list;
  list.append(make_resend_node(call("id-1", "Authorize"), 5, 1));
  list.append(make_resend_node(call("id-2", "Authorize"), 5, 1));
  EXPECT_EQ(take_resend_node(list, "id-"), nullptr);
  auto node = take_resend_node(list, "id-2", ResendSearch::FromTail);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->frame->messageID, "id-2");
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(take_resend_node(list, "id-2"), nullptr);
}
