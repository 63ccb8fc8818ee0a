#include "ocpp/websocket.h"

#include <libwebsockets.h>

#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "board/at32_link.h"
#include "core/lasting_state.h"
#include "core/log_throttle.h"
#include "core/logger.h"
#include "core/task.h"
#include "host/sandbox.h"
#include "net/network_manager.h"
#include "ocpp/client_tls.h"
#include "ocpp/default_route.h"
#include "ocpp/payload_summary.h"
#include "ocpp/server_url.h"
#include "ocpp/session_state.h"
#include "ocpp/websocket_queue.h"
#include "ocpp/ws_fragments.h"
#include "storage/configuration.h"

// Ping and time-out fields moved between libwebsockets releases; this
// module is written against the 4.1 series.
static_assert(LWS_LIBRARY_VERSION_MAJOR == 4 && LWS_LIBRARY_VERSION_MINOR == 1,
              "the OCPP transport is written for libwebsockets 4.1");

namespace {

constexpr int kMaxAttempts = 3;
constexpr uint32_t kGoingAwayMs = 1000;
constexpr const char* kProtocolName = "ocpp1.6";

// Idle time before a PING, and before hanging up a connection that
// answered nothing.
const lws_retry_bo_t kIdlePolicy = {
    .retry_ms_table = nullptr,
    .retry_ms_table_count = 0,
    .conceal_count = 0,
    .secs_since_valid_ping = 30,
    .secs_since_valid_hangup = 60,
    .jitter_percent = 0,
};

const lws_protocols kProtocols[] = {
    {kProtocolName, callback_ocpp, 0, 0, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

// A close the callback decided on. It is carried out from the next write
// event: returning -1 from a receive event in the middle of a frame leaves
// libwebsockets 4.1 feeding the rest of the frame into its receive buffer
// past its end.
struct CloseRequest {
  uint16_t code = 0;
  const char* reason = "";
  bool sent = false;  // the library sends the close and awaits its answer
};

// Attempts that keep failing, one episode from the first failed round to
// the next connection: the first round is logged in full, the later ones
// only through a reminder (ocpp_client_thread). An episode that begins
// with the loss of a connection, which its own line told, is quiet from
// its first round: the reminder tells how the attempts go.
struct FailedAttempts {
  LastingState quiet;  // a round of this episode was logged: the next rounds are not
  uint64_t count = 0;  // attempts failed since the last connection
  std::string lastReason;
  bool afterLoss = false;  // the episode began with a lost connection: its reminder starts afresh

  void reset() {
    quiet.reset();
    count = 0;
    lastReason.clear();
    afterLoss = false;
  }
};

// Everything below is touched on the connection thread only.
struct Connection {
  lws_context* context = nullptr;
  lws_vhost* vhost = nullptr;  // of every connection; client TLS once a wss:// URL asked
  bool vhostTls = false;
  lws* pending = nullptr;  // the connection being made
  lws* wsi = nullptr;      // the established connection
  bool attemptFailed = false;
  int netTypeSnapshot = 0;
  OutgoingText outgoing;
  MessageAssembler incoming;
  std::optional<CloseRequest> closing;  // the connection is being closed
  std::optional<uint16_t> peerClose;     // the central system's close code
  lws_sorted_usec_list_t tick{};
  FailedAttempts failed;
};
Connection g_conn;

std::atomic<std::thread::id> g_serviceThread{};

// The context the queue's wake-up interrupts: set and cleared on the
// connection thread, woken from any thread.
class WakeTarget {
 public:
  void set(lws_context* context) {
    std::lock_guard lock(mutex_);
    context_ = context;
  }
  void clear(lws_context* context) {
    std::lock_guard lock(mutex_);
    if (context_ == context) context_ = nullptr;
  }
  void wake() {
    std::lock_guard lock(mutex_);
    if (context_ != nullptr) lws_cancel_service(context_);
  }

 private:
  std::mutex mutex_;
  lws_context* context_ = nullptr;
};
WakeTarget g_wakeTarget;

void assert_service_thread() { assert(on_ocpp_service_thread()); }

int current_net_type() { return parameter_conf_snapshot().NetType; }

bool network_ready() {
  return current_net_type() != 0 && NetState.load() == kNetConnected &&
         (AT32_GetLinkWord(0) != 0 || AT32_GetLinkWord(1) != 0);
}

bool mode_still_routed() {
  return current_net_type() == g_conn.netTypeSnapshot &&
         is_default_route_interface(g_conn.netTypeSnapshot) == 1;
}

void lws_log_to_station(int level, const char* line) {
  // The library's lines about the attempts of quiet rounds go with them.
  if (on_ocpp_service_thread() && g_conn.failed.quiet.on()) return;
  std::string text(line ? line : "");
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  log_write(level == LLL_ERR ? LOG_ERR : LOG_WARN, __FILE__, "libwebsockets", __LINE__, "%s",
            text.c_str());
}

void tick_done(lws_sorted_usec_list_t*) {}

// One service round: returns after an event, or after `ms` at the latest
// (libwebsockets 4.1 waits for its next timer, so one is set).
void service_round(uint32_t ms) {
  assert_service_thread();
  lws_sul_schedule(g_conn.context, 0, &g_conn.tick, tick_done,
                   static_cast<lws_usec_t>(ms) * LWS_US_PER_MS);
  lws_service(g_conn.context, 0);
}

// Fresh per-connection state: a new connection reads from its start and
// writes nothing the previous one left.
void reset_connection_state() {
  g_conn.incoming.clear();
  g_conn.outgoing.clear();
  g_conn.closing.reset();
  g_conn.peerClose.reset();
  set_receive_paused(false);
}

void forget_connection(lws* wsi) {
  if (wsi == g_conn.wsi) {
    g_conn.wsi = nullptr;
    reset_connection_state();
  }
  if (wsi == g_conn.pending) g_conn.pending = nullptr;
}

bool is_ours(lws* wsi) { return wsi != nullptr && (wsi == g_conn.wsi || wsi == g_conn.pending); }

// No connection is established (any more): the state goes below
// OCPP_BOOTING, and what the last one left unsent, the text cut off
// included, is dropped (websocket_connection_ends), told in one line.
void end_connection(uint32_t state) {
  uint32_t dropped = websocket_connection_ends(state);
  if (g_conn.outgoing.active()) ++dropped;
  g_conn.outgoing.clear();
  if (dropped != 0) {
    LOGI("%u %s left unsent by the connection dropped", dropped, dropped == 1 ? "text" : "texts");
  }
}

struct ContextDeleter {
  void operator()(lws_context* context) const {
    g_wakeTarget.clear(context);
    lws_sul_cancel(&g_conn.tick);
    lws_context_destroy(context);
    g_conn.context = nullptr;
    g_conn.vhost = nullptr;
    g_conn.vhostTls = false;
    g_conn.wsi = nullptr;
    g_conn.pending = nullptr;
    reset_connection_state();
  }
};
using ContextPtr = std::unique_ptr<lws_context, ContextDeleter>;

}  // namespace

bool on_ocpp_service_thread() { return g_serviceThread.load() == std::this_thread::get_id(); }

// Writes the next piece of the text: the first as TEXT, the others as
// CONTINUATION, all but the last without FIN. 0, or -1.
int send_websocket_frame_fragmented(lws* wsi, OutgoingText& text) {
  assert_service_thread();
  if (wsi == nullptr || !text.active()) {
    LOGE("send_websocket_frame_fragmented received invalid arguments");
    return -1;
  }
  OutgoingText::Piece piece = text.next();
  std::vector<unsigned char> buffer;
  try {
    buffer.resize(LWS_PRE + piece.data.size());
  } catch (const std::bad_alloc&) {
    LOGE("Failed to allocate send buffer");
    return -1;
  }
  std::memcpy(buffer.data() + LWS_PRE, piece.data.data(), piece.data.size());
  int flags = lws_write_ws_flags(LWS_WRITE_TEXT, piece.first, piece.last);
  int written = lws_write(wsi, buffer.data() + LWS_PRE, piece.data.size(),
                          static_cast<lws_write_protocol>(flags));
  if (written < 0 || static_cast<size_t>(written) < piece.data.size()) {
    LOGE("Fragmented send failed, expected %zu bytes but only sent %d bytes", piece.data.size(),
         written);
    return -1;
  }
  text.advance();
  return 0;
}

namespace {

// Reads again once the session has taken half of what waited (woken by
// the queue through the connection thread's wake-up).
void resume_reading() {
  if (!receive_paused()) return;
  set_receive_paused(false);
  if (g_conn.wsi != nullptr) lws_rx_flow_control(g_conn.wsi, 1);
}

// Stops reading from the connection while the session has
// kOcppRecvQueueSlots texts to take; the peer's texts wait in the socket.
void pause_reading(lws* wsi) {
  lws_rx_flow_control(wsi, 0);
  set_receive_paused(true);
  // The session may have taken them all meanwhile, before it could see
  // the pause.
  if (webSocketReceiveHasRoom()) resume_reading();
}

// Asks for the connection to be closed with `code` from the next write
// event; what arrives meanwhile is dropped. The first request wins.
void request_close(lws* wsi, uint16_t code, const char* reason) {
  if (!g_conn.closing) g_conn.closing = CloseRequest{code, reason};
  lws_callback_on_writable(wsi);
}

int on_writeable(lws* wsi) {
  if (g_conn.closing) {
    // Once: a second -1 while the close awaits its answer would drop the
    // connection before the peer has read the close.
    if (g_conn.closing->sent) return 0;
    g_conn.closing->sent = true;
    lws_close_reason(wsi, static_cast<lws_close_status>(g_conn.closing->code),
                     reinterpret_cast<unsigned char*>(const_cast<char*>(g_conn.closing->reason)),
                     std::strlen(g_conn.closing->reason));
    return -1;
  }
  if (!g_conn.outgoing.active()) {
    OcppText text = webSocketDequeueSend();
    if (!text) return 0;
    log_ocpp_payload_summary(LOG_DEBUG, "Sending payload", text->c_str());
    g_conn.outgoing.start(std::move(text));
    if (!g_conn.outgoing.active()) return 0;  // an empty text writes nothing
  }
  // Logged for a write event that writes, not for the library's own (PING).
  LOGD("Ready to send message");
  if (send_websocket_frame_fragmented(wsi, g_conn.outgoing) != 0) {
    // The peer holds an unfinished message now: only a new connection
    // helps, and the text goes with this one (end_connection).
    return -1;
  }
  if (g_conn.outgoing.active() || webSocketSendPending()) lws_callback_on_writable(wsi);
  return 0;
}

// Never returns -1 (see CloseRequest): a close is requested instead.
int on_receive(lws* wsi, const void* data, size_t len) {
  if (g_conn.closing) return 0;
  LOGD("Message received");
  if (lws_frame_is_binary(wsi)) {
    LOGW("Binary message refused, closing the connection");
    g_conn.incoming.clear();
    request_close(wsi, LWS_CLOSE_STATUS_UNACCEPTABLE_OPCODE, "binary messages are not accepted");
    return 0;
  }
  bool final = lws_is_final_fragment(wsi) && lws_remaining_packet_payload(wsi) == 0;
  switch (g_conn.incoming.append(data, len, final)) {
    case MessageAssembler::Result::Partial:
      return 0;
    case MessageAssembler::Result::TooLarge:
      LOGE("Received message exceeds %zu bytes, closing the connection", kOcppMaxMessageSize);
      request_close(wsi, LWS_CLOSE_STATUS_MESSAGE_TOO_LARGE, "message too large");
      return 0;
    case MessageAssembler::Result::NotUtf8:
      LOGE("Received text is not UTF-8, closing the connection (1007)");
      request_close(wsi, LWS_CLOSE_STATUS_INVALID_PAYLOAD, "text is not UTF-8");
      return 0;
    case MessageAssembler::Result::Complete:
      break;
  }
  std::string text = g_conn.incoming.take();
  if (webSocketEnqueueRecv(text.data(), text.size()) == OCPP_RECV_PAUSE) pause_reading(wsi);
  return 0;
}

// How a connection ended, one text per way: an attempt that failed, a
// close the station asked for (its reason was logged when it was asked),
// a close the central system sent, or a connection that just went. One
// the station gave up earlier (drop_connections) ends unlogged.
void log_connection_end(lws* wsi, lws_callback_reasons reason, const void* in, size_t len) {
  if (!is_ours(wsi)) return;
  if (reason == LWS_CALLBACK_CLIENT_CONNECTION_ERROR) {
    std::string why;
    const char* text = static_cast<const char*>(in);
    if (text != nullptr) why.assign(text, len > 0 ? len : std::strlen(text));
    if (why.empty()) why = "no reason given";
    if (!g_conn.failed.quiet.on()) LOGW("Connection failed: %s", why.c_str());
    g_conn.failed.lastReason = std::move(why);
    return;
  }
  if (wsi == g_conn.wsi && g_conn.closing) {
    LOGI("Connection closed by the station (%u)", unsigned{g_conn.closing->code});
    return;
  }
  // An established connection went without the station asking: the
  // rounds that reconnect are quiet from the first (see FailedAttempts).
  if (wsi == g_conn.wsi) {
    g_conn.failed.quiet.begin();
    g_conn.failed.afterLoss = true;
  }
  if (wsi == g_conn.wsi && g_conn.peerClose && *g_conn.peerClose != 0) {
    LOGW("Connection closed by the central system (%u)", unsigned{*g_conn.peerClose});
  } else if (wsi == g_conn.wsi && g_conn.peerClose) {
    LOGW("Connection closed by the central system");
  } else {
    LOGW("Connection lost");
  }
}

}  // namespace

int callback_ocpp(lws* wsi, lws_callback_reasons reason, void* /*user*/, void* in, size_t len) {
  assert_service_thread();
  switch (reason) {
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
    case LWS_CALLBACK_CLIENT_CLOSED: {
      if (wsi == g_conn.pending) g_conn.attemptFailed = true;
      log_connection_end(wsi, reason, in, len);
      if (is_ours(wsi)) end_connection(OCPP_DISCONNECTED);
      forget_connection(wsi);
      session_wakeup().notify();
      break;
    }
    case LWS_CALLBACK_WS_PEER_INITIATED_CLOSE:
      // Two bytes of close code first, when the peer gave one.
      if (wsi == g_conn.wsi) {
        const auto* bytes = static_cast<const unsigned char*>(in);
        g_conn.peerClose = in != nullptr && len >= 2 ? static_cast<uint16_t>(bytes[0] << 8 | bytes[1]) : 0;
      }
      break;
    case LWS_CALLBACK_WSI_DESTROY:
      forget_connection(wsi);
      break;
    case LWS_CALLBACK_CLIENT_ESTABLISHED:
      g_conn.wsi = wsi;
      g_conn.pending = nullptr;
      reset_connection_state();
      ocpp_session_state_seen.store(OCPP_CONNECTING);
      websocket_connection_begins();
      session_wakeup().notify();  // the session sends BootNotification now
      if (g_conn.failed.quiet.end()) {
        if (g_conn.failed.count > 1) {
          LOGI("Connection established after %llu failed attempts",
               static_cast<unsigned long long>(g_conn.failed.count - 1));
        } else {
          LOGI("Connection established again");
        }
      } else {
        LOGI("Connection established");
      }
      g_conn.failed.reset();
      break;
    case LWS_CALLBACK_CLIENT_RECEIVE:
      // Nothing is taken from a connection given up.
      return wsi == g_conn.wsi ? on_receive(wsi, in, len) : 0;
    case LWS_CALLBACK_CLIENT_WRITEABLE:
      return wsi == g_conn.wsi ? on_writeable(wsi) : -1;
    case LWS_CALLBACK_EVENT_WAIT_CANCELLED:
      // The queues' wake-up: ask for a write event, or read again, here on
      // the service thread.
      if (g_conn.wsi != nullptr && (g_conn.outgoing.active() || webSocketSendPending())) {
        lws_callback_on_writable(g_conn.wsi);
      }
      if (receive_paused() && webSocketReceiveHasRoom()) resume_reading();
      break;
    default:
      break;
  }
  return 0;
}

namespace {

lws_context_creation_info connection_info() {
  lws_context_creation_info info;
  std::memset(&info, 0, sizeof info);
  info.port = CONTEXT_PORT_NO_LISTEN;
  info.protocols = kProtocols;
  info.gid = static_cast<gid_t>(-1);
  info.uid = static_cast<uid_t>(-1);
  info.options = LWS_SERVER_OPTION_DISABLE_IPV6;
  info.timeout_secs = 5;
  info.ka_time = 5;
  info.ka_probes = 3;
  info.ka_interval = 5;
  info.pt_serv_buf_size = 32768;
  info.retry_and_idle_policy = &kIdlePolicy;
  return info;
}

// The thread's one context, made at its first round and kept until the
// thread ends: the TLS library is set up once, with it, and every attempt
// is a new connection in it. Its one vhost has no client TLS (a ws:// URL
// needs none); use_tls gives it the first time a wss:// URL asks.
ContextPtr create_lws_context() {
  assert_service_thread();
  lws_context_creation_info info = connection_info();
  info.options |= LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT | LWS_SERVER_OPTION_EXPLICIT_VHOSTS;
  ContextPtr context(lws_create_context(&info));
  if (!context) return context;
  g_conn.context = context.get();
  const lws_context_creation_info vhostInfo = connection_info();
  g_conn.vhost = lws_create_vhost(context.get(), &vhostInfo);
  if (g_conn.vhost == nullptr) {
    context.reset();
    return context;
  }
  g_wakeTarget.set(context.get());
  return context;
}

// The vhost's client TLS, trusting the CA bundle as it is now (read again
// only when the file changed). False when it cannot be set up.
bool use_tls(ClientTls& tls) {
  SSL_CTX* ssl = tls.context(host::platform_path(kOcppCaBundlePath));
  if (ssl == nullptr) return false;
  if (g_conn.vhostTls) return true;  // the same SSL_CTX, its trust brought up to date
  lws_context_creation_info info = connection_info();
  info.options |= LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
  info.provided_client_ssl_ctx = ssl;  // ours: the library never frees it
  g_conn.vhostTls = lws_init_vhost_client_ssl(&info, g_conn.vhost) == 0;
  return g_conn.vhostTls;
}

// Ends at once what a round leaves open (an attempt given up, a connection
// left because the route or the network changed): nothing services it
// until the next round, and it must not end a later connection.
void drop_connections() {
  if (g_conn.pending != nullptr) {
    lws_set_timeout(g_conn.pending, PENDING_TIMEOUT_SENT_CLIENT_HANDSHAKE, LWS_TO_KILL_SYNC);
    g_conn.pending = nullptr;
  }
  if (g_conn.wsi != nullptr) {
    lws_set_timeout(g_conn.wsi, PENDING_TIMEOUT_CLOSE_SEND, LWS_TO_KILL_SYNC);
    // Closed and forgotten by its callbacks; one still flushing what it
    // had written is closed by the library later, no longer ours.
    if (g_conn.wsi != nullptr) forget_connection(g_conn.wsi);
  }
}

// Up to three attempts; 0 once the connection is established, else -1.
int connect_with_retry(const ServerAddress& address, const std::string& origin,
                       const OcppClientTimings& timings) {
  assert_service_thread();
  const bool quiet = g_conn.failed.quiet.on();
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    if (xTaskStopRequested() || !mode_still_routed()) return -1;
    if (!quiet) LOGN("Connection attempt %d/%d...", attempt, kMaxAttempts);
    end_connection(OCPP_CONNECTING);
    g_conn.attemptFailed = false;

    lws_client_connect_info request;
    std::memset(&request, 0, sizeof request);
    request.context = g_conn.context;
    request.vhost = g_conn.vhost;
    request.address = address.address.c_str();
    request.port = address.port;
    request.ssl_connection = address.tlsFlags != 0 ? LCCSCF_USE_SSL : 0;
    request.path = address.path.c_str();
    request.host = address.host.c_str();
    request.origin = origin.empty() ? nullptr : origin.c_str();
    request.protocol = kProtocolName;
    request.ietf_version_or_minus_one = -1;
    request.retry_and_idle_policy = &kIdlePolicy;
    request.pwsi = &g_conn.pending;

    ++g_conn.failed.count;  // until the connection is established
    if (lws_client_connect_via_info(&request) == nullptr) {
      g_conn.pending = nullptr;
      if (!quiet) LOGE("Failed to initiate connection");
      g_conn.failed.lastReason = "not initiated";
    } else {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timings.attemptMs);
      bool timedOut = true;
      while (std::chrono::steady_clock::now() < deadline && !xTaskStopRequested()) {
        service_round(timings.serviceMs);
        if (!mode_still_routed()) return -1;  // the caller drops the attempt
        if (ocpp_session_state.load() > OCPP_CONNECTING) return 0;
        if (g_conn.attemptFailed) {
          timedOut = false;
          break;
        }
      }
      if (xTaskStopRequested()) return -1;
      if (timedOut) {
        if (!quiet) LOGW("Connection timed out");
        g_conn.failed.lastReason = "timed out";
        drop_connections();  // the attempt is given up now, so that it cannot end a later one
      }
    }
    if (attempt < kMaxAttempts) {
      if (!quiet) LOGN("Retrying in %d seconds", static_cast<int>(timings.retryMs / 1000));
      vTaskDelay(timings.retryMs);
    }
  }
  return -1;
}

// The station stops: closes the connection with 1001 and gives the peer
// kGoingAwayMs to answer the close before the context goes.
void close_going_away() {
  if (g_conn.wsi == nullptr) return;
  LOGN("Station stopping: closing the connection (1001)");
  request_close(g_conn.wsi, LWS_CLOSE_STATUS_GOINGAWAY, "station stopping");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGoingAwayMs);
  while (g_conn.wsi != nullptr && std::chrono::steady_clock::now() < deadline) service_round(50);
}

