// The fault scan on a sandboxed board: each fault input debounced pass by
// pass into its bit, the table check's event bits, codes and fault records
// in the station's fault file (through the storage queue and its writer),
// the lock drive on a supply failure, the charging-seconds counter, and
// the scan task itself in real time.
#include "board/fault_scan.h"

#include <gtest/gtest.h>

#include <bit>
#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board/adc_measure.h"
#include "board/at32_link.h"
#include "board/card_reader.h"
#include "board/contactor.h"
#include "board/gpio.h"
#include "board/meter.h"
#include "core/gun_events.h"
#include "core/task.h"
#include "host/sandbox.h"
#include "sim/sandbox_builder.h"
#include "storage/error_record_store.h"
#include "storage/storage_queue.h"
#include "support/test_support.h"

using namespace std::chrono;
using testing_support::wait_until;

namespace {

constexpr const char* kTime = "2026-12-12T20:00:00.000Z";
constexpr uint32_t kAvailable = 0;
constexpr uint32_t kCharging = 2;
constexpr uint32_t kSuspendedEV = 4;
constexpr uint32_t kFinishing = 5;

uint32_t g_status[2] = {kAvailable, kAvailable};

struct Row {
  int gunNum;
  std::string startTime;
  int errorCode;
  std::string text;
  bool operator==(const Row&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Row& r) {
  return out << "(" << r.gunNum << ", " << r.startTime << ", " << r.errorCode << ", \"" << r.text << "\")";
}

class FaultScan : public testing::Test {
 protected:
  void SetUp() override {
    testing_support::reset_board();
    SqliteQueue().reset();
    sim::build_sandbox(root_.path());
    host::set_sandbox_root(root_.path());
    testing::internal::CaptureStdout();
    GPIO_Init();
    testing::internal::GetCapturedStdout();
    // A board at rest: contactors open (feedback 1), every other input
    // inactive, both guns idle without a cable.
    gpio(97, 1);
    gpio(41, 1);
    for (uint8_t gun = 0; gun < 2; ++gun) {
      Adcdata.CpValue[gun] = 12;
      GunCpLevelCopy[gun] = 12;
      Adcdata.ppValue[gun] = 10;
      Adcdata.temperature[gun] = 250;
      MeterRecord[gun].word[kMeterOffline] = 0;
      g_status[gun] = kAvailable;
    }
    AT32_RegImage.read[kAt32RegInputs] = 0;
    AT32_RegImage.write[kAt32RegOutputs] = 0;
    M1CardLinkFault = 0;
    GunEventGroupInit();
    for (uint8_t gun = 0; gun < 2; ++gun) {
      GunEventClearBits(gun, GunEventSession, 0xFFFFFFFF);
      GunEventClearBits(gun, GunEventChargeCause, 0xFFFFFFFF);
    }
    FaultScan_Wire({.connector_status = [](uint8_t gun) { return g_status[gun]; },
                    .time_text = [] { return std::string(kTime); }});
    FaultScan_SetGunCount(2);
    FaultScan_Reset();
    Contactor_Reset();
    AT32_SetInputAge(-1);
    ASSERT_EQ(xTaskCreate(Sqlite3KTask, "Sqlite3KTask", nullptr, 0, &writer_), 0);
  }

  // The fault bits, the contactors and the link's age as the next test
  // expects them: a fault left shown would refuse its contactor.
  void TearDown() override {
    vTaskDelete(&scanner_);
    vTaskDelete(&writer_);
    for (uint8_t gun = 0; gun < 2; ++gun) {
      GunEventClearBits(gun, GunEventSession, 0xFFFFFFFF);
      GunEventClearBits(gun, GunEventChargeCause, 0xFFFFFFFF);
    }
    testing_support::reset_board();
    SqliteQueue().reset();
  }

 public:
  // Sets a GPIO input of the sandboxed board (the input cases use it too).
  void gpio(int number, int level) { sim::write_value_file(sim::gpio_value_path(root_.path(), number), level); }

 protected:
  // Scan passes; with followFeedback_ each contactor's feedback input reads
  // what its command asks before each pass, as a sound contactor's does.
  void passes(int n) {
    for (int i = 0; i < n; ++i) {
      if (followFeedback_) {
        gpio(97, Contactor_Closed(0) ? 0 : 1);
        gpio(41, Contactor_Closed(1) ? 0 : 1);
      }
      FaultInputScan();
    }
  }

