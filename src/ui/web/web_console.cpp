/*
 * Serves the console's WebSocket messages. Each text is parsed as JSON and routed by its "type"
 * through a fixed table. The route's session token is checked, and for some types the
 * administrator role, before one handler runs. Readers answer from the shared ConfigEdit's view,
 * so staged settings show before they are saved; group writes stage into that edit, and
 * power_management or reboot_device commit it. Every answer goes through send_json, which prints a
 * copy with secret members masked and sends the unmasked text; a reboot runs on its own task.
 */
#include "ui/web/web_console.h"

#include <strings.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "host/wall_clock.h"
#include "core/logger.h"
#include "core/station_version.h"
#include "charging/transactions.h"
#include "net/network_manager.h"
#include "ocpp/config_keys.h"
#include "ui/display/display_feed.h"
#include "ui/web/web_json.h"
#include "ui/web/web_records.h"

namespace web {

// Holds one message in flight. json belongs to handle_frontend_message and type points into it, so
// neither outlives the handler call; session is set for every route but login.
struct WebConsole::Request {
  const ConsoleClient& client;
  const cJSON* json;
  const char* type;
  std::optional<WebSession> session;
};

namespace {

// What a route needs: nothing, a valid session token, or a session with the administrator role.
enum class Access { Anyone, User, Admin };

constexpr size_t kRuntimeLogBufferSize = 8192;

// Member names whose scalar values are masked in printed messages, matched in any case and at any
// depth.
constexpr std::array<const char*, 11> kSecretMembers = {
    "password",    "operatorPassword", "chargePassword", "currentPassword",
    "newPassword", "token",            "passwd",         "OpeartorPwd",
    "ChargePwd",   "operatorPwd",      "chargePwd",
};

bool is_secret_member(const char* name) {
  if (name == nullptr) return false;
  for (const char* secret : kSecretMembers) {
    if (strcasecmp(name, secret) == 0) return true;
  }
  return false;
}

// Walks every member and array element. A secret name on a string, number or boolean is replaced
// by "***"; a secret name on an object or array is descended into instead. Example:
// {"token":"t","cfg":{"ChargePwd":"1"}} prints as {"token":"***","cfg":{"ChargePwd":"***"}}.
void redact_tree(cJSON* item) {
  for (cJSON* child = item != nullptr ? item->child : nullptr; child != nullptr; child = child->next) {
    if (is_secret_member(child->string) && !cJSON_IsObject(child) && !cJSON_IsArray(child)) {
      cJSON* masked = cJSON_CreateString("***");
      // Without memory for the mask, the member is left as it is and the walk goes on.
      if (masked == nullptr) continue;
      // The member's name moves to its replacement, which takes its place.
      masked->string = child->string;
      // Cleared so that freeing the replaced item does not free the name, which the mask now owns.
      child->string = nullptr;
      cJSON_ReplaceItemViaPointer(item, child, masked);
      // The walk continues from the replacement, since the replace frees the old item.
      child = masked;
    } else {
      redact_tree(child);
    }
  }
}

// Why an OCPP key refused a value from the console.
Refusal key_refusal(const std::string& key) {
  // Checks in order: first a key the table does not know, then a read-only key; anything else
  // means the value broke the key's own rule.
  if (!ocpp_config_get(key)) return {key, "unknown_key", key + ": no such key", {}, {}};
  if (ocpp_config_read_only(key)) return {key, "read_only", key + ": read-only", {}, {}};
  return {key, "key_rule", key + ": refused by its rule", {}, {}};
}

// The live ChargeId, which every order and fault row carries.
std::string live_station_id() {
  // Read from the live records, not the edit, so a staged ChargeId does not change the station id
  // the rows are built with.
  ConfigSnapshot live = read_live_configuration();
  return std::string(live.params.ChargeId, strnlen(live.params.ChargeId, sizeof live.params.ChargeId));
}

}  // namespace

// Non-numbers, negatives and NaN give 0, since the !(x >= 0) test is true for NaN. Values at or
// above 4294967295 give UINT32_MAX, and fractions are dropped: 7.9 gives 7.
uint32_t json_get_generation(const cJSON* request) {
  const cJSON* item = member_exact(request, "generation");
  if (!cJSON_IsNumber(item) || !(item->valuedouble >= 0)) return 0;
  if (item->valuedouble >= 4294967295.0) return UINT32_MAX;
  return static_cast<uint32_t>(item->valuedouble);
}

void sanitize_log_text(std::string& text) {
  for (char& c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte != '\r' && byte != '\n' && byte != '\t' && (byte < 0x20 || byte > 0x7e)) c = '?';
  }
}

