// CALLs that wait for their answer, and the resend pass shared by the
// station's list (the session) and each gun's list (the gun threads).
//
// Intervals run on the monotonic clock, so setting the time of day never
// freezes or floods a list. The pass takes the time as an argument, so
// tests drive it in virtual time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/owning_list.h"
#include "ocpp/ocpp_frame.h"

using ResendClock = std::chrono::steady_clock;

struct ocpp_resend_node {
  uint16_t attempts = 0;       // sends so far
  uint16_t maxAttempts = 0;    // the node is dropped when attempts would exceed it
  uint16_t retryInterval = 0;  // seconds between sends
  // Time of the last send; none means "send at the next pass".
  std::optional<ResendClock::time_point> lastSendTime;
  OcppFramePtr frame;  // the CALL; its messageID stays the same for every send
};

using ocpp_resend_list = list_t<ocpp_resend_node>;

// A new node for the frame, not yet sent.
std::unique_ptr<ocpp_resend_node> make_resend_node(OcppFramePtr frame, uint16_t retryInterval,
                                                   uint16_t maxAttempts);

// What a resend pass does with each due node.
struct ResendActions {
  // Sends the node's CALL again (the node keeps it).
  std::function<void(ocpp_resend_node&)> send;
  // Reports a node dropped after its last attempt, just before it is freed.
  std::function<void(ocpp_resend_node&)> exhausted;
};

// One pass, head first, under the list's lock (the actions must not touch
// the list): every due node (never sent, or now - lastSendTime >=
// retryInterval) counts an attempt; a node whose attempts exceed
// maxAttempts is dropped, the others are sent. Returns the number dropped.
uint32_t run_resend_pass(ocpp_resend_list& list, ResendClock::time_point now,
                         const ResendActions& actions);

enum class ResendSearch { FromHead, FromTail };

// Unlinks the node whose CALL has exactly this messageID and hands it
// back; nullptr when none matches.
std::unique_ptr<ocpp_resend_node> take_resend_node(ocpp_resend_list& list,
                                                   const std::string& messageID,
                                                   ResendSearch search = ResendSearch::FromHead);
