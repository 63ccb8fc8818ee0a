/*
 * Runs the station's web console on CivetWeb: embedded page and pictures, files under webRoot,
 * authenticated uploads and a WebSocket at "/websocket". Connection callbacks keep a ConnState per
 * connection. ws_data assembles frames into whole messages and take_message queues them, so the
 * console handles them on one worker thread, not on CivetWeb's threads. Answers go back through
 * the ConnectionRegistry, which an event-loop thread asks once a second to close idle,
 * unauthenticated or surplus sockets. One server lives in g_server behind the free functions.
 */
#include "ui/web/web_server.h"

#include <civetweb.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <stop_token>
#include <string_view>

#include "core/bounded_queue.h"
#include "core/logger.h"
#include "core/task.h"
#include "core/utf8.h"
#include "host/command_runner.h"
#include "host/wall_clock.h"
#include "ui/web/config_edit.h"
#include "ui/web/conn_socket.h"
#include "ui/web/web_console.h"
#include "ui/web/web_hosts.h"
#include "ui/web/web_json.h"
#include "ui/web/web_resources.h"
#include "ui/web/web_uploads.h"
#include "ui/web/ws_registry.h"

namespace web {
namespace {

// One received console message, from the connection threads to the worker.
struct WebWsMessage {
  // The registry's id of the connection, which the console's answer is sent back to.
  ConnectionId conn = 0;
  std::string remote;
  std::string text;      // the whole message, at most kWebMessageMax bytes
  bool tooLong = false;  // longer: the text is dropped and the message refused
  bool notUtf8 = false;  // refused: answered with an error, never handled
};
using MessageQueue = BoundedQueue<std::unique_ptr<WebWsMessage>>;

// What the server keeps per connection (CivetWeb's user connection data).
struct ConnState {
  // Shared with the registry by pointer (ws_ready); once set, ws_data ignores every further frame.
  std::atomic<bool> closing{false};
  // Set only in ws_ready, so connection_close can tell a console socket from a plain HTTP request.
  std::atomic<bool> websocket{false};
  ConnectionId id = 0;
  int fd = -1;          // the connection's socket, once the upgrade found it
  std::string message;  // the message being received, up to kWebMessageMax bytes
  // Counts every byte of the message, including those dropped past kWebMessageMax, so the limits
  // and tooLong go by the real length.
  size_t received = 0;  // its whole length so far
  Utf8Check utf8;       // every byte of it, kept or not
  // True from a TEXT or BINARY frame until its final frame; a CONTINUATION outside that closes the
  // connection.
  bool inMessage = false;
};

// Null when init_connection could not allocate the state, or after a close callback cleared it;
// every caller checks for that.
ConnState* state_of(const mg_connection* conn) {
  return static_cast<ConnState*>(mg_get_user_connection_data(conn));
}

uint64_t steady_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Bytes of the request head, as it came on the wire.
size_t head_size(const mg_request_info* ri) {
  // The request line is method, space, URI, space, "HTTP/", version and CRLF, which adds 9 bytes
  // to the three texts; the blank line ending the head adds 2. For "GET / HTTP/1.1" with no
  // headers: 3+1+3+9+2 = 18, its length on the wire.
  size_t size = std::strlen(ri->request_method) + std::strlen(ri->request_uri) +
                std::strlen(ri->http_version) + 9 + 2;
  // The "?" and the query string that CivetWeb split off the URI.
  if (ri->query_string != nullptr) size += 1 + std::strlen(ri->query_string);
  for (int i = 0; i < ri->num_headers; ++i) {
    // Each header line is name, ": ", value and CRLF, hence the 4.
    size += std::strlen(ri->http_headers[i].name) + std::strlen(ri->http_headers[i].value) + 4;
  }
  return size;
}

int send_body(mg_connection* conn, int status, const char* headerLines, const void* body, size_t size) {
  mg_response_header_start(conn, status);
  mg_response_header_add_lines(conn, headerLines);
  mg_response_header_add(conn, "Content-Length", std::to_string(size).c_str(), -1);
  mg_response_header_send(conn);
  const char* method = mg_get_request_info(conn)->request_method;
  // A HEAD answer keeps the body's Content-Length but sends none of the body.
  if (size > 0 && std::strcmp(method, "HEAD") != 0) mg_write(conn, body, size);
  return status;
}

// A whole answer written directly: also valid after an interim
// "100 Continue", which CivetWeb's response functions take for a head
// already sent.
int send_raw(mg_connection* conn, int status, const char* contentType, std::string_view body) {
  // mg_get_response_code_text supplies the reason phrase, e.g. "Not Found" for 404.
  mg_printf(conn, "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n",
            status, mg_get_response_code_text(conn, status), contentType, body.size());
  if (!body.empty()) mg_write(conn, body.data(), body.size());
  return status;
}

int send_json_answer(mg_connection* conn, const HttpAnswer& answer) {
  return send_raw(conn, answer.status, "application/json", answer.body);
}

// The log lines of a connection the registry closes.
void log_close(const void* conn, CloseCause cause, uint64_t silentMs, const std::string& remote) {
  // Whole seconds, rounded down: 65432 ms logs as 65.
  unsigned long long seconds = silentMs / 1000;
  switch (cause) {
    case CloseCause::Idle:
      LOGD("Timeout, closing: %p", conn);
      LOGW("Front-end websocket timeout close: conn=%p idle=%llu", conn, seconds);
      break;
    case CloseCause::NoLogin:
      LOGW("Front-end websocket closed without a log-in within %llu s: conn=%p from=%s",
           static_cast<unsigned long long>(kWebLoginWindowMs / 1000), conn, remote.c_str());
      break;
    case CloseCause::Room:
      LOGW("Front-end websocket closed to make room: conn=%p from=%s idle=%llu", conn, remote.c_str(), seconds);
      break;
  }
}

class WebServer {
 public:
  // edit_ gets two services: setting the station's time from a time_t, and copying it to the
  // hardware clock with "hwclock --systohc". auth_ shares clockMs with the server.
  explicit WebServer(WebServerOptions options)
      : options_(std::move(options)),
        uploads_(options_.uploadRoot),
        auth_(WebUserStore(options_.usersDb), options_.clockMs),
        edit_(EditServices{
            [](std::time_t when) { return host::set_station_time(host::WallClock::from_time_t(when)); },
            [] { return host::run_command({"hwclock", "--systohc"}); },
        }) {}

