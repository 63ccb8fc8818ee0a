// The web server in this process on a loopback port, met by a raw
// WebSocket client: fragments, control frames, the idle rule on a virtual
// clock, and a listener that cannot open.
#include "ui/web/web_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "core/logger.h"
#include "host/sandbox.h"
#include "support/test_support.h"

using testing_support::TempDir;
using testing_support::wait_until;

namespace {

struct Frame {
  int opcode = -1;
  bool fin = false;
  std::string payload;
};

// A WebSocket client on a plain socket, so a test can send any frame.
class RawClient {
 public:
  explicit RawClient(int port, const std::string& extraHeaders = "") {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    std::string request = "GET /websocket HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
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
    } else {
      frame += static_cast<char>(0x80 | 126);
      frame += static_cast<char>(payload.size() >> 8);
      frame += static_cast<char>(payload.size() & 0xff);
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

class WebServerTest : public ::testing::Test {
 protected:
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

  bool log_holds(const std::string& text) {
    std::vector<char> buffer(1 << 16);
    log_read_since(0, buffer.data(), buffer.size());
    return std::string(buffer.data()).find(text) != std::string::npos;
  }

  TempDir dir_;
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

  // 3000 bytes in three fragments are cut to 2047 and fail to parse.
  client.send_frame(1, std::string(1000, 'a'), false);
  client.send_frame(0, std::string(1000, 'a'), false);
  client.send_frame(0, std::string(1000, 'a'), true);
  EXPECT_EQ(client.read_text(), R"({"type":"parse_error","success":false,"message":"invalid json"})");
  EXPECT_TRUE(log_holds(" len=2047"));

  client.send_frame(8, "\x03\xe8");
  Frame closing = client.read_frame();
  EXPECT_EQ(closing.opcode, 8);
}

TEST_F(WebServerTest, EveryConsoleClosesOnceNoneHasSpokenForFiveMinutes) {
  start();
  RawClient quiet(port_);
  RawClient busy(port_);
  ASSERT_TRUE(quiet.upgraded() && busy.upgraded());
  testing::internal::CaptureStdout();
  nowMs_ += 200000;
  busy.send_frame(1, "{\"type\":\"x\"}");
  EXPECT_NE(busy.read_text(), "");
  nowMs_ += 200000;  // 400 s after the quiet one opened, 200 s after the last message
  nowMs_ += 100001;  // now 300.001 s after the last message of any console
  Frame closed = quiet.read_frame();
  EXPECT_EQ(closed.opcode, 8);
  EXPECT_EQ(closed.payload, "\x03\xe8");
  Frame alsoClosed = busy.read_frame();
  EXPECT_EQ(alsoClosed.opcode, 8);
  ASSERT_TRUE(wait_until([&] { return log_holds("Front-end websocket timeout close: conn="); }));
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("Timeout, closing: "), std::string::npos);
  EXPECT_TRUE(log_holds(" idle=300"));
  // A closing connection takes nothing more.
  busy.send_frame(1, "{\"type\":\"x\"}");
  EXPECT_EQ(busy.read_text(), "");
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
  options.listen = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  options.webRoot = dir_.path() + "/www";
  options.uploadRoot = dir_.path() + "/upload";
  testing::internal::CaptureStderr();
  EXPECT_EQ(web_server_start(std::move(options)), 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[ERR] "), std::string::npos);
  EXPECT_NE(err.find("cannot listen on 127.0.0.1:"), std::string::npos);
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
