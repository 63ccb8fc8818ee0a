// The connection thread against a raw WebSocket peer on 127.0.0.1 (plain
// and TLS), in a sandbox with fixture route tables: what goes on the wire,
// what reaches the queues, when it connects and when it gives up.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "board/at32_link.h"
#include "core/logger.h"
#include "core/task.h"
#include "core/unique_fd.h"
#include "host/sandbox.h"
#include "net/network_manager.h"
#include "ocpp/session_state.h"
#include "ocpp/websocket.h"
#include "ocpp/websocket_queue.h"
#include "raw_ws_peer.h"
#include "storage/configuration.h"
#include "support/kept_state.h"
#include "support/loopback_socket.h"
#include "support/open_watch.h"
#include "support/test_ca.h"
#include "support/test_support.h"

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::TempDir;
using testing_support::wait_until;

namespace {

// Every log line since the fixture's start.
std::optional<testing_support::LogLines> g_log;

size_t count_lines(const std::string& text) { return g_log->count(text); }

bool logged(const std::string& text) { return count_lines(text) > 0; }

struct Route {
  const char* iface;
  unsigned destination;
  unsigned flags;
  int metric;
};

std::atomic<bool> g_threadEnded{false};

void run_client(void* options) {
  ocpp_client_thread(options);
  g_threadEnded = true;
}

class Transport : public ::testing::Test {
 protected:
  // Process-wide state, given back after the test.
  testing_support::KeptConfiguration keptConfiguration_;
  testing_support::KeptEnvironment keptMachineBundle_{"SSL_CERT_FILE"};
  void SetUp() override {
    g_log.emplace();
    host::set_sandbox_root(root_.path());
    // The station's own CA bundle, and the machine's default one that
    // OpenSSL would load (pointed into the sandbox): neither trusts
    // anything until a test says so.
    std::filesystem::create_directories(root_.path() + "/etc/ssl/certs");
    std::ofstream(bundle_path()) << "the station's CA bundle\n";
    std::ofstream(machine_bundle_path()) << "the machine's CA bundle\n";
    setenv("SSL_CERT_FILE", machine_bundle_path().c_str(), 1);
    std::filesystem::create_directories(root_.path() + "/proc/net");
    write_routes({{"eth2", 0, 0x3, 10}});
    netState_ = NetState.load();
    netIp_ = NetIpText.get();
    linkWord_ = AT32_RegImage.read[kAt32RegLinkWord1].load();
    change_configuration_unsaved([&](ConfigRecords& c) {
      c.ParameterConf.NetType = 1;
      std::strcpy(c.ParameterConf.ChargeId, "CP1");
    });
    NetState = kNetConnected;
    NetIpText.set("192.168.1.100");
    set_link_word(1);
    ocpp_session_state = OCPP_DISCONNECTED;
    websocket_queues_clear();
    options_.timings = {.pollMs = 20, .attemptMs = 1500, .retryMs = 100, .roundPauseMs = 200,
                        .serviceMs = 20};
  }

  void TearDown() override {
    vTaskDelete(&task_);
    g_log.reset();
    NetState = netState_;
    NetIpText.set(netIp_);
    set_link_word(linkWord_);
  }

  void write_routes(const std::vector<Route>& routes) {
    std::string text = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    for (const Route& r : routes) {
      char line[160];
      std::snprintf(line, sizeof line, "%s\t%08X\t0101A8C0\t%04X\t0\t0\t%d\t00000000\t0\t0\t0\n",
                    r.iface, r.destination, r.flags, r.metric);
      text += line;
    }
    std::string path = root_.path() + "/proc/net/route";
    std::ofstream(path + ".new") << text;
    std::filesystem::rename(path + ".new", path);
  }

  static void set_link_word(uint16_t value) { AT32_RegImage.read[kAt32RegLinkWord1].store(value); }

  std::string bundle_path() const { return root_.path() + "/etc/ssl/certs/ca-certificates.crt"; }
  std::string machine_bundle_path() const { return root_.path() + "/machine-ca-certificates.crt"; }

  static void set_net_type(uint8_t type) {
    change_configuration_unsaved([&](ConfigRecords& c) {
      c.ParameterConf.NetType = type;
    });
  }

  static void set_url(const std::string& url) {
    change_configuration_unsaved([&](ConfigRecords& c) {
      std::snprintf(c.ParameterConf.OcppURL, sizeof c.ParameterConf.OcppURL, "%s", url.c_str());
    });
  }

  static std::string url_of(const raw_ws::Peer& peer, const char* host = "127.0.0.1",
                            const char* scheme = "ws") {
    return std::string(scheme) + "://" + host + ":" + std::to_string(peer.port()) + "/ocpp/";
  }

  void start() {
    g_threadEnded = false;
    ASSERT_EQ(xTaskCreate(run_client, "ocpp_client", &options_, 0, &task_), 0);
  }

  static bool connected(const raw_ws::Peer& peer) {
    return peer.connected() && ocpp_session_state.load() == OCPP_BOOTING;
  }

