// Modem answers: serving cell, ICCID, IMSI and the name-server file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "host/sandbox.h"
#include "net/modem_queries.h"
#include "support/test_support.h"

using testing_support::read_file;
using testing_support::TempDir;

namespace {

// One parser case: found is the expected return, and value is the text expected in the buffer when
// found is 1.
struct ReplyCase {
  const char* name;
  const char* reply;
  int found;
  const char* value;
};

}  // namespace

TEST(ModemQueries, IccidIsTakenFromTheQccidLine) {
  const ReplyCase cases[] = {
      {"echo and CR LF", "AT+QCCID\r\r\n+QCCID: 89860012345678901234\r\n\r\nOK\r\n", 1, "89860012345678901234"},
      {"tabs and blanks", "+QCCID:\t  8986001234567890123F \t\r\n", 1, "8986001234567890123F"},
      {"no QCCID line", "AT+QCCID\r\r\nERROR\r\n", 0, ""},
      {"error", "AT+QCCID\r\r\n+CME ERROR: 10\r\n", 0, ""},
      {"empty value", "+QCCID: \r\n", 0, ""},
      // The line is cut by the 59-character window: not taken as a whole ICCID.
      {"cut by the window", "AT+QCCID\r\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n+QCCID: 8986001234567890\r\n", 0, ""},
  };
  for (const auto& c : cases) {
    // The buffer is prefilled with "previous" so that a failed parse is shown to leave it
    // untouched.
    char iccid[30] = "previous";
    EXPECT_EQ(parse_qccid(c.reply, iccid, sizeof iccid), c.found) << c.name;
    EXPECT_STREQ(iccid, c.found ? c.value : "previous") << c.name;
  }
}

// Both a 16-digit and a 4-digit line are refused, which bounds an IMSI at 5 to 15 digits; blanks
// and tabs before the digits are skipped.
TEST(ModemQueries, ImsiIsOnlyALineOfFiveToFifteenDigits) {
  const ReplyCase cases[] = {
      {"echo then IMSI", "AT+CIMI\r\r\n460001234567890\r\n\r\nOK\r\n", 1, "460001234567890"},
      {"leading blanks", "AT+CIMI\r\r\n  \t46000123\r\nOK\r\n", 1, "46000123"},
      {"no SIM", "AT+CIMI\r\r\n+CME ERROR: 10\r\n", 0, ""},
      {"sixteen digits", "AT+CIMI\r\r\n4600012345678901\r\nOK\r\n", 0, ""},
      {"four digits", "AT+CIMI\r\r\n4600\r\nOK\r\n", 0, ""},
      {"ERROR", "ERROR\r\n", 0, ""},
  };
  for (const auto& c : cases) {
    char imsi[30] = "previous";
    EXPECT_EQ(parse_cimi(c.reply, imsi, sizeof imsi), c.found) << c.name;
    EXPECT_STREQ(imsi, c.found ? c.value : "previous") << c.name;
  }
}

TEST(ModemQueries, CsvFieldsLoseTheirQuotes) {
  // Four fields: two quoted, one empty between two commas, and a quoted last field followed by CR
  // LF.
  const char* cursor = "\"NOCONN\",\"LTE\",,\"SEARCH\"\r\n";
  char field[30];
  ASSERT_EQ(next_csv_field(&cursor, field, sizeof field), 0);
  EXPECT_STREQ(field, "NOCONN");
  ASSERT_EQ(next_csv_field(&cursor, field, sizeof field), 0);
  EXPECT_STREQ(field, "LTE");
  // The empty field still counts as a field and returns 0 with an empty string.
  ASSERT_EQ(next_csv_field(&cursor, field, sizeof field), 0);
  EXPECT_STREQ(field, "");
  ASSERT_EQ(next_csv_field(&cursor, field, sizeof field), 0);  // ends at its closing quote
  EXPECT_STREQ(field, "SEARCH");
  // After the closing quote of the last field only CR LF is left, which yields no field, so the
  // call returns -1.
  EXPECT_EQ(next_csv_field(&cursor, field, sizeof field), -1);
  const char* longField = "ABCDEFGHIJ,";
  char small[5];
  // A field longer than the buffer is cut to the buffer's size minus its terminator, here 4
  // letters of 10, and still returns 0.
  ASSERT_EQ(next_csv_field(&longField, small, sizeof small), 0);
  EXPECT_STREQ(small, "ABCD");
}