// Gives the station's clock in local time as "YYYY-MM-DD HH:MM:SS", or "" when it cannot be
// converted.
std::string format_local_time() {
  std::time_t now = host::station_time();
  std::tm local{};
  char text[32];
  if (localtime_r(&now, &local) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0) {
    return "";
  }
  return text;
}

std::string redact_secrets(std::string_view text) {
  JsonPtr tree = json_parse(std::string(text).c_str());
  // Text that is not JSON is summarized by its length only, so none of it is printed.
  if (!tree) return "(" + std::to_string(text.size()) + " bytes, not JSON)";
  redact_tree(tree.get());
  return print_json(tree.get());
}

WebConsole::WebConsole(WebConsoleSetup setup) : setup_(std::move(setup)) {}

WebConsole::~WebConsole() { vTaskDelete(&rebootTask_); }

// A null object, or one that cannot be printed, sends nothing. The stdout copy is redacted; the
// client gets the full text.
void WebConsole::send_json(ConnectionId id, const cJSON* object) {
  if (object == nullptr) return;
  std::string text = print_json(object);
  if (text.empty()) return;
  std::printf("%s\n", redact_secrets(text).c_str());
  if (setup_.send) setup_.send(id, text);
}

void WebConsole::send_ws_result(ConnectionId id, const char* type, bool success, const char* message) {
  JsonPtr result = make_result(type, success, message);
  send_json(id, result.get());
}

// A given message replaces the refusal's own text at the top, and that text moves to "detail"; min
// and max appear only when set.
void WebConsole::send_refusal(ConnectionId id, const char* type, const Refusal& refusal, const char* message) {
  JsonPtr result = make_result(type, false, message != nullptr ? message : refusal.message.c_str());
  if (!result) return;
  json_add_string(result.get(), "field", refusal.field.c_str());
  json_add_string(result.get(), "reason", refusal.reason.c_str());
  if (message != nullptr) json_add_string(result.get(), "detail", refusal.message.c_str());
  if (refusal.min) cJSON_AddNumberToObject(result.get(), "min", static_cast<double>(*refusal.min));
  if (refusal.max) cJSON_AddNumberToObject(result.get(), "max", static_cast<double>(*refusal.max));
  send_json(id, result.get());
}

ConfigSnapshot WebConsole::view() const {
  // Without an edit, the console reads the live records directly.
  return setup_.edit != nullptr ? setup_.edit->view() : read_live_configuration();
}

