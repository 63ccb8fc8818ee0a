#include "core/logger.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "core/utf8.h"

namespace {

const std::regex kLinePattern(
    R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[(ERR|WARN|NOTICE|INFO|DEBUG)\] [^:]+:[^:]+:\d+ - .*$)");

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Each case starts on an empty ring and leaves one behind.
class LogRing : public testing::Test {
 protected:
  void SetUp() override { log_ring_reset(); }
  void TearDown() override { log_ring_reset(); }
};

}  // namespace

TEST(Logger, LineFormatAndLevelNames) {
  struct Case {
    int level;
    const char* name;
  } cases[] = {{1, "ERR"}, {2, "WARN"}, {3, "NOTICE"}, {4, "INFO"}, {5, "DEBUG"}, {0, "DEBUG"}, {9, "DEBUG"}};
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    log_write(c.level, "src/module", "function", 42, "value=%d", 7);
    std::string line = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n');
    line.pop_back();
    EXPECT_TRUE(std::regex_match(line, kLinePattern)) << line;
    EXPECT_NE(line.find(std::string(" [") + c.name + "] src/module:function:42 - value=7"),
              std::string::npos)
        << line;
  }
}

TEST(Logger, LinesAboveTheSetLevelAreDropped) {
  struct Case {
    int set;        // the level set
    int effective;  // the level in force
  } cases[] = {{LOG_ERR, LOG_ERR}, {LOG_WARN, LOG_WARN}, {LOG_INFO, LOG_INFO}, {LOG_DEBUG, LOG_DEBUG},
               {0, LOG_INFO}, {6, LOG_INFO}, {255, LOG_INFO}};
  for (const auto& c : cases) {
    log_set_level(c.set);
    EXPECT_EQ(log_level(), c.effective) << c.set;
    for (int level : {1, 2, 3, 4, 5, 0, 9}) {
      const uint32_t before = log_ring_sequence();
      testing::internal::CaptureStderr();
      log_write(level, "p", "f", 1, "line");
      const bool written = !testing::internal::GetCapturedStderr().empty();
      const int named = level >= LOG_ERR && level <= LOG_DEBUG ? level : LOG_DEBUG;
      EXPECT_EQ(written, named <= c.effective) << "set " << c.set << ", line at " << level;
      EXPECT_EQ(log_ring_sequence() != before, written) << "the ring holds what is written";
    }
  }
  log_set_level(LOG_DEBUG);
}

TEST(Logger, MacroPassesRepositoryPathAndFunction) {
  testing::internal::CaptureStderr();
  LOGI("hello");
  std::string line = testing::internal::GetCapturedStderr();
  EXPECT_NE(line.find("[INFO] tests/core/logger_test.cpp:TestBody:"), std::string::npos) << line;
}

TEST(Logger, TruncationLimits) {
  std::string message(3000, 'm');
  testing::internal::CaptureStderr();
  log_write(LOG_INFO, "p", "f", 1, "%s", message.c_str());
  std::string line = testing::internal::GetCapturedStderr();
  line.pop_back();
  EXPECT_EQ(line.size() - line.find(" - ") - 3, 1727u);

  std::string path(1000, 'p');
  testing::internal::CaptureStderr();
  log_write(LOG_INFO, path.c_str(), "f", 1, "%s", message.c_str());
  line = testing::internal::GetCapturedStderr();
  EXPECT_EQ(line.size(), 2047u + 1);
  char ring[4096];
  uint32_t latest = log_ring_sequence();
  log_read_since(latest - 1, ring, sizeof ring);
  EXPECT_EQ(std::string(ring).size(), 2047u);
}

TEST(Logger, LineBreaksInAMessageCannotForgeLines) {
  testing::internal::CaptureStderr();
  log_write(LOG_WARN, "p", "f", 1, "idTag=%s", "x\n2026-01-01 00:00:00 [ERR] fake:line:1 - y\r");
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(split_lines(out).size(), 1u);
  EXPECT_NE(out.find("idTag=x\\n2026"), std::string::npos);
  EXPECT_NE(out.find("y\\r"), std::string::npos);
}

