#include "ocpp/resend_list.h"

#include <gtest/gtest.h>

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
  ResendActions actions() {
    return {[this](ocpp_resend_node& n) { sent.push_back(n.frame->messageID); },
            [this](ocpp_resend_node& n) { dropped.push_back(n.frame->messageID); }};
  }
};

}  // namespace

TEST(ResendList, SentAtOnceThenEveryIntervalThenDroppedAfterTheLimit) {
  ocpp_resend_list list;
  list.append(make_resend_node(call("a", "StartTransaction"), 30, 2));
  Recorder rec;
  auto t0 = ResendClock::time_point{} + hours(1);
  run_resend_pass(list, t0, rec.actions());
  run_resend_pass(list, t0 + seconds(29), rec.actions());
  EXPECT_EQ(rec.sent.size(), 1u);
  run_resend_pass(list, t0 + seconds(30), rec.actions());
  EXPECT_EQ(rec.sent.size(), 2u);
  EXPECT_EQ(run_resend_pass(list, t0 + seconds(60), rec.actions()), 1u);
  EXPECT_EQ(rec.sent.size(), 2u);
  EXPECT_EQ(rec.dropped, std::vector<std::string>{"a"});
  EXPECT_EQ(list.size(), 0u);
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