void WebConsole::handle_frontend_message(const ConsoleClient& client, std::string_view text) {
  struct Route {
    const char* type;
    Handler handler;
    Access access;
  };
  // Searched in order for an exact, case-sensitive type; several types share one handler, which
  // tells them apart by request.type.
  static constexpr Route kRoutes[] = {
      {"login", &WebConsole::handle_login, Access::Anyone},
      {"logout", &WebConsole::handle_logout, Access::User},
      {"change_login_password", &WebConsole::handle_change_login_password, Access::User},
      {"get_basic_settings", &WebConsole::send_basic_settings, Access::User},
      {"basic_settings", &WebConsole::handle_settings_write, Access::User},
      {"get_network_settings", &WebConsole::send_network_settings, Access::User},
      {"network_settings", &WebConsole::handle_settings_write, Access::User},
      {"get_password_settings", &WebConsole::send_password_settings, Access::User},
      {"password_settings", &WebConsole::handle_settings_write, Access::Admin},
      {"get_time_settings", &WebConsole::send_time_settings, Access::User},
      {"time_settings", &WebConsole::handle_time_settings, Access::User},
      {"get_ocpp_settings", &WebConsole::send_ocpp_settings, Access::User},
      {"get_all_ocpp_configuration", &WebConsole::send_ocpp_configuration, Access::User},
      {"set_all_ocpp_configuration", &WebConsole::apply_all_ocpp_configuration, Access::User},
      {"restore_factory_defaults", &WebConsole::handle_factory_restore, Access::Admin},
      {"restore_ocpp_factory_defaults", &WebConsole::handle_factory_restore, Access::Admin},
      {"ocpp_settings", &WebConsole::handle_settings_write, Access::User},
      {"get_power_management", &WebConsole::send_power_management, Access::User},
      {"power_management", &WebConsole::handle_power_management, Access::User},
      {"get_orders", &WebConsole::send_orders, Access::User},
      {"get_faults", &WebConsole::send_faults, Access::User},
      {"get_runtime_logs", &WebConsole::send_runtime_logs, Access::Admin},
      {"start_uploaded_upgrade", &WebConsole::handle_start_uploaded_upgrade, Access::Admin},
      {"start_sd_upgrade", &WebConsole::handle_start_sd_upgrade, Access::Admin},
      {"reboot_device", &WebConsole::handle_reboot_device, Access::User},
  };

  JsonPtr json = json_parse(std::string(text).c_str());
  if (!json) {
    send_ws_result(client.id, "parse_error", false, "invalid json");
    return;
  }
  const cJSON* typeItem = member(json.get(), "type");
  // A missing, non-string or empty type is refused before any session check.
  if (!cJSON_IsString(typeItem) || typeItem->valuestring == nullptr || *typeItem->valuestring == '\0') {
    send_ws_result(client.id, "parse_error", false, "missing type");
    return;
  }
  const char* type = typeItem->valuestring;
  const Route* route = nullptr;
  for (const Route& candidate : kRoutes) {
    if (std::strcmp(candidate.type, type) == 0) {
      route = &candidate;
      break;
    }
  }

  std::optional<WebSession> session;
  // Unknown types also need a session, so without a valid token the answer is "login required"
  // rather than "unsupported type".
  if (route == nullptr || route->access != Access::Anyone) {
    auto token = string_member(json.get(), "token");
    // With no WebAuth configured no session can exist, so every message but login is refused.
    if (token && setup_.auth != nullptr) session = setup_.auth->session(*token);
    if (!session) {
      send_ws_result(client.id, type, false, "login required");
      return;
    }
    // Called on every authenticated message, not only at log-in.
    if (setup_.logged_in) setup_.logged_in(client.id);
  }
  if (route == nullptr) {
    send_ws_result(client.id, type, false, "unsupported type");
    return;
  }
  // session is set here, because an Admin route always goes through the token check above.
  if (route->access == Access::Admin && session->role != Role::Admin) {
    send_ws_result(client.id, type, false, "administrators only");
    return;
  }
  (this->*(route->handler))(Request{client, json.get(), type, session});
}

void WebConsole::refuse_message(const ConsoleClient& client, const char* why) {
  send_ws_result(client.id, "parse_error", false, why);
}

void WebConsole::handle_login(const Request& request) {
  // Missing members pass to login as empty text; newPassword matters only while the accounts need
  // new passwords.
  auto user = string_member(request.json, "username");
  auto password = string_member(request.json, "password");
  if (setup_.auth == nullptr) {
    send_ws_result(request.client.id, request.type, false, "login unavailable");
    return;
  }
  WebAuth::Outcome outcome =
      setup_.auth->login(user.value_or(""), password.value_or(""), request.client.remote,
                         string_member(request.json, "newPassword").value_or(""));
  JsonPtr answer = make_result(request.type, outcome.ok, outcome.message.c_str());
  if (answer && outcome.ok) {
    json_add_string(answer.get(), "token", outcome.token.c_str());
    json_add_string(answer.get(), "role", role_name(outcome.session.role));
    json_add_string(answer.get(), "username", outcome.session.user.c_str());
    // A successful log-in marks the connection as logged in before the answer is sent.
    if (setup_.logged_in) setup_.logged_in(request.client.id);
  }
  send_json(request.client.id, answer.get());
}

