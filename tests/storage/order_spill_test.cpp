// Orders.pending: the order steps a failing Orders.db refused, on room
// reserved in advance.
#include "storage/order_spill.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "storage_fixture.h"

namespace {

using storage_test::StorageSandbox;

OrderRecord step(uint8_t which, const std::string& card, uint32_t meterEnd = 0) {
  OrderRecord r;
  r.step = which;
  r.gunNum = 1;
  set_order_text(r.cardId, card);
  set_order_text(r.startTime, "2026-03-10T08:00:00.000Z");
  r.meterStartValue = 100;
  r.meterEndValue = meterEnd;
  return r;
}

std::vector<std::string> cards(const std::vector<OrderRecord>& records) {
  std::vector<std::string> out;
  for (const OrderRecord& r : records) out.emplace_back(r.cardId);
  return out;
}

class OrderSpillTest : public StorageSandbox {
 protected:
  std::string file() const { return dataFolder() + "/Orders.pending"; }
};

TEST_F(OrderSpillTest, HoldsWhatWasLastWrittenAndKeepsItThroughAReservation) {
  OrderSpill spill;
  EXPECT_TRUE(spill.read().empty());
  EXPECT_FALSE(spill.holds_steps());
  ASSERT_TRUE(spill.reserve());
  EXPECT_EQ(std::filesystem::file_size(file()), kOrderSpillSlots * kOrderSpillSlotSize);
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_GE(static_cast<size_t>(st.st_blocks) * 512, kOrderSpillSlots * kOrderSpillSlotSize) << "allocated";
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::vector<OrderRecord> three = {step(1, "A"), step(2, "B"), step(5, "C", 777)};
  ASSERT_TRUE(spill.write(three));
  EXPECT_TRUE(spill.holds_steps());
  // Another process (the next start) reads them back byte for byte.
  OrderSpill next;
  ASSERT_TRUE(next.reserve());
  std::vector<OrderRecord> read = next.read();
  ASSERT_EQ(cards(read), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(uint32_t{read[2].meterEndValue}, 777u);  // a copy: the record is packed
  EXPECT_EQ(read[1].step, 2);

  // Fewer steps end the list before the older ones; none clears it.
  ASSERT_TRUE(spill.write(std::vector<OrderRecord>{step(3, "D")}));
  EXPECT_EQ(cards(OrderSpill().read()), (std::vector<std::string>{"D"}));
  ASSERT_TRUE(spill.append_late(step(4, "E")));
  EXPECT_EQ(cards(OrderSpill().read()), (std::vector<std::string>{"D", "E"}));
  ASSERT_TRUE(spill.write({}));
  EXPECT_EQ(cards(OrderSpill().read()), (std::vector<std::string>{"E"})) << "a late step stays";
  EXPECT_EQ(std::filesystem::file_size(file()), kOrderSpillSlots * kOrderSpillSlotSize);
}

// A damaged slot ends the list: no step is made up from broken bytes.
TEST_F(OrderSpillTest, ASlotWithAWrongCheckEndsTheList) {
  OrderSpill spill;
  ASSERT_TRUE(spill.write(std::vector<OrderRecord>{step(1, "A"), step(2, "B"), step(3, "C")}));
  {
    std::fstream f(file(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(kOrderSpillSlotSize + 20));
    f.put('#');
  }
  EXPECT_EQ(cards(OrderSpill().read()), (std::vector<std::string>{"A"}));
}

// On a full disk the reserved room still takes the steps.
TEST_F(OrderSpillTest, TheReservedRoomTakesStepsOnAFullDisk) {
  testing_support::SmallTmpfs disk(dataFolder(), "512k");
  if (!disk.ok()) GTEST_SKIP() << "no tmpfs can be mounted here";
  OrderSpill spill;
  ASSERT_TRUE(spill.reserve());
  disk.fill();
  std::vector<OrderRecord> many;
  for (size_t i = 0; i < kOrderSpillSlots; ++i) many.push_back(step(1, "S" + std::to_string(i)));
  testing_support::CapturedStderr captured;
  ASSERT_TRUE(spill.write(many));
  EXPECT_EQ(OrderSpill().read().size(), kOrderSpillSlots);
  // Beyond its slots the newest are left out, with an ERR line.
  many.push_back(step(1, "ONE-TOO-MANY"));
  ASSERT_TRUE(spill.write(many));
  EXPECT_EQ(OrderSpill().read().back().cardId, std::string("S") + std::to_string(kOrderSpillSlots - 1));
  const std::string log = captured.take();
  EXPECT_NE(log.find("do not fit in /var/ocpp_data/Orders.pending"), std::string::npos) << log;

  // Without its room reserved, a full disk refuses the file: logged once.
  std::filesystem::remove(file());
  disk.fill();
  testing_support::CapturedStderr capturedRefusal;
  EXPECT_FALSE(spill.reserve());
  EXPECT_FALSE(spill.write(many));
  EXPECT_FALSE(spill.write(many));
  const std::string refused = capturedRefusal.take();
  EXPECT_EQ(refused.find("cannot be kept in"), refused.rfind("cannot be kept in")) << refused;
  EXPECT_NE(refused.find("[ERR] "), std::string::npos) << refused;
  disk.free();
}

}  // namespace
