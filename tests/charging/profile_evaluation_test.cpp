// Charging profiles reaching the offer: the evaluation in the real gun
// thread in virtual time (its cycle clock), the requests of the central
// system as the session hands them over, and the station's
// ChargePointMaxProfile shared by both guns' current control.
#include "charging/profile_evaluation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/wiring.h"
#include "charging/cp_duty.h"
#include "charging/current_control.h"
#include "charging/gun_control.h"
#include "charging/gun_requests.h"
#include "charging/gun_state.h"
#include "core/logger.h"
#include "gun_thread_fixture.h"
#include "ocpp/ocpp_test_support.h"
#include "host/sandbox.h"
#include "host/wall_clock.h"
#include "ocpp/order_upload.h"
#include "ocpp/session.h"
#include "ocpp/station_handlers.h"
#include "ocpp/station_work.h"
#include "ocpp/websocket_queue.h"
#include "storage/configuration.h"
#include "support/kept_state.h"
#include "support/test_support.h"

using namespace std::chrono_literals;

namespace {

using S = ChargePointStatus;

ChargingProfileRow stored(int id, int stack, double amps, const char* purpose = "TxDefaultProfile",
                          const char* kind = "Absolute") {
  ChargingProfileRow row;
  row.chargingProfileId = id;
  row.stackLevel = stack;
  row.chargingProfilePurpose = purpose;
  row.chargingProfileKind = kind;
  if (std::string(kind) == "Recurring") row.recurrencyKind = "Daily";
  row.chargingRateUnit = "A";
  row.cjson = R"([{"startPeriod":0,"limit":)" + std::to_string(amps) + "}]";
  return row;
}

std::string set_profile(const std::string& connector, const std::string& profile, const std::string& periods) {
  return R"({"connectorId":)" + connector + R"(,"csChargingProfiles":{)" + profile +
         R"(,"chargingSchedule":{"chargingRateUnit":"A","chargingSchedulePeriod":)" + periods + "}}}";
}

// Hands a CALL to the station's handlers as the session does.
void central_system_sends(const std::string& action, const std::string& payload) {
  ocpp_test::station_answer(action, payload);
}

class ProfileEvaluation : public ::testing::Test {
 protected:
  // Process-wide state, given back after the test.
  testing_support::KeptGunEvents keptEvents_;
  testing_support::KeptStationTime keptTime_;
  testing_support::KeptConfiguration keptConfiguration_;
  void SetUp() override {
    host::set_sandbox_root(root_.path());
    std::filesystem::create_directories(root_.path() + "/var/ocpp_data");
    charging_test::clear_all_gun_events();
    change_configuration_unsaved([](ConfigRecords& c) {
      c.Ocpp_Client.DEFAULT_CONFIG.NumberOfConnectors = 1;
      c.Ocpp_Client.DEFAULT_CONFIG.MaxChargingProfilesInstalled = 5;
    });
    const uint32_t connectors[kMaxOcppGuns] = {1, 2};
    init_gun_channels(1, connectors, false);
    init_gun_states();
    reset_gun_control();
    reset_profile_evaluation();
    clear_gun_requests();
    wire_modules();
  }
  void TearDown() override {
    thread_.reset();
    set_gun_board(1, nullptr);
    reset_profile_evaluation();
    websocket_queues_clear();
    order_upload_start();  // what the charges left to the upload
    change_configuration_unsaved([](ConfigRecords& c) { c.Ocpp_Client.DEFAULT_CONFIG = OCPP_CONFIG_STRUCT{}; });
  }

  void start_gun() {
    set_gun_board(1, &board);
    thread_ = std::make_unique<charging_test::GunThread>(clock);
  }
  S status() { return static_cast<S>(gun_state_snapshot(1).status); }
  double offered_amps() { return gun_process(1)->WorkMaxCurent.load() / 10.0; }
  double profile_amps() { return gun_process(1)->smart_limit.load(); }