  // The fault file's rows, once the writer has stored everything posted.
  static std::vector<Row> rows() {
    EXPECT_TRUE(SqliteQueue().wait_all_written(seconds(20)));
    std::vector<Row> out;
    for (const ErrorRecordRow& r : read_error_records()) {
      out.push_back({r.gunNum, r.startTime, r.errorCode, r.errorDescription});
    }
    return out;
  }

  static uint32_t session(uint8_t gun) { return GunEventWaitBits(gun, GunEventSession, 0xFFFFFFFF, 0, 0); }
  static uint32_t cause(uint8_t gun) { return GunEventWaitBits(gun, GunEventChargeCause, 0xFFFFFFFF, 0, 0); }

  testing_support::TempDir root_;
  testing_support::LogLines log_;
  TaskHandle writer_;
  TaskHandle scanner_;
  bool followFeedback_ = false;
};

// One fault input: how to make it active, the bit it feeds and its record.
struct InputCase {
  const char* name;
  std::function<void(FaultScan&, bool)> drive;
  int gun;  // -1: a station fault
  uint16_t bit;
  int passes;  // active passes in a row that set the bit
  int errCode;
  const char* text;
  bool latched;  // stays set when the input is inactive again
};

void PrintTo(const InputCase& c, std::ostream* out) { *out << c.name; }

class FaultInputs : public FaultScan, public testing::WithParamInterface<InputCase> {
 protected:
  bool bit_set(const InputCase& c) {
    return c.gun < 0 ? (FaultFlags.pile.load() & c.bit) != 0
                     : (gun_fault_bits(static_cast<uint8_t>(c.gun)) & c.bit) != 0;
  }
};

void at32_input(int bit, bool active) {
  uint16_t word = AT32_RegImage.read[kAt32RegInputs].load();
  AT32_RegImage.read[kAt32RegInputs] = static_cast<uint16_t>(active ? word | (1u << bit) : word & ~(1u << bit));
}

// Gun 0 charging, its contactor commanded closed, the feedback open; or
// the charge over with the contactor commanded open.
void open_while_commanded_on(FaultScan& f, bool on) {
  at32_input(8, on);  // locked
  Contactor_Set(0, on);
  if (on) {
    GunEventSetBits(0, GunEventSession, SESSION_CONTACTOR_ON);
  } else {
    GunEventClearBits(0, GunEventSession, SESSION_CONTACTOR_ON);
  }
  GunCpLevelCopy[0] = on ? 6 : 12;
  Adcdata.ppValue[0] = on ? 320 : 10;
  f.gpio(97, 1);
}

const InputCase kInputs[] = {
    {"breaker gun 0", [](FaultScan& f, bool on) { f.gpio(42, on); }, 0, high_power_Flag, 5, 7, "Disj. decl", false},
    {"breaker gun 1", [](FaultScan& f, bool on) { f.gpio(43, on); }, 1, high_power_Flag, 5, 7, "Disj. decl", false},
    {"residual current gun 0", [](FaultScan&, bool on) { at32_input(2, on); }, 0, leakage_protection_feedback_Flag, 5, 7, "DDR decl.", false},
    {"residual current gun 1", [](FaultScan&, bool on) { at32_input(3, on); }, 1, leakage_protection_feedback_Flag, 5, 7, "DDR decl.", false},
    {"DC 6 mA gun 0", [](FaultScan& f, bool on) { f.gpio(4, on); }, 0, dcLeakage6mA_Flag, 21, 7, "Defaut DC 6mA", false},
    {"DC 6 mA gun 1", [](FaultScan& f, bool on) { f.gpio(78, on); }, 1, dcLeakage6mA_Flag, 21, 7, "Defaut DC 6mA", false},
    {"vehicle without cable gun 0", [](FaultScan&, bool on) { GunCpLevelCopy[0] = on ? 9 : 12; }, 0, PP_Flag, 21, 1, "Err. PP", false},
    {"vehicle without cable gun 1", [](FaultScan&, bool on) { GunCpLevelCopy[1] = on ? 6 : 12; }, 1, PP_Flag, 21, 1, "Err. PP", false},
    {"contactor open while commanded on", open_while_commanded_on, 0, Contactor_Flag, 80, 10, "Defaut contacteur", true},
    {"contactor closed while not commanded", [](FaultScan& f, bool on) { f.gpio(41, on ? 0 : 1); }, 1, Contactor_Flag, 80, 10, "Defaut contacteur", true},
    {"supply failure", [](FaultScan& f, bool on) { f.gpio(207, on); }, -1, voltage_12V_Flag, 21, 7, "Coupure d'alim.", false},
};

}  // namespace

// Each input: one pass short of its count sets nothing; the next sets the
// bit; the table check raises the fault and records it once, however many
// checks see it; the bit follows the input down (the contactor's stays
// until the gun control clears it); once a check has seen it clear, the
// next rise is a second record.
TEST_P(FaultInputs, DebouncedAndRecordedOncePerRise) {
  const InputCase& c = GetParam();
  const uint8_t gun = static_cast<uint8_t>(c.gun < 0 ? 0 : c.gun);
  const int gunNum = c.gun < 0 ? 0 : c.gun + 1;
  const Row row{gunNum, kTime, c.errCode, c.text};

  c.drive(*this, true);
  passes(c.passes - 1);
  EXPECT_FALSE(bit_set(c));
  FaultTableCheck();
  EXPECT_EQ(session(gun) & SESSION_FAULT, 0u);
  passes(1);
  EXPECT_TRUE(bit_set(c));
  FaultTableCheck();
  passes(3);
  FaultTableCheck();
  EXPECT_EQ(rows(), std::vector<Row>{row});
  const std::string logged = std::string("New ") + (c.gun < 0 ? "PILE_ERROR" : "GUN_ERROR") +
                             " Error_Record.gunNum =" + std::to_string(gunNum) +
                             ", errCode=" + std::to_string(c.errCode) + ", Error_Record.startTime:" + kTime +
                             ",Error_Record.errorDescription:" + c.text;
  EXPECT_EQ(log_.count(logged), 1u) << logged;
  if (c.gun < 0) {
    EXPECT_EQ(StationFaultActive.load(), 1);
    EXPECT_EQ(PileErrorCode.load(), std::countr_zero(c.bit));
  } else {
    EXPECT_NE(session(gun) & SESSION_FAULT, 0u);
    EXPECT_EQ(GunErrorCode[gun].load(), std::countr_zero(c.bit));
  }

  c.drive(*this, false);
  passes(1);
  EXPECT_EQ(bit_set(c), c.latched);
  if (c.latched) clear_gun_fault_bits(gun, c.bit);  // the gun control, once the pilot reads 12 V
  FaultTableCheck();
  EXPECT_EQ(session(gun) & SESSION_FAULT, 0u);
  EXPECT_EQ(StationFaultActive.load(), 0);
  if (c.gun >= 0) {
    EXPECT_EQ(GunErrorCode[gun].load(), kFaultCodeNone);
  }

  c.drive(*this, true);
  passes(c.passes);
  FaultTableCheck();
  EXPECT_EQ(rows(), (std::vector<Row>{row, row}));
}

INSTANTIATE_TEST_SUITE_P(Table, FaultInputs, testing::ValuesIn(kInputs),
                         [](const testing::TestParamInfo<InputCase>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p; ++p) {
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           }
                           return name;
                         });