  // What the session does once the central system accepted the log-in:
  // from then on the connection takes every CALL.
  static void log_in() { ASSERT_TRUE(ocpp_session_transition(OCPP_BOOTING, OCPP_RUNNING)); }

  // Sends the text in fragments of `piece` bytes (above its size: one
  // frame): the station closes with `code`, connects again, and nothing
  // of the text reached the session.
  static void expect_refused(raw_ws::Peer& peer, const std::string& text, size_t piece, int code) {
    ASSERT_TRUE(wait_until([&] { return connected(peer); }));
    int connections = peer.connections();
    size_t closes = peer.close_codes().size();
    peer.send_fragmented(text, piece);
    ASSERT_TRUE(wait_until([&] { return peer.close_codes().size() > closes; }, 10s));
    EXPECT_EQ(peer.close_codes().back(), code);
    EXPECT_TRUE(wait_until([&] { return peer.connections() == connections + 1 && connected(peer); }, 10s));
    EXPECT_FALSE(receiveOcppMessage());
  }

  // The data frames the peer received (no control frames).
  static std::vector<raw_ws::Frame> data_frames(const raw_ws::Peer& peer) {
    std::vector<raw_ws::Frame> frames;
    for (auto& frame : peer.frames()) {
      if (frame.opcode < raw_ws::kClose) frames.push_back(frame);
    }
    return frames;
  }

  TempDir root_;
  OcppClientOptions options_;
  TaskHandle task_;
  // The network's and the link's state as the test found them.
  uint32_t netState_ = 0;
  std::string netIp_;
  uint16_t linkWord_ = 0;
};

TEST_F(Transport, UpgradeCarriesPathSubprotocolAndHost) {
  raw_ws::Peer peer;
  set_url(url_of(peer));
  start();
  ASSERT_TRUE(wait_until([&] { return connected(peer); }));
  std::string request = peer.request();
  EXPECT_TRUE(request.starts_with("GET /ocpp/CP1 HTTP/1.1\r\n")) << request;
  EXPECT_NE(request.find("Host: 127.0.0.1:" + std::to_string(peer.port()) + "\r\n"), std::string::npos)
      << request;
  EXPECT_NE(request.find("Sec-WebSocket-Protocol: ocpp1.6\r\n"), std::string::npos) << request;
  EXPECT_NE(request.find("Origin: http://192.168.1.100"), std::string::npos) << request;
  EXPECT_EQ(ocpp_session_state_seen.load(), OCPP_CONNECTING);
  // The state changes before the line is logged.
  EXPECT_TRUE(wait_until([] { return logged("Connection established"); }));
  EXPECT_EQ(count_lines("Starting OCPP client"), 1u);
  EXPECT_TRUE(logged("OCPP client URL: " + url_of(peer) + "CP1"));
  EXPECT_TRUE(logged("Connection host: 127.0.0.1:" + std::to_string(peer.port())));
}

TEST_F(Transport, ChargeIdIsPercentEncodedInThePath) {
  change_configuration_unsaved([&](ConfigRecords& c) {
    std::strcpy(c.ParameterConf.ChargeId, "CP 1/x?y");
  });
  raw_ws::Peer peer;
  set_url(url_of(peer));
  start();
  ASSERT_TRUE(wait_until([&] { return connected(peer); }));
  EXPECT_TRUE(peer.request().starts_with("GET /ocpp/CP%201%2Fx%3Fy HTTP/1.1\r\n")) << peer.request();
}

TEST_F(Transport, TextsLeaveInOrderInPiecesOfAtMost2048Bytes) {
  raw_ws::Peer peer;
  set_url(url_of(peer));
  start();
  ASSERT_TRUE(wait_until([&] { return connected(peer); }));
  log_in();
  std::string longText(5000, 'x');
  ASSERT_EQ(sendOcppMessage(longText), OCPP_SEND_QUEUED);
  ASSERT_EQ(sendOcppMessage("[2,\"a\",\"Heartbeat\",{}]"), OCPP_SEND_QUEUED);
  ASSERT_EQ(sendOcppMessage("[2,\"b\",\"Heartbeat\",{}]"), OCPP_SEND_QUEUED);
  ASSERT_TRUE(wait_until([&] { return peer.messages().size() == 3; }));

  struct Expected {
    uint8_t opcode;
    bool fin;
    size_t size;
  };
  const std::vector<Expected> expected = {{raw_ws::kText, false, 2048},
                                          {raw_ws::kContinuation, false, 2048},
                                          {raw_ws::kContinuation, true, 904},
                                          {raw_ws::kText, true, 22},
                                          {raw_ws::kText, true, 22}};
  auto frames = data_frames(peer);
  ASSERT_EQ(frames.size(), expected.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].opcode, expected[i].opcode) << i;
    EXPECT_EQ(frames[i].fin, expected[i].fin) << i;
    EXPECT_EQ(frames[i].payload.size(), expected[i].size) << i;
    EXPECT_TRUE(frames[i].masked) << i;
  }
  auto messages = peer.messages();
  EXPECT_EQ(messages[0], longText);
  EXPECT_EQ(messages[1], "[2,\"a\",\"Heartbeat\",{}]");
  EXPECT_EQ(messages[2], "[2,\"b\",\"Heartbeat\",{}]");
  // One piece per write event.
  EXPECT_EQ(count_lines("Ready to send message"), 5u);
  EXPECT_EQ(count_lines("Sending payload: code=2 action=Heartbeat"), 2u);
}