  template <class Done>
  bool advance_until(Done done, std::chrono::milliseconds limit) {
    for (auto spent = 0ms; spent < limit; spent += 100ms) {
      if (done()) return true;
      if (!clock.advance(100ms)) return false;
    }
    return done();
  }
  void charge() {
    ASSERT_TRUE(advance_until([&] { return status() == S::Available; }, 5s));
    board.pins.cp = 9;
    ASSERT_TRUE(advance_until([&] { return board.pins.duty < 1000; }, 30s)) << "an offer before the session";
    board.pins.cp = 6;
    ASSERT_TRUE(advance_until([&] { return status() == S::Charging; }, 2s));
  }
  // The idle gun takes a remote start for TAG1 whose TxProfile (id 5) of
  // the kind offers `amps`.
  void remote_start_with_profile(const std::string& kind, int amps) {
    ASSERT_TRUE(advance_until([&] { return status() == S::Available; }, 5s));
    central_system_sends("RemoteStartTransaction",
                         R"({"connectorId":1,"idTag":"TAG1","chargingProfile":{"chargingProfileId":5,"stackLevel":0,)"
                         R"("chargingProfilePurpose":"TxProfile","chargingProfileKind":")" + kind +
                             R"(","chargingSchedule":{"chargingRateUnit":"A","chargingSchedulePeriod":)"
                             R"([{"startPeriod":0,"limit":)" + std::to_string(amps) + "}]}}}");
    ASSERT_TRUE(advance_until([&] { return gun_state_snapshot(1).authorized == 1; }, 1s));
  }
  // The highest offer while time moves on by `span`.
  double highest_offer_over(std::chrono::milliseconds span) {
    double highest = 0;
    for (auto spent = 0ms; spent < span; spent += 100ms) {
      EXPECT_TRUE(clock.advance(100ms));
      highest = std::max(highest, offered_amps());
    }
    return highest;
  }

  testing_support::TempDir root_;
  charging_test::EvBoard board;
  ocpp_test::VirtualGunClock clock;
  std::unique_ptr<charging_test::GunThread> thread_;
};

TEST_F(ProfileEvaluation, ProfilesLimitTheOfferFromTheFirstChargingCycleAndChangesApplyInTheNext) {
  // Stored before the charge: applies from its first Charging cycle.
  central_system_sends("SetChargingProfile",
                       set_profile("0", R"("chargingProfileId":1,"stackLevel":0,"chargingProfilePurpose":"TxDefaultProfile","chargingProfileKind":"Absolute")",
                                   R"([{"startPeriod":0,"limit":10}])"));
  start_gun();
  charge();
  ASSERT_TRUE(advance_until([&] { return profile_amps() == 10.0; }, 200ms)) << "evaluated on entering Charging";
  EXPECT_EQ(highest_offer_over(50s), 10.0) << "the offer climbs from 6.1 A to the profile's 10 A, no further";
  EXPECT_EQ(board.pins.duty, 166u);

  // A TxProfile of 0 A for the running transaction suspends the charge
  // within a cycle or two of the request.
  post_gun_request(1, "transaction", [](int g) { gun_state(g)->transactionId = 42; });
  ASSERT_TRUE(advance_until([&] { return gun_state_snapshot(1).transactionId == 42; }, 1s));
  central_system_sends("SetChargingProfile",
                       set_profile("1", R"("chargingProfileId":2,"stackLevel":0,"chargingProfilePurpose":"TxProfile","chargingProfileKind":"Relative","transactionId":42)",
                                   R"([{"startPeriod":0,"limit":0}])"));
  ASSERT_TRUE(advance_until([&] { return offered_amps() == 0.0; }, 300ms));
  EXPECT_EQ(profile_amps(), 0.0);
  ASSERT_TRUE(advance_until([&] { return status() == S::SuspendedEVSE; }, 1s));

  // Cleared: the limits are found again at once; the TxDefaultProfile's
  // 10 A applies when the charge goes on.
  central_system_sends("ClearChargingProfile", R"({"chargingProfilePurpose":"TxProfile"})");
  ASSERT_TRUE(advance_until([&] { return profile_amps() == 10.0; }, 300ms));
  ASSERT_TRUE(advance_until([&] { return status() == S::Charging; }, 30s));
  EXPECT_EQ(highest_offer_over(50s), 10.0);

  // Everything cleared: no limit.
  central_system_sends("ClearChargingProfile", "{}");
  ASSERT_TRUE(advance_until([&] { return profile_amps() == -1.0; }, 300ms));
  EXPECT_GT(highest_offer_over(20s), 10.0);
}

