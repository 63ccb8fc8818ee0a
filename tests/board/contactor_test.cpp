// The contactors' pilot interlock on the simulated board's GPIO files: which
// pilot readings open a closed contactor and how long it stays open. (The
// link's fast reads while a contactor is closed: at32_link_test.cpp.)
#include "board/contactor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "board/at32_link.h"
#include "board/fault_flags.h"
#include "board/gpio.h"
#include "core/crc16.h"
#include "host/sandbox.h"
#include "support/test_support.h"

using testing_support::read_file;

namespace {

// Raw coprocessor readings of the pilot.
constexpr uint16_t kRaw12V = 3600;
constexpr uint16_t kRaw9V = 2669;
constexpr uint16_t kRaw6V = 1738;
constexpr uint16_t kRaw0V = 0;         // state E: the pilot shorted
constexpr uint16_t kRawBetween = 2300;  // 7.8 V, between the 6 V and 9 V bands
constexpr uint16_t kRawAbove = 4095;    // 13.6 V, above every band

// A function 3 answer carrying 28 registers with the two pilot readings.
std::vector<uint8_t> read_answer(uint16_t gun0, uint16_t gun1) {
  std::vector<uint16_t> words(kAt32Registers, 0);
  words[kAt32RegCpAdcGun0] = gun0;
  words[kAt32RegCpAdcGun1] = gun1;
  std::vector<uint8_t> frame{0x00, 0x03, static_cast<uint8_t>(2 * words.size())};
  for (uint16_t w : words) {
    frame.push_back(static_cast<uint8_t>(w >> 8));
    frame.push_back(static_cast<uint8_t>(w & 0xFF));
  }
  uint16_t crc = crc16_modbus(frame.data(), frame.size());
  frame.push_back(static_cast<uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<uint8_t>(crc >> 8));
  return frame;
}

// The coprocessor answers one read with these pilot readings.
void pilot_read(uint16_t gun0, uint16_t gun1 = kRaw9V) {
  AT32Request request;
  request.function = 3;
  request.count = kAt32Registers;
  std::vector<uint8_t> answer = read_answer(gun0, gun1);
  AT32_HandleAnswer(request, answer.data(), answer.size());
}

class ContactorInterlock : public testing::Test {
 protected:
  void SetUp() override {
    testing_support::reset_board();
    host::set_sandbox_root(root_.path());
    testing::internal::CaptureStdout();
    GPIO_Init();
    testing::internal::GetCapturedStdout();
  }
  void TearDown() override { testing_support::reset_board(); }

  std::string contactor_line(int gun) {
    return read_file(root_.path() + "/sys/class/gpio/gpio" + std::to_string(gun == 0 ? 7 : 8) + "/value");
  }

  testing_support::TempDir root_;
  testing_support::Simulator sim_{root_.path()};
};

}  // namespace

TEST_F(ContactorInterlock, WhichPilotReadingsOpenAClosedContactor) {
  struct Row {
    const char* what;
    std::vector<uint16_t> reads;  // fresh readings of gun 0's pilot, in order
    int opensAtRead;              // 1-based; 0: stays closed
    ContactorTrip trip;
  };
  const Row rows[] = {
      {"12 V: unplugged", {kRaw12V}, 1, ContactorTrip::Unplugged},
      {"9 V: the EV leaves state C (the gun's control opens it)", {kRaw9V, kRaw9V, kRaw9V}, 0,
       ContactorTrip::None},
      {"6 V: charging", {kRaw6V, kRaw6V, kRaw6V}, 0, ContactorTrip::None},
      {"0 V (state E) twice", {kRaw0V, kRaw0V}, 2, ContactorTrip::PilotFault},
      {"above every band twice", {kRawAbove, kRawAbove}, 2, ContactorTrip::PilotFault},
      {"between the bands once (a B/C edge)", {kRawBetween, kRaw9V, kRawBetween, kRaw6V}, 0,
       ContactorTrip::None},
      {"between the bands twice", {kRaw6V, kRawBetween, kRawBetween}, 3, ContactorTrip::PilotFault},
      {"a fault reading, then 12 V", {kRaw0V, kRaw12V}, 2, ContactorTrip::Unplugged},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Contactor_Reset();
    ASSERT_TRUE(Contactor_Set(0, true));
    ASSERT_TRUE(Contactor_Set(1, true));
    ASSERT_EQ(contactor_line(0), "1");
    for (size_t i = 0; i < row.reads.size(); ++i) {
      pilot_read(row.reads[i], kRaw6V);
      const bool open = row.opensAtRead != 0 && static_cast<int>(i) + 1 >= row.opensAtRead;
      EXPECT_EQ(contactor_line(0), open ? "0" : "1") << "after read " << i + 1;
      EXPECT_EQ(Contactor_Closed(0), !open) << "after read " << i + 1;
    }
    EXPECT_EQ(Contactor_Trip(0), row.trip);
    EXPECT_EQ(contactor_line(1), "1") << "the other gun charges on";
    EXPECT_EQ(Contactor_Trip(1), ContactorTrip::None);
    Contactor_Set(0, false);
    Contactor_Set(1, false);
  }
}