// A welded contactor stays one fault while its feedback stays wrong: the
// gun control clearing the bit (at 12 V) between two checks does not make
// the next check record it again.
TEST_F(FaultScan, AContactorFaultThatGoesOnIsRecordedOnce) {
  gpio(41, 0);  // gun 1's feedback reads closed, the contactor is not commanded
  passes(kContactorPasses);
  FaultTableCheck();
  ASSERT_EQ(rows().size(), 1u);
  for (int i = 0; i < 5; ++i) {
    clear_gun_fault_bits(1, Contactor_Flag);  // the gun control, once the pilot reads 12 V
    FaultTableCheck();
    EXPECT_NE(gun_fault_bits(1) & Contactor_Flag, 0u);
    passes(1);
  }
  EXPECT_EQ(rows().size(), 1u);

  gpio(41, 1);
  passes(1);
  clear_gun_fault_bits(1, Contactor_Flag);
  FaultTableCheck();
  EXPECT_EQ(gun_fault_bits(1) & Contactor_Flag, 0u);
  EXPECT_EQ(rows().size(), 1u);
}

// A gun fault stops the charge only while the gun is charging or suspended;
// the fault itself and its code are raised in every status.
TEST_F(FaultScan, AFaultStopsTheChargeOfAGunThatCharges) {
  struct Case {
    uint32_t status;
    bool stops;
  };
  for (const Case& c : {Case{kAvailable, false}, Case{kCharging, true}, Case{3, true},
                        Case{kSuspendedEV, true}, Case{kFinishing, false}}) {
    SCOPED_TRACE(c.status);
    GunEventClearBits(1, GunEventChargeCause, CAUSE_FAULT_STOP);
    g_status[1] = c.status;
    gpio(43, 1);
    passes(kFaultShortPasses);
    FaultTableCheck();
    EXPECT_EQ((cause(1) & CAUSE_FAULT_STOP) != 0, c.stops);
    EXPECT_NE(session(1) & SESSION_FAULT, 0u);
    EXPECT_EQ(GunErrorCode[1].load(), 2);
    EXPECT_EQ(cause(0), 0u);
    EXPECT_EQ(session(0), 0u);
    gpio(43, 0);
    passes(1);
    FaultTableCheck();
  }
}