  // stop runs here too, so a server dropped after a failed start tears down whatever start had
  // made.
  ~WebServer() { stop(); }

  bool start();
  void stop();
  int port() const { return port_; }
  int factory_defaults_restore() { return edit_.factory_defaults_restore(); }

 private:
  // An empty clockMs falls back to the steady clock, which setting the station's time does not
  // move.
  uint64_t now_ms() const { return options_.clockMs ? options_.clockMs() : steady_ms(); }

  // start passes this as CivetWeb's user data, so any callback finds its server from the
  // connection.
  static WebServer* of(const mg_connection* conn) {
    return static_cast<WebServer*>(mg_get_user_data(mg_get_context(conn)));
  }

  // CivetWeb callbacks.
  static int init_connection(const mg_connection* conn, void** data);
  static void connection_close(const mg_connection* conn);
  static void connection_closed(const mg_connection* conn);
  static int log_message(const mg_connection* conn, const char* message);
  static int route(mg_connection* conn, void* server);
  static int ws_connect(const mg_connection* conn, void* server);
  static void ws_ready(mg_connection* conn, void* server);
  static int ws_data(mg_connection* conn, int bits, char* data, size_t length, void* server);
  static void ws_close(const mg_connection* conn, void* server);

  // Threads.
  static void web_event_loop(void* server);
  static void web_message_worker(void* server);

  int serve_index_page(mg_connection* conn);
  int serve_logo_png(mg_connection* conn);
  int serve_drawer_jpg(mg_connection* conn);
  int serve_static(mg_connection* conn);
  int handle_upload(mg_connection* conn, bool page);
  void take_message(mg_connection* conn, ConnState& state);
  void apply_connection_rules();
  // The Host and Origin headers name the station (web_hosts.h); logs a
  // refusal with `what`.
  bool addressed_to_station(const mg_connection* conn, const std::string& localAddress, const char* what);