void WebConsole::handle_logout(const Request& request) {
  // Ends the session of the token that the router already checked.
  setup_.auth->logout(string_member(request.json, "token").value_or(""));
  send_ws_result(request.client.id, request.type, true, "logged out");
}

void WebConsole::handle_change_login_password(const Request& request) {
  // WebAuth checks the token again, and the caller's own session survives the change.
  WebAuth::Outcome outcome = setup_.auth->change_password(
      string_member(request.json, "token").value_or(""),
      string_member(request.json, "username").value_or(""),
      string_member(request.json, "currentPassword").value_or(""),
      string_member(request.json, "newPassword").value_or(""), request.client.remote);
  send_ws_result(request.client.id, request.type, outcome.ok, outcome.message.c_str());
}

void WebConsole::send_basic_settings(const Request& request) {
  // Values come from view(), so settings that are staged but unsaved show; boardVersion and
  // ocppRuntimeStatus are read live.
  ConfigSnapshot config = view();
  const PARAMETER_STRUCT& p = config.params;
  JsonPtr data = make_typed("basic_settings_data");
  if (!data) return;
  cJSON* d = data.get();
  json_add_field(d, "chargerId", WEB_FIELD(p, ChargeId));
  json_add_field(d, "connectorAId", WEB_FIELD(p, PileNum1));
  json_add_field(d, "connectorBId", WEB_FIELD(p, PileNum2));
  json_add_uint(d, "networkingMethod", p.NetType);
  json_add_uint(d, "cardReaderModel", p.CardType);
  json_add_uint(d, "authentication", p.AuthenticationType);
  json_add_bool(d, "OcppFreeModeEnabled", config.ocpp.OcppFreeModeEnabled);
  json_add_uint(d, "rfidMode", p.Authentication_Method.Rfid_Mode_Enable);
  json_add_uint(d, "qrCodeMode", p.Authentication_Method.Qr_Code_Mode_Enable);
  json_add_uint(d, "ewvMode", p.Authentication_Method.Evm_Mode_Enable);
  json_add_field(d, "serialNumber", WEB_FIELD(p, Sn));
  json_add_string(d, "boardVersion", BoardVersionText.get().c_str());
  json_add_field(d, "displayVersion", WEB_FIELD(p, DispVersion));
  json_add_uint(d, "ocppRuntimeStatus", display_net_status());
  send_json(request.client.id, d);
}

void WebConsole::send_network_settings(const Request& request) {
  ConfigSnapshot config = view();
  // localIpSetting comes from the live records: with live DhcpType 1 it is NetIpText, otherwise
  // the stored IpAddr. Every other member comes from the view.
  ConfigSnapshot live = read_live_configuration();
  const PARAMETER_STRUCT& p = config.params;
  JsonPtr data = make_typed("network_settings_data");
  if (!data) return;
  cJSON* d = data.get();
  json_add_uint(d, "DhcpType", p.DhcpType);
  if (live.params.DhcpType == 1) {
    json_add_string(d, "localIpSetting", NetIpText.get().c_str());
  } else {
    json_add_field(d, "localIpSetting", WEB_FIELD(live.params, IpAddr));
  }
  json_add_field(d, "subnetMask", WEB_FIELD(p, NetMask));
  json_add_field(d, "gateway", WEB_FIELD(p, GwAddr));
  json_add_field(d, "dns", WEB_FIELD(p, DNSAddr));
  json_add_field(d, "apn", WEB_FIELD(p, APN));
  json_add_field(d, "username", WEB_FIELD(p, user));
  // The modem password is never sent back; the flag says whether one is set.
  json_add_string(d, "password", "");
  json_add_field(d, "serverDomain", WEB_FIELD(p, OcppURL));
  json_add_field(d, "qrcodeLinkPrefix", WEB_FIELD(p, QRqodePrefix));
  json_add_field(d, "qrcodeId1", WEB_FIELD(p, QRqodeID1));
  json_add_field(d, "qrcodeId2", WEB_FIELD(p, QRqodeID2));
  json_add_bool(d, "passwordSet", p.passwd[0] != '\0');
  json_add_field(d, "webHostNames", WEB_FIELD(p, WebHostNames));
  send_json(request.client.id, d);
}

