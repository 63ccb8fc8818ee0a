#include "ocpp/session.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "core/log_mask.h"
#include "core/logger.h"
#include "core/seam_slot.h"
#include "core/station_version.h"
#include "core/task.h"
#include "net/modem_queries.h"
#include "ocpp/call_results.h"
#include "ocpp/enum_tables.h"
#include "ocpp/gun_channel.h"
#include "ocpp/message_builders.h"
#include "ocpp/message_id.h"
#include "ocpp/order_upload.h"
#include "ocpp/payload_summary.h"
#include "ocpp/session_state.h"
#include "ocpp/station_handlers.h"
#include "ocpp/station_work.h"
#include "ocpp/time_text.h"
#include "ocpp/websocket_queue.h"
#include "storage/configuration.h"
#include "storage/order_store.h"
#include "storage/storage_queue.h"
#include "storage/transfer_store.h"

namespace {

using namespace std::chrono;

// Upload rounds per connection for orders that began during the log-in.
constexpr uint32_t kLateUploadRounds = 5;

std::atomic<SessionClock> g_clock{nullptr};

SeamSlot<SessionSeams> g_seams("session");

// Created when the session thread starts and never destroyed.
ocpp_resend_list g_hostList;
std::atomic<ocpp_resend_list*> g_hostListPtr{nullptr};

// Resume after power loss.
std::array<std::atomic<uint8_t>, kResumeGunRecords> reboot_resume_pending{};
std::atomic<uint8_t> reboot_order_seen{0};
std::atomic<uint8_t> resume_requested{0};

// Set by the BootNotification answer handler; -1 = none.
std::atomic<int64_t> g_bootRetryDelay{-1};
// The central system answered the log-in "Pending": its CALLs are answered.
std::atomic<bool> g_bootPending{false};

// Records of the session thread alone.
struct SessionRecords {
  std::optional<ResendClock::time_point> last_heartbeat_time;  // kept across connections
  std::optional<ResendClock::time_point> pause_until;          // the 1 s pauses
  std::optional<ResendClock::time_point> next_boot_at;         // after a refused log-in
  // Per connection: the log-in's rounds of each order, and when the
  // central system last refused it.
  struct OrderRounds {
    uint32_t rounds = 0;
    std::optional<ResendClock::time_point> refusedAt;
  };
  std::map<std::string, OrderRounds> order_rounds;
  bool round_sent = false;     // the current upload round queued an order
  bool round_fetched = false;  // the current round's fetches found an order
  // The state's fetch found an order refused less than the retry interval
  // ago: it fetches again then.
  std::optional<ResendClock::time_point> fetch_at;
  int unstarted_left = 0;      // unstarted orders when the upload ended
  uint32_t late_rounds = 0;    // rounds for orders that began during the log-in
  // The answered order step the upload waits for to be written, since
  // when, and the last one it went on without.
  uint64_t steps_waited_for = 0;
  ResendClock::time_point steps_wait_since{};
  uint64_t steps_given_up = 0;
};
SessionRecords g_session;
// A board image staged before this start is reported "Installed" after the
// first accepted log-in of the session's start (ocpp_session_start) only: one
// staged meanwhile (SD card, web upload) runs only after the next start,
// whatever reconnects come first.
std::atomic<bool> g_startLoginDone{false};

// The configuration values the session reads.
struct SessionConfig {
  uint32_t heartbeatInterval = 0;
  uint32_t retryInterval = 0;
  uint32_t attempts = 0;
  bool resumeAfterPowerLoss = false;
  std::string predefinedCardId;
  uint8_t netType = 0;
  std::string vendor;
  std::string model;
  std::string serialNumber;
};

std::string serial_number_of(const ConfigRecords& records) {
  const OCPP_CLIENT& client = records.Ocpp_Client;
  std::string number(client.chargePointSerialNumber,
                     strnlen(client.chargePointSerialNumber, sizeof client.chargePointSerialNumber));
  if (number.empty()) number.assign(records.ParameterConf.Sn, strnlen(records.ParameterConf.Sn, 16));
  return number;
}

SessionConfig config_copy() {
  SessionConfig copy;
  const ConfigRecords records = configuration_snapshot();
  const PARAMETER_STRUCT& conf = records.ParameterConf;
  const OCPP_CLIENT& client = records.Ocpp_Client;
  const OCPP_CONFIG_STRUCT& c = client.DEFAULT_CONFIG;
  copy.heartbeatInterval = c.HeartbeatInterval;
  copy.retryInterval = c.TransactionMessageRetryInterval;
  copy.attempts = c.TransactionMessageAttempts;
  copy.resumeAfterPowerLoss = c.ResumeAfterPowerLoss != 0;
  copy.predefinedCardId.assign(c.PredefinedCardID, strnlen(c.PredefinedCardID, sizeof c.PredefinedCardID));
  copy.netType = conf.NetType;
  copy.vendor.assign(client.chargePointVendor,
                     strnlen(client.chargePointVendor, sizeof client.chargePointVendor));
  copy.model.assign(client.chargePointModel,
                    strnlen(client.chargePointModel, sizeof client.chargePointModel));
  copy.serialNumber = serial_number_of(records);
  return copy;
}

SessionConnectorView connector_view(int gun) {
  if (gun < 1 || gun > kOcppGunRecords) return {};
  return g_seams.get()->connector_view(gun);
}

const char* text_or_null(const char* text) { return text != nullptr ? text : "NULL"; }

// HeartbeatInterval, kHeartbeatFallbackSeconds while it is 0.
uint32_t heartbeat_interval() {
  uint32_t interval = ocpp_client_snapshot().DEFAULT_CONFIG.HeartbeatInterval;
  return interval != 0 ? interval : kHeartbeatFallbackSeconds;
}

// Milliseconds until the running session's periodic work is next due: a
// CALL of the host list to send or resend, or the Heartbeat (0: now).
uint32_t ms_until_due() {
  ResendClock::time_point now = session_now();
  ResendClock::time_point due = now + hours(1);
  if (g_session.last_heartbeat_time) {
    due = std::min(due, *g_session.last_heartbeat_time + seconds(heartbeat_interval()));
  } else {
    due = now;
  }
  if (ocpp_resend_list* list = host_resend_list()) {
    list->for_each([&](ocpp_resend_node& node) {
      due = std::min(due, node.lastSendTime ? *node.lastSendTime + resend_wait(node) : now);
    });
  }
  if (std::optional<ResendClock::time_point> upload = order_upload_due()) due = std::min(due, *upload);
  if (due <= now) return 0;
  return static_cast<uint32_t>(duration_cast<milliseconds>(due - now).count()) + 1;
}

void pause_one_second() { g_session.pause_until = session_now() + seconds(1); }

// The upload counts and fetches the orders left only once the steps its
// answers posted are in Orders.db, so an answered order is not sent again.
// The session never waits for the file: it looks again on its next pass,
// and after kOrderStepsWaitSeconds goes on without them (logged).
bool answered_steps_settled() {
  const uint64_t pending = unwritten_answered_order_step();
  if (pending == 0 || pending == g_session.steps_given_up) return true;
  const ResendClock::time_point now = session_now();
  if (pending != g_session.steps_waited_for) {
    g_session.steps_waited_for = pending;
    g_session.steps_wait_since = now;
  }
  if (now - g_session.steps_wait_since < seconds(kOrderStepsWaitSeconds)) return false;
  LOGW("[offline-order-upload] answered order steps not yet in Orders.db after %u s: the upload goes on",
       kOrderStepsWaitSeconds);
  g_session.steps_given_up = pending;
  return true;
}

// The log-in's rounds of one order, as the order's key names them.
std::string round_key(const OrderKey& order) {
  if (order.startTime.empty()) return "stop|" + std::to_string(order.orderNum);
  return "start|" + std::to_string(order.gunNum) + "|" + order.cardId + "|" + order.startTime + "|" +
         std::to_string(order.meterStartValue);
}

enum class RoundCount {
  Send,    // counted: send it
  Wait,    // refused less than the retry interval ago: fetched again then
  GiveUp,  // its rounds of the log-in are over now (logged)
  Over,
};

// Counts an upload round of the log-in for the order.
RoundCount count_order_round(const OrderKey& order, const char* what) {
  const uint32_t limit = std::max<uint32_t>(1, config_copy().attempts);
  SessionRecords::OrderRounds& r = g_session.order_rounds[round_key(order)];
  if (r.rounds >= limit) {
    if (r.rounds > limit) return RoundCount::Over;
    LOGW("[offline-order-upload] %s not settled after %u rounds of the log-in, left to the upload while connected",
         what, limit);
    ++r.rounds;
    return RoundCount::GiveUp;
  }
  if (r.refusedAt) {
    const ResendClock::time_point due = *r.refusedAt + seconds(transaction_retry_interval());
    if (session_now() < due) {
      g_session.fetch_at = due;
      return RoundCount::Wait;
    }
  }
  ++r.rounds;
  return RoundCount::Send;
}

// The central system refused an upload message: that order waits the
// retry interval before the log-in's upload sends it again.
void note_upload_refused(const ocpp_frame& sent) {
  if (std::optional<OrderKey> order = order_key_of(sent)) {
    g_session.order_rounds[round_key(*order)].refusedAt = session_now();
  }
}

// The state's fetch of one order.
void fetch_for_state(uint32_t state) {
  g_session.fetch_at.reset();
  if (state == OCPP_UPLOAD_STARTS) {
    fetchUnstartedOrder([](uint8_t gun, uint32_t meterStart, const char* idTag, const char* startTime) {
      report_missing_start_order(gun, static_cast<int>(meterStart), idTag, startTime);
    });
  } else {
    fetchUnsettledOrder([](uint8_t gun, uint32_t orderNum, uint32_t meterEnd, const char* idTag,
                           const char* endTime, uint32_t reason) {
      report_unsettled_order(gun, static_cast<int>(orderNum), static_cast<int>(meterEnd), idTag, endTime,
                             static_cast<int>(reason));
    });
  }
}

// Reads a received text (once) and logs its summary. Gives the frame of a
// well-formed message. A CALL that cannot be handled as it stands is
// answered with its CALLERROR; anything else that is wrong is logged and
// dropped.
OcppFramePtr take_received(const OcppText& text) {
  if (!text) return nullptr;
  ReceivedMessage message = read_ocpp_message(text->c_str());
  log_ocpp_frame_summary(LOG_DEBUG, "Received payload", *text, message.frame.get());
  if (message.fault == nullptr) return std::move(message.frame);
  if (message.callError != nullptr) {
    LOGW("CALL %s answered %s: %s", message.frame->messageID.c_str(), message.callError, message.fault);
    send_ocpp_frame_and_free(generateOCPPCallError(*message.frame, message.callError));
  } else if (message.frame) {
    LOGW("Received message %s dropped: %s", message.frame->messageID.c_str(), message.fault);
  } else {
    LOGW("Received text dropped: %s", message.fault);
  }
  return nullptr;
}

bool is_answer(const ocpp_frame& frame) {
  return frame.messageCode == OCPP_CALLRESULT || frame.messageCode == OCPP_CALLERROR;
}

// An answer for the station: its CALL on the host list, else a CALL
// dropped earlier whose answer is still taken (order_upload.h); any other
// is dropped.
void take_station_answer(const ocpp_frame& answer) {
  if (remove_ocpp_resend_msg(host_resend_list(), &answer) == 0 || take_late_answer(answer)) return;
  LOGD("Answer %s dropped: no CALL waits for it", answer.messageID.c_str());
}

bool can_take_received() { return webSocketSendHasRoom() && station_work_has_room(); }

// A received text, waiting at most waitMs, once a CALL's answer would have
// room; while it would not, the text stays in the receive queue (whose
// fullness pauses reading from the socket).
OcppText receive_when_room(uint32_t waitMs) {
  TaskWakeup& wakeup = session_wakeup();
  const uint64_t seen = wakeup.seen();
  if (can_take_received()) return receiveOcppMessageWait(waitMs);
  // Woken when a text is written or a job is done.
  if (waitMs != 0) wakeup.wait(seen, std::chrono::steady_clock::now() + milliseconds(waitMs));
  return nullptr;
}

const char* state_name(uint32_t state) {
  switch (state) {
    case OCPP_BOOTING:
      return "log-in";
    case OCPP_UPLOAD_STARTS:
      return "upload of the orders' starts";
    case OCPP_UPLOAD_STOPS:
      return "upload of the orders' stops";
    case OCPP_REPORTING_STATUS:
      return "status report";
    default:
      return "running";
  }
}

// A CALL received before the session runs (states 2 to 5), answered at
// once like a running session's, with one line. Until the central system
// has accepted the log-in or keeps it pending the station serves none: it
// answers a CALLERROR "SecurityError" (the station is not yet accepted).
// A CALL handed to a gun is answered by the gun, whose answers are
// forwarded in every state of the connection.
void answer_call_before_running(const ocpp_frame& call, uint32_t state, bool loginTaken) {
  const char* action = call.action ? call.action->c_str() : "CALL";
  if (!loginTaken) {
    LOGI("%s %s answered SecurityError in session state %u (%s): the log-in is not accepted", action,
         call.messageID.c_str(), state, state_name(state));
    send_ocpp_frame_and_free(generateOCPPCallError(call, "SecurityError"));
    return;
  }
  LOGI("%s %s answered in session state %u (%s)", action, call.messageID.c_str(), state, state_name(state));
  dispatchOcppCall(call);
}

// Without a connection: what the lost one left. The guns' answers are
// dropped, and so are the CALLs it delivered and the session had not
// taken: their central system can no longer get an answer. Its answers
// are still taken. Waits at most waitMs for a text.
void serve_lost_connection(uint32_t waitMs) {
  for (int gun = 1; gun <= static_cast<int>(gun_channel_count()); ++gun) {
    if (uint32_t dropped = drop_gun_texts(gun, OcppSendKind::Answer)) {
      LOGI("gun %d: %u %s to the CALLs of a lost connection dropped", gun, dropped, dropped == 1 ? "answer" : "answers");
    }
  }
  OcppText text = receiveOcppMessageWait(waitMs);
  if (!text) return;
  ReceivedMessage message = read_ocpp_message(text->c_str());
  log_ocpp_frame_summary(LOG_DEBUG, "Received payload", *text, message.frame.get());
  if (message.fault == nullptr && is_answer(*message.frame)) {
    take_station_answer(*message.frame);
    return;
  }
  const ocpp_frame* frame = message.frame.get();
  LOGI("%s %s of a lost connection dropped", frame && frame->action ? frame->action->c_str() : "Received text",
       frame ? frame->messageID.c_str() : "");
}

// The connection before the session runs (states 2 to 5, the upload's
// pauses and waits included): one received text, waiting at most waitMs
// (an answer goes to the host list, a CALL is answered), and the guns'
// answers.
void serve_before_running(uint32_t waitMs) {
  const uint32_t state = ocpp_session_state.load();
  if (state < OCPP_BOOTING) {
    serve_lost_connection(waitMs);
    return;
  }
  const bool loginTaken = state != OCPP_BOOTING || g_bootPending.load();
  OcppText text = receive_when_room(waitMs);
  if (OcppFramePtr frame = take_received(text)) {
    if (is_answer(*frame)) {
      take_station_answer(*frame);
    } else if (frame->messageCode == OCPP_CALL) {
      answer_call_before_running(*frame, state, loginTaken);
    }
  }
  forward_gun_texts(GunTexts::Answers);
}

// --- state 2 ---------------------------------------------------------------

void queue_boot_notification() {
  SessionConfig config = config_copy();
  std::string iccid;
  std::string imsi;
  char firmwareVersion[decltype(BoardVersionText)::kCapacity + 1] = {};
  BoardVersionText.copy_to(firmwareVersion, sizeof firmwareVersion);

  BootNotificationFields fields;
  fields.chargePointVendor = config.vendor.c_str();
  fields.chargePointModel = config.model.c_str();
  fields.chargePointSerialNumber = config.serialNumber.c_str();
  fields.firmwareVersion = firmwareVersion;
  if (config.netType == 2) {
    iccid = ModemIccid.get();
    imsi = ModemImsi.get();
    fields.iccid = iccid.c_str();
    fields.imsi = imsi.c_str();
  }
  add_ocpp_resend_msg(generateOCPPBootNotification(0, fields), transaction_retry_interval(), 1);
}

void boot_entry() {
  order_upload_connection_begins();
  g_session.order_rounds.clear();
  g_session.late_rounds = 0;
  g_session.next_boot_at.reset();
  g_bootRetryDelay = -1;
  g_bootPending = false;
  queue_boot_notification();
}

// After the answers and resends of a state-2 pass.
void boot_after_pass() {
  uint32_t state = ocpp_session_state.load();
  if (state == OCPP_UPLOAD_STARTS) {
    g_session.next_boot_at.reset();
    if (!g_startLoginDone.exchange(true) && drop_rename_log_table() == 0) {
      send_ocpp_frame_and_free(generateFirmwareStatusNotification(0, FirmwareStatus::Installed));
    }
    LOGI("Login successful: %d", state);
    return;
  }
  if (state != OCPP_BOOTING || host_resend_list()->size() != 0) return;
  // Not accepted: unanswered (the node has had its interval already), or
  // refused, which waits the delay the answer asked for.
  if (!g_session.next_boot_at) {
    int64_t delay = g_bootRetryDelay.exchange(-1);
    g_session.next_boot_at = session_now() + seconds(std::max<int64_t>(delay, 0));
    if (delay < 0) {
      LOGW("BootNotification unanswered: the next one now");
    } else {
      LOGW("BootNotification not accepted: the next one in %lld s", static_cast<long long>(delay));
    }
  }
  if (session_now() >= *g_session.next_boot_at) {
    g_session.next_boot_at.reset();
    ocpp_session_state_seen = OCPP_CONNECTING;  // the next pass enters state 2 again
  }
}

// --- states 3 and 4 ---------------------------------------------------------

void request_resumes(const SessionConfig& config) {
  LOGD("statusChanged=%d,%d,%d", resume_requested.load(), config.resumeAfterPowerLoss ? 1 : 0, 99);
  if (resume_requested || !reboot_order_seen || !has_reboot_resume_pending() ||
      !config.resumeAfterPowerLoss) {
    return;
  }
  const std::shared_ptr<const SessionSeams> seams = g_seams.get();
  int guns = static_cast<int>(gun_channel_count());
  for (int gun = 1; gun <= guns && gun <= kResumeGunRecords; ++gun) {
    if (!reboot_resume_pending[gun - 1]) continue;
    int result = seams->request_resume_after_power_loss(gun, config.predefinedCardId.c_str());
    if (result != 0) LOGW("[resume_after_power_loss] gun %d did not take the resume: %d", gun, result);
  }
  resume_requested = 1;
}

void upload_round_done() {
  int starts = unstarted_orders_to_upload();
  int stops = unsettled_orders_to_upload();
  // A session that began during the log-in was refused by its gun's list:
  // its order reached the file after this round's fetch, so one more round
  // takes it (a bounded number per connection).
  const bool arrivedLate = (starts != 0 || stops != 0) && !g_session.round_sent && !g_session.round_fetched &&
                           g_session.late_rounds < kLateUploadRounds;
  if (arrivedLate) ++g_session.late_rounds;
  if ((starts != 0 || stops != 0) && (g_session.round_sent || arrivedLate)) {
    LOGI("[offline-order-upload] pending orders remain, continue sequential upload: "
         "start_pending=%d stop_pending=%d",
         starts, stops);
    if (ocpp_session_transition(OCPP_UPLOAD_STOPS, OCPP_UPLOAD_STARTS)) pause_one_second();
    return;
  }
  if (starts != 0 || stops != 0) {
    LOGW("[offline-order-upload] no order left to send in this connection: "
         "start_pending=%d stop_pending=%d",
         starts, stops);
  }
  g_session.unstarted_left = starts;
  request_resumes(config_copy());
  if (ocpp_session_transition(OCPP_UPLOAD_STOPS, OCPP_REPORTING_STATUS)) pause_one_second();
}

// States 2, 3 and 4.
void upload_pass(uint32_t state, bool entry, uint32_t waitMs) {
  if (entry) {
    if (state == OCPP_BOOTING) {
      boot_entry();
    } else {
      if (state == OCPP_UPLOAD_STARTS) {
        g_session.round_sent = false;
        g_session.round_fetched = false;
      }
      fetch_for_state(state);
    }
    return;
  }
  serve_before_running(waitMs);
  process_ocpp_resend_list_by_host(host_resend_list());
  if (state == OCPP_BOOTING) {
    boot_after_pass();
    return;
  }
  if (g_session.fetch_at) {
    if (session_now() >= *g_session.fetch_at) fetch_for_state(state);
    return;
  }
  if (host_resend_list()->size() != 0 || !answered_steps_settled()) return;
  if (state == OCPP_UPLOAD_STARTS) {
    if (ocpp_session_transition(OCPP_UPLOAD_STARTS, OCPP_UPLOAD_STOPS)) pause_one_second();
  } else {
    upload_round_done();
  }
}

// --- state 5 -----------------------------------------------------------------

void report_status() {
  // An order that began after the upload's last count goes up before the
  // session runs: until then its gun could not send its StartTransaction.
  if (unstarted_orders_to_upload() > g_session.unstarted_left &&
      g_session.late_rounds < kLateUploadRounds) {
    ++g_session.late_rounds;
    LOGI("[offline-order-upload] an order began during the log-in, upload again");
    ocpp_session_transition(OCPP_REPORTING_STATUS, OCPP_UPLOAD_STARTS);
    return;
  }
  LOGI("Starting status reporting");
  int guns = static_cast<int>(gun_channel_count());
  for (int gun = 1; gun <= guns; ++gun) {
    ocpp_gun_channel* channel = gun_channel(gun);
    SessionConnectorView connector = connector_view(gun);
    LOGI("Reporting status: %d", static_cast<int>(connector.status));
    // What the gun queued of its own before the report is stale; its
    // answers still go.
    drop_gun_texts(gun, OcppSendKind::Message);
    send_ocpp_message_by_gun(
        gun, generateOCPPStatusNotification(static_cast<uint8_t>(gun),
                                            static_cast<int32_t>(channel->connectorId),
                                            static_cast<ChargePointStatus>(connector.status),
                                            static_cast<ChargePointErrorCode>(connector.errorCode)));
  }
  ocpp_session_transition(OCPP_REPORTING_STATUS, OCPP_RUNNING);
}

// --- state 6 -----------------------------------------------------------------

// A received text is taken only while its answer will find room: on the
// send queue, and on the OCPP writer's queue for work that waits on a
// file. Otherwise it waits, and reading from the connection pauses once
// the receive queue is full: a flood of CALLs costs the sender time.
void running_pass(uint32_t waitMs) {
  OcppText text = receive_when_room(waitMs);
  if (OcppFramePtr frame = take_received(text)) {
    if (frame->messageCode == OCPP_CALL) {
      dispatchOcppCall(*frame);
    } else if (is_answer(*frame)) {
      // The upload's messages carry their order's gun digit too.
      int gun = get_gun_id_from_message_id(frame->messageID);
      if (gun != 0 && gun_awaits_answer(gun, frame->messageID)) {
        enqueue_gun_recv_message(gun, std::move(frame));
      } else {
        take_station_answer(*frame);
      }
    }
  }
  forward_gun_texts(GunTexts::All);
  process_ocpp_resend_list_by_host(host_resend_list());
  run_order_upload(answered_steps_settled);
  send_heartbeat();
}

}  // namespace