// Whatever a message holds, what the logger writes is one whole line: one
// line feed at its end, no carriage return, UTF-8 throughout.
TEST(Logger, EveryLineIsWholeAndUtf8) {
  const std::string cut(kLogMessageSize - 2, 'a');  // a 3-byte character cut after its first byte
  const std::string longPath(kLogLineSize - 40, 'p');
  struct Case {
    const char* name;
    std::string path;
    std::string message;
    const char* kept;  // what the line holds of it
  } cases[] = {
      {"carriage return at the end", "p", "send order data-----\r", "send order data-----\\r"},
      {"CR LF at the end", "p", "\xe7\xac\xac\xe4\xb8\x80\r\n", "\xe7\xac\xac\xe4\xb8\x80\\r\\n"},
      {"not UTF-8 (GBK)", "p", "\xb9\xca\xd5\xcf\xb1\xed Error_Record_Table", "? Error_Record_Table"},
      {"a character cut by the message's limit", "p", cut + "\xe6\x95\x85", "aaaa?"},
      {"a character cut by the line's limit", longPath, "\xe6\x95\x85\xe6\x95\x85\xe6\x95\x85\xe6\x95\x85", ""},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    log_write(LOG_WARN, c.path.c_str(), "f", 1, "%s", c.message.c_str());
    const std::string out = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(out.empty()) << c.name;
    EXPECT_EQ(out.find('\n'), out.size() - 1) << c.name;
    EXPECT_EQ(out.find('\r'), std::string::npos) << c.name;
    EXPECT_TRUE(is_utf8(out)) << c.name;
    EXPECT_NE(out.find(c.kept), std::string::npos) << c.name << ": " << out;
  }
}

TEST_F(LogRing, FirstLineHasSequenceOne) {
  testing::internal::CaptureStderr();
  log_write(LOG_INFO, "p", "f", 1, "first");
  testing::internal::GetCapturedStderr();
  char buffer[8192];
  EXPECT_EQ(log_read_since(0, buffer, sizeof buffer), 1u);
  EXPECT_NE(std::string(buffer).find("- first"), std::string::npos);
}

TEST_F(LogRing, KeepsNewest128AndReadsWhatIsNew) {
  for (int i = 1; i <= 130; ++i) {
    log_ring_append(("line " + std::to_string(i)).c_str());
  }
  EXPECT_EQ(log_ring_sequence(), 130u);
  std::vector<char> buffer(kLogRingLines * kLogLineSize);
  EXPECT_EQ(log_read_since(0, buffer.data(), buffer.size()), 130u);
  auto lines = split_lines(buffer.data());
  ASSERT_EQ(lines.size(), 128u);
  EXPECT_EQ(lines.front(), "line 3");
  EXPECT_EQ(lines.back(), "line 130");

  // Nothing new: nothing copied, the latest number comes back.
  EXPECT_EQ(log_read_since(130, buffer.data(), buffer.size()), 130u);
  EXPECT_STREQ(buffer.data(), "");

  log_ring_append("line 131");
  EXPECT_EQ(log_read_since(130, buffer.data(), buffer.size()), 131u);
  EXPECT_STREQ(buffer.data(), "line 131");

  // A small buffer stops at the first line that does not fit.
  char small[16];
  EXPECT_EQ(log_read_since(127, small, sizeof small), 128u);
  EXPECT_STREQ(small, "line 128");
  // A line that does not fit an empty buffer: nothing copied, latest returned.
  char tiny[4];
  EXPECT_EQ(log_read_since(127, tiny, sizeof tiny), 131u);
  EXPECT_STREQ(tiny, "");
  EXPECT_EQ(log_read_since(5, nullptr, 0), 5u);
}

TEST_F(LogRing, EmptyLineIsIgnoredAndListenerSeesNewLines) {
  static uint32_t heard = 0;
  log_set_listener([](uint32_t seq, const char*) { heard = seq; });
  log_ring_append("");
  log_ring_append(nullptr);
  EXPECT_EQ(log_ring_sequence(), 0u);
  log_ring_append("one");
  EXPECT_EQ(heard, 1u);
  log_set_listener(nullptr);
}