void WebConsole::send_password_settings(const Request& request) {
  ConfigSnapshot config = view();
  JsonPtr data = make_typed("password_settings_data");
  if (!data) return;
  // The display passwords are never sent back; the flags say which are set.
  json_add_string(data.get(), "operatorPassword", "");
  json_add_string(data.get(), "chargePassword", "");
  json_add_bool(data.get(), "operatorPasswordSet", config.params.OpeartorPwd[0] != '\0');
  json_add_bool(data.get(), "chargePasswordSet", config.params.ChargePwd[0] != '\0');
  send_json(request.client.id, data.get());
}

void WebConsole::send_time_settings(const Request& request) {
  ConfigSnapshot config = view();
  // manualTimeEnabled reads the live AuthenticationType, not the edit, and is true for any value
  // but 0 and 1.
  uint8_t liveAuthentication = read_live_configuration().params.AuthenticationType;
  JsonPtr data = make_typed("time_settings_data");
  if (!data) return;
  json_add_uint(data.get(), "timeZone", config.params.TimeZone);
  // deviceTime is the clock right now, because a time write sets the clock at once rather than
  // staging it.
  json_add_string(data.get(), "deviceTime", format_local_time().c_str());
  json_add_bool(data.get(), "manualTimeEnabled", liveAuthentication != 0 && liveAuthentication != 1);
  send_json(request.client.id, data.get());
}

void WebConsole::send_ocpp_settings(const Request& request) {
  // These OCPP values come from the edit's working copy while one is open.
  OCPP_CONFIG_STRUCT o = view().ocpp;
  JsonPtr data = make_typed("ocpp_settings_data");
  if (!data) return;
  cJSON* d = data.get();
  json_add_bool(d, "AllowOfflineTxForUnknownId", o.AllowOfflineTxForUnknownId);
  json_add_bool(d, "AuthorizationCacheEnabled", o.AuthorizationCacheEnabled);
  json_add_bool(d, "AuthorizeRemoteTxRequests", o.AuthorizeRemoteTxRequests);
  json_add_bool(d, "LocalAuthorizeOffline", o.LocalAuthorizeOffline);
  json_add_bool(d, "LocalPreAuthorize", o.LocalPreAuthorize);
  json_add_bool(d, "OcppFreeModeEnabled", o.OcppFreeModeEnabled);
  json_add_field(d, "PredefinedCardID", WEB_FIELD(o, PredefinedCardID));
  json_add_uint(d, "MeterValueSampleInterval", o.MeterValueSampleInterval);
  json_add_field(d, "MeterValuesAlignedData", WEB_FIELD(o, MeterValuesAlignedData));
  json_add_field(d, "MeterValuesSampledData", WEB_FIELD(o, MeterValuesSampledData));
  json_add_uint(d, "MaxEnergyOnInvalidId", o.MaxEnergyOnInvalidId);
  json_add_uint(d, "TransactionMessageAttempts", o.TransactionMessageAttempts);
  json_add_uint(d, "TransactionMessageRetryInterval", o.TransactionMessageRetryInterval);
  json_add_uint(d, "BlinkRepeat", o.BlinkRepeat);
  json_add_uint(d, "LightIntensity", o.LightIntensity);
  json_add_bool(d, "StopTransactionOnEVSideDisconnect", o.StopTransactionOnEVSideDisconnect);
  json_add_bool(d, "StopTransactionOnInvalidId", o.StopTransactionOnInvalidId);
  json_add_bool(d, "AuthenticationFirst", o.AuthenticationFirst);
  json_add_uint(d, "WebSocketPingInterval", o.WebSocketPingInterval);
  json_add_uint(d, "ClockAlignedDataInterval", o.ClockAlignedDataInterval);
  json_add_uint(d, "MinimumStatusDuration", o.MinimumStatusDuration);
  json_add_uint(d, "ResetRetries", o.ResetRetries);
  json_add_uint(d, "ConnectionTimeOut", o.ConnectionTimeOut);
  json_add_bool(d, "UnlockConnectorOnEVSideDisconnect", o.UnlockConnectorOnEVSideDisconnect);
  json_add_field(d, "StopTxnAlignedData", WEB_FIELD(o, StopTxnAlignedData));
  json_add_field(d, "StopTxnSampledData", WEB_FIELD(o, StopTxnSampledData));
  send_json(request.client.id, d);
}