void set_session_clock(SessionClock clock) { g_clock = clock; }

ResendClock::time_point session_now() {
  SessionClock clock = g_clock.load();
  return clock != nullptr ? clock() : ResendClock::now();
}

void wire_session(SessionSeams seams) { g_seams.wire(std::move(seams)); }

void answer_call_not_implemented(const ocpp_frame& call) {
  send_ocpp_frame_and_free(generateOCPPResponse(OCPP_CALLERROR, call, nullptr, nullptr));
}

ocpp_resend_list* host_resend_list() { return g_hostListPtr.load(); }

std::string charge_point_serial_number() { return serial_number_of(configuration_snapshot()); }

uint16_t transaction_retry_interval() {
  uint32_t interval = config_copy().retryInterval;
  if (interval == 0) return kDefaultTransactionRetrySeconds;
  return static_cast<uint16_t>(std::min<uint32_t>(interval, UINT16_MAX));
}

void set_boot_retry_delay(uint32_t seconds) { g_bootRetryDelay = seconds; }

void set_boot_pending(bool pending) { g_bootPending = pending; }

void ocpp_session_start() {
  order_upload_start();
  g_hostList.clear();
  g_hostListPtr = &g_hostList;
  g_session = SessionRecords{};
  g_startLoginDone = false;
  reboot_order_seen = 0;
  resume_requested = 0;
  clear_reboot_resume_pending();

  int closed = g_seams.get()->finalizeRebootOrders(get_ocpp_timestamp().c_str(),
                                                   static_cast<int>(StopReason::Reboot));
  if (closed > 0) {
    LOGI("[resume_after_power_loss] finalized %d reboot orders on startup", closed);
  } else if (closed < 0) {
    LOGW("[resume_after_power_loss] finalize incomplete orders failed: %d", closed);
  }
}

