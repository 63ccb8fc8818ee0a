#include "ocpp/session.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>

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

std::atomic<SessionClock> g_clock{nullptr};

SeamSlot<SessionSeams> g_seams("session");

// Created when the session thread starts and never destroyed.
ocpp_resend_list g_hostList;
std::atomic<ocpp_resend_list*> g_hostListPtr{nullptr};

// Resume after power loss.
std::array<std::atomic<uint8_t>, kResumeGunRecords> reboot_resume_pending{};
std::atomic<uint8_t> reboot_order_seen{0};
std::atomic<uint8_t> resume_requested{0};

// A refused log-in, as the BootNotification answer handler gives it: the
// delay before the next one (-1 = none) and why.
struct BootRefusal {
  int64_t delay = -1;
  std::string why;
};
std::mutex g_bootRefusalMutex;
BootRefusal g_bootRefusal;

BootRefusal take_boot_refusal() {
  std::lock_guard lock(g_bootRefusalMutex);
  return std::exchange(g_bootRefusal, BootRefusal{});
}
// The central system answered the log-in "Pending": its CALLs are answered.
std::atomic<bool> g_bootPending{false};

// Records of the session thread alone.
struct SessionRecords {
  std::optional<ResendClock::time_point> last_heartbeat_time;  // kept across connections
  std::optional<ResendClock::time_point> pause_until;          // the 1 s pauses
  std::optional<ResendClock::time_point> next_boot_at;         // after a refused log-in
};
SessionRecords g_session;
// A board image staged before this start is reported "Installed" after the
// first accepted log-in of the session's start (ocpp_session_start) only: one
// staged meanwhile (SD card, web upload) runs only after the next start,
// whatever reconnects come first.
std::atomic<bool> g_startLoginDone{false};

// The transfers' statuses kept on the host list (report_transfer_status):
// one report at a time, and the id of the "Installed" of a restart, whose
// answer drops the UPdate_log marker.
std::mutex g_transferStatusMutex;
std::string g_restartInstalledId;  // guarded by g_transferStatusMutex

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


// HeartbeatInterval, kHeartbeatFallbackSeconds while it is 0.
uint32_t heartbeat_interval() {
  uint32_t interval = ocpp_client_snapshot().DEFAULT_CONFIG.HeartbeatInterval;
  return interval != 0 ? interval : kHeartbeatFallbackSeconds;
}

bool is_boot_notification(const ocpp_resend_node& node) {
  return node.frame && node.frame->action == "BootNotification";
}

bool is_transfer_status(const ocpp_resend_node& node) {
  return node.frame && (node.frame->action == "FirmwareStatusNotification" ||
                        node.frame->action == "DiagnosticsStatusNotification");
}

bool logged_in() { return ocpp_session_state.load() >= OCPP_UPLOAD_STARTS; }

// What goes before the central system accepts the log-in (also while it
// keeps it pending): the BootNotification and the messages a
// TriggerMessage asked for (a triggered StatusNotification from its gun's
// queue, GunTexts::Asked). Every other CALL of the station's own waits
// for the acceptance: on the host list here, on the guns' queues for the
// running session.
bool goes_before_login(const ocpp_resend_node& node) { return node.triggered || is_boot_notification(node); }

// True while a CALL of the host list waits instead of going: before the
// log-in is accepted, every one that does not go before it; after, a
// transfer's status sent at this log-in already, which waits for its
// answer or for the next log-in (boot_entry).
bool host_call_waits(const ocpp_resend_node& node, bool loggedIn) {
  if (!loggedIn) return !goes_before_login(node);
  return is_transfer_status(node) && node.attempts > 0;
}

// The earlier of `due` and the time a CALL of the host list that does not
// wait is next sent or resent.
ResendClock::time_point host_list_due(ResendClock::time_point now, ResendClock::time_point due) {
  if (ocpp_resend_list* list = host_resend_list()) {
    const bool loggedIn = logged_in();
    list->for_each([&](ocpp_resend_node& node) {
      if (host_call_waits(node, loggedIn)) return;
      due = std::min(due, node.lastSendTime ? *node.lastSendTime + resend_wait(node) : now);
    });
  }
  return due;
}

uint32_t ms_until(ResendClock::time_point due, ResendClock::time_point now) {
  if (due <= now) return 0;
  return static_cast<uint32_t>(duration_cast<milliseconds>(due - now).count()) + 1;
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
  due = host_list_due(now, due);
  if (std::optional<ResendClock::time_point> upload = order_upload_due()) due = std::min(due, *upload);
  return ms_until(due, now);
}