// After a fault the gun stays faulted while a cable is plugged; the fault
// ends with the cable.
TEST_F(FaultScan, TheFaultOfAGunLastsUntilItsCableIsOut) {
  Adcdata.ppValue[0] = 130;
  gpio(42, 1);
  passes(kFaultShortPasses);
  FaultTableCheck();
  gpio(42, 0);
  passes(1);
  EXPECT_EQ(gun_fault_bits(0), 0u);
  FaultTableCheck();
  EXPECT_NE(session(0) & SESSION_FAULT, 0u);
  EXPECT_EQ(GunErrorCode[0].load(), 2);
  Adcdata.ppValue[0] = 0;  // an unreadable cable keeps it too
  FaultTableCheck();
  EXPECT_NE(session(0) & SESSION_FAULT, 0u);
  Adcdata.ppValue[0] = 10;
  FaultTableCheck();
  EXPECT_EQ(session(0) & SESSION_FAULT, 0u);
  EXPECT_EQ(GunErrorCode[0].load(), kFaultCodeNone);
}

// While the supply fails both locks are driven to release on every pass;
// when it returns, the motors are switched off.
TEST_F(FaultScan, ASupplyFailureReleasesBothLocksUntilItEnds) {
  constexpr uint16_t kLockBits = kAt32OutUnlockGun0 | kAt32OutLockGun0 | kAt32OutUnlockGun1 | kAt32OutLockGun1;
  auto locks = [] { return static_cast<uint16_t>(AT32_RegImage.write[kAt32RegOutputs].load() & kLockBits); };
  ElectronicLock_Drive(0, LockClose);
  ElectronicLock_Drive(1, LockClose);
  gpio(207, 1);
  passes(kFaultLongPasses - 1);
  EXPECT_EQ(locks(), kAt32OutLockGun0 | kAt32OutLockGun1);
  passes(1);
  EXPECT_EQ(locks(), kAt32OutUnlockGun0 | kAt32OutUnlockGun1);
  ElectronicLock_Drive(1, LockClose);  // someone else drives a lock meanwhile
  passes(1);
  EXPECT_EQ(locks(), kAt32OutUnlockGun0 | kAt32OutUnlockGun1);
  gpio(207, 0);
  passes(1);
  EXPECT_EQ(FaultFlags.pile.load() & voltage_12V_Flag, 0u);
  EXPECT_EQ(locks(), 0u);
  ElectronicLock_Drive(0, LockClose);
  passes(5);
  EXPECT_EQ(locks(), kAt32OutLockGun0);  // no drive without a failure
}

// The link faults come from the card reader and the meters at each check;
// the pilot fault on each pass; each is recorded like the inputs.
TEST_F(FaultScan, LinkAndPilotFaultsAreRecorded) {
  M1CardLinkFault = 1;
  MeterRecord[1].word[kMeterOffline] = 1;
  testing_support::LogLines log;
  Adcdata.CpValue[0] = 0;
  passes(3);
  EXPECT_NE(gun_fault_bits(0) & cpError, 0u);
  EXPECT_EQ(log.count("WARN", "Adcdata.CpValue[gunId]=0"), 1u);  // once per rise, not on every pass
  FaultTableCheck();
  EXPECT_NE(FaultFlags.pile.load() & cardReaderError, 0u);
  EXPECT_NE(gun_fault_bits(1) & meterError, 0u);
  EXPECT_EQ(StationFaultActive.load(), 1);
  EXPECT_EQ(PileErrorCode.load(), 1);
  EXPECT_EQ(GunErrorCode[0].load(), 7);
  EXPECT_EQ(GunErrorCode[1].load(), 6);
  EXPECT_EQ(rows(), (std::vector<Row>{{1, kTime, 1, "Err. CP"},
                                      {2, kTime, 9, "Erreur comm. compteur MID"},
                                      {0, kTime, 11, "Erreur comm. lecteur RFID"}}));

  M1CardLinkFault = 0;
  MeterRecord[1].word[kMeterOffline] = 0;
  Adcdata.CpValue[0] = 12;
  passes(1);
  FaultTableCheck();
  EXPECT_EQ(FaultFlags.pile.load(), 0u);
  EXPECT_EQ(gun_fault_bits(0), 0u);
  EXPECT_EQ(gun_fault_bits(1), 0u);
  EXPECT_EQ(StationFaultActive.load(), 0);
}