void ocpp_session_pass(uint32_t waitMs) {
  if (host_resend_list() == nullptr) ocpp_session_start();
  if (g_session.pause_until) {
    if (session_now() < *g_session.pause_until) {
      serve_before_running(waitMs);
      return;
    }
    g_session.pause_until.reset();
  }
  uint32_t state = ocpp_session_state.load();
  const bool uploading = state == OCPP_UPLOAD_STARTS || state == OCPP_UPLOAD_STOPS || state == OCPP_REPORTING_STATUS;
  if (uploading && ocpp_session_state_seen.load() != state && !answered_steps_settled()) {
    // A state that counts or fetches orders starts once the answered steps are written.
    serve_before_running(waitMs);
    return;
  }
  bool entry = ocpp_session_state_seen.exchange(state) != state;
  switch (state) {
    case OCPP_BOOTING:
    case OCPP_UPLOAD_STARTS:
    case OCPP_UPLOAD_STOPS:
      upload_pass(state, entry, waitMs);
      break;
    case OCPP_REPORTING_STATUS:
      report_status();
      break;
    case OCPP_RUNNING:
      running_pass(waitMs);
      break;
    default:
      serve_before_running(waitMs);
      break;
  }
}

uint32_t session_wait_ms() {
  switch (ocpp_session_state.load()) {
    case OCPP_RUNNING: {
      for (int gun = 1; gun <= static_cast<int>(gun_channel_count()) && webSocketSendHasRoom(); ++gun) {
        if (!gun_channel(gun)->send_queue.is_empty()) return 0;
      }
      return std::min(ms_until_due(), kSessionIdleMs);
    }
    case OCPP_DISCONNECTED:
    case OCPP_CONNECTING:
      return kSessionIdleMs;
    default:
      return kSessionCycleMs;
  }
}

