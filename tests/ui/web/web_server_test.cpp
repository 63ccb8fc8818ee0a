// The web server in this process on a loopback port, met by a raw
// WebSocket client: fragments, control frames, the message bound, the
// log-in window, the idle time and the caps on a virtual clock, the Host
// and Origin checks, the normalised path, and a listener that cannot open.
#include "support/kept_state.h"
#include "ui/web/web_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/logger.h"
#include "host/sandbox.h"
#include "storage/configuration.h"
#include "support/test_support.h"

using testing_support::TempDir;
using testing_support::wait_until;

namespace {

struct Frame {
  int opcode = -1;
  bool fin = false;
  std::string payload;
};

// A socket connected to the loopback port (reads time out after 10 s);
// false when the connection failed.
bool connect_loopback(int fd, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval timeout{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// A WebSocket client on a plain socket, so a test can send any frame.
class RawClient {
 public:
  explicit RawClient(int port, const std::string& extraHeaders = "", bool ownHost = true) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (!connect_loopback(fd_, port)) return;
    std::string request = "GET /websocket HTTP/1.1\r\n" +
                          (ownHost ? "Host: 127.0.0.1:" + std::to_string(port) + "\r\n" : std::string()) +
                          "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" + extraHeaders + "\r\n";
    send_all(request);
    while (head_.find("\r\n\r\n") == std::string::npos) {
      char c;
      if (recv(fd_, &c, 1, 0) != 1) break;
      head_ += c;
    }
  }
  ~RawClient() {
    if (fd_ >= 0) close(fd_);
  }

  bool upgraded() const { return head_.starts_with("HTTP/1.1 101"); }
  const std::string& head() const { return head_; }

  void send_frame(int opcode, const std::string& payload, bool fin = true) {
    std::string frame;
    frame += static_cast<char>((fin ? 0x80 : 0) | opcode);
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    if (payload.size() < 126) {
      frame += static_cast<char>(0x80 | payload.size());
    } else if (payload.size() <= 0xffff) {
      frame += static_cast<char>(0x80 | 126);
      frame += static_cast<char>(payload.size() >> 8);
      frame += static_cast<char>(payload.size() & 0xff);
    } else {
      frame += static_cast<char>(0x80 | 127);
      for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((payload.size() >> shift) & 0xff);
    }
    frame.append(mask, 4);
    for (size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
    send_all(frame);
  }

  // The next frame from the server; opcode -1 when none came in time.
  Frame read_frame() {
    Frame frame;
    unsigned char head[2];
    if (!read_exact(head, 2)) return frame;
    frame.fin = (head[0] & 0x80) != 0;
    size_t length = head[1] & 0x7f;
    if (length == 126) {
      unsigned char ext[2];
      if (!read_exact(ext, 2)) return frame;
      length = (ext[0] << 8) | ext[1];
    } else if (length == 127) {
      unsigned char ext[8];
      if (!read_exact(ext, 8)) return frame;
      length = 0;
      for (unsigned char byte : ext) length = (length << 8) | byte;
    }
    frame.payload.resize(length);
    if (length > 0 && !read_exact(reinterpret_cast<unsigned char*>(frame.payload.data()), length)) return frame;
    frame.opcode = head[0] & 0x0f;
    return frame;
  }

  // The next text message (control frames skipped).
  std::string read_text() {
    for (;;) {
      Frame frame = read_frame();
      if (frame.opcode == -1 || frame.opcode == 8) return "";
      if (frame.opcode == 1) return frame.payload;
    }
  }

  void shut() {
    close(fd_);
    fd_ = -1;
  }

 private:
  void send_all(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  bool read_exact(unsigned char* out, size_t size) {
    size_t done = 0;
    while (done < size) {
      ssize_t n = recv(fd_, out + done, size - done, 0);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  int fd_ = -1;
  std::string head_;
};

// A whole HTTP/1.0 GET of the path, answer and all ("" when none came).
std::string http_get(int port, const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  std::string answer;
  if (connect_loopback(fd, port)) {
    std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      ssize_t n;
      while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  return answer;
}

class WebServerTest : public ::testing::Test {
 protected:
  // Process-wide state, given back after the test.
  testing_support::KeptConfiguration keptConfiguration_;
  void start() {
    web::WebServerOptions options;
    options.listen = "127.0.0.1:0";
    options.webRoot = dir_.path() + "/www";
    options.uploadRoot = dir_.path() + "/upload";
    host::set_sandbox_root(dir_.path());
    options.usersDb = "/web_users.db";
    options.ordersDb = dir_.path() + "/Orders.db";
    options.faultsDb = dir_.path() + "/error_record.db";
    options.clockMs = [this] { return nowMs_.load(); };
    ASSERT_EQ(web_server_start(std::move(options)), 0);
    port_ = web_server_port();
    ASSERT_GT(port_, 0);
  }
  void TearDown() override { web_server_stop(); }

  // A line of this test's log holds the text.
  bool log_holds(const std::string& text) const { return logs_.count(text) > 0; }

  // The server registers a WebSocket only after its client has read the
  // upgrade's answer; the virtual clock moves once the server has
  // registered `count` of them, so their times are known.
  bool registered(size_t count) const {
    return wait_until([&] { return logs_.count("Front-end websocket connected: conn=") >= count; });
  }

  TempDir dir_;
  testing_support::LogLines logs_;
  std::atomic<uint64_t> nowMs_{5000000};
  int port_ = 0;
};

}  // namespace

TEST_F(WebServerTest, FragmentsAreJoinedAndControlFramesAnswered) {
  start();
  RawClient client(port_);
  ASSERT_TRUE(client.upgraded()) << client.head();
  client.send_frame(1, "{\"type\":", false);
  client.send_frame(9, "beat");  // a ping between the fragments
  client.send_frame(0, "\"get_orders\"}", true);
  Frame pong = client.read_frame();
  EXPECT_EQ(pong.opcode, 10);
  EXPECT_EQ(pong.payload, "beat");
  EXPECT_EQ(client.read_text(), R"({"type":"get_orders","success":false,"message":"login required"})");

  // 3000 bytes in three fragments are read whole.
  client.send_frame(1, std::string(1000, 'a'), false);
  client.send_frame(0, std::string(1000, 'a'), false);
  client.send_frame(0, std::string(1000, 'a'), true);
  EXPECT_EQ(client.read_text(), R"({"type":"parse_error","success":false,"message":"invalid json"})");
  EXPECT_TRUE(log_holds(" len=3000"));

  client.send_frame(8, "\x03\xe8");
  Frame closing = client.read_frame();
  EXPECT_EQ(closing.opcode, 8);
}

// A connection that shows no log-in closes once the window has passed,
// whatever it sends meanwhile and even when it ignores close frames: its
// socket is shut down.
TEST_F(WebServerTest, AConnectionWithoutALogInClosesAfterTheWindow) {
  start();
  RawClient client(port_);
  ASSERT_TRUE(client.upgraded());
  ASSERT_TRUE(registered(1));
  nowMs_ += 20000;
  client.send_frame(1, "{}");
  EXPECT_EQ(client.read_text(), R"({"type":"parse_error","success":false,"message":"missing type"})");
  nowMs_ += 10001;  // 30.001 s after the opening
  Frame end = client.read_frame();
  EXPECT_EQ(end.opcode, -1) << "the socket ends, no close frame";
  ASSERT_TRUE(wait_until([&] { return log_holds("Front-end websocket closed without a log-in within 30 s: conn="); }));
}

// Each logged-in console closes after five minutes without a message of
// its own; another console's messages do not keep it open.
TEST_F(WebServerTest, ALoggedInConsoleClosesAfterFiveSilentMinutesOfItsOwn) {
  start();
  RawClient quiet(port_);
  RawClient busy(port_);
  ASSERT_TRUE(quiet.upgraded() && busy.upgraded());
  for (RawClient* client : {&quiet, &busy}) {
    client->send_frame(1, R"({"type":"login","username":"member","password":"plinth384"})");
    EXPECT_NE(client->read_text().find(R"("success":true)"), std::string::npos);
  }
  testing_support::CapturedStderr capturedErr;
  nowMs_ += 200000;
  busy.send_frame(1, R"({"type":"x"})");
  EXPECT_NE(busy.read_text(), "");
  nowMs_ += 100001;  // 300.001 s after the quiet one's last message
  EXPECT_EQ(quiet.read_frame().opcode, -1);
  ASSERT_TRUE(wait_until([&] { return log_holds("Front-end websocket timeout close: conn="); }));
  std::string logged = capturedErr.take();
  EXPECT_NE(logged.find("[DEBUG] "), std::string::npos) << logged;
  EXPECT_NE(logged.find(" - Timeout, closing: "), std::string::npos) << logged;
  EXPECT_TRUE(log_holds(" idle=300"));
  busy.send_frame(1, R"({"type":"y"})");
  EXPECT_NE(busy.read_text(), "") << "the busy one is still open";
  nowMs_ += 300001;
  EXPECT_EQ(busy.read_frame().opcode, -1);
}

// More WebSockets from one address than the cap: each new one closes one
// other first, one without a log-in before one with, the longest silent
// first.
TEST_F(WebServerTest, ConnectionsBeyondTheCapCloseTheOldestIdleOneFirst) {
  start();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(clients.back()->upgraded());
    ASSERT_TRUE(registered(clients.size()));
    nowMs_ += 1000;
  }
  clients[0]->send_frame(1, R"({"type":"login","username":"member","password":"plinth384"})");
  EXPECT_NE(clients[0]->read_text().find(R"("success":true)"), std::string::npos);
  clients[1]->send_frame(1, R"({"type":"x"})");  // now the most recently active
  EXPECT_NE(clients[1]->read_text(), "");
  clients.push_back(std::make_unique<RawClient>(port_));
  ASSERT_TRUE(clients.back()->upgraded());
  EXPECT_EQ(clients[2]->read_frame().opcode, -1) << "the oldest idle one without a log-in";
  ASSERT_TRUE(wait_until([&] { return log_holds("Front-end websocket closed to make room: conn="); }));
  for (int i : {0, 1, 3, 4}) {
    clients[i]->send_frame(1, R"({"type":"x"})");
    EXPECT_NE(clients[i]->read_text(), "") << "client " << i << " still open";
  }
}

// A message is read whole up to 64 KiB; a longer one is refused, not cut,
// and the connection goes on.
TEST_F(WebServerTest, MessagesUpToTheBoundAreReadWhole) {
  start();
  RawClient client(port_);
  ASSERT_TRUE(client.upgraded());
  std::string padded = R"({"type":"get_orders","pad":")";
  padded += std::string(web::kWebMessageMax - padded.size() - 2, 'p') + "\"}";
  ASSERT_EQ(padded.size(), web::kWebMessageMax);
  client.send_frame(1, padded.substr(0, 40000), false);
  client.send_frame(0, padded.substr(40000), true);
  EXPECT_EQ(client.read_text(), R"({"type":"get_orders","success":false,"message":"login required"})");
  client.send_frame(1, padded + " ");
  EXPECT_EQ(client.read_text(), R"({"type":"parse_error","success":false,"message":"message too long"})");
  client.send_frame(1, R"({"type":"get_faults"})");
  EXPECT_EQ(client.read_text(), R"({"type":"get_faults","success":false,"message":"login required"})");
}

TEST_F(WebServerTest, AnswersForAConnectionThatLeftAreDropped) {
  start();
  for (int i = 0; i < 20; ++i) {
    RawClient client(port_);
    ASSERT_TRUE(client.upgraded());
    client.send_frame(1, "{\"type\":\"get_orders\"}");
    client.shut();
  }
  RawClient last(port_);
  last.send_frame(1, "{\"type\":\"get_faults\"}");
  EXPECT_EQ(last.read_text(), R"({"type":"get_faults","success":false,"message":"login required"})");
}

TEST_F(WebServerTest, AnotherOriginIsRefusedAtTheUpgrade) {
  start();
  RawClient foreign(port_, "Origin: http://elsewhere.example\r\n");
  EXPECT_TRUE(foreign.head().starts_with("HTTP/1.1 403")) << foreign.head();
  RawClient own(port_, "Origin: http://127.0.0.1:" + std::to_string(port_) + "\r\n");
  EXPECT_TRUE(own.upgraded()) << own.head();
}

// DNS rebinding: a page of another site whose name resolves to the station
// sends its own name as Host and Origin. Only the station's address,
// loopback names and the names of the setting are taken.
TEST_F(WebServerTest, AHostThatDoesNotNameTheStationIsRefused) {
  change_configuration_unsaved([](ConfigRecords& c) {
    std::snprintf(c.ParameterConf.WebHostNames, sizeof c.ParameterConf.WebHostNames, "ev-1.example.lan, ev-2");
  });
  start();
  const std::string port = std::to_string(port_);
  const std::pair<std::string, bool> cases[] = {
      {"Host: evil.example:" + port + "\r\nOrigin: http://evil.example:" + port, false},
      {"Host: evil.example", false},
      {"Host: localhost.evil.example", false},
      {"Host: localhost:" + port + "\r\nOrigin: http://localhost:" + port, true},
      {"Host: EV-1.example.lan:" + port + "\r\nOrigin: http://ev-1.example.lan:" + port, true},
      {"Host: ev-2", true},
      {"Host: 127.0.0.1:" + port + "\r\nOrigin: null", false},
  };
  for (const auto& [headers, upgrades] : cases) {
    RawClient client(port_, headers + "\r\n", false);
    EXPECT_EQ(client.upgraded(), upgrades) << headers << "\n" << client.head();
    if (!upgrades) {
      EXPECT_TRUE(client.head().starts_with("HTTP/1.1 403")) << client.head();
    }
  }
  EXPECT_TRUE(log_holds("Front-end websocket refused: Host evil.example"));
  change_configuration_unsaved([](ConfigRecords& c) { c.ParameterConf.WebHostNames[0] = '\0'; });
}

// Routing and static files look at one normalised path: no other spelling
// of the page's route reaches a file of the web root.
TEST_F(WebServerTest, EverySpellingOfThePagesPathIsThePage) {
  start();
  std::filesystem::create_directories(dir_.path() + "/www");
  std::ofstream(dir_.path() + "/www/index.html") << "<p>an-uploaded-page</p>";
  for (const char* path : {"/", "/index.html", "//index.html", "/./index.html", "/x/../index.html", "/%69ndex.html"}) {
    std::string answer = http_get(port_, path);
    EXPECT_NE(answer.find("\r\n\r\n\xef\xbb\xbf"), std::string::npos) << path << ": " << answer.substr(0, 200);
    EXPECT_EQ(answer.find("an-uploaded-page"), std::string::npos) << path;
  }
}

// A plain HTTP request is no event of the console's: it leaves no line at
// INFO and nothing on standard output, while a console WebSocket's opening
// and close are one line each. The listening line names the port really
// bound and the address.
TEST_F(WebServerTest, APlainRequestIsSilentAtInfoAndAConsolesWebSocketIsNot) {
  testing_support::CapturedStdout capturedOut;
  testing_support::CapturedStderr capturedErr;
  start();
  const std::string answers[] = {http_get(port_, "/"), http_get(port_, "/logo.915ef5d3.png"),
                                 http_get(port_, "/no-such-file")};
  bool upgraded = false;
  {
    RawClient client(port_);
    upgraded = client.upgraded();
    client.send_frame(8, "\x03\xe8");
    client.read_frame();
  }
  const bool closed = wait_until([&] { return log_holds("Front-end websocket closed: conn="); });
  web_server_stop();
  const std::string out = capturedOut.take();
  const std::string err = capturedErr.take();
  ASSERT_TRUE(upgraded && closed) << err;
  EXPECT_TRUE(answers[0].starts_with("HTTP/1.0 200")) << answers[0].substr(0, 100);
  EXPECT_TRUE(answers[1].starts_with("HTTP/1.0 200")) << answers[1].substr(0, 100);
  EXPECT_TRUE(answers[2].starts_with("HTTP/1.0 404")) << answers[2].substr(0, 100);
  std::vector<std::string> info;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("[INFO]") != std::string::npos && line.find("Front-end") != std::string::npos) {
      info.push_back(line.substr(line.find(" - ") + 3));
    }
  }
  ASSERT_EQ(info.size(), 3u) << err;
  EXPECT_EQ(info[0], "Front-end web server listening on port " + std::to_string(port_) + " (address 127.0.0.1)");
  EXPECT_TRUE(info[1].starts_with("Front-end websocket connected: conn=")) << info[1];
  EXPECT_TRUE(info[2].starts_with("Front-end websocket closed: conn=")) << info[2];
  size_t closes = 0;
  const std::string closeLine = " - Connection closed: ";
  for (size_t at = err.find(closeLine); at != std::string::npos; at = err.find(closeLine, at + 1)) ++closes;
  EXPECT_EQ(closes, 1u) << err;
  EXPECT_NE(out.find("Web console listening on 127.0.0.1:" + std::to_string(port_) + "\n"), std::string::npos) << out;
  // The port bound, not the ":0" asked for.
  EXPECT_NE(out.find("Starting WS listener on ws://127.0.0.1:" + std::to_string(port_) + "\n"), std::string::npos)
      << out;
}

TEST_F(WebServerTest, APortInUseIsLoggedAndTheStationRunsOn) {
  int blocker = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(blocker, 1), 0);
  socklen_t size = sizeof address;
  getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &size);
  web::WebServerOptions options;
  const std::string taken = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  options.listen = taken;
  options.webRoot = dir_.path() + "/www";
  options.uploadRoot = dir_.path() + "/upload";
  testing::internal::CaptureStderr();
  EXPECT_EQ(web_server_start(std::move(options)), 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[ERR] "), std::string::npos);
  EXPECT_NE(err.find("cannot listen on " + taken + " (cannot bind to " + taken +
                     ": 98 (Address already in use)); the station runs without its console"),
            std::string::npos)
      << err;
  EXPECT_EQ(web_server_port(), 0);
  close(blocker);
}

// Every byte of a console message is checked as UTF-8, also a character
// cut between fragments and the bytes beyond the kept 2047: a message
// that is not is answered with an error and never handled; the
// connection goes on.
TEST_F(WebServerTest, AMessageThatIsNotUtf8IsRefusedAndTheConnectionGoesOn) {
  start();
  RawClient client(port_);
  ASSERT_TRUE(client.upgraded()) << client.head();
  const std::string refused = R"({"type":"parse_error","success":false,"message":"invalid utf-8"})";
  client.send_frame(1, "{\"type\":\"login\",\"username\":\"admin\",\"password\":\"\xFF\"}");
  EXPECT_EQ(client.read_text(), refused);
  client.send_frame(2, "{\"type\":\"get_orders\",\"x\":\"\xC0\xAF\"}");  // a binary message is read as text too
  EXPECT_EQ(client.read_text(), refused);
  client.send_frame(1, "{\"type\":\"x\xE2\x82", false);  // ends inside a character
  client.send_frame(0, "\"}", true);
  EXPECT_EQ(client.read_text(), refused);
  client.send_frame(1, "{\"type\":\"get_orders\"}" + std::string(2100, ' ') + "\xFF");
  EXPECT_EQ(client.read_text(), refused);
  EXPECT_TRUE(log_holds("Front-end websocket message refused: not UTF-8"));

  client.send_frame(1, "{\"type\":\"get_orders\xE2\x82", false);  // a character cut between fragments
  client.send_frame(0, "\xAC\"}", true);
  EXPECT_EQ(client.read_text(), "{\"type\":\"get_orders\xE2\x82\xAC\",\"success\":false,\"message\":\"login required\"}");
}