// With one gun configured, gun 1's inputs are still counted but nothing of
// gun 1 is raised or recorded.
TEST_F(FaultScan, OnlyConfiguredGunsAreChecked) {
  FaultScan_SetGunCount(1);
  Adcdata.CpValue[1] = 0;
  gpio(43, 1);
  passes(kFaultShortPasses);
  EXPECT_EQ(gun_fault_bits(1), high_power_Flag);
  FaultTableCheck();
  EXPECT_EQ(session(1), 0u);
  EXPECT_EQ(GunErrorCode[1].load(), kFaultCodeNone);
  EXPECT_TRUE(rows().empty());
}

// A lasting fault is logged once, at WARN, not at every check; nothing is
// printed outside the log.
TEST_F(FaultScan, ALastingFaultIsLoggedOnce) {
  gpio(42, 1);
  testing_support::LogLines log;
  testing_support::CapturedStdout out;
  for (int check = 0; check < 4; ++check) {
    passes(kFaultPassesPerCheck);
    FaultTableCheck();
  }
  EXPECT_EQ(out.take(), "");
  EXPECT_EQ(log.count("WARN", "断路器反馈异常 (high_power_Flag)"), 1u);
}

// A record the storage queue refuses is not counted as recorded: the next
// check posts it again.
TEST_F(FaultScan, ARefusedRecordIsPostedAgainAtTheNextCheck) {
  vTaskDelete(&writer_);
  StorageQueue& queue = SqliteQueue();
  queue.reopen();
  // No writer: the queue and the records held behind it fill up.
  for (size_t i = 0; i < kSqliteQueueSlots + kStorageHeldLimit; ++i) {
    auto msg = std::make_unique<SqliteQueueMsg>();
    msg->type = SqliteMsgType::ErrorRecord;
    msg->payload = Error_Record{};
    ASSERT_NE(queue.post(std::move(msg)), StoragePost::Refused) << i;
  }
  gpio(42, 1);
  passes(kFaultShortPasses);
  FaultTableCheck();
  EXPECT_EQ(GunFaultRecorded[0] & high_power_Flag, 0u);
  EXPECT_EQ(log_.count("record of gun 1 not taken by the storage queue"), 1u);
  EXPECT_TRUE(read_error_records().empty());
  FaultTableCheck();  // refused again: posted again, not logged again
  EXPECT_EQ(GunFaultRecorded[0] & high_power_Flag, 0u);
  EXPECT_EQ(log_.count("record of gun 1 not taken by the storage queue"), 1u);

  // Stopped, the queue writes on the sender's thread: the next check's
  // post is stored.
  queue.stop(milliseconds(0));
  FaultTableCheck();
  FaultTableCheck();
  const std::vector<ErrorRecordRow> stored = read_error_records();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].errorDescription, "Disj. decl");
  EXPECT_EQ(GunFaultRecorded[0] & high_power_Flag, high_power_Flag);
}

// Seconds of charging with the contactor on; held while suspended or
// finishing, back to 0 once the gun is Available or Preparing.
TEST_F(FaultScan, ChargeSecondsCountOnlyWhileCharging) {
  struct Step {
    uint32_t status;
    bool contactorOn;
    uint32_t seconds;  // after the tick
  };
  const Step steps[] = {{kCharging, true, 1}, {kCharging, true, 2},  {kCharging, false, 2},
                        {kSuspendedEV, true, 2}, {3, true, 2},        {kFinishing, false, 2},
                        {kCharging, true, 3}, {1, false, 0},          {kCharging, true, 1},
                        {kAvailable, false, 0}};
  for (const Step& s : steps) {
    g_status[0] = s.status;
    if (s.contactorOn) {
      GunEventSetBits(0, GunEventSession, SESSION_CONTACTOR_ON);
    } else {
      GunEventClearBits(0, GunEventSession, SESSION_CONTACTOR_ON);
    }
    ChargeSecondsTick();
    EXPECT_EQ(ChargeSeconds[0].load(), s.seconds) << "status " << s.status;
    EXPECT_EQ(ChargeSeconds[1].load(), 0u);
  }
}