void ocpp_handler(void*) {
  if (host_resend_list() == nullptr) ocpp_session_start();
  while (!xTaskStopRequested()) ocpp_session_pass(session_wait_ms());
}

int add_ocpp_resend_msg(OcppFramePtr frame, uint16_t retryInterval, uint8_t limit) {
  if (!frame) return -1;
  ocpp_resend_list* list = host_resend_list();
  if (list == nullptr) {
    LOGW("Resend list is not initialized, message not tracked: %s", frame->messageID.c_str());
    return -1;
  }
  std::string id = frame->messageID.empty() ? "unknown" : frame->messageID;
  std::unique_ptr<ocpp_resend_node> node;
  try {
    node = make_resend_node(std::move(frame), retryInterval, limit);
  } catch (const std::bad_alloc&) {
    LOGE("Failed to allocate message node");
    return -1;
  }
  list->append(std::move(node));
  LOGD("Added message for resend, message ID: %s", id.c_str());
  session_wakeup().notify();
  return 0;
}

void process_ocpp_resend_list_by_host(ocpp_resend_list* list) {
  if (list == nullptr) {
    LOGW("[host-resend] Resend list is not initialized");
    return;
  }
  ResendActions actions;
  actions.send = [](ocpp_resend_node& node) {
    std::optional<std::string> text = generate_ocpp_json_string(node.frame.get());
    if (!text) {
      LOGE("[host-resend] Failed to generate JSON, message ID: %s", node.frame->messageID.c_str());
      return;
    }
    LOGD("[host-resend] Retry attempt %d, message ID: %s", node.attempts, node.frame->messageID.c_str());
    sendOcppMessage(*text);
  };
  actions.exhausted = [](ocpp_resend_node& node) {
    if (node.frame && is_upload_message(*node.frame)) {
      upload_message_unanswered(std::move(node.frame));
      return;
    }
    LOGE("[host-resend] Exceeded max retry count (%d), releasing resources, message ID: %s",
         node.maxAttempts, node.frame ? node.frame->messageID.c_str() : "unknown");
  };
  run_resend_pass(*list, session_now(), actions);
}