// Milliseconds until the log-in's next step is due: the state's entry (a
// new BootNotification), a CALL of the host list that goes before the
// log-in (its BootNotification, a triggered message) sent or resent, or
// the next BootNotification after a refusal (0: now).
uint32_t ms_until_boot_due() {
  if (ocpp_session_state_seen.load() != OCPP_BOOTING) return 0;
  ResendClock::time_point now = session_now();
  return ms_until(host_list_due(now, g_session.next_boot_at.value_or(now + hours(1))), now);
}

void pause_one_second() { g_session.pause_until = session_now() + seconds(1); }

// Reads a received text (once) and logs its summary. Gives the frame of a
// well-formed message, with the number of its connection. A CALL of a
// connection that has ended is dropped (its central system can no longer
// hear an answer); a CALL that cannot be handled as it stands is answered
// with its CALLERROR; anything else that is wrong is logged and dropped.
OcppFramePtr take_received(const ReceivedText& received) {
  if (!received) return nullptr;
  ReceivedMessage message = read_ocpp_message(received.text->c_str());
  log_ocpp_frame_summary(LOG_DEBUG, "Received payload", *received.text, message.frame.get());
  if (message.frame) {
    message.frame->connection = received.connection;
    if (message.frame->messageCode == OCPP_CALL && !ocpp_connection_open(received.connection)) {
      LOGI("%s %s of a lost connection dropped",
           message.frame->action ? message.frame->action->c_str() : "CALL", message.frame->messageID.c_str());
      return nullptr;
    }
  }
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

// An answer for the station: its CALL on the host list, else a CALL whose
// answer is still taken (order_upload.h); any other is dropped.
void take_station_answer(const ocpp_frame& answer) {
  if (remove_ocpp_resend_msg(host_resend_list(), &answer) == 0 || take_late_answer(answer)) return;
  LOGD("Answer %s dropped: no CALL waits for it", answer.messageID.c_str());
}

bool can_take_received() { return webSocketSendHasRoom() && station_work_has_room(); }

// A received text, waiting at most waitMs, once a CALL's answer would have
// room; while it would not, the text stays in the receive queue (whose
// fullness pauses reading from the socket). Without a connection what the
// lost one left is taken at once: its CALLs get no answer.
ReceivedText receive_when_room(uint32_t waitMs) {
  if (ocpp_session_state.load() < OCPP_BOOTING) return receiveOcppMessageWait(waitMs);
  TaskWakeup& wakeup = session_wakeup();
  const uint64_t seen = wakeup.seen();
  if (can_take_received()) return receiveOcppMessageWait(waitMs);
  // Woken when a text is written or a job is done.
  if (waitMs != 0) wakeup.wait(seen, std::chrono::steady_clock::now() + milliseconds(waitMs));
  return {};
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

// The connection before the session runs (states 2 to 5, the upload's
// pauses and waits included), and what a lost connection left: one
// received text, waiting at most waitMs (an answer goes to the host list,
// a CALL is answered, one of a lost connection dropped), and the guns'
// answers (the transport drops those whose connection has ended).
void serve_before_running(uint32_t waitMs) {
  const ReceivedText text = receive_when_room(waitMs);
  const uint32_t state = ocpp_session_state.load();
  const bool loginTaken = state >= OCPP_UPLOAD_STARTS || (state == OCPP_BOOTING && g_bootPending.load());
  if (OcppFramePtr frame = take_received(text)) {
    if (is_answer(*frame)) {
      take_station_answer(*frame);
    } else if (frame->messageCode == OCPP_CALL) {
      answer_call_before_running(*frame, state, loginTaken);
    }
  }
  forward_gun_texts(GunTexts::Asked);
}

// Appends a CALL to the host list (add_ocpp_resend_msg,
// add_triggered_message).
int add_host_call(OcppFramePtr frame, uint16_t retryInterval, uint8_t limit, bool triggered) {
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
  node->triggered = triggered;
  list->append(std::move(node));
  LOGD("Added message for resend, message ID: %s", id.c_str());
  session_wakeup().notify();
  return 0;
}

// --- the transfers' statuses ------------------------------------------------

// Keeps the status as its kind's node of the host list, in place of the
// one before (report_transfer_status). `restartInstalled`: the "Installed"
// of an image a restart took into use, whose answer drops the UPdate_log
// marker.
void keep_transfer_status(OcppFramePtr frame, bool restartInstalled) {
  ocpp_resend_list* list = host_resend_list();
  if (!frame || !frame->action) return;
  const std::string action = *frame->action;
  const std::optional<std::string> text = generate_ocpp_json_string(frame.get());
  if (!text) return;
  // Without a session (OCPP off) nothing is kept: it goes now or never.
  if (list == nullptr) {
    sendOcppMessage(*text);
    return;
  }
  const std::string id = frame->messageID;
  std::unique_ptr<ocpp_resend_node> node;
  try {
    node = make_resend_node(std::move(frame), transaction_retry_interval(), 1);
  } catch (const std::bad_alloc&) {
    LOGE("%s not kept: no memory", action.c_str());
    return;
  }
  bool replacedRestart = false;
  bool sent = false;
  {
    std::lock_guard lock(g_transferStatusMutex);
    const std::unique_ptr<ocpp_resend_node> older =
        list->take_first_if([&](const ocpp_resend_node& n) { return n.frame && n.frame->action == action; });
    if (older && !g_restartInstalledId.empty() && older->frame->messageID == g_restartInstalledId) {
      replacedRestart = true;
      g_restartInstalledId.clear();
    }
    if (restartInstalled) g_restartInstalledId = id;
    // Logged in, it goes now and counts as this log-in's send; otherwise
    // the log-in's acceptance sends it.
    const bool now = logged_in();
    if (now) {
      node->attempts = 1;
      node->lastSendTime = session_now();
    }
    list->append(std::move(node));
    sent = now && sendOcppMessage(*text) == OCPP_SEND_QUEUED;
  }
  if (!sent) LOGI("%s %s kept for the next accepted BootNotification", action.c_str(), id.c_str());
  // The restart's report is no longer due: a newer status replaced it.
  if (replacedRestart) drop_rename_log_table();
}

// The central system answered a transfer's status (a CALLERROR too: it
// has it): it is not sent again.
void transfer_status_answered(const ocpp_frame& sent, const ocpp_frame& answer) {
  if (answer.messageCode == OCPP_CALLERROR) {
    LOGI("%s %s answered with a CALLERROR: not sent again", sent.action->c_str(), sent.messageID.c_str());
  } else {
    LOGD("%s %s answered", sent.action->c_str(), sent.messageID.c_str());
  }
  bool restart = false;
  {
    std::lock_guard lock(g_transferStatusMutex);
    restart = !g_restartInstalledId.empty() && sent.messageID == g_restartInstalledId;
    if (restart) g_restartInstalledId.clear();
  }
  if (restart) drop_rename_log_table();
}

// --- state 2 ---------------------------------------------------------------

// A BootNotification of the host list is still to be sent or answered.
bool boot_awaits_answer() { return host_resend_list()->any_of(is_boot_notification); }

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

// A log-in begins: the transfers' statuses kept go once in it, after its
// acceptance (host_call_waits); a message an earlier log-in's
// TriggerMessage asked for, on the host list or a gun's queue, is not this
// one's to send.
void host_list_login_begins() {
  ocpp_resend_list* list = host_resend_list();
  {
    // After a report that saw the last log-in and sent in it, or before
    // one that sees this log-in and leaves its status unsent.
    std::lock_guard lock(g_transferStatusMutex);
    list->for_each([](ocpp_resend_node& node) {
      if (!is_transfer_status(node)) return;
      node.attempts = 0;
      node.lastSendTime.reset();
    });
  }
  uint32_t dropped = list->remove_if([](uint32_t, const ocpp_resend_node& node) { return node.triggered; });
  for (int gun = 1; gun <= static_cast<int>(gun_channel_count()); ++gun) {
    dropped += drop_gun_texts(gun, OcppSendKind::BeforeLogin);
  }
  if (dropped != 0) {
    LOGI("%u triggered %s of an earlier log-in dropped", dropped, dropped == 1 ? "message" : "messages");
  }
}

void boot_entry() {
  order_upload_connection_begins();
  g_session.next_boot_at.reset();
  take_boot_refusal();
  g_bootPending = false;
  host_list_login_begins();
  queue_boot_notification();
}

// After the answers and resends of a state-2 pass.
void boot_after_pass() {
  uint32_t state = ocpp_session_state.load();
  if (state == OCPP_UPLOAD_STARTS) {
    g_session.next_boot_at.reset();
    if (!g_startLoginDone.exchange(true) && marker_table_exists(TransferMarker::UpdateLog)) {
      keep_transfer_status(generateFirmwareStatusNotification(0, FirmwareStatus::Installed), true);
    }
    LOGI("Login successful: %d", state);
    return;
  }
  if (state != OCPP_BOOTING || boot_awaits_answer()) return;
  // Not accepted: unanswered (the node has had its interval already), or
  // refused, which waits the delay the answer asked for.
  if (!g_session.next_boot_at) {
    const BootRefusal refusal = take_boot_refusal();
    g_session.next_boot_at = session_now() + seconds(std::max<int64_t>(refusal.delay, 0));
    if (refusal.delay < 0) {
      LOGW("BootNotification unanswered: the next one now");
    } else {
      LOGW("BootNotification not accepted (%s): the next one in %lld s", refusal.why.c_str(),
           static_cast<long long>(refusal.delay));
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

// The log-in's first round has sent what was due: the session goes on.
void first_round_done() {
  request_resumes(config_copy());
  if (ocpp_session_transition(OCPP_UPLOAD_STOPS, OCPP_REPORTING_STATUS)) pause_one_second();
}

// States 2, 3 and 4.
void upload_pass(uint32_t state, bool entry, uint32_t waitMs) {
  if (entry && state == OCPP_BOOTING) {
    boot_entry();
    return;
  }
  serve_before_running(waitMs);
  process_ocpp_resend_list_by_host(host_resend_list());
  if (state == OCPP_BOOTING) {
    boot_after_pass();
    return;
  }
  if (state == OCPP_UPLOAD_STARTS) {
    if (!run_order_upload(UploadPhase::Starts) && ocpp_session_transition(OCPP_UPLOAD_STARTS, OCPP_UPLOAD_STOPS)) {
      pause_one_second();
    }
  } else if (!run_order_upload(UploadPhase::Stops)) {
    first_round_done();
  }
}

// --- state 5 -----------------------------------------------------------------

void report_status() {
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
  const ReceivedText text = receive_when_room(waitMs);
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
  run_order_upload(UploadPhase::Running);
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

void set_boot_retry_delay(uint32_t seconds, std::string why) {
  std::lock_guard lock(g_bootRefusalMutex);
  g_bootRefusal = BootRefusal{seconds, std::move(why)};
}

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
    case OCPP_BOOTING:
      return std::min(ms_until_boot_due(), kSessionIdleMs);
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
  return add_host_call(std::move(frame), retryInterval, limit, false);
}

int add_triggered_message(OcppFramePtr frame) {
  return add_host_call(std::move(frame), transaction_retry_interval(), 1, true);
}

void report_transfer_status(OcppFramePtr frame) { keep_transfer_status(std::move(frame), false); }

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
    // The periodic Heartbeat counts from a triggered one.
    if (node.frame->action == "Heartbeat") g_session.last_heartbeat_time = session_now();
    sendOcppMessage(*text, goes_before_login(node) ? OcppSendKind::BeforeLogin : OcppSendKind::Message);
  };
  actions.held = [loggedIn = logged_in()](const ocpp_resend_node& node) { return host_call_waits(node, loggedIn); };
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
  } else if (is_transfer_status(*node)) {
    transfer_status_answered(*node->frame, *answer);
  } else {
    dispatchOcppCallResult(*node->frame, *answer);
  }
  return 0;
}

void trigger_boot_notification() { queue_boot_notification(); }

void trigger_heartbeat() { add_triggered_message(generateOCPPHeartbeat(0)); }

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

void note_reboot_order(int gun) {
  reboot_order_seen = 1;
  mark_reboot_resume_pending(gun);
}

bool gun_runs_charge(int gun, int32_t transactionId, const std::string& startTime) {
  const SessionConnectorView connector = connector_view(gun);
  const auto status = static_cast<ChargePointStatus>(connector.status);
  const bool running = status == ChargePointStatus::Charging || status == ChargePointStatus::SuspendedEVSE ||
                       status == ChargePointStatus::SuspendedEV;
  if (!running || connector.transactionId != transactionId) return false;
  // An id a central system hands out again names another charge.
  const std::string runningStart = order_text(connector.startTime.c_str());
  return startTime.empty() || runningStart.empty() || runningStart == startTime;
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