TEST_F(Transport, AMessageInFragmentsIsQueuedAsOneText) {
  raw_ws::Peer peer;
  set_url(url_of(peer));
  start();
  ASSERT_TRUE(wait_until([&] { return connected(peer); }));
  std::string list;
  for (int i = 0; list.size() < 20000; ++i) {
    list += (i ? "," : "") + std::string("{\"idTag\":\"TAG") + std::to_string(100000 + i) +
            "\",\"idTagInfo\":{\"status\":\"Accepted\"}}";
  }
  std::string text = "[2,\"m1\",\"SendLocalList\",{\"listVersion\":2,\"updateType\":\"Full\","
                     "\"localAuthorizationList\":[" + list + "]}]";
  peer.send_fragmented(text, 3000);
  OcppText received = receiveOcppMessageWait(5000).text;
  ASSERT_NE(received, nullptr);
  EXPECT_EQ(*received, text);
  EXPECT_FALSE(receiveOcppMessage());
}

TEST_F(Transport, AMessageOverTheLimitClosesWith1009AndTheStationComesBack) {
  struct Case {
    const char* what;
    size_t size;
    size_t piece;  // fragment size; above size: one frame
  };
  const std::vector<Case> cases = {
      {"70 KiB in 8 KiB fragments", 70 * 1024, 8192},
      {"100 KiB in one frame", 100 * 1024, SIZE_MAX},
      {"100 KiB in 4 KiB fragments", 100 * 1024, 4096},
      {"1 MiB in one frame", 1024 * 1024, SIZE_MAX},
      {"1 MiB in 16 KiB fragments", 1024 * 1024, 16384},
  };
  raw_ws::Peer peer;
  set_url(url_of(peer));
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_refused(peer,
                   "[2,\"big\",\"DataTransfer\",{\"vendorId\":\"x\",\"data\":\"" + std::string(c.size, 'a') + "\"}]",
                   c.piece, 1009);
  }
  // The connection works as before.
  peer.send_text("[3,\"after\",{}]");
  OcppText received = receiveOcppMessageWait(5000).text;
  ASSERT_NE(received, nullptr);
  EXPECT_EQ(*received, "[3,\"after\",{}]");
  EXPECT_EQ(count_lines("Received message exceeds 65536 bytes, closing the connection"), cases.size());
}

TEST_F(Transport, ABinaryMessageClosesWith1003AndTheStationComesBack) {
  raw_ws::Peer peer;
  set_url(url_of(peer));
  start();
  ASSERT_TRUE(wait_until([&] { return connected(peer); }));
  peer.send_frame(raw_ws::kBinary, "[2,\"b\",\"Heartbeat\",{}]");
  ASSERT_TRUE(wait_until([&] { return !peer.close_codes().empty(); }));
  EXPECT_EQ(peer.close_codes().front(), 1003);
  EXPECT_TRUE(wait_until([&] { return peer.connections() == 2 && connected(peer); }));
  EXPECT_FALSE(receiveOcppMessage());
  EXPECT_EQ(count_lines("Binary message refused, closing the connection"), 1u);
}

TEST_F(Transport, ATextThatIsNotUtf8ClosesWith1007AndTheStationComesBack) {
  struct Case {
    const char* what;
    std::string data;
    size_t piece;  // fragment size; above the text's size: one frame
  };
  const std::vector<Case> cases = {
      {"0xFF in one frame", "\xFF", SIZE_MAX},
      {"a surrogate", "\xED\xA0\x80", SIZE_MAX},
      {"an overlong slash", "\xC0\xAF", SIZE_MAX},
      {"0xFF in the third of three fragments", std::string(40, 'a') + "\xFF", 30},
      {"a message that ends inside a character", "\xE2\x82", SIZE_MAX},
  };
  raw_ws::Peer peer;
  set_url(url_of(peer));
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = R"([2,"u","ChangeConfiguration",{"key":"PredefinedCardID","value":")" + c.data + "\"}]";
    if (c.data.size() > 3) text = R"([2,"u","DataTransfer",{"vendorId":"qrcode","data":")" + c.data + "\"}]";
    expect_refused(peer, text, c.piece, 1007);
  }
  EXPECT_EQ(count_lines("Received text is not UTF-8, closing the connection (1007)"), cases.size());
  // A character cut between two fragments arrives whole.
  const std::string text = "[2,\"e\",\"DataTransfer\",{\"vendorId\":\"price\",\"data\":\"12\xE2\x82\xAC\"}]";
  peer.send_fragmented(text, text.size() - 5);
  OcppText received = receiveOcppMessageWait(5000).text;
  ASSERT_NE(received, nullptr);
  EXPECT_EQ(*received, text);
}