// Stores the row in charging.db behind the station's back (up to five).
void store_behind(const ChargingProfileRow& row) {
  ProfileStoreLimits limits;
  limits.maxProfiles = 5;
  ASSERT_EQ(station_charging_profiles().store(row, limits), ProfileStoreResult::Stored);
}

TEST_F(ProfileEvaluation, StoredProfilesAreReadEveryTenSecondsOfTheCycleClock) {
  store_behind(stored(1, 0, 8));
  start_gun();
  charge();
  ASSERT_TRUE(advance_until([&] { return profile_amps() == 8.0; }, 200ms));

  // Written behind the station's back: seen at the next evaluation, 10 s
  // after the last.
  ASSERT_TRUE(clock.advance(1s));
  store_behind(stored(2, 1, 12));
  ASSERT_TRUE(clock.advance(8500ms));
  EXPECT_EQ(profile_amps(), 8.0) << "9.5 s after the last evaluation";
  ASSERT_TRUE(advance_until([&] { return profile_amps() == 12.0; }, 1s));

  // The wall clock stepping back an hour (the central system's daylight
  // saving) neither stops nor hurries the evaluation.
  ASSERT_EQ(host::set_station_time(host::station_now() - 1h), 0);
  // (A daily profile: the charge's start now lies an hour ahead of the clock.)
  store_behind(stored(3, 2, 14, "TxDefaultProfile", "Recurring"));
  ASSERT_TRUE(advance_until([&] { return profile_amps() == 14.0; }, 10500ms));

  // A file that cannot be read keeps the limits found last.
  const uint32_t since = log_ring_sequence();
  std::filesystem::remove_all(root_.path() + "/var/ocpp_data");
  { std::ofstream(root_.path() + "/var/ocpp_data") << "not a folder"; }
  testing_support::CapturedStderr capturedErr;
  ASSERT_TRUE(clock.advance(21s));
  capturedErr.take();
  EXPECT_EQ(profile_amps(), 14.0);
  EXPECT_NE(ocpp_test::log_since(since).find("load_latest_charging_profiles failed; the profile limits found last stay"), std::string::npos);
}

// With the OCPP writer running, the gun hands the periodic read of
// charging.db to it and evaluates what it read in a later cycle.
TEST_F(ProfileEvaluation, TheWriterReadsTheStoredProfilesForTheGun) {
  store_behind(stored(1, 0, 8));
  station_work_start();
  struct StopWork {
    ~StopWork() { station_work_stop(); }
  } stopWork;
  start_gun();
  const auto cycles_until = [&](double amps) {
    return testing_support::wait_until([&] { return clock.advance(100ms) && profile_amps() == amps; });
  };
  ASSERT_TRUE(cycles_until(8.0)) << "the first read";
  store_behind(stored(2, 1, 12));
  ASSERT_TRUE(cycles_until(12.0)) << "read again within 10 s of cycles";
  ASSERT_TRUE(station_work_wait_idle(5s));
}

