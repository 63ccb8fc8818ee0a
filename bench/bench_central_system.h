// A small central system for the benchmarks: a libwebsockets server on
// 127.0.0.1 (a free port) that speaks "ocpp1.6", accepts the station's
// log-in (or refuses it, refuse_boot), answers every CALL of the station
// with {} (BootNotification Accepted, Heartbeat with the time) and can
// send CALLs of its own. One per process; everything runs on the thread
// that calls serve_until.
#pragma once

#include <libwebsockets.h>

#include <chrono>
#include <ctime>
#include <deque>
#include <string>

#include "ocpp/json_ptr.h"

namespace bench {

class CentralSystem {
 public:
  using Clock = std::chrono::steady_clock;

  // Listens; port() is 0 when that failed.
  CentralSystem() {
    instance() = this;
    lws_set_log_level(LLL_ERR, nullptr);
    lws_context_creation_info info{};
    info.port = 0;
    info.iface = "127.0.0.1";
    info.protocols = kProtocols;
    context_ = lws_create_context(&info);
    if (context_ != nullptr) port_ = lws_get_vhost_listen_port(lws_get_vhost_by_name(context_, "default"));
  }
  ~CentralSystem() {
    if (context_ != nullptr) {
      lws_sul_cancel(&tick_);
      lws_context_destroy(context_);
    }
    instance() = nullptr;
  }
  CentralSystem(const CentralSystem&) = delete;
  CentralSystem& operator=(const CentralSystem&) = delete;

  int port() const { return port_; }
  // Answers every BootNotification Rejected with this interval (seconds).
  void refuse_boot(int interval) { refuseInterval_ = interval; }
  // The BootNotifications received so far.
  int boots() const { return boots_; }
  // The station's first Heartbeat arrived: its session runs.
  bool running() const { return running_; }

  // Sends a CALL and notes when it is written and when its answer is read.
  void send_timed_call(const std::string& id, const std::string& action, const std::string& payload = "{}") {
    timedId_ = id;
    answered_ = false;
    queue_text("[2,\"" + id + "\",\"" + action + "\"," + payload + "]");
  }
  bool answered() const { return answered_; }
  // The text of the timed CALL's answer.
  const std::string& answer_text() const { return answerText_; }
  // Microseconds from the write of the timed CALL to the read of its answer.
  double answer_micros() const {
    return std::chrono::duration<double, std::micro>(answeredAt_ - sentAt_).count();
  }

  // Services the connection until pred holds; false after `limit`. A wait
  // of 0 polls without sleeping (timed calls), others sleep in poll().
  template <class Pred>
  bool serve_until(Pred pred, std::chrono::milliseconds limit, int waitMs = 0) {
    auto end = Clock::now() + limit;
    while (!pred()) {
      if (Clock::now() > end) return false;
      // libwebsockets 4.1 waits for its next timer, so one is set.
      lws_sul_schedule(context_, 0, &tick_, [](lws_sorted_usec_list_t*) {},
                       static_cast<lws_usec_t>(waitMs) * LWS_US_PER_MS);
      lws_service(context_, 0);
    }
    return true;
  }

 private:
  static CentralSystem*& instance() {
    static CentralSystem* current = nullptr;
    return current;
  }

  static std::string now_text() {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &utc);
    return text;
  }

  void queue_text(std::string text) {
    outbox_.push_back(std::move(text));
    if (wsi_ != nullptr) lws_callback_on_writable(wsi_);
  }

  // Answers the station's CALLs; notes the answer of the timed CALL.
  void handle(const std::string& text, Clock::time_point at) {
    JsonPtr message = json_parse(text.c_str());
    if (!cJSON_IsArray(message.get())) return;
    int code = cJSON_GetArrayItem(message.get(), 0)->valueint;
    const cJSON* id = cJSON_GetArrayItem(message.get(), 1);
    if (!cJSON_IsString(id)) return;
    if (code != 2) {
      if (id->valuestring == timedId_) {
        answered_ = true;
        answeredAt_ = at;
        answerText_ = text;
      }
      return;
    }
    const cJSON* action = cJSON_GetArrayItem(message.get(), 2);
    std::string name = cJSON_IsString(action) ? action->valuestring : "";
    std::string payload = "{}";
    if (name == "BootNotification") {
      ++boots_;
      payload = R"({"status":")" + std::string(refuseInterval_ >= 0 ? "Rejected" : "Accepted") +
                R"(","currentTime":")" + now_text() + R"(","interval":)" +
                std::to_string(refuseInterval_ >= 0 ? refuseInterval_ : 3600) + "}";
    } else if (name == "Heartbeat") {
      payload = R"({"currentTime":")" + now_text() + "\"}";
      running_ = true;
    }
    queue_text("[3,\"" + std::string(id->valuestring) + "\"," + payload + "]");
  }

  static int callback(lws* wsi, lws_callback_reasons reason, void*, void* in, size_t len) {
    CentralSystem* cs = instance();
    if (cs == nullptr) return 0;
    switch (reason) {
      case LWS_CALLBACK_ESTABLISHED:
        cs->wsi_ = wsi;
        if (!cs->outbox_.empty()) lws_callback_on_writable(wsi);
        break;
      case LWS_CALLBACK_RECEIVE:
        cs->partial_.append(static_cast<const char*>(in), len);
        if (lws_is_final_fragment(wsi)) {
          std::string text = std::move(cs->partial_);
          cs->partial_.clear();
          cs->handle(text, Clock::now());
        }
        break;
      case LWS_CALLBACK_SERVER_WRITEABLE: {
        if (cs->outbox_.empty()) break;
        std::string text = std::move(cs->outbox_.front());
        cs->outbox_.pop_front();
        std::string buffer(LWS_PRE, '\0');
        buffer += text;
        auto* body = reinterpret_cast<unsigned char*>(buffer.data()) + LWS_PRE;
        if (!cs->timedId_.empty() && text.find(cs->timedId_) != std::string::npos) cs->sentAt_ = Clock::now();
        if (lws_write(wsi, body, text.size(), LWS_WRITE_TEXT) < 0) return -1;
        if (!cs->outbox_.empty()) lws_callback_on_writable(wsi);
        break;
      }
      case LWS_CALLBACK_CLOSED:
        cs->wsi_ = nullptr;
        break;
      default:
        break;
    }
    return 0;
  }

  static constexpr lws_protocols kProtocols[] = {
      {"ocpp1.6", callback, 0, 65536, 0, nullptr, 0},
      {nullptr, nullptr, 0, 0, 0, nullptr, 0},
  };

  lws_context* context_ = nullptr;
  lws_sorted_usec_list_t tick_{};
  int port_ = 0;
  lws* wsi_ = nullptr;
  std::string partial_;
  std::deque<std::string> outbox_;
  bool running_ = false;
  int refuseInterval_ = -1;
  int boots_ = 0;
  std::string timedId_;
  Clock::time_point sentAt_;
  bool answered_ = false;
  Clock::time_point answeredAt_;
  std::string answerText_;
};

}  // namespace bench