// Services the established connection until it ends.
void service_connection(const OcppClientTimings& timings) {
  assert_service_thread();
  while (!xTaskStopRequested()) {
    if (ocpp_session_state.load() == OCPP_DISCONNECTED) return;
    if (!mode_still_routed()) break;
    service_round(timings.serviceMs);
    if (NetState.load() != kNetConnected || current_net_type() != g_conn.netTypeSnapshot) break;
  }
  if (xTaskStopRequested()) close_going_away();
  end_connection(OCPP_DISCONNECTED);
  session_wakeup().notify();
}

struct ConnectionSettings {
  std::string url;
  std::string chargeId;
};

// Rewrites the serial number and the connection URL from the configuration
// (values of the running station, not saved).
ConnectionSettings refresh_connection_settings() {
  const PARAMETER_STRUCT conf = parameter_conf_snapshot();
  ConnectionSettings settings;
  settings.chargeId.assign(conf.ChargeId, strnlen(conf.ChargeId, sizeof conf.ChargeId));
  std::string ocppUrl(conf.OcppURL, strnlen(conf.OcppURL, sizeof conf.OcppURL));
  settings.url = build_server_url(ocppUrl, settings.chargeId, sizeof OCPP_CLIENT::serverUrl);
  change_configuration_unsaved([&](ConfigRecords& c) {
    OCPP_CLIENT& client = c.Ocpp_Client;
    std::memset(client.chargePointSerialNumber, 0, sizeof client.chargePointSerialNumber);
    std::snprintf(client.chargePointSerialNumber, sizeof client.chargePointSerialNumber, "%.16s", conf.Sn);
    std::memcpy(client.serverUrl, settings.url.c_str(), settings.url.size() + 1);
  });
  return settings;
}

