#include "ocpp/resend_list.h"

std::unique_ptr<ocpp_resend_node> make_resend_node(OcppFramePtr frame, uint16_t retryInterval,
                                                   uint16_t maxAttempts) {
  auto node = std::make_unique<ocpp_resend_node>();
  node->retryInterval = retryInterval;
  node->maxAttempts = maxAttempts;
  node->frame = std::move(frame);
  return node;
}

uint32_t run_resend_pass(ocpp_resend_list& list, ResendClock::time_point now,
                         const ResendActions& actions) {
  return list.remove_if([&](uint32_t, ocpp_resend_node& node) {
    bool due = !node.lastSendTime ||
               now - *node.lastSendTime >= std::chrono::seconds(node.retryInterval);
    if (!due) return false;
    node.lastSendTime = now;
    ++node.attempts;
    if (node.attempts > node.maxAttempts) {
      if (actions.exhausted) actions.exhausted(node);
      return true;
    }
    if (actions.send) actions.send(node);
    return false;
  });
}

std::unique_ptr<ocpp_resend_node> take_resend_node(ocpp_resend_list& list,
                                                   const std::string& messageID,
                                                   ResendSearch search) {
  return list.take_first_if(
      [&](const ocpp_resend_node& node) { return node.frame && node.frame->messageID == messageID; },
      search == ResendSearch::FromTail);
}