int remove_ocpp_resend_msg(ocpp_resend_list* list, const ocpp_frame* answer) {
  if (list == nullptr || answer == nullptr || answer->messageID.empty()) {
    LOGW("[remove] Invalid arguments: list, frame, or frame->messageID is NULL");
    return -1;
  }
  std::unique_ptr<ocpp_resend_node> node =
      take_resend_node(*list, answer->messageID, ResendSearch::FromTail);
  if (!node) {
    LOGD("[remove] Duplicate messageID not found in list: %s", answer->messageID.c_str());
    return -1;
  }
  LOGD("[remove] Found duplicate messageID, removing node: %s", answer->messageID.c_str());
  if (is_upload_message(*node->frame)) {
    upload_message_answered(*node->frame, *answer);
    if (answer->messageCode == OCPP_CALLERROR) note_upload_refused(*node->frame);
  } else {
    dispatchOcppCallResult(*node->frame, *answer);
  }
  return 0;
}

void trigger_boot_notification() { queue_boot_notification(); }

void trigger_heartbeat() { g_session.last_heartbeat_time.reset(); }

void send_heartbeat() {
  uint32_t interval = heartbeat_interval();
  ResendClock::time_point now = session_now();
  if (g_session.last_heartbeat_time && now - *g_session.last_heartbeat_time < seconds(interval)) {
    return;
  }
  g_session.last_heartbeat_time = now;
  OcppFramePtr frame = generateOCPPHeartbeat(0);
  std::optional<std::string> text = generate_ocpp_json_string(frame.get());
  if (!text) return;
  LOGD("%s", text->c_str());
  sendOcppMessage(*text);
}