// The task on the real clock: a breaker held active is recorded once with
// the gun faulted; released, the fault ends; held again, a second record.
TEST_F(FaultScan, TheScanTaskRecordsEachRise) {
  ASSERT_EQ(xTaskCreate(ErrorChecKTask, "ErrorChecKTask", nullptr, 0, &scanner_), 0);
  gpio(42, 1);
  ASSERT_TRUE(wait_until([] { return read_error_records().size() == 1; }, seconds(20)));
  EXPECT_NE(session(0) & SESSION_FAULT, 0u);
  gpio(42, 0);
  ASSERT_TRUE(wait_until([] { return (session(0) & SESSION_FAULT) == 0; }, seconds(20)));
  gpio(42, 1);
  ASSERT_TRUE(wait_until([] { return read_error_records().size() == 2; }, seconds(20)));
  gpio(42, 0);
  const auto asked = steady_clock::now();
  vTaskDelete(&scanner_);
  EXPECT_LT(steady_clock::now() - asked, seconds(2));
  const std::vector<ErrorRecordRow> stored = read_error_records();
  for (const ErrorRecordRow& r : stored) {
    EXPECT_EQ(r.gunNum, 1);
    EXPECT_EQ(r.errorCode, 7);
    EXPECT_EQ(r.errorDescription, "Disj. decl");
  }
}

// Both tasks end when asked to stop, also inside their first wait (the
// scan's start delay, the first second of the charging seconds): asked
// then, they end there, before a pass or a tick would count anything.
TEST_F(FaultScan, TheTasksStopPromptly) {
  gpio(42, 1);  // a pass of the scan counts gun 0's breaker
  g_status[0] = kCharging;  // a tick counts gun 0's charging second
  GunEventSetBits(0, GunEventSession, SESSION_CONTACTOR_ON);
  struct Row {
    TaskFunction entry;
    milliseconds firstWait;
    uint32_t (*counted)();
  };
  const Row rows[] = {
      {ErrorChecKTask, milliseconds(kFaultStartDelayMs), [] { return uint32_t{FaultCounters.gun[0].breaker}; }},
      {CalTask, milliseconds(1000), [] { return ChargeSeconds[0].load(); }},
  };
  for (const Row& row : rows) {
    TaskHandle handle;
    const auto created = steady_clock::now();
    ASSERT_EQ(xTaskCreate(row.entry, "fault task", nullptr, 0, &handle), 0);
    const auto asked = steady_clock::now();
    vTaskDelete(&handle);  // returns once the task has ended
    if (asked - created < row.firstWait) {
      EXPECT_EQ(row.counted(), 0u);
    }
  }
}

// ---- faults that cut the supply ---------------------------------------------

namespace {

constexpr uint16_t kLockedBoth = (1u << 8) | (1u << 9);

class FaultCut : public FaultScan {
 protected:
  void SetUp() override {
    FaultScan::SetUp();
    Contactor_Reset();
    AT32_SetInputAge(-1);
    AT32_RegImage.read[kAt32RegInputs] = kLockedBoth;
    followFeedback_ = true;
  }
  void TearDown() override {
    Contactor_Reset();
    AT32_SetInputAge(-1);
    FaultScan::TearDown();
  }
  std::string line(int gun) {
    return testing_support::read_file(root_.path() + "/sys/class/gpio/gpio" + std::to_string(7 + gun) + "/value");
  }
};

}  // namespace

// The pass that confirms a fault opens the gun's closed contactor through
// the contactor module and raises SESSION_FAULT, without a table check; the
// contactor refuses to close while the fault shows.
TEST_F(FaultCut, TheConfirmingPassOpensTheContactorAndFaultsTheGun) {
  g_status[1] = kCharging;
  ASSERT_TRUE(Contactor_Set(1, true));
  gpio(43, 1);
  passes(kFaultShortPasses - 1);
  EXPECT_TRUE(Contactor_Closed(1));
  EXPECT_EQ(session(1) & SESSION_FAULT, 0u);
  passes(1);
  EXPECT_FALSE(Contactor_Closed(1));
  EXPECT_EQ(line(1), "0");
  EXPECT_EQ(Contactor_Trip(1), ContactorTrip::Fault);
  EXPECT_NE(session(1) & SESSION_FAULT, 0u);
  EXPECT_NE(cause(1) & CAUSE_FAULT_STOP, 0u);
  EXPECT_EQ(log_.count("gun 2 contactor opened by the fault scan: Disj. decl"), 1u);
  EXPECT_FALSE(Contactor_Set(1, true)) << "no close while the trip is not taken";
  Contactor_Set(1, false);  // the gun takes the trip
  EXPECT_FALSE(Contactor_Set(1, true)) << "no close while the breaker is down";
  EXPECT_EQ(line(1), "0");
  gpio(43, 0);
  passes(1);
  EXPECT_TRUE(Contactor_Set(1, true));
  EXPECT_TRUE(Contactor_Closed(0) == false) << "gun 1 untouched";
}