TEST_F(ProfileEvaluation, ATxProfileAppliesOnlyToTheTransactionItNames) {
  start_gun();
  charge();
  post_gun_request(1, "transaction", [](int g) { gun_state(g)->transactionId = 42; });
  ASSERT_TRUE(advance_until([&] { return gun_state_snapshot(1).transactionId == 42; }, 1s));
  central_system_sends("SetChargingProfile",
                       set_profile("1", R"("chargingProfileId":2,"stackLevel":0,"chargingProfilePurpose":"TxProfile","chargingProfileKind":"Absolute","transactionId":42)",
                                   R"([{"startPeriod":0,"limit":9}])"));
  ASSERT_TRUE(advance_until([&] { return profile_amps() == 9.0; }, 300ms));
  // Another transaction on the gun: the profile no longer applies.
  post_gun_request(1, "transaction", [](int g) { gun_state(g)->transactionId = 43; });
  ASSERT_TRUE(advance_until([&] { return profile_amps() == -1.0; }, 10500ms));
}

// A ChargePointMaxProfile set while the (one) gun is idle is known at once
// and holds every offer of the next charge, from the first.
TEST_F(ProfileEvaluation, AStationLimitSetWhileIdleHoldsTheNextChargeFromItsFirstOffer) {
  start_gun();
  ASSERT_TRUE(advance_until([&] { return status() == S::Available; }, 5s));
  central_system_sends("SetChargingProfile",
                       set_profile("0", R"("chargingProfileId":1,"stackLevel":0,"chargingProfilePurpose":"ChargePointMaxProfile","chargingProfileKind":"Absolute")",
                                   R"([{"startPeriod":0,"limit":8}])"));
  ASSERT_TRUE(advance_until([&] { return station_profile_limit() == 8.0; }, 300ms)) << "found while idle";
  ASSERT_TRUE(advance_until([&] { return offered_amps() == 8.0; }, 1500ms)) << "the idle gun's ceiling";
  board.pins.cp = 9;
  ASSERT_TRUE(advance_until([&] { return board.pins.duty < 1000; }, 30s)) << "an offer before the session";
  EXPECT_LE(cp_duty_offer(board.pins.duty), 80u) << "the first offer";
  board.pins.cp = 6;
  ASSERT_TRUE(advance_until([&] { return status() == S::Charging; }, 2s));
  uint32_t highest = 0;
  for (auto spent = 0ms; spent < 60s; spent += 100ms) {
    ASSERT_TRUE(clock.advance(100ms));
    highest = std::max(highest, cp_duty_offer(board.pins.duty));
  }
  EXPECT_EQ(highest, 80u) << "8 A, no more";
  EXPECT_LE(board.pins.duty, 133u);
}

// A RemoteStartTransaction's TxProfile of 8 A holds the charge it starts
// from its first offer, with no transactionId known (nothing answers the
// StartTransaction here), until it ends; the next charge is offered its
// normal current. The EV would take 32 A.
TEST_F(ProfileEvaluation, ARemoteStartsProfileHoldsItsChargeFromTheFirstOfferAndGoesWithIt) {
  start_gun();
  ASSERT_NO_FATAL_FAILURE(remote_start_with_profile("Relative", 8));
  // What the pilot offers, 0.1 A, from the plug on.
  uint32_t highest = 0;
  const auto pilot_until = [&](auto done, std::chrono::milliseconds limit) {
    return advance_until([&] {
      highest = std::max(highest, cp_duty_offer(board.pins.duty));
      return done();
    }, limit);
  };
  board.pins.cp = 9;
  ASSERT_TRUE(pilot_until([&] { return board.pins.duty < 1000; }, 30s)) << "an offer";
  board.pins.cp = 6;
  ASSERT_TRUE(pilot_until([&] { return status() == S::Charging; }, 2s));
  EXPECT_STREQ(gun_state_snapshot(1).idTag, "TAG1");
  EXPECT_EQ(profile_amps(), 8.0) << "from the first Charging cycle";
  pilot_until([] { return false; }, 60s);
  EXPECT_EQ(highest, 80u) << "8 A from the first offer, no more";
  EXPECT_EQ(gun_state_snapshot(1).transactionId, 0u);

  // The EV leaves; the next charge, in free mode, climbs past 8 A.
  board.pins.cp = 12;
  ASSERT_TRUE(advance_until([&] { return status() == S::Available; }, 30s));
  charge();
  EXPECT_NE(gun_state_snapshot(1).idTag, std::string("TAG1"));
  EXPECT_GT(highest_offer_over(60s), 8.0);
  EXPECT_EQ(profile_amps(), -1.0);
}