// A flood in one write, several reads long: reading pauses while the
// receive queue is full, goes on as the session takes texts, and every
// text arrives, in order, also the last ones with nothing sent after them.
TEST_F(Transport, AFloodPausesReadingAndLosesNoText) {
  raw_ws::Peer peer;
  set_url(url_of(peer));
  start();
  ASSERT_TRUE(wait_until([&] { return connected(peer); }));
  constexpr int kTexts = 3000;
  std::vector<std::string> texts;
  for (int i = 0; i < kTexts; ++i) {
    texts.push_back("[2,\"f" + std::to_string(i) + "\",\"DataTransfer\",{\"vendorId\":\"price\",\"data\":\"1.25\"}]");
  }
  peer.send_texts(texts);  // about 190 KB
  ASSERT_TRUE(wait_until([] { return receive_paused(); }));
  // Paused, the connection reads no further: the queue holds what came
  // before the pause, at most its slots and their spare.
  const uint32_t waiting = webSocketReceiveWaiting();
  EXPECT_FALSE(wait_until([] { return !receive_paused(); }, 300ms));
  EXPECT_EQ(webSocketReceiveWaiting(), waiting);
  EXPECT_GE(waiting, kOcppRecvQueueSlots);
  EXPECT_LE(waiting, kOcppRecvQueueSlots + kOcppRecvQueueSpare);
  std::vector<std::string> got;
  // A wait may end early, woken for other work of the session.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (got.size() < texts.size() && std::chrono::steady_clock::now() < deadline) {
    if (OcppText text = receiveOcppMessageWait(1000).text) got.push_back(*text);
  }
  ASSERT_EQ(got.size(), texts.size());
  EXPECT_EQ(got, texts);
  EXPECT_EQ(count_lines("recvQueue enqueue failed"), 0u);
  EXPECT_TRUE(wait_until([] { return !receive_paused(); }));
}

// A stalled link: the peer stops reading, a text far longer than what the
// socket buffers hold (the station's send buffer at most 4 MiB) is cut
// off, and the station's CALLs and an answer wait behind it. However the
// connection then ends, all of it goes with it: the next connection's
// first text is its BootNotification, until the log-in is accepted it
// takes no Message, and an answer to a CALL of the lost connection,
// written after its end, never goes on it.
TEST_F(Transport, NothingALostConnectionLeftUnsentGoesOutOnTheNext) {
  struct Case {
    const char* what;
    std::function<void(raw_ws::Peer&)> end;
    std::function<void()> restore;  // empty: the peer ended the connection
  };
  const std::vector<Case> cases = {
      {"the link is lost", [](raw_ws::Peer& peer) { peer.drop_connection(); }, nullptr},
      {"the default route moves", [this](raw_ws::Peer&) { write_routes({{"eth2", 0, 0x3, 20}, {"wwan0", 0, 0x3, 5}}); },
       [this] { write_routes({{"eth2", 0, 0x3, 10}}); }},
      {"the network is lost", [](raw_ws::Peer&) { NetState = kNetNoCable; }, [] { NetState = kNetConnected; }},
  };
  const std::string cut = "[2,\"cut\",\"DataTransfer\",{\"vendorId\":\"x\",\"data\":\"" +
                          std::string(8 * 1024 * 1024, 'c') + "\"}]";
  const std::string startTx =
      R"([2,"start","StartTransaction",{"connectorId":1,"idTag":"04A1","meterStart":0,"timestamp":"2030-01-02T03:04:05Z"}])";
  const std::vector<std::pair<std::string, OcppSendKind>> waiting = {
      {startTx, OcppSendKind::Message},
      {R"([2,"stop","StopTransaction",{"transactionId":7,"meterStop":10,"timestamp":"2030-01-02T03:05:05Z"}])",
       OcppSendKind::Message},
      {R"([3,"answer",{"status":"Accepted"}])", OcppSendKind::Answer},
  };
  const std::string boot = R"([2,"boot","BootNotification",{"chargePointVendor":"V","chargePointModel":"M"}])";
  raw_ws::Peer peer;
  peer.set_receive_buffer(256 * 1024);
  set_url(url_of(peer));
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(wait_until([&] { return connected(peer); }));
    const int connections = peer.connections();
    log_in();
    const uint64_t lost = ocpp_connection_number();
    peer.stall_after_data_frames(1);
    ASSERT_EQ(sendOcppMessage(cut), OCPP_SEND_QUEUED);
    for (const auto& [text, kind] : waiting) ASSERT_EQ(sendOcppMessage(text, kind, lost), OCPP_SEND_QUEUED);
    ASSERT_TRUE(wait_until([&] { return peer.stalled(); }));
    const size_t seen = peer.frames().size();  // the stalled peer reads no further
    EXPECT_TRUE(webSocketSendPending());
    g_log.emplace();
    c.end(peer);
    EXPECT_TRUE(wait_until([] { return logged("4 texts left unsent by the connection dropped"); }));
    if (c.restore) {
      EXPECT_FALSE(webSocketSendPending());
      EXPECT_LT(ocpp_session_state.load(), OCPP_BOOTING);
      peer.drop_connection();  // the peer no longer waits on the connection the station left
      c.restore();
    }
    ASSERT_TRUE(wait_until([&] { return peer.connections() == connections + 1 && connected(peer); }, 10s));
    // The session's log-in: its BootNotification goes, its other CALLs wait
    // for the acceptance, the answers of this connection go, the late one
    // of the lost connection does not.
    EXPECT_EQ(ocpp_connection_number(), lost + 1) << "each connection its number";
    EXPECT_EQ(sendOcppMessage(startTx), OCPP_SEND_NOT_LOGGED_IN);
    ASSERT_EQ(sendOcppMessage(boot, OcppSendKind::BeforeLogin), OCPP_SEND_QUEUED);
    EXPECT_EQ(sendOcppMessage(R"([3,"lost",{}])", OcppSendKind::Answer, lost), OCPP_SEND_CONNECTION_ENDED);
    ASSERT_EQ(sendOcppMessage(R"([3,"late",{}])", OcppSendKind::Answer, ocpp_connection_number()), OCPP_SEND_QUEUED);
    std::vector<raw_ws::Frame> fresh;
    ASSERT_TRUE(wait_until([&] {
      const auto frames = peer.frames();
      fresh.assign(frames.begin() + static_cast<std::ptrdiff_t>(seen), frames.end());
      std::erase_if(fresh, [](const raw_ws::Frame& f) { return f.opcode >= raw_ws::kClose; });
      return fresh.size() >= 2;
    }));
    ASSERT_EQ(fresh.size(), 2u);
    EXPECT_EQ(fresh[0].opcode, raw_ws::kText);
    EXPECT_TRUE(fresh[0].fin);
    EXPECT_EQ(fresh[0].payload, boot);
    EXPECT_EQ(fresh[1].payload, R"([3,"late",{}])");
  }
}

