// The record pages of the admin menu: the orders (page 12) and the fault
// records (page 13), eight rows a page, newest first, read straight from
// the stores' files; and the cards bound at the station (page 23), ten a
// page, where a card can be unbound.
//
// Reading a page never changes a file: the stores keep their own caps.
// Card ids are shown as shown_card_id (core/log_mask.h) shows them. The
// pages are written when the display runtime refreshes them (after every
// key and text); keys and texts only move the current page, which the
// refresh then clamps to the pages there are. Everything here runs on
// MonitorTask's thread, and the keys and the page number count only while
// the admin menu is open.
//
// Keys: 9 opens the orders, 8 the fault records, 0x34 the bound cards,
// each at its first page; 0x43/0x44 page the orders back and forward,
// 0x35/0x36 the fault records, 0x46/0x47 the cards; 0x45 and 0x37 make the
// display simulate key 10; 0x42 exports the records of the page shown (a
// notice says how it went); on page 23, 0x60 + r chooses the card of row r
// (0..9) to unbind and 0x6A unbinds it (the choice and the outcome are
// written at VP 0x0340). A page number typed at VP 0x5030 on page 12 or 13
// goes to that page when it exists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

inline constexpr uint16_t kVpRecordPageNumber = 0x5030;
inline constexpr uint16_t kVpRecordPages = 0x0300;
inline constexpr uint16_t kVpRecordCurrentPage = 0x0310;
inline constexpr uint16_t kVpOrderRows = 0x0400;
inline constexpr uint16_t kVpFaultRows = 0x4000;
inline constexpr uint16_t kVpCardPages = 0x0320;
inline constexpr uint16_t kVpCardCurrentPage = 0x0330;
inline constexpr uint16_t kVpCardPrompt = 0x0340;
inline constexpr uint16_t kVpCardRows = 0x06A0;
inline constexpr uint16_t kRecordRowStep = 0x40;
inline constexpr int kRecordRowsPerPage = 8;
inline constexpr int kCardRowsPerPage = 10;

inline constexpr uint16_t kKeyFaultRecords = 8;
inline constexpr uint16_t kKeyOrders = 9;
inline constexpr uint16_t kKeyBoundCards = 0x34;
inline constexpr uint16_t kKeyFaultsPrev = 0x35;
inline constexpr uint16_t kKeyFaultsNext = 0x36;
inline constexpr uint16_t kKeyFaultsKey10 = 0x37;
inline constexpr uint16_t kKeyExport = 0x42;
inline constexpr uint16_t kKeyOrdersPrev = 0x43;
inline constexpr uint16_t kKeyOrdersNext = 0x44;
inline constexpr uint16_t kKeyOrdersKey10 = 0x45;
inline constexpr uint16_t kKeyCardsPrev = 0x46;
inline constexpr uint16_t kKeyCardsNext = 0x47;
inline constexpr uint16_t kKeyUnbindRow0 = 0x60;
inline constexpr uint16_t kKeyUnbindConfirm = 0x6A;

// Paging of one record page. CurrentPage is 0 only while the table is empty.
struct RecordPaging {
  uint16_t recordCount = 0;  // rows at the last count
  uint16_t CurrentPage = 1;  // 1-based
  std::optional<uint16_t> requestedPage;  // typed, taken at the next count when it exists
};
extern RecordPaging Order_Data;
extern RecordPaging MonitorErrorData;

// The texts of the rows.
// The stored English description of a fault as the display says it; a
// description it does not know is shown as stored.
std::string_view TranslateErrorDescription(std::string_view description);
// "Unknown" outside the tables.
const char* StopReasonText(int64_t index);
const char* ChargePointErrorCodeText(int64_t index);
// An OCPP time text as a row shows it: its first 16 characters with the
// first "T" made a blank ("2024-05-01 12:34").
std::string record_time_text(std::string_view time);

// Write page 12 or 13 for its current page (count, clamp, rows). 0 done,
// 1 when the file cannot be opened (the page keeps what it showed). A
// missing file or table is an empty page.
int ShowOrderRecord();
int ShowErrorRecord();
// Writes page 23 for the current card page.
void MonitorShowCardPage();

// Writes the page's own variables when the refresh writes page 12, 13 or 23.
void MonitorRecordPageRender(uint32_t page);

// The key handler of the key table (acts on the keys above only).
void RecordPageFunction(uint16_t key);
// A page number typed at VP 0x5030.
void MonitorRecordPageInput(const std::string& text);

// Back to the start state (tests, and each start of MonitorTask).
void monitor_records_reset();