// A station fault opens both contactors; on a supply failure they are open
// by the end of the pass that drives the locks to release.
TEST_F(FaultCut, ASupplyFailureOpensBothContactorsInThePassThatReleasesTheLocks) {
  ASSERT_TRUE(Contactor_Set(0, true));
  ASSERT_TRUE(Contactor_Set(1, true));
  gpio(207, 1);
  passes(kFaultLongPasses - 1);
  EXPECT_TRUE(Contactor_Closed(0) && Contactor_Closed(1));
  EXPECT_EQ(AT32_RegImage.write[kAt32RegOutputs].load() & (kAt32OutUnlockGun0 | kAt32OutUnlockGun1), 0);
  passes(1);
  EXPECT_FALSE(Contactor_Closed(0) || Contactor_Closed(1));
  EXPECT_EQ(line(0) + line(1), "00");
  EXPECT_EQ(AT32_RegImage.write[kAt32RegOutputs].load() & (kAt32OutUnlockGun0 | kAt32OutUnlockGun1),
            kAt32OutUnlockGun0 | kAt32OutUnlockGun1);
  gpio(207, 0);
  passes(1);
}

// The lock under load: unlocked for 21 passes with the contactor closed is
// a lock fault that opens the contactor; unlocked with the contactor open
// is none (the unlock pulse after a charge). The gun control clears it.
TEST_F(FaultCut, ALockLostUnderLoadFaultsTheGun) {
  at32_input(8, false);
  passes(100);
  EXPECT_EQ(gun_fault_bits(0), 0u) << "unlocked with the contactor open";
  ASSERT_TRUE(Contactor_Set(0, true));
  at32_input(8, true);
  passes(30);
  at32_input(8, false);  // a blip shorter than the debounce
  passes(kFaultLongPasses - 1);
  at32_input(8, true);
  passes(1);
  EXPECT_TRUE(Contactor_Closed(0));
  at32_input(8, false);
  passes(kFaultLongPasses - 1);
  EXPECT_TRUE(Contactor_Closed(0));
  passes(1);
  EXPECT_NE(gun_fault_bits(0) & Electronic_lock_feedback_Flag, 0u);
  EXPECT_FALSE(Contactor_Closed(0));
  EXPECT_EQ(log_.count("gun 1 lock lost under load: it reads unlocked with the contactor closed"), 1u);
  passes(50);
  EXPECT_NE(gun_fault_bits(0) & Electronic_lock_feedback_Flag, 0u) << "held until the gun control clears it";
  FaultTableCheck();
  EXPECT_EQ(rows(), (std::vector<Row>{{1, kTime, 0, "Echec ouv. verrou electr."}}));
}

// Over-temperature: set at 99.6 degC for 21 passes, cleared only below
// 89.6 degC for 21 passes.
TEST_F(FaultCut, OverTemperatureHasAHysteresis) {
  struct Step {
    int32_t temperature;  // 0.1 degC
    int passes;
    bool hot;  // u8OverTemp after the passes
  };
  const Step steps[] = {
      {995, 100, false}, {996, kFaultLongPasses - 1, false}, {996, 1, true}, {950, 100, true},
      {896, 100, true},  {895, kFaultLongPasses - 1, true},  {996, 3, true}, {895, kFaultLongPasses, false},
      {1050, kFaultLongPasses, true},
  };
  ASSERT_TRUE(Contactor_Set(1, true));
  for (const Step& s : steps) {
    Adcdata.temperature[1] = s.temperature;
    passes(s.passes);
    EXPECT_EQ((gun_fault_bits(1) & u8OverTemp) != 0, s.hot) << s.temperature << " for " << s.passes;
  }
  EXPECT_FALSE(Contactor_Closed(1));
  FaultTableCheck();
  EXPECT_EQ(rows(), (std::vector<Row>{{2, kTime, 3, "Surchauffe"}}));
}