TEST_F(Transport, DisconnectedTextsAreRefused) {
  ocpp_session_state = OCPP_DISCONNECTED;
  EXPECT_EQ(sendOcppMessage("[2,\"x\",\"Heartbeat\",{}]"), OCPP_SEND_NOT_CONNECTED);
  EXPECT_TRUE(logged("Not connected, outgoing message was dropped"));
  EXPECT_FALSE(webSocketSendPending());
}

TEST_F(Transport, NoAttemptUntilTheNetworkIsReady) {
  struct Case {
    const char* what;
    std::function<void()> breakIt;
    std::function<void()> mendIt;
  };
  const std::vector<Case> cases = {
      {"OCPP off", [] { set_net_type(0); }, [] { set_net_type(1); }},
      {"network not connected", [] { NetState = kNetAcquiring; }, [] { NetState = kNetConnected; }},
      {"coprocessor link words zero", [] { set_link_word(0); }, [] { set_link_word(1); }},
      {"default route on wwan0", [this] { write_routes({{"eth2", 0, 0x3, 20}, {"wwan0", 0, 0x3, 10}}); },
       [this] { write_routes({{"eth2", 0, 0x3, 10}}); }},
      {"equal metrics", [this] { write_routes({{"eth2", 0, 0x3, 10}, {"wwan0", 0, 0x3, 10}}); },
       [this] { write_routes({{"eth2", 0, 0x3, 10}}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    raw_ws::Peer peer;
    set_url(url_of(peer));
    c.breakIt();
    size_t attemptsBefore = count_lines("Connection attempt");
    start();
    EXPECT_FALSE(wait_until([&] { return peer.connections() > 0; }, 400ms));
    EXPECT_EQ(count_lines("Connection attempt"), attemptsBefore);
    c.mendIt();
    EXPECT_TRUE(wait_until([&] { return connected(peer); }));
    vTaskDelete(&task_);
  }
}

TEST_F(Transport, ServicingEndsWhenTheRouteOrTheModeMoves) {
  struct Case {
    const char* what;
    std::function<void()> moveIt;
    std::function<void()> restore;
  };
  const std::vector<Case> cases = {
      {"route moved to wwan0", [this] { write_routes({{"eth2", 0, 0x3, 20}, {"wwan0", 0, 0x3, 5}}); },
       [this] { write_routes({{"eth2", 0, 0x3, 10}}); }},
      {"mode changed", [] { set_net_type(2); }, [] { set_net_type(1); }},
      {"network lost", [] { NetState = kNetNoCable; }, [] { NetState = kNetConnected; }},
  };
  raw_ws::Peer peer;
  set_url(url_of(peer));
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(wait_until([&] { return connected(peer); }));
    int connections = peer.connections();
    c.moveIt();
    EXPECT_TRUE(wait_until([&] { return !peer.connected(); }));
    EXPECT_EQ(ocpp_session_state.load(), OCPP_DISCONNECTED);
    c.restore();
    EXPECT_TRUE(wait_until([&] { return peer.connections() == connections + 1 && connected(peer); }));
  }
}

TEST_F(Transport, ABadUrlEndsTheThreadForGood) {
  for (const char* url : {"http://x/", "ftp://192.0.2.10/", "ws://192.0.2.10:port/"}) {
    SCOPED_TRACE(url);
    set_url(url);
    size_t exits = count_lines("Client thread exiting");
    start();
    ASSERT_TRUE(wait_until([&] { return g_threadEnded.load(); }));
    EXPECT_EQ(count_lines("Client thread exiting"), exits + 1);
    EXPECT_EQ(count_lines("Failed to parse server URL"), exits + 1);
    vTaskDelete(&task_);
  }
  EXPECT_EQ(count_lines("URL must start with ws:// or wss://"), 2u);
  EXPECT_EQ(count_lines("Connection attempt"), 0u);
}

TEST_F(Transport, ThreeAttemptsAPauseAndANewRoundUntilThePeerIsBack) {
  uint16_t port = 0;
  {
    raw_ws::Peer probe;  // a port that nothing listens on once it is gone
    port = probe.port();
  }
  set_url("ws://127.0.0.1:" + std::to_string(port) + "/ocpp/");
  options_.timings.failureReminderMs = 0;  // each later round reminds
  start();
  ASSERT_TRUE(wait_until([&] { return count_lines("Still no connection to the OCPP server") >= 1; }));
  std::vector<std::string> sequence;
  for (const auto& line : g_log->lines()) {
    for (const char* key : {"Connection attempt", "Retrying in", "Unable to connect to server", "Still no connection"}) {
      if (line.find(key) != std::string::npos) sequence.push_back(line.substr(line.find(" - ") + 3));
    }
  }
  const std::vector<std::string> expected = {
      "Connection attempt 1/3...", "Retrying in 0 seconds", "Connection attempt 2/3...",
      "Retrying in 0 seconds",     "Connection attempt 3/3...", "Unable to connect to server",
      "Retrying in 10 seconds...", "Still no connection to the OCPP server: 6 attempts failed (the last: "};
  ASSERT_GE(sequence.size(), expected.size());
  sequence.resize(expected.size());
  EXPECT_TRUE(sequence.back().starts_with(expected.back())) << sequence.back();
  sequence.back() = expected.back();
  EXPECT_EQ(sequence, expected) << "the second round is not logged but for its reminder";
  EXPECT_TRUE(logged("[WARN]") && logged("Connection failed: "));

  raw_ws::Peer peer(port);
  EXPECT_TRUE(wait_until([&] { return connected(peer); }));
  EXPECT_TRUE(wait_until([&] { return logged("Connection established after "); }));
}

// Rounds against a ws:// URL, failing and then connecting, run in the
// thread's one libwebsockets context (the TLS library's data slots are
// claimed once, not once a round) and read no CA bundle: neither the
// station's nor the machine's default one.
TEST_F(Transport, AWsUrlReadsNoCaBundleAndItsRoundsShareOneContext) {
  testing_support::OpenWatch reads;
  ASSERT_TRUE(reads.watch(bundle_path()));
  ASSERT_TRUE(reads.watch(machine_bundle_path()));
  uint16_t port = 0;
  {
    raw_ws::Peer probe;  // a port that nothing listens on once it is gone
    port = probe.port();
  }
  set_url("ws://127.0.0.1:" + std::to_string(port) + "/ocpp/");
  options_.timings.failureReminderMs = 0;  // each later round reminds
  const int slotBefore = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  start();
  ASSERT_TRUE(wait_until([&] { return count_lines("Still no connection to the OCPP server") >= 2; }))
      << "three rounds";
  raw_ws::Peer peer(port);
  ASSERT_TRUE(wait_until([&] { return connected(peer); }));
  const int slotAfter = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  CRYPTO_free_ex_index(CRYPTO_EX_INDEX_SSL, slotBefore);
  CRYPTO_free_ex_index(CRYPTO_EX_INDEX_SSL, slotAfter);
  EXPECT_EQ(slotAfter - slotBefore, 2) << "one slot claimed by the thread between the test's two";
  EXPECT_EQ(reads.opens(), 0);
}

// A listener that takes each connection and closes it at once, counting
// them: every attempt fails, fast.
class ClosingListener {
 public:
  ClosingListener() {
    fd_ = testing_support::loopback_socket(port_, 8);
    EXPECT_GE(fd_, 0);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        ::close(client);
        ++accepted_;
      }
    });
  }
  ~ClosingListener() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Rounds that keep failing are a state that lasts: its first round is
