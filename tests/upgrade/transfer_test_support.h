// What the file-transfer tests share: real file servers on 127.0.0.1
// (tests/support/transfer_server.py: HTTP, HTTPS and FTP with pyftpdlib,
// run by Debian's /usr/bin/python3), a sandbox with the station's folders,
// the status notifications the station sent, and image signing.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/sandbox.h"
#include "ocpp/json_ptr.h"
#include "ocpp/session_state.h"
#include "ocpp/websocket_queue.h"
#include "support/kept_state.h"
#include "support/test_ca.h"
#include "support/test_support.h"
#include "upgrade/transfer_engine.h"
#include "upgrade/upgrade_seams.h"

#ifndef STATION_TEST_SUPPORT_DIR
#define STATION_TEST_SUPPORT_DIR "tests/support"
#endif

namespace transfer_test {

namespace fs = std::filesystem;

inline void write_file(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

inline bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// One file server on a free loopback port, serving its own folder.
class FileServer {
 public:
  enum class Kind { Http, Https, Ftp };

  // Https needs the certificate files; Ftp the users ("name:password").
  FileServer(Kind kind, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(STATION_TEST_SUPPORT_DIR) + "/transfer_server.py",
                                     kind == Kind::Ftp ? "ftp" : "http", "--root", root(), "--log", log_path()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_ = std::make_unique<testing_support::ChildProcess>(argv);
    const bool up = testing_support::wait_until(
        [this] { return process_->out().find('\n') != std::string::npos || !process_->running(); },
        std::chrono::seconds(20));
    const std::string out = process_->out();
    if (!up || out.rfind("port ", 0) != 0) {
      throw std::runtime_error("the file server did not start: " + process_->err());
    }
    port_ = std::stoi(out.substr(5));
    scheme_ = kind == Kind::Http ? "http" : kind == Kind::Https ? "https" : "ftp";
  }

  // Files it serves and receives.
  std::string root() const { return dir_.path() + "/files"; }
  int port() const { return port_; }
  // "<scheme>://[credentials@]127.0.0.1:<port><path>"
  std::string url(const std::string& path, const std::string& credentials = "") const {
    return scheme_ + "://" + (credentials.empty() ? "" : credentials + "@") + "127.0.0.1:" + std::to_string(port_) +
           path;
  }
  // Request lines ("GET /a?b") or logins ("LOGIN name password"), in order.
  std::vector<std::string> log() const {
    std::vector<std::string> lines;
    std::ifstream in(log_path());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  void put(const std::string& name, const std::string& bytes) const { write_file(root() + "/" + name, bytes); }

 private:
  std::string log_path() const { return dir_.path() + "/requests.log"; }
  testing_support::TempDir dir_;
  std::unique_ptr<testing_support::ChildProcess> process_;
  int port_ = 0;
  std::string scheme_;
};

// A port on 127.0.0.1 that counts the connections it is offered: a host
// named inside a location's path must receive none.
class CountingListener {
 public:
  CountingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("no listening port");
    }
    port_ = ntohs(address.sin_port);
  }
  ~CountingListener() { ::close(fd_); }
  CountingListener(const CountingListener&) = delete;
  CountingListener& operator=(const CountingListener&) = delete;

  int port() const { return port_; }
  // The connections offered so far (each is accepted and closed).
  int connections() {
    for (int fd; (fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      ::close(fd);
      ++connections_;
    }
    return connections_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  int connections_ = 0;
};

// A sent status notification as "<action> <status>"; "" for other texts.
inline std::string status_of(const std::string& text) {
  JsonPtr frame = json_parse(text.c_str());
  const cJSON* action = cJSON_GetArrayItem(frame.get(), 2);
  const cJSON* payload = cJSON_GetArrayItem(frame.get(), 3);
  const cJSON* status = cJSON_GetObjectItem(payload, "status");
  if (!cJSON_IsString(action) || !cJSON_IsString(status)) return "";
  return std::string(action->valuestring) + " " + status->valuestring;
}

// The status notifications sent since the queue was last emptied:
// "FirmwareStatusNotification Downloading", ...
inline std::vector<std::string> sent_statuses() {
  std::vector<std::string> statuses;
  while (OcppText text = webSocketDequeueSend()) {
    if (std::string status = status_of(*text); !status.empty()) statuses.push_back(status);
  }
  return statuses;
}

inline std::vector<std::string> firmware(std::initializer_list<const char*> statuses) {
  std::vector<std::string> out;
  for (const char* s : statuses) out.push_back(std::string("FirmwareStatusNotification ") + s);
  return out;
}

// A fresh sandbox with the station's folders, the test CA as its bundle,
// quick time-outs, and a session that takes texts to send.
class TransferSandbox : public testing::Test {
 protected:
  // Process-wide state, given back after the test.
  testing_support::KeptGunEvents keptEvents_;
  testing_support::KeptConfiguration keptConfiguration_;
  void SetUp() override {
    host::set_sandbox_root(root_.path());
    for (const char* folder : {"/var/ocpp_data", "/var/Download", "/var/Upload_log"}) {
      fs::create_directories(path(folder));
    }
    ca_.install_bundle(root_.path());
    transfer_engine_global_init();
    TransferLimits quick;
    quick.connectTimeoutS = 5;
    quick.lowSpeedTimeS = 2;
    set_transfer_limits(quick);
    websocket_queues_clear();
    ocpp_session_state = OCPP_RUNNING;
    // The display's notices, as the display would show them.
    UpgradeSeams upgrades;
    upgrades.factory_defaults_restore = [] { return -1; };
    upgrades.show_notice = [this](const char* text) {
      std::lock_guard lock(noticesMutex_);
      notices_.emplace_back(text);
    };
    wire_upgrades(upgrades);
  }
  void TearDown() override {
    UpgradeSeams quiet;
    quiet.factory_defaults_restore = [] { return -1; };
    quiet.show_notice = [](const char*) {};
    wire_upgrades(quiet);
    set_transfer_limits(TransferLimits{});
    websocket_queues_clear();
    ocpp_session_state = OCPP_DISCONNECTED;
  }

  // The host path of a platform path.
  static std::string path(const std::string& platformPath) { return host::platform_path(platformPath); }

  // An HTTPS server whose certificate the sandbox's bundle trusts (or not).
  std::unique_ptr<FileServer> https_server(bool trusted = true) {
    const testing_support::TestCa::Files files = ca_.issue(trusted ? "server" : "self", "127.0.0.1", trusted);
    return std::make_unique<FileServer>(FileServer::Kind::Https,
                                        std::vector<std::string>{"--cert", files.certificate, "--key", files.key});
  }

  // An EC key pair for signing; the public key installed as the station's
  // trusted key when `trusted`.
  std::string signing_key(const std::string& name, bool trusted) {
    const testing_support::SigningKey made = testing_support::make_signing_key(ca_.dir(), name);
    if (trusted) {
      std::ofstream(path("/var/ocpp_data/firmware_keys.pem"), std::ios::app) << testing_support::read_file(made.pub);
    }
    return made.key;
  }

  // The detached signature of the bytes with the key.
  std::string sign(const std::string& key, const std::string& bytes) {
    return testing_support::sign_bytes(key, bytes, ca_.dir());
  }

  // The notices shown so far.
  std::vector<std::string> notices() {
    std::lock_guard lock(noticesMutex_);
    return notices_;
  }

  testing_support::TempDir root_;
  testing_support::TestCa ca_;
  std::mutex noticesMutex_;
  std::vector<std::string> notices_;
};

}  // namespace transfer_test