TEST_F(ContactorInterlock, AnOpenContactorIsLeftAlone) {
  pilot_read(kRaw12V, kRaw0V);
  pilot_read(kRaw12V, kRaw0V);
  EXPECT_EQ(Contactor_Trip(0), ContactorTrip::None);
  EXPECT_EQ(Contactor_Trip(1), ContactorTrip::None);
  EXPECT_EQ(contactor_line(0), "0");
}

TEST_F(ContactorInterlock, ATrippedContactorStaysOpenUntilTheGunOpensIt) {
  ASSERT_TRUE(Contactor_Set(0, true));
  pilot_read(kRaw12V);
  ASSERT_EQ(Contactor_Trip(0), ContactorTrip::Unplugged);
  // The gun's control has not seen it yet and commands the contactor closed.
  EXPECT_FALSE(Contactor_Set(0, true));
  EXPECT_EQ(contactor_line(0), "0");
  EXPECT_FALSE(Contactor_AnyClosed());
  // The pilot coming back does not close it either.
  pilot_read(kRaw6V);
  EXPECT_EQ(contactor_line(0), "0");
  // The gun takes the trip by opening it; the next session may close it.
  EXPECT_TRUE(Contactor_Set(0, false));
  EXPECT_EQ(Contactor_Trip(0), ContactorTrip::None);
  EXPECT_TRUE(Contactor_Set(0, true));
  EXPECT_EQ(contactor_line(0), "1");
  // A fault reading counted before the opening does not count after it.
  Contactor_Set(0, false);
  Contactor_Set(0, true);
  pilot_read(kRaw0V);
  Contactor_Set(0, false);
  Contactor_Set(0, true);
  pilot_read(kRaw0V);
  EXPECT_EQ(contactor_line(0), "1");
  Contactor_Set(0, false);
}

TEST_F(ContactorInterlock, CommandsAndReadingsFromTwoThreadsNeverLeaveItClosedAfterATrip) {
  // One thread plays the gun closing and opening, the other the link's
  // reads at 12 V; after each trip the line is open until the gun opens.
  std::atomic<bool> stop{false};
  std::thread link([&] {
    while (!stop.load()) pilot_read(kRaw12V);
  });
  int trips = 0;
  for (int i = 0; i < 200; ++i) {
    Contactor_Set(0, true);
    while (Contactor_Trip(0) == ContactorTrip::None && Contactor_Closed(0)) std::this_thread::yield();
    if (Contactor_Trip(0) != ContactorTrip::None) {
      ++trips;
      EXPECT_FALSE(Contactor_Set(0, true));
      EXPECT_EQ(contactor_line(0), "0");
    }
    Contactor_Set(0, false);
  }
  stop = true;
  link.join();
  EXPECT_EQ(trips, 200);
}

// The station stops: both lines read 0 at once, whatever was commanded,
// and no later command closes them; the pilot interlock and the gun's
// opening leave the stop's trip in place.
TEST_F(ContactorInterlock, TheStopOpensBothForGood) {
  ASSERT_TRUE(Contactor_Set(0, true));
  Contactor_OpenAll();
  EXPECT_EQ(contactor_line(0), "0");
  EXPECT_EQ(contactor_line(1), "0");
  EXPECT_FALSE(Contactor_Closed(0));
  EXPECT_EQ(Contactor_Trip(0), ContactorTrip::Stopping);
  EXPECT_FALSE(Contactor_Set(0, true));
  EXPECT_FALSE(Contactor_Set(1, true));
  Contactor_Set(0, false);
  EXPECT_EQ(Contactor_Trip(0), ContactorTrip::Stopping);
  EXPECT_FALSE(Contactor_Set(0, true));
  Contactor_OpenAll();  // a second way out: the same
  EXPECT_EQ(contactor_line(0), "0");
  Contactor_Reset();
  EXPECT_TRUE(Contactor_Set(0, true));
}

// A fault shown on the gun or the station keeps its contactor from closing.
TEST_F(ContactorInterlock, NoCloseWhileAFaultShows) {
  set_gun_fault_bits(1, cpError);
  EXPECT_FALSE(Contactor_Set(1, true));
  EXPECT_TRUE(Contactor_Set(0, true)) << "the other gun is not concerned";
  clear_gun_fault_bits(1, cpError);
  set_pile_fault_bits(cardReaderError);
  EXPECT_FALSE(Contactor_Set(1, true));
  clear_pile_fault_bits(cardReaderError);
  EXPECT_TRUE(Contactor_Set(1, true));
  EXPECT_EQ(contactor_line(1), "1");
  EXPECT_TRUE(Contactor_OpenForFault(1, "a test"));
  EXPECT_FALSE(Contactor_OpenForFault(1, "a test")) << "already open";
  EXPECT_EQ(Contactor_Trip(1), ContactorTrip::Fault);
}