// logged, the next ones are not, but for a reminder at most once per
// reminder interval.
TEST_F(Transport, RoundsThatKeepFailingAreLoggedOnceThenOnlyReminded) {
  ClosingListener listener;
  set_url("ws://127.0.0.1:" + std::to_string(listener.port()) + "/ocpp/");
  start();
  ASSERT_TRUE(wait_until([&] { return listener.accepted() >= 4 * 3; })) << "four rounds";
  for (const char* line : {"Starting connection to OCPP server", "Connection host:", "Connection attempt 1/3...",
                           "Unable to connect to server", "Retrying in 10 seconds..."}) {
    EXPECT_EQ(count_lines(line), 1u) << line;
  }
  EXPECT_LE(count_lines("Connection failed: "), 3u);
  EXPECT_EQ(count_lines("Still no connection"), 0u) << "no reminder within the minute";
}
// A connection lost is told once ("Connection lost"); the rounds that
// reconnect are quiet from the first, told only by the reminder, until
// the connection is back.
TEST_F(Transport, RoundsAfterALostConnectionAreToldOnlyByTheReminder) {
  uint16_t port = 0;
  auto peer = std::make_unique<raw_ws::Peer>();
  port = peer->port();
  set_url(url_of(*peer));
  options_.timings.failureReminderMs = 500;
  start();
  ASSERT_TRUE(wait_until([&] { return connected(*peer); }));
  g_log.emplace();
  peer.reset();  // the central system's host goes, and its port with it
  ASSERT_TRUE(wait_until([] { return logged("Connection lost"); }));
  ASSERT_TRUE(wait_until([] { return count_lines("Still no connection to the OCPP server: ") >= 2; }, 30s))
      << "two rounds at least";
  for (const char* line : {"Starting connection to OCPP server", "Connection host:", "Connection attempt",
                           "Connection failed: ", "Unable to connect to server", "Retrying in"}) {
    EXPECT_EQ(count_lines(line), 0u) << line;
  }
  EXPECT_EQ(count_lines("Connection lost"), 1u);
  raw_ws::Peer back(port);
  EXPECT_TRUE(wait_until([&] { return connected(back); }));
  EXPECT_TRUE(wait_until([] { return logged("Connection established after "); }));
}

