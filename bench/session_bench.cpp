// The OCPP session seen from the central system: a real station process on
// a simulated board connects to a small WebSocket central system in this
// program, which answers its log-in and then
//   1. sends ClearCache CALLs one at a time and times each from the moment
//      the CALL is written to the socket to the moment its answer
//      (CALLERROR "NotImplemented" until the handler exists) is read back;
//   2. leaves the connection idle and measures the station's CPU use.
// Usage: session_bench [CALLS] [IDLE_SECONDS]   (defaults 300 and 10)
// The station, station-sim and station-config programs are taken from the
// build folder that holds this program's folder.
#include <fcntl.h>
#include <libwebsockets.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "proc_cpu.h"
#include "ocpp/json_ptr.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct CentralSystem {
  lws* wsi = nullptr;
  std::string partial;
  std::deque<std::string> outbox;
  bool running = false;   // the station's first Heartbeat arrived
  std::string timedId;    // the CALL being timed
  Clock::time_point sentAt;
  bool answered = false;
  Clock::time_point answeredAt;
};
CentralSystem g_cs;

std::string now_text() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &utc);
  return text;
}

void queue_text(std::string text) {
  g_cs.outbox.push_back(std::move(text));
  if (g_cs.wsi != nullptr) lws_callback_on_writable(g_cs.wsi);
}

// Answers the station's CALLs; notes the answer of the timed CALL.
void handle(const std::string& text, Clock::time_point at) {
  JsonPtr message = json_parse(text.c_str());
  if (!cJSON_IsArray(message.get())) return;
  int code = cJSON_GetArrayItem(message.get(), 0)->valueint;
  const cJSON* id = cJSON_GetArrayItem(message.get(), 1);
  if (!cJSON_IsString(id)) return;
  if (code != 2) {
    if (id->valuestring == g_cs.timedId) {
      g_cs.answered = true;
      g_cs.answeredAt = at;
    }
    return;
  }
  const cJSON* action = cJSON_GetArrayItem(message.get(), 2);
  std::string name = cJSON_IsString(action) ? action->valuestring : "";
  std::string payload = "{}";
  if (name == "BootNotification") {
    payload = R"({"status":"Accepted","currentTime":")" + now_text() + R"(","interval":3600})";
  } else if (name == "Heartbeat") {
    payload = R"({"currentTime":")" + now_text() + "\"}";
    g_cs.running = true;
  }
  queue_text("[3,\"" + std::string(id->valuestring) + "\"," + payload + "]");
}

int callback(lws* wsi, lws_callback_reasons reason, void*, void* in, size_t len) {
  switch (reason) {
    case LWS_CALLBACK_ESTABLISHED:
      g_cs.wsi = wsi;
      if (!g_cs.outbox.empty()) lws_callback_on_writable(wsi);
      break;
    case LWS_CALLBACK_RECEIVE:
      g_cs.partial.append(static_cast<const char*>(in), len);
      if (lws_is_final_fragment(wsi)) {
        std::string text = std::move(g_cs.partial);
        g_cs.partial.clear();
        handle(text, Clock::now());
      }
      break;
    case LWS_CALLBACK_SERVER_WRITEABLE: {
      if (g_cs.outbox.empty()) break;
      std::string text = std::move(g_cs.outbox.front());
      g_cs.outbox.pop_front();
      std::string buffer(LWS_PRE, '\0');
      buffer += text;
      auto* body = reinterpret_cast<unsigned char*>(buffer.data()) + LWS_PRE;
      if (!g_cs.timedId.empty() && text.find(g_cs.timedId) != std::string::npos) g_cs.sentAt = Clock::now();
      if (lws_write(wsi, body, text.size(), LWS_WRITE_TEXT) < 0) return -1;
      if (!g_cs.outbox.empty()) lws_callback_on_writable(wsi);
      break;
    }
    case LWS_CALLBACK_CLOSED:
      g_cs.wsi = nullptr;
      break;
    default:
      break;
  }
  return 0;
}

