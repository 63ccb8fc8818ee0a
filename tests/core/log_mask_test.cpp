#include "core/log_mask.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/logger.h"

namespace {

TEST(LogMask, HidesCardIdsAndSecretsAndKeepsTheShape) {
  struct Case {
    const char* text;
    const char* masked;
  };
  const std::vector<Case> cases = {
      {R"([2,"1","Authorize",{"idTag":"04A1B2C3"}])", R"([2,"1","Authorize",{"idTag":"***"}])"},
      {R"({"idTagInfo":{"status":"Accepted","parentIdTag":"P1"}})",
       R"({"idTagInfo":{"status":"Accepted","parentIdTag":"***"}})"},
      {R"({"idTag" : "a\"b","x":1})", R"({"idTag" : "***","x":1})"},
      {R"({"status":"idTag"})", R"({"status":"idTag"})"},
      {R"({"idTag":5})", R"({"idTag":5})"},
      {R"({"idTag":"unterminated)", R"({"idTag":"***)"},
      {R"({"idTag":"cut)" " and the rest of the line", R"({"idTag":"***)"},
      {R"({"type":"get_basic","passwd":"vuzuza","OpeartorPwd":"590318","user":"u"})",
       R"({"type":"get_basic","passwd":"***","OpeartorPwd":"***","user":"u"})"},
      {R"({"Password":"x","apiKey":"k","sessionToken":"t","clientSecret":"s"})",
       R"({"Password":"***","apiKey":"***","sessionToken":"***","clientSecret":"***"})"},
      {R"([2,"c","ChangeConfiguration",{"key":"AuthorizationKey","value":"0011AABB"}])",
       R"([2,"c","ChangeConfiguration",{"key":"AuthorizationKey","value":"***"}])"},
      {R"({"configurationKey":[{"value":"s3cr3t","readonly":false,"key":"AuthorizationKey"},)"
       R"({"key":"HeartbeatInterval","readonly":false,"value":"300"}],"unknownKey":["Foo"]})",
       R"({"configurationKey":[{"value":"***","readonly":false,"key":"AuthorizationKey"},)"
       R"({"key":"HeartbeatInterval","readonly":false,"value":"300"}],"unknownKey":["Foo"]})"},
      {R"({"key":"HeartbeatInterval","value":"300"})", R"({"key":"HeartbeatInterval","value":"300"})"},
      {R"([2,"g1","GetDiagnostics",{"location":"ftp://diag:p@ss@127.0.0.1:2121/up"}])",
       R"([2,"g1","GetDiagnostics",{"location":"ftp://***@127.0.0.1:2121/up"}])"},
      {R"({"data":"https://u:pw@h/V2.bin","vendorId":"Disp_Update"} and http://h/a@b)",
       R"({"data":"https://***@h/V2.bin","vendorId":"Disp_Update"} and http://h/a@b)"},
      {"no quotes at all", "no quotes at all"},
      {R"(a "quoted" word)", R"(a "quoted" word)"},
  };
  for (const Case& c : cases) EXPECT_EQ(mask_log_text(c.text), c.masked) << c.text;
}

// A URL's user and password never reach a log line, wherever the URL sits.
TEST(LogMask, HidesTheUserAndPasswordOfEveryUrl) {
  struct Case {
    const char* text;
    const char* masked;
  };
  const std::vector<Case> cases = {
      {R"([2,"g","GetDiagnostics",{"location":"ftp://diag:S3cret!@10.0.0.5/up/","retries":1}])",
       R"([2,"g","GetDiagnostics",{"location":"ftp://***@10.0.0.5/up/","retries":1}])"},
      {R"({"location":"ftp:\/\/diag:S3cret@h:21\/up"})", R"({"location":"ftp:\/\/***@h:21\/up"})"},
      {"upload to ftp://u:p@h/a and sftp://x@y:22 done", "upload to ftp://***@h/a and sftp://***@y:22 done"},
      {"ftp://a:b@c@host/x", "ftp://***@host/x"},
      {"to ftp://://x:pw@y:22 done", "to ftp://***@y:22 done"},
      {"to http://://x:pw@y:22 done", "to http://://***@y:22 done"},
      {"ftp://u:a/b@h/x", "ftp://***@h/x"},
      {"http://only-host/a@b?x=@", "http://only-host/a@b?x=@"},
      {"ws://127.0.0.1:9000/ocpp/CP1", "ws://127.0.0.1:9000/ocpp/CP1"},
      {"a path/with/slashes and user@mail", "a path/with/slashes and user@mail"},
      {R"({"url":"http://u:pw@h","idTag":"T1"})", R"({"url":"http://***@h","idTag":"***"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(mask_log_text(c.text), c.masked) << c.text;
  EXPECT_EQ(url_for_log("ftp://user:secret@h/fw.bin"), "ftp://***@h/fw.bin");
  EXPECT_EQ(url_for_log("user:pw@h/p"), "***@h/p");
  EXPECT_EQ(url_for_log("h/p@q"), "h/p@q");
}

TEST(LogMask, EveryLogLineIsMasked) {
  const uint32_t mark = log_ring_sequence();
  LOGI("sent %s", R"([2,"1","StartTransaction",{"connectorId":1,"idTag":"04A1B2C3","meterStart":0}])");
  char buffer[4096];
  log_read_since(mark, buffer, sizeof buffer);
  std::string line(buffer);
  EXPECT_EQ(line.find("04A1B2C3"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("idTag":"***","meterStart":0)"), std::string::npos) << line;

  // A URL with its user and password, without any quote around it, at every level.
  for (int level : {LOG_ERR, LOG_INFO, LOG_DEBUG}) {
    const uint32_t before = log_ring_sequence();
    LOG_AT(level, "diagnostics to %s", "ftp://diag:S3cret@10.0.0.5/up/");
    log_read_since(before, buffer, sizeof buffer);
    line = buffer;
    EXPECT_EQ(line.find("S3cret"), std::string::npos) << line;
    EXPECT_EQ(line.find("diag:"), std::string::npos) << line;
    EXPECT_NE(line.find("diagnostics to ftp://***@10.0.0.5/up/"), std::string::npos) << line;
  }
}

}  // namespace