// A remote start's profile cleared by the central system lifts its limit
// at once.
TEST_F(ProfileEvaluation, ARemoteStartsProfileClearedLiftsItsLimit) {
  start_gun();
  ASSERT_NO_FATAL_FAILURE(remote_start_with_profile("Absolute", 10));
  board.pins.cp = 9;
  ASSERT_TRUE(advance_until([&] { return board.pins.duty < 1000; }, 30s));
  board.pins.cp = 6;
  ASSERT_TRUE(advance_until([&] { return status() == S::Charging; }, 2s));
  EXPECT_EQ(highest_offer_over(50s), 10.0);
  central_system_sends("ClearChargingProfile", R"({"id":5})");
  ASSERT_TRUE(advance_until([&] { return profile_amps() == -1.0; }, 300ms));
  EXPECT_GT(highest_offer_over(30s), 10.0);
}

// A ChargePointMaxProfile's periods may count from a gun's transaction
// start: the station limit is the lowest either gun finds, whichever
// evaluated last.
TEST_F(ProfileEvaluation, TheStationLimitIsTheLowestEitherGunFinds) {
  const uint32_t connectors[kMaxOcppGuns] = {1, 2};
  init_gun_channels(2, connectors, false);
  gun_process(1)->chargeStartTime = host::station_time() - 1200;  // gun 1 charges since 20 min
  gun_process(2)->chargeStartTime = 0;                             // gun 2 idle
  const struct {
    const char* what;
    const char* kind;
    const char* periods;
    double one;
    double two;
  } cases[] = {
      {"Relative: only a charging gun finds it", "Relative", R"([{"startPeriod":0,"limit":10}])", 10.0, kNoLimit},
      {"Absolute from each gun's start (idle: now)", "Absolute",
       R"([{"startPeriod":0,"limit":16},{"startPeriod":600,"limit":8}])", 8.0, 16.0},
  };
  for (const auto& c : cases) {
    ChargingProfileRow row = stored(1, 0, 0, "ChargePointMaxProfile", c.kind);
    row.cjson = c.periods;
    ASSERT_EQ(station_charging_profiles().store(row, ProfileStoreLimits{}), ProfileStoreResult::Stored);
    for (const auto& order : {std::array<int, 2>{1, 2}, std::array<int, 2>{2, 1}}) {
      reset_profile_evaluation();
      evaluateChargingStrategy(order[0]);
      evaluateChargingStrategy(order[1]);
      EXPECT_EQ(station_profile_limit(), std::min(c.one, c.two < 0 ? c.one : c.two))
          << c.what << ", gun " << order[1] << " last";
    }
  }
}

// Two guns' current control, each EV drawing what its gun offers; gun 1
// evaluates the profiles of charging.db first, as its cycle does.
struct TwoGuns {
  struct Gun {
    int number;
    S status;
    GunProcess gp;
    charging_test::RecordingBoard board;
    CurrentControlState state;
    CurrentGun view() { return CurrentGun{number, status, gp, board}; }
    void draw() {
      for (uint32_t& phase : board.currents) phase = gp.WorkMaxCurent.load() * 100;
    }
  };
  Gun one{1, S::Charging, {}, {}, {}};
  Gun two{2, S::Charging, {}, {}, {}};
  uint32_t highestSum = 0;
  bool profileOnBoth = false;