void WebConsole::send_ocpp_configuration(const Request& request) {
  // processConfigRequest with no request item builds the answer, which is then given the console's
  // type.
  JsonPtr answer = processConfigRequest(nullptr);
  if (!answer) {
    send_ws_result(request.client.id, "ocpp_configuration_data", false, "read failed");
    return;
  }
  cJSON_AddStringToObject(answer.get(), "type", "ocpp_configuration_data");
  send_json(request.client.id, answer.get());
}

void WebConsole::apply_all_ocpp_configuration(const Request& request) {
  const cJSON* items = member_exact(request.json, "items");
  std::optional<Refusal> refusal;
  // A message whose items is not an array is refused without applying anything.
  if (!cJSON_IsArray(items)) refusal = Refusal{"items", "wrong_type", "items: not an array", {}, {}};
  // The central system's address is the administrators' to change: a
  // member's write that holds it changes nothing.
  for (const cJSON* item = refusal ? nullptr : items->child; item != nullptr; item = item->next) {
    const cJSON* key = member_exact(item, "key");
    // request.session is set here, because this route needs a session.
    if (request.session->role != Role::Admin && cJSON_IsString(key) && std::strcmp(key->valuestring, "Cst_BackendUrl") == 0) {
      refusal = Refusal{"Cst_BackendUrl", "admin_only", "Cst_BackendUrl: only administrators may change it", {}, {}};
    }
  }
  // Item by item, each saved when accepted; the first refused one ends the walk.
  for (const cJSON* item = refusal ? nullptr : items->child; item != nullptr; item = item->next) {
    const cJSON* key = member_exact(item, "key");
    // A refusal names the item's key, or "items" when the key is not a string.
    std::string name = cJSON_IsString(key) ? key->valuestring : "items";
    if (!cJSON_IsObject(item)) {
      refusal = Refusal{"items", "wrong_type", "items: an item is not an object", {}, {}};
    } else if (processConfigItem(item, ConfigSource::Station) != "Accepted") {
      refusal = key_refusal(name);
    }
    if (refusal) break;
  }
  if (refusal) {
    send_refusal(request.client.id, request.type, *refusal, "one or more values rejected");
  } else {
    send_ws_result(request.client.id, request.type, true, "applied");
  }
  // The result is followed by the configuration as it now stands, whether or not a value was
  // refused.
  send_ocpp_configuration(request);
}

void WebConsole::send_power_management(const Request& request) {
  OCPP_CONFIG_STRUCT o = view().ocpp;
  JsonPtr data = make_typed("power_management_data");
  if (!data) return;
  json_add_uint(data.get(), "LimitCurrentForCharger", o.LimitCurrentForCharger);
  json_add_uint(data.get(), "LimitCurrentForConnectorA", o.LimitCurrentForConnectorA);
  json_add_uint(data.get(), "LimitCurrentForConnectorB", o.LimitCurrentForConnectorB);
  json_add_field(data.get(), "ConnectorPhaseRotation", WEB_FIELD(o, ConnectorPhaseRotation));
  send_json(request.client.id, data.get());
}

void WebConsole::send_orders(const Request& request) {
  // Built from the orders database with the live station id.
  JsonPtr data = build_orders_data(setup_.ordersDb, live_station_id().c_str());
  send_json(request.client.id, data.get());
}

void WebConsole::send_faults(const Request& request) {
  JsonPtr data = build_faults_data(setup_.faultsDb, live_station_id().c_str());
  send_json(request.client.id, data.get());
}

