// A gun's control on a board of the test's own: the pilot level, cable and
// lock feedback are set by the test, every output is recorded with the
// tick it happened in, and the lock feedback follows the lock motor as the
// simulated coprocessor's does. GunControlFixture runs the decision and
// the actions tick by tick, taking the report step's part by marking each
// status as reported.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "board/fault_flags.h"
#include "charging/charging_flow.h"
#include "charging/connector_status.h"
#include "charging/gun_context.h"
#include "charging/status_actions.h"
#include "charging/meter_values.h"
#include "charging/transactions.h"
#include "core/gun_events.h"
#include "ocpp/gun_channel.h"
#include "ocpp/order_upload.h"
#include "storage/storage_queue.h"
#include "support/kept_state.h"

namespace charging_test {

struct OutputEvent {
  uint64_t tick;
  std::string what;  // "contactor 1", "duty 533", "lock 1", "wake 0", "leds 255 0 0"
};

class RecordingBoard final : public GunBoard {
 public:
  uint32_t cp = 12;
  uint32_t pp = 320;
  bool lockFollowsMotor = true;  // feedback reports locked while the lock direction was driven last
  bool lockFeedback = false;
  bool plcReady = false;
  uint32_t currents[3] = {0, 0, 0};  // mA

  bool contactor = false;
  // Set by the test as the board's pilot interlock would: the contactor
  // is open and stays open until the control opens it too.
  ContactorTrip trip = ContactorTrip::None;
  int refusedCloses = 0;
  uint32_t duty = 1000;
  uint32_t pilot = 0;  // the offer the test says the pilot carries, 0.1 A
  LockMode lock = LockOff;
  bool wake = false;
  uint8_t leds[3] = {0, 0, 0};
  std::vector<OutputEvent> events;
  uint64_t tick = 0;
  int plcResets = 0;

  uint32_t cp_level() override { return cp; }
  uint32_t cable() override { return pp; }
  bool lock_closed() override { return lockFeedback; }
  bool plc_ready() override { return plcReady; }
  void plc_reset() override { ++plcResets; }
  void phase_currents(uint32_t ma[3]) override {
    for (int p = 0; p < 3; ++p) ma[p] = currents[p];
  }

  void set_contactor(bool on) override {
    if (on && trip != ContactorTrip::None) {
      ++refusedCloses;
      return;
    }
    if (!on) trip = ContactorTrip::None;
    if (on != contactor) events.push_back({tick, std::string("contactor ") + (on ? "1" : "0")});
    contactor = on;
  }
  ContactorTrip contactor_trip() override { return trip; }
  uint32_t pilot_offer() override { return pilot; }
  // The interlock opens the contactor on its own.
  void interlock_opens(ContactorTrip why) {
    trip = why;
    if (contactor) events.push_back({tick, "interlock 0"});
    contactor = false;
  }
  void set_duty(uint32_t permille) override {
    if (permille != duty) events.push_back({tick, "duty " + std::to_string(permille)});
    duty = permille;
  }
  void drive_lock(LockMode mode) override {
    if (mode != lock) events.push_back({tick, "lock " + std::to_string(static_cast<int>(mode))});
    lock = mode;
    if (!lockFollowsMotor) return;
    if (mode == LockClose) lockFeedback = true;
    if (mode == LockRelease) lockFeedback = false;
  }
  void set_wake_switch(bool on) override {
    if (on != wake) events.push_back({tick, std::string("wake ") + (on ? "1" : "0")});
    wake = on;
  }
  void set_leds(uint8_t p1, uint8_t p2, uint8_t p3, bool) override {
    leds[0] = p1;
    leds[1] = p2;
    leds[2] = p3;
  }

  // Ticks at which `what` happened.
  std::vector<uint64_t> ticks_of(const std::string& what) const {
    std::vector<uint64_t> at;
    for (const OutputEvent& e : events) {
      if (e.what == what) at.push_back(e.tick);
    }
    return at;
  }
};

// Clears every event bit of both guns (tests share the process-wide groups).
inline void clear_all_gun_events() {
  for (uint8_t gun = 0; gun < kMaxGuns; ++gun) {
    for (uint8_t kind = 0; kind < GunEventKindCount; ++kind) GunEventClearBits(gun, kind, 0xFFFFFFFFu);
  }
  FaultFlags.pile = 0;
  FaultFlags.gun[0] = 0;
  FaultFlags.gun[1] = 0;
  StationFaultActive = 0;
}

class GunControlFixture : public ::testing::Test {
 protected:
  // Process-wide state, given back after the test.
  testing_support::KeptGunEvents keptEvents_;
  testing_support::KeptFaultFlags keptFaults_;
  testing_support::KeptConfiguration keptConfiguration_;
  static constexpr int kGun = 1;
  static constexpr uint8_t kIndex = 0;