TEST_F(Transport, AnAttemptWithoutAnAnswerTimesOut) {
  // A listener that never accepts: TCP connects, the upgrade gets no answer.
  uint16_t port = 0;
  const int fd = testing_support::loopback_socket(port, 8);
  ASSERT_GE(fd, 0);
  set_url("ws://127.0.0.1:" + std::to_string(port) + "/ocpp/");
  options_.timings.attemptMs = 300;
  start();
  EXPECT_TRUE(wait_until([] { return logged("Unable to connect to server"); }));
  EXPECT_EQ(count_lines("Connection timed out"), 3u);
  EXPECT_NE(ocpp_session_state.load(), OCPP_BOOTING);
  vTaskDelete(&task_);
  ::close(fd);
}

TEST_F(Transport, StoppingTheThreadIsPrompt) {
  raw_ws::Peer peer;
  set_url(url_of(peer));
  // The wait in poll is a minute: only the stop's wake-up ends it in time
  // (a deadline that holds on a loaded machine).
  options_.timings.serviceMs = 60000;
  start();
  ASSERT_TRUE(wait_until([&] { return connected(peer); }));
  auto before = std::chrono::steady_clock::now();
  vTaskDelete(&task_);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  EXPECT_EQ(ocpp_session_state.load(), OCPP_DISCONNECTED);
  EXPECT_TRUE(wait_until([&] { return !peer.connected(); }));
}

// Each way a connection ends is logged as what happened: the station's own
// close at INFO, the central system's close and a lost link at WARN; none
// of them is an ERR.
TEST_F(Transport, EachWayAConnectionEndsIsLoggedAsWhatHappened) {
  struct Case {
    const char* name;
    std::function<void(raw_ws::Peer&)> end;
    const char* level;
    const char* text;
  };
  const std::string goingAway("\x03\xE8going away", 12);  // 1000
  const Case cases[] = {
      {"the central system closes", [&](raw_ws::Peer& peer) { peer.send_frame(raw_ws::kClose, goingAway); }, "[WARN]",
       "Connection closed by the central system (1000)"},
      {"the link is lost", [](raw_ws::Peer& peer) { peer.drop_connection(); }, "[WARN]", "Connection lost"},
      {"the station stops", [&](raw_ws::Peer&) { vTaskDelete(&task_); }, "[INFO]",
       "Connection closed by the station (1001)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    raw_ws::Peer peer;
    set_url(url_of(peer));
    start();
    ASSERT_TRUE(wait_until([&] { return connected(peer); }));
    g_log.emplace();
    c.end(peer);
    const std::string text = std::string(" - ") + c.text;
    ASSERT_TRUE(wait_until([&] { return logged(text); })) << c.text;
    vTaskDelete(&task_);
    std::vector<std::string> ends;
    for (const std::string& line : g_log->lines()) {
      if (line.find("[ERR]") != std::string::npos) ADD_FAILURE() << line;
      if (line.ends_with(text)) ends.push_back(line);
    }
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_NE(ends[0].find(c.level), std::string::npos) << ends[0];
  }
}

#ifndef NDEBUG
TEST(TransportThreads, OnlyTheServiceThreadMayRunTheCallback) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_FALSE(on_ocpp_service_thread());
  EXPECT_DEATH(callback_ocpp(nullptr, LWS_CALLBACK_CLIENT_RECEIVE_PONG, nullptr, nullptr, 0),
               "on_ocpp_service_thread");
}
#endif