void WebConsole::send_runtime_logs(const Request& request) {
  // The client's last seen generation; the answer carries the latest one for its next request.
  uint32_t generation = json_get_generation(request.json);
  std::vector<char> buffer(kRuntimeLogBufferSize, '\0');
  uint32_t latest = log_read_since(generation, buffer.data(), buffer.size());
  std::string logs(buffer.data());
  // With no new generation or no text, "changed" is false and logs is sent empty.
  bool changed = latest != generation && !logs.empty();
  if (changed) {
    sanitize_log_text(logs);
  } else {
    logs.clear();
  }
  JsonPtr data = make_typed("runtime_logs_data");
  if (!data) return;
  cJSON_AddNumberToObject(data.get(), "generation", static_cast<double>(latest));
  cJSON_AddBoolToObject(data.get(), "changed", changed ? 1 : 0);
  json_add_string(data.get(), "logs", logs.c_str());
  send_json(request.client.id, data.get());
}

void WebConsole::handle_start_uploaded_upgrade(const Request& request) {
  // take_for_upgrade is asked for both targets, each with its own flag; an empty path is passed on
  // as null.
  bool display = cJSON_IsTrue(member_exact(request.json, "displayUploaded"));
  bool board = cJSON_IsTrue(member_exact(request.json, "boardUploaded"));
  std::string displayPath;
  std::string boardPath;
  if (setup_.uploads != nullptr) {
    displayPath = setup_.uploads->take_for_upgrade(UploadTarget::Display, display);
    boardPath = setup_.uploads->take_for_upgrade(UploadTarget::Board, board);
  }
  // Stays -1 when no scheduler is configured; only 0 reports success.
  int result = -1;
  if (setup_.neighbours.schedule_uploaded_upgrade) {
    result = setup_.neighbours.schedule_uploaded_upgrade(
        displayPath.empty() ? nullptr : displayPath.c_str(),
        boardPath.empty() ? nullptr : boardPath.c_str());
  }
  send_ws_result(request.client.id, request.type, result == 0,
                 result == 0 ? "uploaded upgrade scheduled" : "failed to schedule uploaded upgrade");
}

void WebConsole::handle_start_sd_upgrade(const Request& request) {
  int result = setup_.neighbours.request_sd_upgrade ? setup_.neighbours.request_sd_upgrade() : -1;
  send_ws_result(request.client.id, request.type, result == 0,
                 result == 0 ? "sd upgrade scheduled" : "failed to schedule sd upgrade");
}

void WebConsole::handle_settings_write(const Request& request) {
  if (setup_.edit == nullptr) {
    send_ws_result(request.client.id, request.type, false, "unsupported type");
    return;
  }
  std::string_view type = request.type;
  // A member writer may not change the security-relevant fields that an administrator may.
  Writer writer = request.session->role == Role::Admin ? Writer::Admin : Writer::Member;
  WriteOutcome outcome;
  if (type == "basic_settings") {
    outcome = setup_.edit->apply_basic_settings(request.json, writer);
  } else if (type == "network_settings") {
    outcome = setup_.edit->apply_network_settings(request.json, writer);
  } else if (type == "password_settings") {
    outcome = setup_.edit->apply_password_settings(request.json);
  } else {
    outcome = setup_.edit->apply_ocpp_settings(request.json);
  }
  if (outcome) {
    send_refusal(request.client.id, request.type, *outcome);
  } else {
    // changed() compares the whole shared edit with its snapshot, so "pending reboot" can come
    // from groups staged by earlier writes even when this write changed nothing.
    send_ws_result(request.client.id, request.type, true, setup_.edit->changed() ? "pending reboot" : "no changes");
  }
  // The values in force after the write, refused or not.
  if (type == "basic_settings") send_basic_settings(request);
  if (type == "network_settings") send_network_settings(request);
  if (type == "password_settings") send_password_settings(request);
  if (type == "ocpp_settings") send_ocpp_settings(request);
}

