// The whole station on the simulated board: faults played on its inputs
// end up as rows of its fault file, and a supply failure drives both locks
// open on the coprocessor's line.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host/sandbox.h"
#include "storage/error_record_store.h"
#include "support/test_support.h"

using namespace std::chrono;
using testing_support::ChildProcess;
using testing_support::Simulator;
using testing_support::TempDir;
using testing_support::wait_until;

namespace {

constexpr auto kDeadline = seconds(30);  // start-up and a check, on a loaded machine

class FaultStation : public testing::Test {
 protected:
  void SetUp() override { host::set_sandbox_root(root_.path()); }

  void start() { station_ = std::make_unique<ChildProcess>(std::vector<std::string>{STATION_BIN},
                                                           std::vector<std::string>{"STATION_ROOT=" + root_.path(),
                                                                                    "STATION_LOG_LEVEL=5"}); }

  // Waits until the fault file holds a row with this text; returns it.
  ErrorRecordRow wait_for_row(const std::string& text) {
    ErrorRecordRow found;
    bool seen = wait_until(
        [&] {
          for (const ErrorRecordRow& row : read_error_records()) {
            if (row.errorDescription == text) {
              found = row;
              return true;
            }
          }
          return false;
        },
        kDeadline);
    EXPECT_TRUE(seen) << "no record \"" << text << "\"; the station said:\n" << station_->err();
    return found;
  }

  size_t rows_with(const std::string& text) {
    size_t n = 0;
    for (const ErrorRecordRow& row : read_error_records()) n += row.errorDescription == text;
    return n;
  }

  // Register 2 of each write on the coprocessor's line, oldest first.
  std::vector<unsigned> output_writes() {
    std::vector<unsigned> writes;
    std::istringstream in(sim_.command("at32 frames"));
    for (std::string word; in >> word;) {
      auto colon = word.find(':');
      if (colon == std::string::npos) continue;
      std::string hex = word.substr(colon + 1);
      if (hex.starts_with("0010000200070E")) writes.push_back(std::stoul(hex.substr(14, 4), nullptr, 16));
    }
    return writes;
  }

  TempDir root_;
  Simulator sim_{root_.path()};
  std::unique_ptr<ChildProcess> station_;
};

constexpr unsigned kReleaseBoth = 0x28;  // release bits of both locks in register 2

}  // namespace

// A breaker held tripped is one record of gun 1, logged as it is posted; a
// DC 6 mA fault of gun 2 is another.
TEST_F(FaultStation, TrippedInputsAreRecorded) {
  start();
  ASSERT_EQ(sim_.command("gpio set 42 1"), "ok");
  ErrorRecordRow breaker = wait_for_row("Disj. decl");
  EXPECT_EQ(breaker.gunNum, 1);
  EXPECT_EQ(breaker.errorCode, 7);
  EXPECT_EQ(breaker.startTime.size(), 24u) << breaker.startTime;
  EXPECT_TRUE(wait_until([&] { return station_->err().find("New GUN_ERROR Error_Record.gunNum =1, errCode=7") != std::string::npos; }));

  ASSERT_EQ(sim_.command("leak 1 stuck1"), "ok");
  ErrorRecordRow leak = wait_for_row("Defaut DC 6mA");
  EXPECT_EQ(leak.gunNum, 2);
  EXPECT_EQ(leak.errorCode, 7);
  EXPECT_EQ(rows_with("Disj. decl"), 1u);  // held, not recorded again
}

// A supply failure: both locks are driven open while it lasts and stopped
// when it ends, and its record keeps its text exactly.
TEST_F(FaultStation, ASupplyFailureOpensBothLocksAndIsRecorded) {
  start();
  ASSERT_TRUE(wait_until([&] { return !output_writes().empty() && (output_writes().back() & kReleaseBoth) == 0; }, kDeadline))
      << station_->err();  // the start-up release pulse is over
  ASSERT_EQ(sim_.command("gpio set 207 1"), "ok");
  ErrorRecordRow supply = wait_for_row("Coupure d'alim.");
  EXPECT_EQ(supply.gunNum, 0);
  EXPECT_EQ(supply.errorCode, 7);
  EXPECT_TRUE(wait_until([&] { return (output_writes().back() & kReleaseBoth) == kReleaseBoth; }, kDeadline));
  ASSERT_EQ(sim_.command("gpio set 207 0"), "ok");
  EXPECT_TRUE(wait_until([&] { return (output_writes().back() & kReleaseBoth) == 0; }, kDeadline));
}

// A card reader that stops answering is a station fault record.
TEST_F(FaultStation, ASilentCardReaderIsRecorded) {
  start();
  ASSERT_EQ(sim_.command("card silent"), "ok");
  ErrorRecordRow reader = wait_for_row("Erreur comm. lecteur RFID");
  EXPECT_EQ(reader.gunNum, 0);
  EXPECT_EQ(reader.errorCode, 11);
}