// The coprocessor link: inputs older than the bound are a station fault
// that opens both contactors and is logged at ERR; a fresh answer ends it.
TEST_F(FaultCut, AStaleCoprocessorLinkIsAStationFault) {
  ASSERT_TRUE(Contactor_Set(0, true));
  // The age goes on growing in real time until the pass reads it: a link
  // half its bound old, so that a loaded machine cannot push it past.
  AT32_SetInputAge(kAt32StaleMs / 2);
  passes(1);
  EXPECT_EQ(FaultFlags.pile.load(), 0);
  EXPECT_TRUE(Contactor_Closed(0));
  AT32_SetInputAge(kAt32StaleMs + 1);
  passes(1);
  EXPECT_EQ(FaultFlags.pile.load(), at32LinkError);
  EXPECT_FALSE(Contactor_Closed(0));
  EXPECT_EQ(log_.count("I/O coprocessor link lost: no valid answer for"), 1u);
  passes(10);
  FaultTableCheck();
  EXPECT_EQ(StationFaultActive.load(), 1);
  EXPECT_EQ(rows(), (std::vector<Row>{{0, kTime, 4, "Erreur comm. coprocesseur E/S"}}));
  EXPECT_FALSE(Contactor_Set(1, true));
  AT32_SetInputAge(0);
  passes(1);
  EXPECT_EQ(FaultFlags.pile.load(), 0);
  EXPECT_EQ(log_.count("I/O coprocessor link back"), 1u);
  EXPECT_TRUE(Contactor_Set(1, true));
}

// The contactor's command is the line its module drives, not the
// session's bits: an orderly opening whose feedback follows is never a
// fault, whatever the session still says (the station stopping leaves a
// charging session's bits as they were), and a feedback that stays closed
// after the opening is one fault.
TEST_F(FaultCut, AnOrderlyOpeningIsNoFaultAndAFeedbackThatDoesNotFollowIsOne) {
  followFeedback_ = false;  // the feedback is set by hand below
  struct Case {
    const char* name;
    uint32_t sessionBits;  // left set through the opening
    void (*open)();
  };
  const Case cases[] = {
      {"the gun opens it for a stop", SESSION_CONTACTOR_ON | SESSION_STOP_REQUEST, [] { Contactor_Set(0, false); }},
      {"the gun opens it for a pause", SESSION_CONTACTOR_ON | SESSION_PAUSE_TIMER, [] { Contactor_Set(0, false); }},
      {"the station stops", SESSION_CONTACTOR_ON, [] { Contactor_OpenAll(); }},
      {"the interlock opens it", SESSION_CONTACTOR_ON, [] { Contactor_OpenForFault(0, "a test"); }},
  };
  size_t recorded = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Contactor_Reset();
    FaultScan_Reset();
    GunEventSetBits(0, GunEventSession, c.sessionBits);
    GunCpLevelCopy[0] = 6;
    Adcdata.ppValue[0] = 320;
    ASSERT_TRUE(Contactor_Set(0, true));
    gpio(97, 0);  // closed, as commanded
    passes(200);
    c.open();
    passes(1);  // the feedback still reads closed for a pass while it switches
    gpio(97, 1);
    passes(300);
    FaultTableCheck();
    EXPECT_EQ(FaultCounters.gun[0].contactor, 0u);
    EXPECT_EQ(gun_fault_bits(0) & Contactor_Flag, 0u);

    // Welded: the feedback stays closed after the next opening.
    Contactor_Reset();
    ASSERT_TRUE(Contactor_Set(0, true));
    gpio(97, 0);
    passes(10);
    c.open();
    passes(kContactorPasses - 1);
    EXPECT_EQ(gun_fault_bits(0) & Contactor_Flag, 0u);
    passes(1);
    EXPECT_NE(gun_fault_bits(0) & Contactor_Flag, 0u);
    FaultTableCheck();
    passes(50);
    FaultTableCheck();
    const std::vector<Row> stored = rows();
    EXPECT_EQ(stored.size(), recorded + 1) << "one record";
    if (!stored.empty()) {
      EXPECT_EQ(stored.back(), (Row{1, kTime, 10, "Defaut contacteur"}));
    }
    recorded = stored.size();

    clear_gun_fault_bits(0, Contactor_Flag);
    GunEventClearBits(0, GunEventSession, 0xFFFFFFFF);
    gpio(97, 1);
    passes(1);
    FaultTableCheck();
  }
  Contactor_Reset();
}

TEST_F(FaultCut, AClosedContactorKeepsTheScanAwake) {
  passes(1);
  EXPECT_TRUE(FaultScanQuiet());
  ASSERT_TRUE(Contactor_Set(0, true));
  EXPECT_FALSE(FaultScanQuiet());
  Contactor_Set(0, false);
  EXPECT_TRUE(FaultScanQuiet());
}
