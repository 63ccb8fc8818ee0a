// The console's message protocol: one JSON object per WebSocket text
// message, each with a "type"; the station answers on the same connection
// with results {"type","success","message"} and data messages
// ("..._data").
//
// Every message other than "login" carries the "token" that "login" gave;
// without a valid one the answer is {"type":<type>,"success":false,
// "message":"login required"}.
//
// Roles: a member reads everything but the runtime log and changes the
// operating settings; the security-relevant ones are the administrators'
// (the central system's URL, the display passwords, the modem password,
// the console's host names, the serial number, the factory restore, the
// upgrades). A refused write answers {"type","success":false,"message",
// "field","reason"} (reasons: wrong_type, not_whole, out_of_range with
// "min" and "max", too_long with "max", ipv4, netmask, characters,
// connector_id, host_names, url, charge_box_id, key_rule, read_only,
// unknown_key, admin_only) and changes nothing; "administrators only"
// answers a message of the administrators' sent by a member.
//
// handle_frontend_message runs on the web message worker, one message at a
// time across all connections. The reboot thread it may start is stopped
// and joined with the console.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/task.h"
#include "ui/web/config_edit.h"
#include "ui/web/web_auth.h"
#include "ui/web/web_config.h"
#include "ui/web/web_neighbours.h"
#include "ui/web/web_uploads.h"

namespace web {

using ConnectionId = uint64_t;

// The connection a message came from.
struct ConsoleClient {
  ConnectionId id = 0;
  std::string remote;  // client address, for the log-in throttle
};

struct WebConsoleSetup {
  // Sends one text message to a connection (dropped when it is gone).
  std::function<void(ConnectionId id, const std::string& text)> send;
  WebNeighbours neighbours;
  UploadSlots* uploads = nullptr;
  WebAuth* auth = nullptr;
  ConfigEdit* edit = nullptr;  // the settings edit; without it writes are not offered
  std::string ordersDb;  // host paths of Orders.db and error_record.db
  std::string faultsDb;
  // Called when a connection shows a valid log-in (a "login" that
  // succeeded, or any message with a valid token).
  std::function<void(ConnectionId id)> logged_in;
};

// The runtime log as the console gets it: a request's "generation" read as
// an unsigned 32-bit number (negative or not a number: 0; too large:
// 4294967295).
uint32_t json_get_generation(const cJSON* request);
// Every byte other than CR, LF, TAB and 0x20..0x7E becomes "?".
void sanitize_log_text(std::string& text);
// The current local time "%Y-%m-%d %H:%M:%S", or "".
std::string format_local_time();

// The message text with the values of secret members (passwords, tokens)
// replaced by "***", for printing; a text that is not JSON is shown by its
// length only.
std::string redact_secrets(std::string_view text);

class WebConsole {
 public:
  explicit WebConsole(WebConsoleSetup setup);
  ~WebConsole();
  WebConsole(const WebConsole&) = delete;
  WebConsole& operator=(const WebConsole&) = delete;

  void handle_frontend_message(const ConsoleClient& client, std::string_view text);
  // Answers a message that was not read (too long): {"type":"parse_error",
  // "success":false,"message":<why>}.
  void refuse_message(const ConsoleClient& client, const char* why);

  struct Request;
  using Handler = void (WebConsole::*)(const Request&);

 private:
  void send_json(ConnectionId id, const cJSON* object);
  void send_ws_result(ConnectionId id, const char* type, bool success, const char* message);
  // {"type","success":false,"message","field","reason"[,"detail"][,"min","max"]}:
  // the refusal's own message, or `message` with the refusal's as "detail".
  void send_refusal(ConnectionId id, const char* type, const Refusal& refusal, const char* message = nullptr);

  ConfigSnapshot view() const;

  void handle_login(const Request& request);
  void handle_logout(const Request& request);
  void handle_change_login_password(const Request& request);
  void send_basic_settings(const Request& request);
  void send_network_settings(const Request& request);
  void send_password_settings(const Request& request);
  void send_time_settings(const Request& request);
  void send_ocpp_settings(const Request& request);
  void send_ocpp_configuration(const Request& request);
  void apply_all_ocpp_configuration(const Request& request);
  void send_power_management(const Request& request);
  void send_orders(const Request& request);
  void send_faults(const Request& request);
  void send_runtime_logs(const Request& request);
  void handle_start_uploaded_upgrade(const Request& request);
  void handle_start_sd_upgrade(const Request& request);
  void handle_reboot_device(const Request& request);
  void handle_settings_write(const Request& request);
  void handle_time_settings(const Request& request);
  void handle_power_management(const Request& request);
  void handle_factory_restore(const Request& request);

  static void reboot_thread(void* console);

  WebConsoleSetup setup_;
  TaskHandle rebootTask_;
};

}  // namespace web
