/*
 * Keeps the resend bookkeeping for CALLs that wait for their answers. make_resend_node builds an
 * unsent node. run_resend_pass walks a list head first, counting and sending the nodes that are
 * due and dropping those whose attempts are spent. note_failed_attempt records a CALLERROR against
 * a transaction message, so a later pass retries it. take_resend_node unlinks the node that an
 * answer belongs to.
 */
#include "ocpp/resend_list.h"

#include <algorithm>

#include "core/log_mask.h"

std::string charge_label(const char* idTag, const char* startTime) {
  return std::string("idTag=") + masked_value(idTag) + " started " +
         (startTime != nullptr && startTime[0] != '\0' ? startTime : "?");
}

std::unique_ptr<ocpp_resend_node> make_resend_node(OcppFramePtr frame, uint16_t retryInterval,
                                                   uint16_t maxAttempts) {
  auto node = std::make_unique<ocpp_resend_node>();
  node->retryInterval = retryInterval;
  node->maxAttempts = maxAttempts;
  node->frame = std::move(frame);
  return node;
}

ResendClock::duration resend_wait(const ocpp_resend_node& node) {
  // The max keeps the wait at one interval while attempts is 0. For example, retryInterval 30 with
  // attempts 3 gives 90 s.
  return std::chrono::seconds(node.retryInterval) * std::max<uint32_t>(node.attempts, 1);
}

uint32_t run_resend_pass(ocpp_resend_list& list, ResendClock::time_point now,
                         const ResendActions& actions) {
  // Set by the first transaction message met in the pass, whether or not that message is due, held
  // or waiting.
  bool transactionAhead = false;  // an earlier transaction message is on the list
  return list.remove_if([&](uint32_t, ocpp_resend_node& node) {
    if (node.transactionMessage) {
      // Every later transaction message returns untouched, so these messages go strictly one at a
      // time in list order.
      if (transactionAhead) return false;
      transactionAhead = true;
    }
    if (!node.waitsFor.empty()) return false;
    const bool spent = node.failed && node.attempts >= node.maxAttempts;
    // A spent node is due at once, so the increment below pushes its attempts past maxAttempts and
    // drops it without any wait.
    const bool due = !node.lastSendTime || spent || now - *node.lastSendTime >= resend_wait(node);
    if (!due || (actions.held && actions.held(node))) return false;
    ++node.attempts;
    // With maxAttempts 1, the first due pass makes attempts 1 and sends the CALL. The next due
    // pass makes it 2 and returns true, so remove_if unlinks the node and counts it.
    if (node.attempts > node.maxAttempts) {
      if (actions.exhausted) actions.exhausted(node);
      return true;
    }
    node.lastSendTime = now;
    node.failed = false;
    if (actions.send) actions.send(node);
    return false;
  });
}

std::optional<FailedAttempt> note_failed_attempt(ocpp_resend_list& list, const std::string& messageID,
                                                 ResendClock::time_point now) {
  std::optional<FailedAttempt> result;
  list.for_each([&](ocpp_resend_node& node) {
    // Only the first transaction message with this id is recorded, because later nodes return once
    // result is set.
    if (result || !node.transactionMessage || !node.frame || node.frame->messageID != messageID) return;
    FailedAttempt failed;
    failed.action = node.frame->action.value_or("");
    // Only a send not yet answered can fail: an error for a CALL never sent
    // (held) or failed already changes nothing.
    failed.counted = node.waitsFor.empty() && node.lastSendTime && !node.failed;
    if (failed.counted) {
      node.failed = true;
      node.lastSendTime = now;
    }
    failed.attempts = node.attempts;
    failed.maxAttempts = node.maxAttempts;
    failed.wait = node.attempts >= node.maxAttempts ? ResendClock::duration::zero() : resend_wait(node);
    result = std::move(failed);
  });
  return result;
}

std::unique_ptr<ocpp_resend_node> take_resend_node(ocpp_resend_list& list,
                                                   const std::string& messageID,
                                                   ResendSearch search) {
  return list.take_first_if(
      [&](const ocpp_resend_node& node) { return node.frame && node.frame->messageID == messageID; },
      search == ResendSearch::FromTail);
}