  WebServerOptions options_;
  // The resolved webRoot; serve_static serves only files that lie under it.
  std::string canonicalRoot_;
  UploadSlots uploads_;
  WebAuth auth_;
  ConfigEdit edit_;
  // Caps the total number of console sockets and those per address, and sets the log-in and idle
  // windows that enforce applies.
  ConnectionRegistry registry_{WsLimits{kWebSocketCap, kWebSocketCapPerAddress, kWebLoginWindowMs, kWebIdleCloseMs}};
  // Created in start; connection threads push to it and the worker pops from it.
  std::unique_ptr<MessageQueue> queue_;
  // Answers through the registry by connection id and tells the registry of each log-in; dropped
  // in stop after the worker.
  std::unique_ptr<WebConsole> console_;
  // Watched by wait_for_connections, so stop can wake the event loop.
  std::stop_source stop_;
  // What the library said while the listener was being opened (its first
  // line: why a port could not be had).
  std::mutex startMutex_;
  // True only around mg_start, so log_message keeps a problem only while the listener opens.
  bool starting_ = false;      // under startMutex_
  std::string startProblem_;  // under startMutex_
  mg_context* ctx_ = nullptr;
  // The port actually bound, or 0 while not listening.
  int port_ = 0;
  TaskHandle eventLoop_;
  TaskHandle worker_;
};

bool WebServer::start() {
  std::error_code ec;
  // Errors land in ec and are not checked; a failed resolution leaves canonicalRoot_ empty, and
  // serve_static then serves nothing.
  std::filesystem::create_directories(options_.webRoot, ec);
  canonicalRoot_ = std::filesystem::weakly_canonical(options_.webRoot, ec).string();
  // Must exist before mg_start, since a connection thread may queue a message as soon as the
  // listener runs.
  queue_ = xQueueCreate<std::unique_ptr<WebWsMessage>>(kWebQueueLength);
  if (!queue_) return false;
  console_ = std::make_unique<WebConsole>(WebConsoleSetup{
      [this](ConnectionId id, const std::string& text) { registry_.send_text(id, text); },
      options_.neighbours, &uploads_, &auth_, &edit_, options_.ordersDb, options_.faultsDb,
      [this](ConnectionId id) { registry_.logged_in(id); }});

  static std::once_flag libraryInit;
  // mg_init_library runs once per process, even across a stop and a later start.
  std::call_once(libraryInit, [] { mg_init_library(0); });
  mg_callbacks callbacks{};
  callbacks.init_connection = init_connection;
  callbacks.connection_close = connection_close;
  callbacks.connection_closed = connection_closed;
  callbacks.log_message = log_message;
  const std::string threads = std::to_string(kWebWorkerThreads);
  const std::string requestTimeout = std::to_string(kWebRequestTimeoutMs);
  // Keep-alive, directory listing, CGI, SSI and the cross-origin header are all switched off;
  // request and WebSocket timeouts are set.
  const char* settings[] = {
      "listening_ports", options_.listen.c_str(),
      "num_threads", threads.c_str(),
      "enable_directory_listing", "no",
      "enable_keep_alive", "no",
      "cgi_pattern", "",
      "ssi_pattern", "",
      "access_control_allow_origin", "",
      "request_timeout_ms", requestTimeout.c_str(),
      "websocket_timeout_ms", "60000",
      nullptr,
  };
  {
    std::lock_guard lock(startMutex_);
    // Opens the window in which log_message records the first complaint, so a failed mg_start can
    // be logged with a reason.
    starting_ = true;
    startProblem_.clear();
  }
  ctx_ = mg_start(&callbacks, this, settings);
  std::string problem;
  {
    std::lock_guard lock(startMutex_);
    starting_ = false;
    problem = startProblem_;
  }
  // mg_start gives null when no listener could be opened; the station then runs without its
  // console.
  if (ctx_ == nullptr) {
    LOGE("Front-end web server cannot listen on %s (%s); the station runs without its console",
         options_.listen.c_str(), problem.empty() ? "no reason given" : problem.c_str());
    return false;
  }
  mg_server_port ports[1];
  // With "...:0" in the listen setting, the port CivetWeb picked is known only here.
  if (mg_get_server_ports(ctx_, 1, ports) == 1) port_ = ports[0].port;
  // route answers every plain request; upgrades of "/websocket" go to the four WebSocket callbacks
  // below.
  mg_set_request_handler(ctx_, "**", route, this);
  mg_set_websocket_handler(ctx_, "/websocket", ws_connect, ws_ready, ws_data, ws_close, this);
  // The address as configured ("0.0.0.0": every address) with the port
  // really bound ("...:0" asks for any free one), in the log and on the
  // operator's console whatever the log level.
  const size_t colon = options_.listen.rfind(':');
  const std::string address = colon == std::string::npos ? "0.0.0.0" : options_.listen.substr(0, colon);
  LOGI("Front-end web server listening on port %d (address %s)", port_, address.c_str());
  std::printf("Starting WS listener on ws://%s:%d\n", address.c_str(), port_);
  std::printf("Web console listening on %s:%d\n", address.c_str(), port_);

  // On failure the server is still listening; web_server_start then drops it, and its destructor's
  // stop ends CivetWeb.
  if (xTaskCreate(web_event_loop, "web_event_loop", this, 0, &eventLoop_) != 0) {
    std::perror("Failed to create event loop thread");
    return false;
  }
  if (xTaskCreate(web_message_worker, "web_msg_worker", this, 0, &worker_) != 0) {
    LOGE("the web message worker could not be started");
    return false;
  }
  return true;
}

void WebServer::stop() {
  // CivetWeb is stopped first, so no callback pushes to the queue or uses the registry while the
  // threads below end.
  if (ctx_ != nullptr) {
    mg_stop(ctx_);
    ctx_ = nullptr;
  }
  // Wakes the event loop out of wait_for_connections, which watches this token.
  stop_.request_stop();
  vTaskDelete(&eventLoop_);
  // Closing the queue makes the worker's blocking receive fail, which ends its loop.
  if (queue_) queue_->close();
  vTaskDelete(&worker_);
  // The worker calls console_, so the console is dropped only after the worker's task is deleted.
  console_.reset();
  port_ = 0;
}

// On allocation failure the state stays null; every callback checks for that, and a WebSocket
// upgrade is then refused with 404.
int WebServer::init_connection(const mg_connection*, void** data) {
  *data = new (std::nothrow) ConnState;
  return 0;
}

// CivetWeb drops the connection's user data right after this callback,
// so the state ends here.
void WebServer::connection_close(const mg_connection* conn) {
  ConnState* state = state_of(conn);
  // Every connection ends here; a plain HTTP request is no event of the
  // console's.
  if (state != nullptr && state->websocket) {
    LOGD("Connection closed: %p", static_cast<const void*>(conn));
    LOGI("Front-end websocket closed: conn=%p is_websocket=1 is_closing=%d", static_cast<const void*>(conn),
         state->closing ? 1 : 0);
  } else {
    LOGD("Front-end HTTP connection closed: conn=%p", static_cast<const void*>(conn));
  }
  // Cleared before the delete, so connection_closed, if it also runs, finds null and frees nothing
  // twice.
  mg_set_user_connection_data(conn, nullptr);
  delete state;
}

void WebServer::connection_closed(const mg_connection* conn) {
  ConnState* state = state_of(conn);
  // Frees the state when connection_close did not; otherwise the pointer is already null and
  // deleting null does nothing.
  mg_set_user_connection_data(conn, nullptr);
  delete state;
}

int WebServer::log_message(const mg_connection* conn, const char* message) {
  LOGW("web server: %s", message != nullptr ? message : "");
  const mg_context* context = conn != nullptr ? mg_get_context(conn) : nullptr;
  auto* self = context != nullptr ? static_cast<WebServer*>(mg_get_user_data(context)) : nullptr;
  if (self != nullptr && message != nullptr) {
    std::lock_guard lock(self->startMutex_);
    // Returning 1 tells CivetWeb the message was handled, so the library does not log it again.
    if (self->starting_ && self->startProblem_.empty()) self->startProblem_ = message;
  }
  return 1;
}

// Routing and static files both take the path CivetWeb normalised
// (decoded, "." and ".." steps resolved, "//" folded), so no other
// spelling of a route reaches a file.
std::string_view request_path(const mg_request_info* ri) {
  return ri->local_uri != nullptr ? ri->local_uri : "";
}

int WebServer::route(mg_connection* conn, void* server) {
  auto* self = static_cast<WebServer*>(server);
  const mg_request_info* ri = mg_get_request_info(conn);
  std::string_view path = request_path(ri);
  // A plain request for the WebSocket path gets 426 with the Upgrade header it should have used.
  if (path == "/websocket") return send_body(conn, 426, "Upgrade: websocket\r\n", nullptr, 0);
  // true puts a page file into webRoot; false puts an upgrade image into the upload slots.
  if (path == "/api/web-upload") return self->handle_upload(conn, true);
  if (path == "/api/upgrade-upload") return self->handle_upload(conn, false);
  if (path == "/logo.915ef5d3.png") return self->serve_logo_png(conn);
  if (path == "/drawer_img.76ecb2db.jpg") return self->serve_drawer_jpg(conn);
  // The root and "/index.html" both give the embedded page, never a file of that name in webRoot.
  if (path == "/" || path == "/index.html") return self->serve_index_page(conn);
  // Anything else is a file under webRoot, if serve_static finds one.
  return self->serve_static(conn);
}

int WebServer::serve_index_page(mg_connection* conn) {
  // no-store makes the browser fetch the page again each time.
  return send_body(conn, 200, "Content-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n",
                   kConsolePage.data, kConsolePage.size);
}

int WebServer::serve_logo_png(mg_connection* conn) {
  return send_body(conn, 200, "Content-Type: image/png\r\nCache-Control: public, max-age=3600\r\n",
                   kLogoPng.data, kLogoPng.size);
}

int WebServer::serve_drawer_jpg(mg_connection* conn) {
  return send_body(conn, 200, "Content-Type: image/jpeg\r\nCache-Control: public, max-age=3600\r\n",
                   kDrawerJpg.data, kDrawerJpg.size);
}

int WebServer::serve_static(mg_connection* conn) {
  const mg_request_info* ri = mg_get_request_info(conn);
  // Static files take only GET and HEAD; every other method gets 405.
  if (std::strcmp(ri->request_method, "GET") != 0 && std::strcmp(ri->request_method, "HEAD") != 0) {
    mg_send_http_error(conn, 405, "%s", "Method Not Allowed");
    return 405;
  }
  // Names that start with "." (temporary uploads among them) are never served.
  std::string uri(request_path(ri));
  // Any path step starting with "." hides the file, e.g. "/.tmp" or "/a/.x/b".
  bool hidden = uri.find("/.") != std::string::npos;
  std::error_code ec;
  // canonical follows symlinks and fails for a missing file. The prefix test against
  // canonicalRoot_ + "/" rejects anything outside the root: with root "/srv/web", both
  // "/srv/web2/x" and the root itself fail.
  std::filesystem::path file = std::filesystem::canonical(options_.webRoot + uri, ec);
  bool inside = !ec && !canonicalRoot_.empty() && file.string().starts_with(canonicalRoot_ + "/");
  if (hidden || !inside || !std::filesystem::is_regular_file(file, ec)) {
    mg_send_http_error(conn, 404, "%s", "Error 404: Not Found");
    return 404;
  }
  mg_send_file(conn, file.c_str());
  return 200;
}

int WebServer::handle_upload(mg_connection* conn, bool page) {
  const mg_request_info* ri = mg_get_request_info(conn);
  const char* authorization = mg_get_header(conn, "Authorization");
  std::string_view bearer = authorization != nullptr ? authorization : "";
  // Takes a case-insensitive "Bearer " prefix with at least one byte after it; anything else
  // counts as no log-in.
  auto session = bearer.size() > 7 && strncasecmp(bearer.data(), "Bearer ", 7) == 0
                     ? auth_.session(bearer.substr(7))
                     : std::nullopt;
  // The checks run in this order and answer before any of the body is read: log-in (401),
  // administrator role (403), Host and Origin (403), declared size (413).
  if (!session) {
    LOGW("Front-end upload refused without a valid log-in from %s", ri->remote_addr);
    return send_json_answer(conn, {401, "{\"success\":false,\"message\":\"login required\"}"});
  }
  if (session->role != Role::Admin) {
    LOGW("Front-end upload refused: %s is no administrator (from %s)", session->user.c_str(), ri->remote_addr);
    return send_json_answer(conn, {403, "{\"success\":false,\"message\":\"administrators only\"}"});
  }
  // The local address the client connected to, which the Host check needs; an empty address is
  // passed when the socket is not found.
  auto socket = find_connection_socket(ri->remote_addr, ri->remote_port, ri->server_port);
  if (!addressed_to_station(conn, socket ? socket->localAddress : "", "upload")) {
    return send_json_answer(conn, {403, "{\"success\":false,\"message\":\"forbidden host\"}"});
  }
  size_t head = head_size(ri);
  long long declared = ri->content_length;
  // With a Content-Length, head plus body over kMaxRequestBytes is refused at once; without one
  // (-1), the size is checked while reading.
  if (declared >= 0 && head + static_cast<unsigned long long>(declared) > kMaxRequestBytes) {
    return send_json_answer(conn, {413, "{\"success\":false,\"message\":\"upload too large\"}"});
  }
  // The upload handler calls this only when it wants the body; until then nothing of it is read.
  BodyWriter body = [conn, head, declared](PendingFile& file) {
    const char* expect = mg_get_header(conn, "Expect");
    // An interim "100 Continue" is written only here, when the body is about to be read; the final
    // answer then goes out through send_raw.
    if (expect != nullptr && strcasecmp(expect, "100-continue") == 0) {
      mg_printf(conn, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    // total starts at the head size, so the limit covers the whole request, as in the declared
    // check.
    size_t total = head;
    long long bodyBytes = 0;
    std::unique_ptr<char[]> buffer(new char[16384]);
    for (;;) {
      int n = mg_read(conn, buffer.get(), 16384);
      // A read error aborts the upload; 0 marks the end of the body.
      if (n < 0) return BodyResult::Broken;
      if (n == 0) break;
      total += static_cast<size_t>(n);
      bodyBytes += n;
      if (total > kMaxRequestBytes) return BodyResult::TooLarge;
      if (!file.write(std::string_view(buffer.get(), static_cast<size_t>(n)))) return BodyResult::Broken;
    }
    // A body that does not match its Content-Length counts as broken, e.g. 1000 declared and 900
    // read.
    return declared >= 0 && bodyBytes != declared ? BodyResult::Broken : BodyResult::Complete;
  };
  auto filename = read_query_variable(ri->query_string, "filename", kFilenameBufferSize);
  // The handler's status and JSON text are sent as they are.
  if (page) return send_json_answer(conn, handle_web_upload(options_.webRoot, filename, body));
  auto target = read_query_variable(ri->query_string, "target", kTargetBufferSize);
  return send_json_answer(conn, uploads_.handle_upgrade_upload(target, filename, body));
}

bool WebServer::addressed_to_station(const mg_connection* conn, const std::string& localAddress, const char* what) {
  const mg_request_info* ri = mg_get_request_info(conn);
  const char* host = mg_get_header(conn, "Host");
  const char* origin = mg_get_header(conn, "Origin");
  const PARAMETER_STRUCT params = read_live_configuration().params;
  // WebHostNames is a fixed array; strnlen keeps the view inside it when it holds no NUL.
  std::string_view names(params.WebHostNames, strnlen(params.WebHostNames, sizeof params.WebHostNames));
  // A request without a Host header is refused.
  if (host == nullptr || !host_header_allowed(host, localAddress, names)) {
    LOGW("Front-end %s refused: Host %s does not name the station (from %s)", what,
         host != nullptr ? host : "(none)", ri->remote_addr);
    return false;
  }
  // Browsers always send an Origin; other clients may leave it out.
  if (origin != nullptr && !origin_matches_host(origin, host)) {
    LOGW("Front-end %s refused: Origin %s is not Host %s (from %s)", what, origin, host, ri->remote_addr);
    return false;
  }
  return true;
}

int WebServer::ws_connect(const mg_connection* conn, void* server) {
  auto* self = static_cast<WebServer*>(server);
  const mg_request_info* ri = mg_get_request_info(conn);
  auto* writable = const_cast<mg_connection*>(conn);
  ConnState* state = state_of(conn);
  // Anything but "/websocket", or a connection without state, is refused; returning 1 makes
  // CivetWeb close it without the upgrade.
  if (state == nullptr || request_path(ri) != "/websocket") {
    send_raw(writable, 404, "text/plain", "Error 404: Not Found");
    return 1;
  }
  auto socket = find_connection_socket(ri->remote_addr, ri->remote_port, ri->server_port);
  if (!self->addressed_to_station(conn, socket ? socket->localAddress : "", "websocket")) {
    send_raw(writable, 403, "text/plain", "Forbidden");
    return 1;
  }
  // The socket is handed to the registry in ws_ready; -1 when it was not found.
  state->fd = socket ? socket->fd : -1;
  return 0;
}

void WebServer::ws_ready(mg_connection* conn, void* server) {
  auto* self = static_cast<WebServer*>(server);
  ConnState* state = state_of(conn);
  if (state == nullptr) return;
  state->websocket = true;
  uint64_t now = self->now_ms();
  // The registry keeps conn and the closing flag, starts the connection's clocks at now, and gives
  // the id that answers are sent to.
  state->id = self->registry_.add(conn, &state->closing, state->fd, mg_get_request_info(conn)->remote_addr, now,
                                  log_close);
  LOGD("WS connected: %p", static_cast<void*>(conn));
  LOGI("Front-end websocket connected: conn=%p", static_cast<void*>(conn));
}

int WebServer::ws_data(mg_connection* conn, int bits, char* data, size_t length, void* server) {
  auto* self = static_cast<WebServer*>(server);
  ConnState* state = state_of(conn);
  if (state == nullptr || state->closing) return 0;
  // FIN is bit 0x80 and the opcode is the low four bits, as in the WebSocket frame header.
  bool fin = (bits & 0x80) != 0;
  switch (bits & 0x0f) {
    case MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE:
      // The close is echoed with at most its two-byte status code, and returning 0 ends the
      // connection.
      mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE, data, std::min<size_t>(length, 2));
      return 0;
    case MG_WEBSOCKET_OPCODE_PING:
      mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_PONG, data, length);
      return 1;
    case MG_WEBSOCKET_OPCODE_PONG:
      return 1;
    case MG_WEBSOCKET_OPCODE_TEXT:
    case MG_WEBSOCKET_OPCODE_BINARY:
      // A new message drops any unfinished earlier one and restarts its counters.
      state->message.clear();
      state->received = 0;
      state->utf8.reset();
      state->inMessage = true;
      break;
    case MG_WEBSOCKET_OPCODE_CONTINUATION:
      // A continuation with no message started closes the connection.
      if (!state->inMessage) return 0;
      break;
    default:
      return 0;
  }
  state->received += length;
  // Past kMaxRequestBytes the connection is closed, even in the middle of a message.
  if (state->received > kMaxRequestBytes) {
    LOGW("Front-end websocket message over %zu bytes, closing conn=%p", kMaxRequestBytes,
         static_cast<void*>(conn));
    return 0;
  }
  // Kept whole up to the bound; a longer message is refused, never cut.
  if (state->received <= kWebMessageMax) {
    state->message.append(data, length);
  } else {
    // Once past kWebMessageMax the kept text is emptied, and later frames are not appended, while
    // received keeps counting them.
    state->message.clear();
  }
  // The UTF-8 check sees every byte, so a character split across frames is judged whole.
  state->utf8.feed(std::string_view(data, length));
  if (fin) {
    state->inMessage = false;
    self->take_message(conn, *state);
  }
  return 1;
}

void WebServer::take_message(mg_connection* conn, ConnState& state) {
  uint64_t now = now_ms();
  // Any complete message counts as activity for the idle rule, even one refused later.
  registry_.touch(state.id, now);
  LOGI("Front-end websocket message: conn=%p len=%zu", static_cast<void*>(conn), state.received);
  std::unique_ptr<WebWsMessage> message(new (std::nothrow) WebWsMessage);
  if (!message) return;
  message->conn = state.id;
  message->remote = mg_get_request_info(conn)->remote_addr;
  // tooLong takes precedence: an over-long message is refused for its length and its UTF-8 is not
  // judged.
  message->tooLong = state.received > kWebMessageMax;
  message->notUtf8 = !message->tooLong && !state.utf8.complete();
  if (message->notUtf8) {
    LOGW("Front-end websocket message refused: not UTF-8, conn=%p", static_cast<void*>(conn));
  } else if (!message->tooLong) {
    message->text = std::move(state.message);
  }
  state.message.clear();
  // With a wait of 0, a connection thread never blocks here; when the queue is full the message is
  // dropped and gets no answer.
  if (queue_->send(message, 0) != 0) {
    LOGW("Front-end websocket message dropped: %u messages wait already, conn=%p", queue_->size(),
         static_cast<void*>(conn));
  }
}

void WebServer::ws_close(const mg_connection* conn, void* server) {
  ConnState* state = state_of(conn);
  // id is 0 when ws_ready never registered the connection.
  if (state != nullptr && state->id != 0) static_cast<WebServer*>(server)->registry_.remove(state->id);
}

// Closes connections that sat idle too long, did not log in within the window or must make room,
// each logged through log_close.
void WebServer::apply_connection_rules() { registry_.enforce(now_ms(), log_close); }

void WebServer::web_event_loop(void* server) {
  auto* self = static_cast<WebServer*>(server);
  while (!xTaskStopRequested()) {
    // Nothing to watch while no console is connected.
    if (!self->registry_.wait_for_connections(self->stop_.get_token())) break;
    // The rules run about once a second.
    vTaskDelay(1000);
    if (xTaskStopRequested()) break;
    self->apply_connection_rules();
  }
}

void WebServer::web_message_worker(void* server) {
  auto* self = static_cast<WebServer*>(server);
  while (!xTaskStopRequested()) {
    std::unique_ptr<WebWsMessage> message;
    // A failure, as when stop has closed the queue, ends the worker.
    if (self->queue_->receive(message, kWaitForever) != 0) break;
    ConsoleClient client{message->conn, message->remote};
    if (message->tooLong) {
      self->console_->refuse_message(client, "message too long");
    } else if (message->notUtf8) {
      self->console_->refuse_message(client, "invalid utf-8");
    } else {
      // The text is printed with redact_secrets applied before the console handles it.
      std::printf("%s\n", redact_secrets(message->text).c_str());
      self->console_->handle_frontend_message(client, message->text);
    }
    // Paces a busy console; a queued message is taken at once.
    if (self->queue_->size() == 0) vTaskDelay(10);
  }
}

std::mutex g_serverMutex;
std::unique_ptr<WebServer> g_server;

}  // namespace
}  // namespace web

int web_server_start(web::WebServerOptions options) {
  std::lock_guard lock(web::g_serverMutex);
  // A server that is already running counts as success; the options given are then unused.
  if (web::g_server) return 0;
  auto server = std::make_unique<web::WebServer>(std::move(options));
  // A failed start drops the new server here, and its destructor stops whatever start had begun.
  if (!server->start()) return 1;
  web::g_server = std::move(server);
  return 0;
}

void web_server_stop() {
  std::unique_ptr<web::WebServer> server;
  {
    std::lock_guard lock(web::g_serverMutex);
    // Taken out under the lock and stopped outside it, so the other entry points see no server and
    // do not wait while the stop runs.
    server = std::move(web::g_server);
  }
  if (server) server->stop();
}

int web_factory_defaults_restore() {
  std::lock_guard lock(web::g_serverMutex);
  if (web::g_server) return web::g_server->factory_defaults_restore();
  // With no server running, a default ConfigEdit does the restore.
  return web::ConfigEdit().factory_defaults_restore();
}

int web_server_port() {
  std::lock_guard lock(web::g_serverMutex);
  // 0 when no server is running.
  return web::g_server ? web::g_server->port() : 0;
}