  // Two minutes of both guns' cycles; gun 1 takes the limits evaluated.
  void run() {
    gun_state(1)->status = static_cast<uint32_t>(S::Charging);
    evaluateChargingStrategy(1);
    one.gp.smart_limit = gun_process(1)->smart_limit.load();
    // A profile for every connector (connector 0) holds gun 2 alike.
    if (profileOnBoth) two.gp.smart_limit = one.gp.smart_limit.load();
    one.gp.chargeStartTime = 1000;
    two.gp.chargeStartTime = 1005;
    const CurrentSettings settings;  // 64 A for the station, 32 A a connector
    for (int64_t second = 0; second < 120; ++second) {
      for (int cycle = 0; cycle < 10; ++cycle) {
        one.draw();
        two.draw();
        update_current_control(one.view(), two.view(), settings, one.state, 2000 + second);
        update_current_control(two.view(), one.view(), settings, two.state, 2000 + second);
        highestSum = std::max(highestSum, one.gp.WorkMaxCurent.load() + two.gp.WorkMaxCurent.load());
      }
    }
  }
};

// A ChargePointMaxProfile of 20 A holds both charging guns together: 10 A each.
TEST_F(ProfileEvaluation, AChargePointMaxProfileHoldsBothGunsTogether) {
  ProfileStoreLimits limits;
  ASSERT_EQ(station_charging_profiles().store(stored(1, 0, 20, "ChargePointMaxProfile"), limits), ProfileStoreResult::Stored);
  TwoGuns guns;
  guns.run();
  EXPECT_EQ(station_profile_limit(), 20.0);
  EXPECT_EQ(guns.one.gp.smart_limit.load(), -1.0) << "no limit of the gun's own";
  EXPECT_LE(guns.highestSum, 200u);
  EXPECT_EQ(guns.one.gp.WorkMaxCurent.load(), 100u);
  EXPECT_EQ(guns.two.gp.WorkMaxCurent.load(), 100u);
}

// A ChargePointMaxProfile of 20 A and a TxDefaultProfile of 16 A for every
// connector: both charging guns get 10 A (16 A each would pass the 20 A).
TEST_F(ProfileEvaluation, AStationProfileAboveEachGunsProfileIsSharedEvenly) {
  ProfileStoreLimits limits;
  ASSERT_EQ(station_charging_profiles().store(stored(1, 0, 16), limits), ProfileStoreResult::Stored);
  ASSERT_EQ(station_charging_profiles().store(stored(2, 0, 20, "ChargePointMaxProfile"), limits),
            ProfileStoreResult::Stored);
  TwoGuns guns;
  guns.profileOnBoth = true;
  guns.run();
  EXPECT_EQ(guns.one.gp.smart_limit.load(), 16.0);
  EXPECT_EQ(station_profile_limit(), 20.0);
  EXPECT_LE(guns.highestSum, 200u);
  EXPECT_EQ(guns.one.gp.WorkMaxCurent.load(), 100u);
  EXPECT_EQ(guns.two.gp.WorkMaxCurent.load(), 100u);
}

// A TxDefaultProfile of 16 A under a ChargePointMaxProfile of 12 A, gun 2
// idle: gun 1 offers 12 A.
TEST_F(ProfileEvaluation, TheLowerOfTheGunsAndTheStationsProfileLimitIsOffered) {
  ProfileStoreLimits limits;
  ASSERT_EQ(station_charging_profiles().store(stored(1, 0, 16), limits), ProfileStoreResult::Stored);
  ASSERT_EQ(station_charging_profiles().store(stored(2, 0, 12, "ChargePointMaxProfile"), limits), ProfileStoreResult::Stored);
  TwoGuns guns;
  guns.two.status = S::Available;
  guns.two.board.pp = 10;  // no cable: no offer
  guns.run();
  EXPECT_EQ(guns.one.gp.smart_limit.load(), 16.0);
  EXPECT_EQ(station_profile_limit(), 12.0);
  EXPECT_EQ(guns.one.gp.WorkMaxCurent.load(), 120u);
  EXPECT_EQ(guns.highestSum, 120u);
}

}  // namespace