TEST(ModemQueries, ServingCellOfAnLteCell) {
  QengServingCellRecord cell;
  const char* reply =
      "AT+QENG=\"servingcell\"\r\r\n+QENG: \"servingcell\",\"CONNECTED\",\"LTE\",\"FDD\",460,00,"
      "1A2B3C4,123,1650,3,5,5,1234,-95,-10,-65,15,20\r\n\r\nOK\r\n";
  // The parser reports what it reads on stderr, which is captured to check its lines.
  testing::internal::CaptureStderr();
  ASSERT_EQ(parse_qeng_servingcell(reply, &cell), 0);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("Parsed State: CONNECTED, Enum Value: 3\n"), std::string::npos);
  EXPECT_NE(out.find("Parsed Mode: LTE, Enum Value: 2\n"), std::string::npos);
  EXPECT_NE(out.find("Network Mode Type (TDD/FDD): FDD\n"), std::string::npos);
  EXPECT_EQ(cell.state, QENG_CONNECTED);
  EXPECT_EQ(cell.mode, QENG_LTE);
  EXPECT_STREQ(cell.duplex, "FDD");
  // The first three numbers after the duplex mode fill common: 460, then "00" read as 0, then the
  // cell ID 1A2B3C4 read as hex.
  EXPECT_EQ(cell.common[0], 460);
  EXPECT_EQ(cell.common[1], 0);
  EXPECT_EQ(cell.common[2], 0x1A2B3C4);
  // The eleven numbers after the cell ID fill lte[0] to lte[10]: 123 is lte[0], -95 is lte[6], and
  // the last number, 20, is lte[10].
  EXPECT_EQ(cell.lte[0], 123);
  EXPECT_EQ(cell.lte[6], -95);
  EXPECT_EQ(cell.lte[10], 20);
}

TEST(ModemQueries, ServingCellFieldsThatCannotBeReadKeepTheirValues) {
  QengServingCellRecord cell;
  // gsm[5] lies past the reply's last field, so the preset 77 must survive the parse.
  cell.gsm[5] = 77;
  const char* reply = "+QENG: \"servingcell\",\"NOCONN\",\"GSM\",FFFFFFFF,01,2,3,4,-,7\r\n";
  testing::internal::CaptureStderr();
  ASSERT_EQ(parse_qeng_servingcell(reply, &cell), 0);
  testing::internal::GetCapturedStderr();
  // FFFFFFFF is read as hex into a signed slot, so the test compares it as uint32_t.
  EXPECT_EQ(static_cast<uint32_t>(cell.common[0]), 0xFFFFFFFFu);
  EXPECT_EQ(cell.common[2], 2);
  EXPECT_EQ(cell.gsm[0], 3);
  EXPECT_EQ(cell.gsm[1], 4);
  EXPECT_EQ(cell.gsm[5], 77);
}

TEST(ModemQueries, ServingCellFailures) {
  struct Case {
    const char* reply;
    const char* message;
    // Tells whether the failure comes after the "Parsed Mode" line is printed: the state failures
    // and the missing-header failures stop before it, while a bad mode or a missing TDD/FDD field
    // stop after it.
    bool modeParsed;
  } cases[] = {
      {"OK\r\n", "Error: '+QENG:' not found in the string.", false},
      {"+QENG: \"neighbourcell\",1\r\n", "Error: 'servingcell' not found in the string.", false},
      {"+QENG: \"servingcell\",\"SEARCH\"\r\n\r\nOK\r\n", "Error: Invalid state value.", false},
      {"+QENG: \"servingcell\",\"BUSY\",\"LTE\",\"FDD\",1\r\n", "Error: Invalid state value.", false},
      {"+QENG: \"servingcell\",\"NOCONN\",\"NR5G\",1\r\n", "Error: Invalid network mode value.", true},
      {"+QENG: \"servingcell\",\"NOCONN\",\"LTE\"\r\n", "Error: No network mode type found (TDD/FDD).", true},
  };
  for (const auto& c : cases) {
    QengServingCellRecord cell;
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse_qeng_servingcell(c.reply, &cell), -1) << c.reply;
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find(c.message), std::string::npos) << c.reply << " -> " << out;
    EXPECT_EQ(out.find("Parsed Mode") != std::string::npos, c.modeParsed) << c.reply;
  }
  testing::internal::CaptureStderr();
  // Null input is refused with its own message and does not crash.
  EXPECT_EQ(parse_qeng_servingcell(nullptr, nullptr), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Error: Invalid input parameters."), std::string::npos);
}

