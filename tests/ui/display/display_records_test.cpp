// The record pages on MonitorTask against the simulated display (type 3):
// the orders, fault records and bound cards seeded in the sandbox's stores,
// the pages opened from the admin menu, paged, and a card unbound.
#include "support/kept_state.h"
#include "ui/display/display_records.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/log_mask.h"
#include "core/task.h"
#include "host/sandbox.h"
#include "storage/bound_card_store.h"
#include "storage/configuration.h"
#include "storage/error_record_store.h"
#include "storage/order_store.h"
#include "storage/sqlite_helpers.h"
#include "support/test_support.h"
#include "ui/display/display_feed.h"
#include "ui/display/display_runtime.h"

using namespace std::chrono;
using testing_support::wait_until;

namespace {

// Runs SQL on a store's file (seeding rows the stores would not write).
void run_sql(const char* platformPath, const std::string& sql) {
  // Opens the store's database under the sandbox. A failed ASSERT returns from this void helper,
  // and the test stops at the failure.
  SqliteDb db = open_database(host::platform_path(platformPath).c_str());
  ASSERT_TRUE(db);
  ASSERT_EQ(sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
}

// Returns the first column of the first row, or -1 if the statement fails to prepare or yields no
// row.
int count_sql(const char* platformPath, const char* sql) {
  SqliteDb db = open_database(host::platform_path(platformPath).c_str());
  SqliteStmt stmt = prepare_statement(db.get(), sql);
  return stmt && sqlite3_step(stmt.get()) == SQLITE_ROW ? sqlite3_column_int(stmt.get(), 0) : -1;
}

// Zero-padded to two digits: 5 gives "05" and 17 gives "17".
std::string two_digits(int n) {
  char text[8];
  std::snprintf(text, sizeof text, "%02d", n);
  return text;
}

// Order n (1-based, oldest first), opened and stopped.
void add_order(OrderStore& store, int n, uint16_t stopReason = 1) {
  // Walks one order through the three steps the store applies: Open, TransactionId, StopData.
  // Order n gets number 100+n, card CARD00nn, start 12:34 and end 13:00 on May n, and charge
  // n*1000+345. For example, order 17 shows as 117, ****0017 and 17.345.
  OrderRecord open;
  open.step = static_cast<uint8_t>(OrderStep::Open);
  open.gunNum = 1;
  set_order_text(open.cardId, "CARD00" + two_digits(n));
  set_order_text(open.startTime, "2024-05-" + two_digits(n) + "T12:34:56.789Z");
  open.meterStartValue = 1000;
  ASSERT_EQ(store.apply(open), SQLITE_OK);
  // Copies the open record, so the step keeps the same card and times and only adds the order
  // number.
  OrderRecord bound = open;
  bound.step = static_cast<uint8_t>(OrderStep::TransactionId);
  bound.orderNum = 100 + static_cast<uint32_t>(n);
  ASSERT_EQ(store.apply(bound), SQLITE_OK);
  OrderRecord stop = open;
  stop.step = static_cast<uint8_t>(OrderStep::StopData);
  set_order_text(stop.endTime, "2024-05-" + two_digits(n) + "T13:00:00.000Z");
  stop.meterEndValue = 1000 + static_cast<uint32_t>(n) * 1000;
  stop.chargeWatt = static_cast<uint32_t>(n) * 1000 + 345;
  stop.stopReason = stopReason;
  ASSERT_EQ(store.apply(stop), SQLITE_OK);
}

// The stub export hook returns g_exportAnswer and counts its calls in g_exports.
std::atomic<int> g_exportAnswer{-1};
std::atomic<int> g_exports{0};

class DisplayRecords : public testing::Test {
 protected:
  // Process-wide state, given back after the test.
  testing_support::KeptGunEvents keptEvents_;
  void SetUp() override {
    host::set_sandbox_root(root_.path());
    g_exports = 0;
    DisplayLinks links;
    // Each test wires a stub export, so pressing the export key never writes a real file.
    links.export_records = [](RecordExport) {
      ++g_exports;
      return g_exportAnswer.load();
    };
    Display_Wire(links);
  }
  void TearDown() override {
    vTaskDelete(&task_);
    // The task is deleted before the links are emptied, so it cannot call the stub during the
    // swap.
    Display_Wire(DisplayLinks{});
  }

  // MonitorTask on the simulated display, then the admin menu.
  void start_in_admin_menu() {
    ASSERT_EQ(xTaskCreate(MonitorTask, "MonitorTask", nullptr, 0, &task_), 0);
    ASSERT_TRUE(wait_for_page(kPageHome));
    // This text at 0x5000 is what moves the home page to the admin page.
    text(0x5000, "590318");
    ASSERT_TRUE(wait_for_page(kPageAdmin));
  }

  std::string sim(const std::string& command) { return sim_.command(command); }
  void key(int value) { ASSERT_EQ(sim("display key " + std::to_string(value)), "ok"); }
  void text(uint16_t vp, const std::string& value) {
    char command[64];
    // Display addresses are station VPs plus 0x1000, written as four hex digits: 0x5000 becomes
    // "6000".
    std::snprintf(command, sizeof command, "display text %04X %s", vp + 0x1000, value.c_str());
    ASSERT_EQ(sim(command), "ok");
  }
  int page() {
    std::smatch m;
    std::string shown = sim("display show");
    // Reads the page number out of the show answer, or -1 when none is found.
    return std::regex_search(shown, m, std::regex("\"page\":(\\d+)")) ? std::stoi(m[1]) : -1;
  }
  bool wait_for_page(uint32_t wanted) {
    return wait_until([&] { return page() == static_cast<int>(wanted); }, seconds(10));
  }
  // A variable at the station's VP as the display holds it ("none" before any write).
  std::string var(uint16_t vp) {
    char command[32];
    std::snprintf(command, sizeof command, "display var %04X", vp + 0x1000);
    std::string value = sim(command);
    // Strips the quotes around a text value. Answers without quotes, such as none or a number, are
    // returned as they are.
    return value.size() >= 2 && value.front() == '"' ? value.substr(1, value.size() - 2) : value;
  }
  bool wait_var(uint16_t vp, const std::string& wanted) {
    return wait_until([&] { return var(vp) == wanted; }, seconds(10));
  }
  // Waits until the display holds every one of these values (a page's
  // frames leave one every 10 ms); the failure names those it does not.
  using Shown = std::vector<std::pair<uint16_t, std::string>>;
  // Polls every listed VP for up to 10 s. On failure the mismatches are read again, so the message
  // shows what the display held at the end.
  testing::AssertionResult shows(const Shown& wanted) {
    auto mismatches = [&] {
      std::string out;
      for (const auto& [vp, value] : wanted) {
        std::string held = var(vp);
        if (held != value) {
          char line[64];
          std::snprintf(line, sizeof line, "\n  0x%04X: ", vp);
          out += line + ("\"" + held + "\", wanted \"" + value + "\"");
        }
      }
      return out;
    };
    if (wait_until([&] { return mismatches().empty(); }, seconds(10))) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the display holds" << mismatches();
  }
  // Every variable of rows `first`..7 of a record page blank.
  static Shown blank_rows(uint16_t firstVp, std::initializer_list<int> columns, int first, int rows = 8) {
    Shown out;
    for (int row = first; row < rows; ++row) {
      for (int column : columns) out.emplace_back(static_cast<uint16_t>(firstVp + 0x40 * row + column), "");
    }
    return out;
  }
  static Shown joined(Shown a, const Shown& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
  // Items are label:hex; a none item means no frame and is skipped.
  std::vector<std::string> frames() {
    std::vector<std::string> out;
    std::istringstream in(sim("display frames"));
    std::string item;
    while (in >> item) {
      if (item != "none") out.push_back(item.substr(item.find(':') + 1));
    }
    return out;
  }
  bool frame_seen(const std::string& hex) {
    for (const auto& f : frames()) {
      if (f == hex) return true;
    }
    return false;
  }
  // Sends simulated-key-10's key and waits until the refresh it causes has
  // written the variable at `vp`: what the display holds then is what the
  // station shows after everything sent before.
  void refresh_through(uint16_t vp) {
    // Clearing first means only frames sent after this key can match.
    sim("display frames clear");
    key(kKeyOrdersKey10);
    const std::string written = write_prefix(vp);
    ASSERT_TRUE(wait_until(
        [&] {
          for (const auto& f : frames()) {
            // A frame matches when its hex from offset 6 starts with the 82 write to this VP, the
            // same offset the byte-exact frames use.
            if (f.compare(6, written.size(), written) == 0) return true;
          }
          return false;
        },
        seconds(10)));
  }
  // A text write at the station's VP as it travels: command 0x82, then the VP.
  static std::string write_prefix(uint16_t vp) {
    char text[8];
    std::snprintf(text, sizeof text, "82%04X", vp + 0x1000);
    return text;
  }
  // Row r, column c is at the block base + 0x40·r + c. For example, order_vp(7, 28) is
  // kVpOrderRows + 0x1C0 + 28.
  static uint16_t order_vp(int row, int column) { return static_cast<uint16_t>(kVpOrderRows + 0x40 * row + column); }
  static uint16_t fault_vp(int row, int column) { return static_cast<uint16_t>(kVpFaultRows + 0x40 * row + column); }
  static uint16_t card_vp(int row, int column) { return static_cast<uint16_t>(kVpCardRows + 0x40 * row + column); }

  testing_support::TempDir root_;
  testing_support::Simulator sim_{root_.path()};
  TaskHandle task_;
};

// One offset per value checked on a row: seven per order row, five per fault row and four per card
// row.
constexpr std::initializer_list<int> kOrderColumns = {0, 6, 20, 28, 36, 44, 48};
constexpr std::initializer_list<int> kFaultColumns = {0, 6, 12, 22, 38};
constexpr std::initializer_list<int> kCardColumns = {0, 3, 4, 0x14};

TEST_F(DisplayRecords, SeventeenOrdersPageNewestFirstAndTheLastPageBlanksItsSpareRows) {
  OrderStore store;
  // 17 orders at 8 rows per page give 3 pages. Only order 17 has stop reason 7, shown as Remote;
  // the rest have 1, shown as EVDisconnected.
  for (int n = 1; n <= 17; ++n) add_order(store, n, n == 17 ? 7 : 1);
  start_in_admin_menu();
  // Cleared before the key, so the byte-exact checks below see frames from this page's first
  // write.
  sim("display frames clear");
  key(kKeyOrders);
  ASSERT_TRUE(wait_for_page(kPageOrders));
  // Row 0 is the newest order, as its row shows it.
  ASSERT_TRUE(shows({{kVpRecordPages, "3"},
                     {kVpRecordCurrentPage, "1"},
                     {order_vp(0, 0), "117"},
                     {order_vp(0, 6), "1"},
                     {order_vp(0, 20), "****0017"},
                     {order_vp(0, 28), "2024-05-17 12:34"},
                     {order_vp(0, 36), "2024-05-17 13:00"},
                     {order_vp(0, 44), "17.345"},
                     {order_vp(0, 48), "Remote"},
                     {order_vp(7, 28), "2024-05-10 12:34"}}));
  EXPECT_TRUE(frame_seen("5AA50982130033FFFFFF856F")) << "\"3\" at 0x1300, byte for byte";
  EXPECT_TRUE(frame_seen("5AA50982131031FFFFFF4514")) << "\"1\" at 0x1310, byte for byte";

  key(kKeyOrdersNext);
  // Page 2 starts eight orders back: order 9.
  ASSERT_TRUE(shows({{kVpRecordCurrentPage, "2"}, {order_vp(0, 28), "2024-05-09 12:34"}}));
  sim("display frames clear");
  // Cleared again so the blanking frames of page 3 can be matched byte for byte.
  key(kKeyOrdersNext);
  // Page 3: the oldest order alone, the other rows blank.
  ASSERT_TRUE(shows(joined({{kVpRecordCurrentPage, "3"},
                            {order_vp(0, 28), "2024-05-01 12:34"},
                            {order_vp(0, 48), "EVDisconnected"}},
                           blank_rows(kVpOrderRows, kOrderColumns, 1))));
  EXPECT_TRUE(frame_seen("5AA507821440FFFF598A")) << "row 1 blanked at 0x1440, byte for byte";
  key(kKeyOrdersNext);  // past the last page: stays
  key(kKeyOrdersPrev);
  ASSERT_TRUE(shows({{kVpRecordCurrentPage, "2"}, {order_vp(0, 28), "2024-05-09 12:34"}}));
  key(kKeyOrdersPrev);
  key(kKeyOrdersPrev);  // before the first page: stays
  ASSERT_TRUE(shows({{kVpRecordCurrentPage, "1"}, {order_vp(0, 28), "2024-05-17 12:34"}}));
}

TEST_F(DisplayRecords, MissingValuesShowDashesAndATypedPageNumberMustExist) {
  OrderStore store;
  for (int n = 1; n <= 17; ++n) add_order(store, n);
  // An 18th row with only gunNum set, and that to NULL. As the newest it takes row 0 with -- in
  // every column, and 18 rows still make 3 pages.
  run_sql(kOrdersDbPath, "INSERT INTO Order_Table (gunNum) VALUES (NULL);");
  start_in_admin_menu();
  key(kKeyOrders);
  Shown dashes{{kVpRecordPages, "3"}};
  for (int column : kOrderColumns) dashes.emplace_back(order_vp(0, column), "--");
  ASSERT_TRUE(shows(dashes));

  text(kVpRecordPageNumber, "2");
  // With 18 rows, page 2 starts at the 9th newest, order 10.
  ASSERT_TRUE(shows({{kVpRecordCurrentPage, "2"}, {order_vp(0, 28), "2024-05-10 12:34"}}));
  for (const char* refused : {"4", "0", "-1", "x"}) {
    text(kVpRecordPageNumber, refused);
    // Every refused number is followed by a full refresh, so the unchanged page 2 is read after
    // the input had its chance to act.
    refresh_through(kVpRecordCurrentPage);
    EXPECT_EQ(var(kVpRecordCurrentPage), "2") << refused;
  }
}

TEST_F(DisplayRecords, AnEmptyTableShowsNoPageAndRowsArrivingLaterStartAtPageOne) {
  start_in_admin_menu();
  // Without a file: 0 pages, current 0, every row of the page blank.
  key(kKeyOrders);  // no Orders.db at all
  ASSERT_TRUE(shows(joined({{kVpRecordPages, "0"}, {kVpRecordCurrentPage, "0"}},
                           blank_rows(kVpOrderRows, kOrderColumns, 0))));
  EXPECT_FALSE(std::ifstream(host::platform_path(kOrdersDbPath)).good()) << "reading creates no file";

  OrderStore store;
  for (int n = 1; n <= 9; ++n) add_order(store, n);
  // Any record key refreshes from the store. 9 orders make 2 pages, and prev from page 0 lands on
  // page 1, showing orders 9 down to 2.
  key(kKeyOrdersPrev);
  ASSERT_TRUE(shows({{kVpRecordPages, "2"},
                     {kVpRecordCurrentPage, "1"},
                     {order_vp(0, 28), "2024-05-09 12:34"},  // never a negative offset
                     {order_vp(7, 28), "2024-05-02 12:34"}}));
}

TEST_F(DisplayRecords, FaultRecordsArePagedWithRunningNumbersAndNothingIsDeleted) {
  Error_Record first;
  first.gunNum = 1;
  std::snprintf(first.startTime, sizeof first.startTime, "2024-05-01T10:00:00.000Z");
  first.errCode = 99;
  std::snprintf(first.errorDescription, sizeof first.errorDescription, "Some new fault");
  ASSERT_EQ(insert_error_record(first), 0);
  // Rows 2 to 1005 go in as one transaction. With record 1 that makes 1005 rows: ceil(1005/8) =
  // 126 pages, the last holding 1005 − 125·8 = 5 rows.
  std::string sql = "BEGIN;";
  for (int n = 2; n <= 1005; ++n) {
    sql += "INSERT INTO Error_Record_Table VALUES (" + std::to_string(n % 3) + ", '2024-06-01T08:" +
           two_digits(n / 60 % 60) + ":" + two_digits(n % 60) + ".000Z', 1, '" +
           (n % 2 ? "CP error" : "RCD Tripped") + "');";
  }
  run_sql(kErrorRecordDbPath, sql + "COMMIT;");
  start_in_admin_menu();
  key(kKeyFaultRecords);
  ASSERT_TRUE(wait_for_page(kPageFaultRecords));
  // The newest is n = 1005: gun 1005 % 3 = 0, time 08:16 from 1005/60 % 60 = 16 (seconds are
  // dropped), and error code 1 as EVCommunicationError. Row numbers run 1 to 8 down page 1.
  ASSERT_TRUE(shows({{kVpRecordPages, "126"},
                     {kVpRecordCurrentPage, "1"},
                     {fault_vp(0, 0), "1"},
                     {fault_vp(0, 6), "0"},
                     {fault_vp(0, 12), "2024-06-01 08:16"},
                     {fault_vp(0, 22), "EVCommunicationError"},
                     {fault_vp(0, 38), "Err. CP"},  // 1005 is odd: the newest is a CP error
                     {fault_vp(1, 38), "DDR decl."},
                     {fault_vp(7, 0), "8"}}));

  key(kKeyFaultsNext);
  ASSERT_TRUE(shows({{kVpRecordCurrentPage, "2"}, {fault_vp(0, 0), "9"}, {fault_vp(7, 0), "16"}}));
  text(kVpRecordPageNumber, "126");
  // Rows 0 to 4 of the last page; row 4 is record 1, numbered 1005. Its code 99 has no name, and
  // its description is not translated.
  ASSERT_TRUE(shows(joined({{kVpRecordCurrentPage, "126"},
                            {fault_vp(4, 0), "1005"},
                            {fault_vp(4, 38), "Some new fault"},  // not known to the display: as stored
                            {fault_vp(4, 22), "Unknown"}},
                           blank_rows(kVpFaultRows, kFaultColumns, 5))));
  EXPECT_EQ(count_sql(kErrorRecordDbPath, "SELECT COUNT(*) FROM Error_Record_Table;"), 1005)
      << "reading the page deletes nothing";
}

TEST_F(DisplayRecords, SixtyBoundCardsAreAllReachableAndOneIsUnbound) {
  // One card through the store and 59 by SQL: 60 cards at 10 rows per page give 6 pages.
  ASSERT_TRUE(station_bound_cards().add("C0000001"));
  std::string sql = "BEGIN;";
  for (int n = 2; n <= 60; ++n) {
    char id[16];
    std::snprintf(id, sizeof id, "C%07d", n);
    sql += std::string("INSERT INTO offline_user_tags (idTag, status) VALUES ('") + id + "', 'Accepted');";
  }
  run_sql(kBoundCardsDbPath, sql + "COMMIT;");
  start_in_admin_menu();
  key(kKeyBoundCards);
  ASSERT_TRUE(wait_for_page(kPageBoundCards));
  ASSERT_TRUE(shows({{kVpCardPages, "6"},
                     {kVpCardCurrentPage, "1"},
                     {card_vp(0, 0), "01"},
                     {card_vp(0, 4), "****0001"},
                     {card_vp(0, 0x14), "Accepted"},
                     {card_vp(9, 0), "10"}}));
  for (int page = 2; page <= 6; ++page) {
    key(kKeyCardsNext);
    // Page p lists rows (p−1)·10+1 to p·10. For example, page 3 shows 21 to 30.
    ASSERT_TRUE(shows({{kVpCardCurrentPage, std::to_string(page)},
                       {card_vp(0, 0), two_digits((page - 1) * 10 + 1)},
                       {card_vp(9, 0), two_digits(page * 10)}}));
    // Another key's refresh keeps the page (it is not reset to the first).
    refresh_through(kVpCardCurrentPage);
    EXPECT_EQ(var(kVpCardCurrentPage), std::to_string(page));
  }
  EXPECT_EQ(var(card_vp(9, 4)), "****0060");
  key(kKeyCardsNext);  // past the last page: stays
  // Row 2 of page 6 is card 53 (50 + 3). Choosing it only asks; nothing is removed until confirm.
  key(kKeyUnbindRow0 + 2);
  ASSERT_TRUE(shows({{kVpCardPrompt, "Supprimer la carte 53 (****0053) ?"}}));
  refresh_through(kVpCardCurrentPage);
  EXPECT_EQ(var(kVpCardCurrentPage), "6");
  EXPECT_EQ(station_bound_cards().count(), 60) << "choosing unbinds nothing";
  key(kKeyUnbindConfirm);
  // The cards after it move up.
  ASSERT_TRUE(shows({{kVpCardPrompt, "Carte 53 supprimee"},
                     {card_vp(2, 4), "****0054"},
                     {card_vp(8, 0), "59"},
                     {card_vp(9, 0), ""},
                     {card_vp(9, 4), ""}}));
  EXPECT_FALSE(station_bound_cards().find("C0000053").has_value());
  EXPECT_EQ(station_bound_cards().count(), 59);
  // The choice is used up by the confirm, so a second confirm removes nothing.
  key(kKeyUnbindConfirm);  // nothing chosen any more: nothing happens
  key(kKeyCardsPrev);
  // Leaving the page clears the prompt.
  ASSERT_TRUE(shows({{kVpCardCurrentPage, "5"}, {card_vp(0, 0), "41"}, {kVpCardPrompt, ""}}));
  EXPECT_EQ(station_bound_cards().count(), 59);
}

TEST_F(DisplayRecords, TheLastCardUnboundLeavesAnEmptyPage) {
  ASSERT_TRUE(station_bound_cards().add("04A1B2C3"));
  start_in_admin_menu();
  key(kKeyBoundCards);
  ASSERT_TRUE(shows({{kVpCardPages, "1"}, {card_vp(0, 4), "****B2C3"}, {card_vp(1, 0), ""}}));
  // Row 1 holds no card, so the key chooses nothing and the confirm that follows removes nothing.
  key(kKeyUnbindRow0 + 1);  // no card on row 1: nothing chosen
  key(kKeyUnbindConfirm);
  key(kKeyUnbindRow0);
  ASSERT_TRUE(shows({{kVpCardPrompt, "Supprimer la carte 01 (****B2C3) ?"}}));
  EXPECT_EQ(station_bound_cards().count(), 1);
  key(kKeyUnbindConfirm);
  // With no cards left: 0 pages, current 0, and all ten card rows blank.
  ASSERT_TRUE(shows(joined({{kVpCardPages, "0"}, {kVpCardCurrentPage, "0"}, {kVpCardPrompt, "Carte 01 supprimee"}},
                           blank_rows(kVpCardRows, kCardColumns, 0, 10))));
  EXPECT_EQ(station_bound_cards().count(), 0);
}

TEST_F(DisplayRecords, TheRecordKeysCountOnlyInTheAdminMenu) {
  OrderStore store;
  add_order(store, 1);
  ASSERT_EQ(xTaskCreate(MonitorTask, "MonitorTask", nullptr, 0, &task_), 0);
  ASSERT_TRUE(wait_for_page(kPageHome));
  key(kKeyOrders);
  key(kKeyBoundCards);
  text(kVpRecordPageNumber, "1");
  // Keys are handled in order, so once key 25's page shows, the record keys before it were handled
  // too and had no effect outside the admin menu.
  key(25);  // a key that does change the page marks the end
  ASSERT_TRUE(wait_for_page(kPageAllModes));
  EXPECT_EQ(var(kVpRecordPages), "none") << "no record page was written";
  EXPECT_EQ(var(kVpCardPages), "none");
}

TEST_F(DisplayRecords, TheExportKeySaysOnTheDisplayHowItWent) {
  OrderStore store;
  add_order(store, 1);
  testing_support::LogLines logs;
  start_in_admin_menu();
  // The admin page has no record list, so the export is not called.
  key(kKeyExport);  // on the admin page: no records to export
  key(kKeyOrders);
  ASSERT_TRUE(shows({{kVpRecordPages, "1"}}));
  EXPECT_EQ(g_exports, 0);
  g_exportAnswer = -1;
  key(kKeyExport);
  ASSERT_TRUE(wait_for_page(kPageNotice));
  // A -1 from the hook gives the failure notice at 0x1080 and one log line.
  ASSERT_TRUE(shows({{0x1080, "Echec de l'export"}}));
  EXPECT_EQ(g_exports, 1);
  EXPECT_EQ(logs.count("ORDER EXPORT fail"), 1u);
  key(5);  // back
  ASSERT_TRUE(wait_for_page(kPageAdmin));
  key(kKeyFaultRecords);
  ASSERT_TRUE(wait_for_page(kPageFaultRecords));
  g_exportAnswer = 0;
  key(kKeyExport);
  ASSERT_TRUE(shows({{0x1080, "Export termine"}}));
  EXPECT_EQ(logs.count("ERROR RECORD EXPORT SUCCESS"), 1u);
  // Put back to -1, so every test starts with a failing export.
  g_exportAnswer = -1;
}

TEST_F(DisplayRecords, KeysInQuickSuccessionLoseNoFrame) {
  OrderStore store;
  for (int n = 1; n <= 25; ++n) add_order(store, n);
  start_in_admin_menu();
  key(kKeyOrders);
  // 25 orders make 4 pages; row 7 of page 1 is order 18.
  ASSERT_TRUE(shows({{kVpRecordPages, "4"}, {order_vp(7, 28), "2024-05-18 12:34"}}));
  testing::internal::CaptureStderr();
  // Four page-12 rewrites asked at once: far more than the send queue
  // holds at a time.
  key(kKeyOrdersNext);
  key(kKeyOrdersNext);
  key(kKeyOrdersNext);
  // Next three times reaches page 4, and prev returns to page 3: orders 9 down to 2. Standard
  // error is captured across all of it to show no send failed.
  key(kKeyOrdersPrev);
  bool shown = shows({{kVpRecordCurrentPage, "3"},
                      {order_vp(0, 28), "2024-05-09 12:34"},
                      {order_vp(7, 28), "2024-05-02 12:34"}});
  std::string out = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(shown);
  EXPECT_EQ(out.find("send failed"), std::string::npos) << out;
}

TEST(RecordTexts, TimesDescriptionsAndEnumerations) {
  // Keeps the date and hh:mm, with a space in place of the T, with or without milliseconds. Text
  // too short to parse comes back unchanged.
  EXPECT_EQ(record_time_text("2024-05-01T12:34:56.789Z"), "2024-05-01 12:34");
  EXPECT_EQ(record_time_text("2024-05-01T12:34:56Z"), "2024-05-01 12:34");
  EXPECT_EQ(record_time_text("short"), "short");
  EXPECT_EQ(TranslateErrorDescription("CP error"), "Err. CP");
  EXPECT_EQ(TranslateErrorDescription("RCD Tripped"), "DDR decl.");
  EXPECT_EQ(TranslateErrorDescription("DC6mA Failure"), "Defaut DC 6mA");
  // Translation matches case exactly; unmatched text is returned as it is.
  EXPECT_EQ(TranslateErrorDescription("cp error"), "cp error") << "compared exactly";
  // Stop reasons 0 to 10 have names. 11 and -1 fall outside and read Unknown.
  EXPECT_STREQ(StopReasonText(0), "EmergencyStop");
  EXPECT_STREQ(StopReasonText(10), "DeAuthorized");
  EXPECT_STREQ(StopReasonText(11), "Unknown");
  EXPECT_STREQ(StopReasonText(-1), "Unknown");
  EXPECT_STREQ(ChargePointErrorCodeText(15), "WeakSignal");
  EXPECT_STREQ(ChargePointErrorCodeText(16), "Unknown");
  // 15 is the last named code. 16 and a value beyond 32 bits read Unknown.
  EXPECT_STREQ(ChargePointErrorCodeText(int64_t{1} << 40), "Unknown");
}

TEST(ShownCardId, KeepsTheEndAndFitsTheWidth) {
  // The id is cut to the width first, and at most the last four characters stay visible. Of 22
  // characters at width 14, ten stars and 293A; a 4-character id keeps two; a single character
  // becomes a star.
  EXPECT_EQ(shown_card_id("04A1B2C3", 16), "****B2C3");
  EXPECT_EQ(shown_card_id("04A1B2C3D4E5F60718293A", 14), "**********293A");
  EXPECT_EQ(shown_card_id("ABCD", 16), "**CD");
  EXPECT_EQ(shown_card_id("A", 16), "*");
  EXPECT_EQ(shown_card_id("", 16), "");
  EXPECT_EQ(shown_card_id("04A1B2C3", 3), "2C3");
}

}  // namespace