void wake_service() { g_wakeTarget.wake(); }

// A round of attempts failed: the first of an episode is logged, and from
// then on the rounds are quiet but for the reminder's line.
void log_failed_round(LogThrottle& reminder) {
  FailedAttempts& failed = g_conn.failed;
  uint64_t skipped = 0;
  if (std::exchange(failed.afterLoss, false)) reminder.reset();
  if (failed.quiet.begin()) {
    LOGE("Unable to connect to server");
    reminder.reset();
    reminder.allow(skipped);  // the round just logged counts as the first
    return;
  }
  if (!reminder.allow(skipped)) return;
  LOGW("Still no connection to the OCPP server: %llu attempts failed (the last: %s); trying again",
       static_cast<unsigned long long>(failed.count), failed.lastReason.c_str());
}

}  // namespace

void ocpp_client_thread(void* argument) {
  const OcppClientTimings timings =
      argument != nullptr ? static_cast<OcppClientOptions*>(argument)->timings : OcppClientTimings{};
  g_serviceThread.store(std::this_thread::get_id());
  lws_set_log_level(LLL_ERR | LLL_WARN, lws_log_to_station);
  set_send_wakeup(wake_service);
  // A stop wakes the service loop at once.
  std::stop_callback wakeOnStop(xTaskStopToken(), wake_service);
  LOGN("Starting OCPP client");
  g_conn.failed.reset();
  LogThrottle reminder{std::chrono::milliseconds(timings.failureReminderMs)};
  std::string parsedUrl;
  ServerAddress address;
  ClientTls tls;       // outlives the context, whose vhost uses it
  ContextPtr context;  // made at the first round

  while (!xTaskStopRequested()) {
    vTaskDelay(timings.pollMs);
    if (xTaskStopRequested()) break;
    if (!network_ready()) continue;

    const bool quiet = g_conn.failed.quiet.on();
    if (!quiet) LOGN("Starting connection to OCPP server");
    ConnectionSettings settings = refresh_connection_settings();
    if (!quiet) {
      LOGD("OCPP client URL: %s", settings.url.c_str());
      LOGD("Current ChargeId: %s", settings.chargeId.c_str());
    }

    // Parsed (and logged) again only when it changed.
    if (settings.url != parsedUrl) {
      if (parse_server_url(settings.url.c_str(), &address) != 0) {
        LOGE("Failed to parse server URL");
        LOGN("Client thread exiting");
        break;
      }
      parsedUrl = settings.url;
    }
    if (!context) context = create_lws_context();
    if (!context || (address.tlsFlags != 0 && !use_tls(tls))) {
      LOGE("Failed to create LWS context");
      LOGN("Client thread exiting");
      break;
    }
    if (!quiet) LOGI("Connection host: %s", address.host.c_str());
    g_conn.netTypeSnapshot = current_net_type();
    std::string origin = NetIpText.get();

    if (connect_with_retry(address, origin, timings) == 0) {
      service_connection(timings);
    } else if (!xTaskStopRequested()) {
      log_failed_round(reminder);
    }
    if (xTaskStopRequested()) break;
    drop_connections();
    if (!quiet && !g_conn.failed.afterLoss) LOGN("Retrying in 10 seconds...");
    if (current_net_type() == g_conn.netTypeSnapshot) vTaskDelay(timings.roundPauseMs);
  }
  context.reset();
  set_send_wakeup(nullptr);
  end_connection(OCPP_DISCONNECTED);
  g_serviceThread.store(std::thread::id{});
}