void WebConsole::handle_time_settings(const Request& request) {
  if (setup_.edit == nullptr) {
    send_ws_result(request.client.id, request.type, false, "unsupported type");
    return;
  }
  // The clock is set at once and only the time zone is staged; the result is followed by the time
  // settings as they now read.
  TimeOutcome outcome = setup_.edit->apply_time_settings(request.json);
  send_ws_result(request.client.id, request.type, outcome.ok, outcome.message.c_str());
  send_time_settings(request);
}

// power_management is the only group write that commits. The commit saves everything staged in the
// shared edit, other groups included, and ends the edit unless the save fails.
void WebConsole::handle_power_management(const Request& request) {
  if (setup_.edit == nullptr) {
    send_ws_result(request.client.id, request.type, false, "unsupported type");
    return;
  }
  if (WriteOutcome outcome = setup_.edit->apply_power_management(request.json)) {
    // Nothing staged by this write; the edit stays as it was.
    send_refusal(request.client.id, request.type, *outcome);
  } else if (!setup_.edit->changed()) {
    // An edit with no difference from its snapshot is ended without touching the records.
    setup_.edit->end();
    send_ws_result(request.client.id, request.type, true, "no changes");
  } else if (setup_.edit->commit()) {
    setup_.edit->end();
    send_ws_result(request.client.id, request.type, true, "applied");
  } else {
    // Nothing is lost: the changes stay staged for another try.
    send_ws_result(request.client.id, request.type, false, "settings not saved");
  }
  // Sent after every outcome. After a commit the edit has ended, so this reads the saved records;
  // after a failed save it shows the staged values.
  send_power_management(request);
}

void WebConsole::handle_factory_restore(const Request& request) {
  // factory_defaults_restore drops the edit, so the data sent next reads the live, restored
  // records.
  if (setup_.edit == nullptr || setup_.edit->factory_defaults_restore() != 0) {
    send_ws_result(request.client.id, request.type, false, "factory restore failed");
    return;
  }
  send_basic_settings(request);
  send_network_settings(request);
  send_ocpp_configuration(request);
  send_power_management(request);
  // The data answers go out before the result message.
  send_ws_result(request.client.id, request.type, true, "factory defaults restored");
}

void WebConsole::handle_reboot_device(const Request& request) {
  // The staged settings are saved before the reboot; if they cannot be,
  // the station stays up rather than lose them.
  if (setup_.edit != nullptr && setup_.edit->active()) {
    // An open but unchanged edit is ended without a save; with no edit open, nothing is committed.
    if (setup_.edit->changed() && !setup_.edit->commit()) {
      send_ws_result(request.client.id, request.type, false, "settings not saved; reboot cancelled");
      return;
    }
    // The edit ends before the reboot, so any later message reads the live records.
    setup_.edit->end();
  }
  // A reboot task whose thread is still joinable is not started again, and the request is still
  // reported as scheduled.
  if (!rebootTask_.thread.joinable() &&
      xTaskCreate(reboot_thread, "reboot_thread", this, 0, &rebootTask_) != 0) {
    send_ws_result(request.client.id, request.type, false, "failed to create reboot thread");
    return;
  }
  // request.session is set here, because reboot_device needs a session.
  LOGN("Reboot requested from the web console by %s", request.session->user.c_str());
  send_ws_result(request.client.id, request.type, true, "device reboot scheduled");
}

// Runs on the reboot task. Open transactions are stopped first, and a failure there is only
// logged; then, after a pause, file data is flushed and the reboot hook is called.
void WebConsole::reboot_thread(void* argument) {
  auto* console = static_cast<WebConsole*>(argument);
  const WebNeighbours& neighbours = console->setup_.neighbours;
  if (stop_all_active_transactions(StopReason::Reboot) != 0) {
    LOGW("open transactions could not be stopped before the reboot");
  }
  vTaskDelay(1000);
  // A stop request during the pause ends the task without a reboot.
  if (xTaskStopRequested()) return;
  // sync() flushes buffered file writes, so saved settings reach storage before the reset.
  sync();
  if (neighbours.reboot) {
    neighbours.reboot();
  } else {
    LOGE("reboot not available");
  }
}

}  // namespace web
