#include "ocpp/server_url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

TEST(ServerUrl, SplitsWsAndWssUrls) {
  struct Case {
    const char* url;
    const char* address;
    int port;
    int tlsFlags;
    const char* path;
    const char* host;
  };
  // Without an explicit port, ws gets 80 and wss gets 443, and the Host text then carries no port.
  // A query with no path is given a leading "/", so "?id=CP1" becomes "/?id=CP1".
  const std::vector<Case> cases = {
      {"wss://192.0.2.10:9443/ocpp/", "192.0.2.10", 9443, kOcppTlsFlags, "/ocpp/", "192.0.2.10:9443"},
      {"ws://192.0.2.10", "192.0.2.10", 80, 0, "/", "192.0.2.10"},
      {"wss://cs.example.com/ocpp/CP1", "cs.example.com", 443, kOcppTlsFlags, "/ocpp/CP1", "cs.example.com"},
      {"ws://127.0.0.1:8180/steve/websocket/CentralSystemService/CP1", "127.0.0.1", 8180, 0,
       "/steve/websocket/CentralSystemService/CP1", "127.0.0.1:8180"},
      {"ws://cs.example.com:8080?id=CP1", "cs.example.com", 8080, 0, "/?id=CP1", "cs.example.com:8080"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    ServerAddress parsed;
    ASSERT_EQ(parse_server_url(c.url, &parsed), 0);
    EXPECT_EQ(parsed.address, c.address);
    EXPECT_EQ(parsed.port, c.port);
    EXPECT_EQ(parsed.tlsFlags, c.tlsFlags);
    EXPECT_EQ(parsed.path, c.path);
    EXPECT_EQ(parsed.host, c.host);
  }
}

TEST(ServerUrl, RefusesOtherSchemesAndBrokenAuthorities) {
  struct Case {
    const char* url;
    const char* logLine;
  };
  const std::vector<Case> cases = {
      {"http://x/", "URL must start with ws:// or wss://"},
      {"WS://x/", "URL must start with ws:// or wss://"},
      {"", "URL must start with ws:// or wss://"},
      {"ws://x:port/", "Invalid port in server URL"},
      {"ws://x:70000/", "Invalid port in server URL"},
      {"ws://x:/", "Invalid port in server URL"},
      {"ws:///ocpp/", "Server URL has no host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    ServerAddress parsed;
    // The preset 1234 shows that a refused URL writes nothing into the output record, not even a
    // partly parsed port.
    parsed.port = 1234;
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse_server_url(c.url, &parsed), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[ERR]"), std::string::npos) << err;
    EXPECT_NE(err.find(c.logLine), std::string::npos) << err;
    EXPECT_EQ(parsed.port, 1234);  // left as it was
  }
  ServerAddress parsed;
  // A null URL and a null output record are both refused with -1.
  EXPECT_EQ(parse_server_url(nullptr, &parsed), -1);
  EXPECT_EQ(parse_server_url("ws://x/", nullptr), -1);
}

TEST(ServerUrl, LogsTheParsedAddress) {
  ServerAddress parsed;
  testing_support::CapturedStderr capturedErr;
  ASSERT_EQ(parse_server_url("ws://192.0.2.10:9000/ocpp/CP1", &parsed), 0);
  EXPECT_NE(capturedErr.take().find(
                "[INFO] src/ocpp/server_url.cpp:parse_server_url:"),
            std::string::npos);
}

TEST(ServerUrl, ChargeIdIsPercentEncodedOutsideUnreservedCharacters) {
  struct Case {
    const char* id;
    const char* encoded;
  };
  // Only letters, digits and "-._~" pass unchanged; every other byte becomes %XX in upper-case
  // hex. A two-byte UTF-8 character therefore becomes two escapes, and "%" itself becomes "%25".
  const std::vector<Case> cases = {
      {"CP1", "CP1"},
      {"ACTSRU-VANTIS", "ACTSRU-VANTIS"},
      {"a.b_c~d", "a.b_c~d"},
      {"CP 1/x?y#z", "CP%201%2Fx%3Fy%23z"},
      {"100%", "100%25"},
      {"\xC3\xA9", "%C3%A9"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(percent_encode_id(c.id), c.encoded) << c.id;
}

TEST(ServerUrl, TheUrlIsTheBackendUrlFollowedByTheEncodedId) {
  EXPECT_EQ(build_server_url("ws://127.0.0.1:9000/ocpp/", "CP1", 256), "ws://127.0.0.1:9000/ocpp/CP1");
  EXPECT_EQ(build_server_url("ws://h/ocpp/", "a/b", 256), "ws://h/ocpp/a%2Fb");
  // Cut to the 256-byte record field.
  std::string longUrl = "ws://h/" + std::string(300, 'p');
  EXPECT_EQ(build_server_url(longUrl, "CP1", 256).size(), 255u);
}

TEST(ServerUrl, ALoggedUrlShowsNoUserOrPassword) {
  // The user part before "@" in the authority becomes "***", even when no scheme is present. An
  // "@" after the first "/" of the path is left as it is.
  const std::pair<const char*, const char*> cases[] = {
      {"ftp://user:secret@h/fw.bin", "ftp://***@h/fw.bin"},
      {"wss://u:p@host:443/ocpp/", "wss://***@host:443/ocpp/"},
      {"http://h/a@b", "http://h/a@b"},  // an "@" in the path is no user
      {"ws://127.0.0.1:9000/ocpp/", "ws://127.0.0.1:9000/ocpp/"},
      {"user:pw@h", "***@h"},
      {"", ""},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(url_for_log(url), shown) << url;
}