// TLS: a test CA made with openssl at test time, put in the sandbox's CA bundle.
class TransportTls : public Transport {
 protected:
  void SetUp() override {
    Transport::SetUp();
    for (const auto& [name, host, byCa] : {std::tuple{"good", "localhost", true},
                                           std::tuple{"otherhost", "other.example", true},
                                           std::tuple{"selfsigned", "localhost", false}}) {
      const testing_support::TestCa::Files issued = ca_.issue(name, host, byCa);
      files_[name] = {issued.certificate, issued.key};
    }
    ca_.install_bundle(root_.path());
    // A CA that only the machine's default bundle trusts.
    const testing_support::TestCa::Files issued = machineCa_.issue("bymachine", "localhost");
    files_["bymachine"] = {issued.certificate, issued.key};
    std::filesystem::copy_file(machineCa_.certificate(), machine_bundle_path(),
                               std::filesystem::copy_options::overwrite_existing);
  }

  raw_ws::TlsFiles files(const std::string& name) { return files_.at(name); }

  testing_support::TestCa ca_;
  testing_support::TestCa machineCa_;
  std::map<std::string, raw_ws::TlsFiles> files_;
};

TEST_F(TransportTls, APeerCertifiedByTheBundleConnects) {
  auto tls = files("good");
  raw_ws::Peer peer(0, &tls);
  set_url(url_of(peer, "localhost", "wss"));
  start();
  ASSERT_TRUE(wait_until([&] { return connected(peer); }));
  EXPECT_TRUE(peer.request().starts_with("GET /ocpp/CP1 HTTP/1.1\r\n"));
  ASSERT_EQ(sendOcppMessage(std::string(3000, 'y'), OcppSendKind::BeforeLogin), OCPP_SEND_QUEUED);
  EXPECT_TRUE(wait_until([&] { return peer.messages().size() == 1; }));
}

TEST_F(TransportTls, AnUnknownIssuerOrAWrongHostIsRefused) {
  struct Case {
    const char* certificate;
    const char* why;  // the library's reason, logged beside the failure
  };
  for (const Case& c : {Case{"selfsigned", "SSL error: self-signed certificate"},
                        Case{"otherhost", "SSL error: hostname mismatch"},
                        Case{"bymachine", "SSL error: unable to get local issuer certificate"}}) {
    SCOPED_TRACE(c.certificate);
    auto tls = files(c.certificate);
    raw_ws::Peer peer(0, &tls);
    set_url(url_of(peer, "localhost", "wss"));
    size_t failures = count_lines("Connection failed: ");
    start();
    ASSERT_TRUE(wait_until([&] { return count_lines("Connection failed: ") > failures; }));
    EXPECT_FALSE(wait_until([&] { return ocpp_session_state.load() == OCPP_BOOTING; }, 300ms));
    EXPECT_EQ(peer.connections(), 0);
    EXPECT_TRUE(logged(c.why));
    vTaskDelete(&task_);
  }
}

// The bundle is read once while it stays the same, however many rounds
// fail; a bundle changed between rounds counts from the next one.
TEST_F(TransportTls, AChangedBundleIsTrustedFromTheNextRound) {
  testing_support::OpenWatch reads;
  ASSERT_TRUE(reads.watch(bundle_path()));
  auto tls = files("bymachine");
  raw_ws::Peer peer(0, &tls);
  set_url(url_of(peer, "localhost", "wss"));
  options_.timings.failureReminderMs = 0;  // each later round reminds
  start();
  ASSERT_TRUE(wait_until([&] { return count_lines("Still no connection to the OCPP server") >= 2; }))
      << "three rounds";
  EXPECT_EQ(reads.opens(), 1);
  EXPECT_EQ(peer.connections(), 0);

  const std::string both = bundle_path() + ".new";
  std::filesystem::copy_file(ca_.certificate(), both);
  std::ofstream(both, std::ios::app) << std::ifstream(machineCa_.certificate()).rdbuf();
  std::filesystem::rename(both, bundle_path());
  EXPECT_TRUE(wait_until([&] { return connected(peer); }));
}

// A URL changed while the station runs counts from the next round, also
// from ws:// to wss:// in the same context: client TLS is set up then.
TEST_F(TransportTls, AUrlChangedToWssCountsFromTheNextRound) {
  uint16_t closed = 0;
  const UniqueFd refusing(testing_support::loopback_socket(closed, 0));  // refuses every connection
  ASSERT_TRUE(refusing.valid());
  set_url("ws://127.0.0.1:" + std::to_string(closed) + "/ocpp/");
  start();
  ASSERT_TRUE(wait_until([] { return logged("Unable to connect to server"); }));
  auto tls = files("good");
  raw_ws::Peer peer(0, &tls);
  set_url(url_of(peer, "localhost", "wss"));
  EXPECT_TRUE(wait_until([&] { return connected(peer); }));
}

}  // namespace