void report_missing_start_order(int gun, int meterStart, const char* idTag, const char* startTime) {
  g_session.round_fetched = true;
  std::string what = "StartTransaction of gun " + std::to_string(gun) + " started " + text_or_null(startTime);
  OrderKey order;
  order.gunNum = static_cast<uint8_t>(gun);
  order.cardId = idTag != nullptr ? idTag : "";
  order.startTime = startTime != nullptr ? startTime : "";
  order.meterStartValue = static_cast<uint32_t>(meterStart);
  const RoundCount count = count_order_round(order, what.c_str());
  if (count == RoundCount::GiveUp) {
    // A stop stored already was made without a transactionId: the upload
    // reports it too. A charge still running reports its own.
    int rc = 0;
    const std::optional<OrderRow> row = station_order_store().find(order, rc);
    const bool stopped = row && !row->endTime.empty();
    leave_order_to_upload(order, static_cast<uint8_t>(kUploadStart | (stopped ? kUploadStop : 0)));
  }
  if (count != RoundCount::Send) return;
  std::printf("[Missing order number] Gun: %d | Meter Start: %d | ID Tag: %s | Start Time: %s\n", gun,
              meterStart, masked_value(idTag), text_or_null(startTime));
  std::fflush(stdout);
  if (queue_upload_start(gun, static_cast<uint32_t>(meterStart), idTag, startTime)) g_session.round_sent = true;
}