  // Gun 1's transaction record, its channel and the storage queue its
  // orders go to are the real ones: empty before and after; the fault bits
  // a test set go with them.
  ~GunControlFixture() override {
    reset_transactions();
    clear_all_gun_events();
    init_gun_channels(keptGunCount_, kConnectors, false);
    reset_meter_values();
    SqliteQueue().reset();
    order_upload_start();  // what the charges left to the upload
  }
  GunControlFixture() {
    reset_transactions();
    init_gun_channels(2, kConnectors, false);
    SqliteQueue().reset();
    seams.admin_session_active = [] { return false; };
    clear_all_gun_events();
    cs.status = 0;
    cs.lastStatus = 9;
    gp.WorkMaxCurent = 320;
  }

  GunContext context() {
    GunContext c{kGun, cs, gp, board, settings, seams, now};
    return c;
  }

  // One cycle: decision, actions, and the status taken as reported.
  void cycle() {
    board.tick = ticks;
    GunContext c = context();
    apply_status_decision(c, chargerOperative);
    run_status_actions(c, chargerOperative);
    note_transactions();
    if (cs.status != cs.lastStatus) statuses.push_back(static_cast<ChargePointStatus>(cs.status));
    cs.lastStatus = cs.status;
    cs.lastErrorCode = cs.errorCode;
    ++ticks;
    if (ticks % 10 == 0) ++now;
  }

  void run(int n) {
    for (int i = 0; i < n; ++i) cycle();
  }

  // Runs cycles until the status is `want`, at most `limit`; true when reached.
  bool run_until(ChargePointStatus want, int limit = 2000) {
    for (int i = 0; i < limit; ++i) {
      if (status() == want) return true;
      cycle();
    }
    return status() == want;
  }

  // Notes the transactions the gun's real record opened ("gun:idTag") and
  // closed (the stop reason) since the last look.
  void note_transactions() {
    const OrderRecord order = gun_order(kGun);
    const std::string start = order.startTime;
    const auto step = static_cast<OrderStep>(order.step);
    const bool opened = !start.empty() && (start != seenStart_ || (step == OrderStep::Open && seenStep_ != step));
    if (opened) starts.push_back(std::to_string(order.gunNum) + ":" + order.cardId);
    if (step == OrderStep::StopData && (opened || seenStep_ != step)) {
      stops.push_back(static_cast<StopReason>(order.stopReason));
    }
    seenStart_ = start;
    seenStep_ = step;
  }

  ChargePointStatus status() const { return static_cast<ChargePointStatus>(cs.status); }
  bool session_bit(uint32_t bit) const {
    return (GunEventWaitBits(kIndex, GunEventSession, bit, 0, 0) & bit) != 0;
  }

  // Available and ready (the start-up unlock pulse done).
  void become_ready() {
    ASSERT_TRUE(run_until(ChargePointStatus::Available));
    for (int i = 0; i < 100 && !session_bit(SESSION_READY); ++i) cycle();
    ASSERT_TRUE(session_bit(SESSION_READY));
  }

  // Plugs in a free-mode EV and charges: Preparing, lock, wake-up, CP 6.
  void charge() {
    become_ready();
    board.cp = 9;
    ASSERT_TRUE(run_until(ChargePointStatus::Preparing));
    for (int i = 0; i < 400 && gp.wakeUpStep < kStepWakeUp; ++i) cycle();
    for (int i = 0; i < 400 && board.duty == 1000; ++i) cycle();
    ASSERT_NE(board.duty, 1000u) << "the current is offered";
    board.cp = 6;
    ASSERT_TRUE(run_until(ChargePointStatus::Charging, 10));
    ASSERT_TRUE(board.contactor);
  }

  ConnectorState cs;
  GunProcess gp;
  RecordingBoard board;
  GunSettings settings;
  ChargingSeams seams;
  int64_t now = 1'000'000;
  bool chargerOperative = true;
  uint64_t ticks = 0;
  std::vector<ChargePointStatus> statuses;
  std::vector<std::string> starts;  // transactions opened, "gun:idTag"
  std::vector<StopReason> stops;    // transactions closed, their reasons

 private:
  static constexpr uint32_t kConnectors[kMaxOcppGuns] = {1, 2};
  const uint32_t keptGunCount_ = gun_channel_count();
  std::string seenStart_;
  OrderStep seenStep_ = OrderStep{};
};

}  // namespace charging_test
