// Helpers of the session tests: the parts of a sent OCPP text, and an
// in-memory order store that stands in the session's and the answer
// handlers' seams.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ocpp/call_result_seams.h"
#include "ocpp/call_results.h"
#include "ocpp/json_ptr.h"
#include "ocpp/session.h"
#include "ocpp/session_seams.h"

namespace session_test {

// One sent OCPP-J text taken apart.
struct Sent {
  std::string text;
  int code = 0;
  std::string id;
  std::string action;   // CALL only
  std::string payload;  // printed unformatted
};

inline Sent parse_sent(const std::string& text) {
  Sent sent;
  sent.text = text;
  JsonPtr root = json_parse(text.c_str());
  if (!cJSON_IsArray(root.get())) return sent;
  sent.code = cJSON_GetArrayItem(root.get(), 0)->valueint;
  sent.id = cJSON_GetArrayItem(root.get(), 1)->valuestring;
  cJSON* payload = cJSON_GetArrayItem(root.get(), sent.code == 2 ? 3 : 2);
  if (sent.code == 2) sent.action = cJSON_GetArrayItem(root.get(), 2)->valuestring;
  if (payload != nullptr) {
    JsonText printed(cJSON_PrintUnformatted(payload));
    sent.payload = printed.get();
  }
  return sent;
}

// A member of a sent payload printed unformatted ("" when absent).
inline std::string member(const Sent& sent, const char* key) {
  JsonPtr payload = json_parse(sent.payload.c_str());
  cJSON* item = cJSON_GetObjectItemCaseSensitive(payload.get(), key);
  if (item == nullptr) return "";
  if (cJSON_IsString(item)) return item->valuestring;
  JsonText printed(cJSON_PrintUnformatted(item));
  return printed.get();
}

inline std::string call_result(const std::string& id, const std::string& payload) {
  return "[3,\"" + id + "\"," + payload + "]";
}

// Orders.db in memory: oldest first, with the store's fetch, count and
// order-step rules.
struct FakeOrder {
  int gun = 1;
  std::optional<int> orderNum;  // none: StartTransaction not yet answered
  std::string cardId;
  std::string startTime;
  std::string endTime;  // empty: not finished
  int meterStart = 0;
  int meterEnd = 0;
  int stopReason = 0;
  int payFlag = 0;
};

// An order still waiting for its transactionId.
inline FakeOrder unstarted_order(int gun, const std::string& cardId, const std::string& startTime,
                                 int meterStart) {
  FakeOrder o;
  o.gun = gun;
  o.cardId = cardId;
  o.startTime = startTime;
  o.meterStart = meterStart;
  return o;
}

// A finished order with its transactionId, not yet settled.
inline FakeOrder finished_order(int gun, int orderNum, const std::string& cardId, const std::string& endTime,
                                int meterEnd, int stopReason) {
  FakeOrder o;
  o.gun = gun;
  o.orderNum = orderNum;
  o.cardId = cardId;
  o.startTime = "2024-05-01T08:00:00.000Z";
  o.endTime = endTime;
  o.meterEnd = meterEnd;
  o.stopReason = stopReason;
  return o;
}

class FakeOrderStore {
 public:
  std::vector<FakeOrder> orders;
  bool applySteps = true;  // false: every step is taken but never applied
  bool holdWrites = false;  // true: steps wait, unwritten, until release_writes()
  std::vector<AnsweredOrderStep> steps;
  std::vector<AnsweredOrderStep> held;
  uint64_t ticket = 0;
  uint64_t written = 0;

  // The writer stores what it holds.
  void release_writes() {
    for (const AnsweredOrderStep& step : held) apply(step);
    held.clear();
    written = ticket;
  }

  void apply(const AnsweredOrderStep& step) {
    if (!applySteps) return;
    for (auto& o : orders) {
      if (step.step == OrderStep::TransactionId && !o.orderNum && o.gun == step.gunNum && o.cardId == step.cardId &&
          o.startTime == step.startTime && o.meterStart == step.meterStartValue) {
        o.orderNum = step.orderNum;
        break;
      }
      if (step.step == OrderStep::StopReported && o.orderNum == step.orderNum) {
        o.payFlag = 1;
        break;
      }
    }
  }

  const FakeOrder* unstarted() const {
    for (const auto& o : orders)
      if (!o.orderNum) return &o;
    return nullptr;
  }
  const FakeOrder* unsettled() const {
    for (const auto& o : orders)
      if (o.orderNum && !o.endTime.empty() && o.payFlag == 0) return &o;
    return nullptr;
  }

  // Puts the store in the order members of the seams.
  void attach(SessionSeams& n) {
    n.fetchUnstartedOrder = [this](StartOrderReport report) {
      if (const FakeOrder* o = unstarted())
        report(o->gun, o->meterStart, o->cardId.c_str(), o->startTime.c_str());
    };
    n.fetchUnsettledOrder = [this](StopOrderReport report) {
      if (const FakeOrder* o = unsettled())
        report(o->gun, *o->orderNum, o->meterEnd, o->cardId.c_str(), o->endTime.c_str(), o->stopReason);
    };
    n.countUnstartedOrders = [this] {
      int count = 0;
      for (const auto& o : orders) count += o.orderNum ? 0 : 1;
      return count;
    };
    n.countUnsettledOrders = [this] {
      int count = 0;
      for (const auto& o : orders) count += (o.orderNum && !o.endTime.empty() && o.payFlag == 0) ? 1 : 0;
      return count;
    };
  }

  void attach(CallResultSeams& n) {
    n.post_order_step = [this](const AnsweredOrderStep& step) {
      steps.push_back(step);
      ++ticket;
      if (holdWrites) {
        held.push_back(step);
      } else {
        apply(step);
        written = ticket;
      }
      return ticket;
    };
    n.order_step_written = [this](uint64_t t) { return t <= written; };
  }
};

}  // namespace session_test