void report_unsettled_order(int gun, int orderNum, int meterEnd, const char* idTag,
                            const char* endTime, int stopReason) {
  g_session.round_fetched = true;
  SessionConnectorView connector = connector_view(gun);
  auto status = static_cast<ChargePointStatus>(connector.status);
  bool running = status == ChargePointStatus::Charging || status == ChargePointStatus::SuspendedEVSE ||
                 status == ChargePointStatus::SuspendedEV;
  if (running && connector.transactionId == static_cast<uint32_t>(orderNum)) return;
  if (is_reboot_stop_reason(stopReason)) {
    reboot_order_seen = 1;
    mark_reboot_resume_pending(gun);
  }
  std::string what = "StopTransaction of order " + std::to_string(orderNum);
  OrderKey order;
  order.gunNum = static_cast<uint8_t>(gun);
  order.cardId = idTag != nullptr ? idTag : "";
  order.orderNum = static_cast<uint32_t>(orderNum);
  const RoundCount count = count_order_round(order, what.c_str());
  if (count == RoundCount::GiveUp) leave_order_to_upload(order, kUploadStop);
  if (count != RoundCount::Send) return;
  std::printf(
      "[Unsettled order] Gun: %d | Order Number: %d | Card ID: %s | Meter End Value: %d | End Time: %s "
      "| Stop Reason: %d\n",
      gun, orderNum, masked_value(idTag), meterEnd, text_or_null(endTime), stopReason);
  std::fflush(stdout);
  if (queue_upload_stop(gun, static_cast<uint32_t>(orderNum), static_cast<uint32_t>(meterEnd), idTag, endTime,
                        stopReason)) {
    g_session.round_sent = true;
  }
}

int is_reboot_stop_reason(int stopReason) {
  return stopReason == static_cast<int>(StopReason::HardReset) ||
                 stopReason == static_cast<int>(StopReason::Reboot) ||
                 stopReason == static_cast<int>(StopReason::SoftReset)
             ? 1
             : 0;
}

void mark_reboot_resume_pending(int gun) {
  if (gun < 1 || gun > kResumeGunRecords) {
    LOGW("[resume_after_power_loss] ignore invalid gun id: %d", gun);
    return;
  }
  reboot_resume_pending[gun - 1] = 1;
}

void clear_reboot_resume_pending() {
  for (auto& flag : reboot_resume_pending) flag = 0;
}

int has_reboot_resume_pending() {
  for (const auto& flag : reboot_resume_pending) {
    if (flag) return 1;
  }
  return 0;
}