class ResolvConfTest : public testing::Test {
 protected:
  void SetUp() override {
    host::set_sandbox_root(dir_.path());
    std::filesystem::create_directories(dir_.path() + "/etc");
    std::ofstream(path()) << "nameserver 192.168.1.1\n";
  }
  std::string path() const { return dir_.path() + "/etc/resolv.conf"; }
  TempDir dir_;
};

TEST_F(ResolvConfTest, NameServersOfTheDataConnection) {
  struct Case {
    const char* reply;
    const char* expected;  // nullptr: the file is left alone
  } cases[] = {
      {"+CGCONTRDP: 1,5,cmnet,10.1.2.3.255.0.0.0,10.1.2.1,10.0.0.1,10.0.0.2\r\nOK\r\n",
       "nameserver 10.0.0.1\nnameserver 10.0.0.2\nnameserver 8.8.8.8\n"},
      {"+CGCONTRDP: 1,5,cmnet,10.1.2.3.255.0.0.0,10.1.2.1,8.8.8.8\r\nOK\r\n", "nameserver 8.8.8.8\n"},
      {"+CGCONTRDP: 1,5,cmnet,10.1.2.3.255.0.0.0,10.1.2.1,8.8.8.8,bad\r\nOK\r\n", "nameserver 8.8.8.8\n"},
      {"+CGCONTRDP: 1,5,cmnet,10.1.2.3.255.0.0.0,10.1.2.1,  9.9.9.9,8.8.8.8\r\n",
       "nameserver 9.9.9.9\nnameserver 8.8.8.8\n"},
      {"+CGCONTRDP: 1,5,\"cmnet\",\"10.1.2.3.255.0.0.0\",\"10.1.2.1\",\"10.0.0.1\",\"10.0.0.2\"\r\n", nullptr},
      {"+CGCONTRDP: 1,5,cmnet,10.1.2.3.255.0.0.0,10.1.2.1,010.000.000.0011\r\n", nullptr},
      {"+CGCONTRDP: 1,5,cmnet\r\n", nullptr},
      {"+CME ERROR: 3\r\n", nullptr},
  };
  for (const auto& c : cases) {
    std::ofstream(path()) << "nameserver 192.168.1.1\n";
    update_resolv_conf(c.reply);
    EXPECT_EQ(read_file(path()), c.expected ? c.expected : "nameserver 192.168.1.1\n") << c.reply;
  }
}

TEST_F(ResolvConfTest, AnUnchangedContentIsNotRewritten) {
  const char* reply = "+CGCONTRDP: 1,5,cmnet,10.1.2.3.255.0.0.0,10.1.2.1,10.0.0.1,10.0.0.2\r\nOK\r\n";
  update_resolv_conf(reply);
  struct stat before {};
  // Inode and nanosecond mtime taken after the first write; if they are equal after the second
  // call, the file was neither rewritten in place nor replaced.
  ASSERT_EQ(stat(path().c_str(), &before), 0);
  update_resolv_conf(reply);
  struct stat after {};
  ASSERT_EQ(stat(path().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  // A longer file with the same beginning is rewritten: the whole file counts.
  std::ofstream(path(), std::ios::app) << "nameserver 6.6.6.6\n";
  // The extra appended line makes the file differ from the wanted content, so the file is written
  // again.
  update_resolv_conf(reply);
  EXPECT_EQ(read_file(path()), "nameserver 10.0.0.1\nnameserver 10.0.0.2\nnameserver 8.8.8.8\n");
}