const lws_protocols kProtocols[] = {
    {"ocpp1.6", callback, 0, 65536, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

pid_t spawn(const std::vector<std::string>& argv, const std::string& out, const std::string& err,
            const std::vector<std::string>& env = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e) envText.emplace_back(*e);
  envText.insert(envText.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

double cpu_seconds(pid_t pid) { return static_cast<double>(bench::process_cpu_ns(pid)) / 1e9; }

// The same for the process's threads of this name.
double thread_cpu_seconds(pid_t pid, const std::string& name) {
  return static_cast<double>(bench::process_cpu_ns(pid, name)) / 1e9;
}

// Services the connection until pred holds; false after `limit`. A wait
// of 0 polls without sleeping (the timed calls), others sleep in poll().
template <class Pred>
bool serve_until(lws_context* context, Pred pred, std::chrono::milliseconds limit, int waitMs = 0) {
  auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > end) return false;
    lws_service(context, waitMs);
  }
  return true;
}

void stop_process(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    usleep(50000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

double percentile(std::vector<double> sorted, double p) {
  size_t index = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(index, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 300;
  const int idleSeconds = argc > 2 ? std::atoi(argv[2]) : 10;
  // The station's web console listens on a free loopback port.
  setenv("STATION_WEB_LISTEN", "127.0.0.1:0", 0);
  if (calls < 1 || idleSeconds < 1) {
    std::fprintf(stderr, "usage: session_bench [CALLS] [IDLE_SECONDS]\n");
    return 2;
  }
  const fs::path build = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
  char pattern[] = "/tmp/session-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string root = pattern;

  lws_set_log_level(LLL_ERR, nullptr);
  lws_context_creation_info info{};
  info.port = 0;
  info.iface = "127.0.0.1";
  info.protocols = kProtocols;
  lws_context* context = lws_create_context(&info);
  if (context == nullptr) return 1;
  int port = lws_get_vhost_listen_port(lws_get_vhost_by_name(context, "default"));

  int status = 1;
  pid_t sim = spawn({(build / "station-sim").string(), "--root", root}, root + "/sim.out", root + "/sim.err");
  pid_t station = -1;
  do {
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (read_text(root + "/sim.out").find("ready") == std::string::npos && Clock::now() < deadline) {
      usleep(50000);
    }
    pid_t config = spawn({(build / "station-config").string(), "--root", root, "NetType=1",
                          "OcppURL=ws://127.0.0.1:" + std::to_string(port) + "/ocpp/", "ChargeId=BENCH"},
                         root + "/config.out", root + "/config.err");
    int configStatus = -1;
    if (config <= 0 || waitpid(config, &configStatus, 0) != config || configStatus != 0) {
      std::fprintf(stderr, "station-config failed: %s\n", read_text(root + "/config.err").c_str());
      break;
    }
    station = spawn({(build / "station").string()}, root + "/station.out", root + "/station.err",
                    {"STATION_ROOT=" + root});
    if (!serve_until(context, [] { return g_cs.running; }, std::chrono::seconds(90), 50)) {
      std::fprintf(stderr, "the station did not reach its running session; see %s/station.err\n", root.c_str());
      break;
    }

    std::vector<double> latencies;
    for (int i = 0; i < calls; ++i) {
      g_cs.timedId = "bench-" + std::to_string(i);
      g_cs.answered = false;
      queue_text("[2,\"" + g_cs.timedId + "\",\"ClearCache\",{}]");
      if (!serve_until(context, [] { return g_cs.answered; }, std::chrono::seconds(5))) {
        std::fprintf(stderr, "no answer to %s\n", g_cs.timedId.c_str());
        break;
      }
      latencies.push_back(std::chrono::duration<double, std::micro>(g_cs.answeredAt - g_cs.sentAt).count());
    }
    if (latencies.size() != static_cast<size_t>(calls)) break;
    std::sort(latencies.begin(), latencies.end());

    double cpuBefore = cpu_seconds(station);
    double sessionBefore = thread_cpu_seconds(station, "ocpp_handler");
    auto idleStart = Clock::now();
    serve_until(context, [] { return false; }, std::chrono::seconds(idleSeconds), 100);
    double wall = std::chrono::duration<double>(Clock::now() - idleStart).count();
    double cpu = cpu_seconds(station) - cpuBefore;
    double session = thread_cpu_seconds(station, "ocpp_handler") - sessionBefore;

    std::printf("CALL in, answer out (ClearCache -> CALLERROR NotImplemented), %d calls, loopback:\n", calls);
    std::printf("  min %.0f us  median %.0f us  p95 %.0f us  p99 %.0f us  max %.0f us\n", latencies.front(),
                percentile(latencies, 0.5), percentile(latencies, 0.95), percentile(latencies, 0.99),
                latencies.back());
    std::printf("Station CPU while connected and idle: %.2f %% of one core (%.2f s CPU over %.1f s)\n",
                100.0 * cpu / wall, cpu, wall);
    std::printf("  of which the session thread (ocpp_handler): %.2f %% (%.2f s)\n", 100.0 * session / wall,
                session);
    status = 0;
  } while (false);

  stop_process(station);
  stop_process(sim);
  lws_context_destroy(context);
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return status;
}
