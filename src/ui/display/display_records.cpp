/*
 * Writes the record pages: order and fault-record rows, read one page at a time through the
 * stores' page readers, and the bound cards ten a page with a choose-then-confirm unbind. Page
 * keys and typed page numbers change only paging state (Order_Data, MonitorErrorData, the card
 * page number, g_cards). MonitorRecordPageRender then counts the rows, settles the current page
 * and writes it. A RecordPageView ties each record page's file, reader, paging state and row
 * writer together, so both pages share show_record_page and step_page. The card page keeps the ids
 * it last wrote, so a row key chooses the card shown and the confirm key removes it.
 */
#include "ui/display/display_records.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/log_mask.h"
#include "core/logger.h"
#include "host/sandbox.h"
#include "ocpp/enum_tables.h"
#include "storage/bound_card_store.h"
#include "storage/error_record_store.h"
#include "storage/order_store.h"
#include "ui/display/display_feed.h"
#include "ui/display/display_link.h"
#include "ui/display/display_runtime.h"

RecordPaging Order_Data;
RecordPaging MonitorErrorData;

namespace {

// The length limit passed with every order-row text, and also with every bound-card row text.
constexpr size_t kOrderTextMax = 30;  // text variable 31
constexpr size_t kFaultTextMax = 50;  // text variable 107
// Serves as the width of the record pages' page numbers and as the cut length of kwh_text.
constexpr size_t kNumberWidth = 10;
constexpr size_t kOrderCardWidth = 16;
constexpr size_t kBoundCardWidth = 14;
constexpr size_t kStatusWidth = 8;
constexpr const char* kMissing = "--";

constexpr const char* kExportDone = "Export termine";
constexpr const char* kExportFailed = "Echec de l'export";
constexpr const char* kUnbindFailed = "Echec de la suppression";

struct DescriptionText {
  std::string_view stored;
  std::string_view shown;
};
// TranslateErrorDescription searches this table in order, with an exact, case-sensitive match on
// the stored text; the first match wins.
constexpr DescriptionText kErrorDescriptionTexts[] = {
    {"SPD fault detected", "Defaut SPD detecte"},
    {"RFID reader communication error", "Erreur comm. lecteur RFID"},
    {"Power Loss Detected", "Coupure d'alim."},
    {"High Temperature", "Surchauffe"},
    {"Power Contactor Failure", "Defaut contacteur"},
    {"CB Tripped", "Disj. decl"},
    {"RCD Tripped", "DDR decl."},
    {"Electronic lock opening failed", "Echec ouv. verrou electr."},
    {"PP error", "Err. PP"},
    {"MID Meter Communication Error", "Erreur comm. compteur MID"},
    {"CP error", "Err. CP"},
    {"DC6mA Failure", "Defaut DC 6mA"},
};

// The variables of a row, as offsets from the row's VP.
constexpr std::array<uint16_t, 7> kOrderColumns = {0, 6, 20, 28, 36, 44, 48};
constexpr std::array<uint16_t, 5> kFaultColumns = {0, 6, 12, 22, 38};
// The card row's second variable is written empty on every card row write.
constexpr std::array<uint16_t, 4> kCardColumns = {0, 3, 4, 0x14};

MonitorDisState& d() { return MonitorDisData; }

// Writes a row's texts at its variables; no texts blanks the row (the
// empty text is the two 0xFF bytes alone).
void write_row(uint16_t vp, std::span<const uint16_t> columns, std::span<const std::string> texts,
               size_t maxLength) {
  for (size_t i = 0; i < columns.size(); ++i) {
    // A column past the given texts gets the empty text, so passing {} blanks every variable of
    // the row; texts past the columns are never written.
    std::string_view text = i < texts.size() ? std::string_view(texts[i]) : std::string_view();
    MonitorWriteText(static_cast<uint16_t>(vp + columns[i]), text, maxLength);
  }
}

// Each row starts kRecordRowStep past the row before: order row 3 is 0x0400 + 3 * 0x40 = 0x04C0.
uint16_t row_vp(uint16_t first, int row) { return static_cast<uint16_t>(first + kRecordRowStep * row); }

std::string number_or_missing(const std::optional<int64_t>& value) {
  return value ? std::to_string(*value) : std::string(kMissing);
}

std::string time_or_missing(const std::optional<std::string>& time) {
  // An empty time counts as missing, like an absent one.
  return time && !time->empty() ? record_time_text(*time) : std::string(kMissing);
}

// Wh as kWh with three decimals.
std::string kwh_text(int64_t wh) {
  char text[32];
  // The magnitude is taken in unsigned arithmetic, so even the most negative int64_t negates
  // without overflow; -1234 Wh gives "-1.234" and 5 Wh gives "0.005".
  uint64_t magnitude = wh < 0 ? 0 - static_cast<uint64_t>(wh) : static_cast<uint64_t>(wh);
  std::snprintf(text, sizeof text, "%s%llu.%03llu", wh < 0 ? "-" : "",
                static_cast<unsigned long long>(magnitude / 1000),
                static_cast<unsigned long long>(magnitude % 1000));
  // Cut to kNumberWidth characters: 12345678901 Wh formats as "12345678.901" and is shown as
  // "12345678.9".
  return std::string(text).substr(0, kNumberWidth);
}

void write_number(uint16_t vp, uint32_t value, size_t width) { MonitorWriteFloat(vp, value, 0, width); }

// ---- orders and fault records ----

void MonitorShowOrderRow(int r, const OrderPageRow& row, uint32_t) {
  // The texts are in column order: order number, gun, card, start, end, kWh, stop reason. The
  // running number from the caller is not shown on order rows.
  const std::string texts[] = {
      number_or_missing(row.orderNum),
      number_or_missing(row.gunNum),
      row.cardId ? shown_card_id(*row.cardId, kOrderCardWidth) : std::string(kMissing),
      time_or_missing(row.startTime),
      time_or_missing(row.endTime),
      row.chargeWatt ? kwh_text(*row.chargeWatt) : std::string(kMissing),
      row.stopReason ? std::string(StopReasonText(*row.stopReason)) : std::string(kMissing),
  };
  write_row(row_vp(kVpOrderRows, r), kOrderColumns, texts, kOrderTextMax);
}

void MonitorShowErrorRow(int r, const ErrorRecordPageRow& row, uint32_t number) {
  // The first column is the row's running number on the listing, not a stored field.
  const std::string texts[] = {
      std::to_string(number),
      number_or_missing(row.gunNum),
      time_or_missing(row.startTime),
      ChargePointErrorCodeText(row.errorCode.value_or(-1)),
      row.errorDescription ? std::string(TranslateErrorDescription(*row.errorDescription))
                           : std::string(kMissing),
  };
  write_row(row_vp(kVpFaultRows, r), kFaultColumns, texts, kFaultTextMax);
}

// One record page: its file, its store's page reader and how its rows are
// written.
template <class Row>
struct RecordPageView {
  const char* platformPath;
  // Takes the host path and the query, and returns the read status, the counted total and the rows
  // read.
  RecordPage<Row> (*read)(const std::string& hostPath, const PageQuery& query);
  RecordPaging& paging;
  const char* pagingName;  // for the "<name>.CurrentPage = %d" line
  const char* showLine;    // printed before the rows, or none
  std::span<const uint16_t> columns;
  uint16_t firstRowVp;
  size_t textMax;
  // Writes the row as row r; `number` is the row's running number.
  void (*show)(int r, const Row& row, uint32_t number);
};

const RecordPageView<OrderPageRow> kOrderPage{
    kOrdersDbPath, read_order_page, Order_Data,    "Order_Data", "ShowOrderRecord",
    kOrderColumns, kVpOrderRows,    kOrderTextMax, MonitorShowOrderRow,
};

const RecordPageView<ErrorRecordPageRow> kFaultPage{
    kErrorRecordDbPath, read_error_record_page, MonitorErrorData, "MonitorErrorData", nullptr,
    kFaultColumns,      kVpFaultRows,           kFaultTextMax,    MonitorShowErrorRow,
};

// Blanks every row from `first` to the last.
template <class Row>
void clear_rows(const RecordPageView<Row>& page, int first) {
  // With first = 0 this blanks the whole page; show_record_page passes the number of rows it
  // wrote.
  for (int r = first; r < kRecordRowsPerPage; ++r) write_row(row_vp(page.firstRowVp, r), page.columns, {}, page.textMax);
}

// Ceiling division: 17 rows at 8 a page give 3 pages, and 0 rows give 0.
int pages_of(int count, int perPage) { return (count + perPage - 1) / perPage; }

// Counts are kept as uint16_t, so a total above 65535 shows as 65535 and a negative one as 0.
int shown_count(int counted) { return std::clamp(counted, 0, 0xFFFF); }

// The page shown for `count` rows: the typed page when it exists, else
// the current one kept within the pages there are; 0 for no rows.
int page_for(const RecordPaging& paging, int count) {
  if (count == 0) return 0;
  int pages = pages_of(count, kRecordRowsPerPage);
  // A typed page beyond the last is ignored and the current page is used instead: with 20 rows (3
  // pages), a request for 5 and a current page of 4 give page 3.
  int current = paging.requestedPage && *paging.requestedPage <= pages ? *paging.requestedPage : paging.CurrentPage;
  return std::clamp(current, 1, pages);
}

// Counts, takes a typed page that exists, keeps the current page within
// the pages there are, and writes the page.
template <class Row>
int show_record_page(const RecordPageView<Row>& page) {
  RecordPaging& paging = page.paging;
  PageQuery query;
  query.limit = kRecordRowsPerPage;
  // The reader hands over the total it counted and gets back the first row to read. For page 3 of
  // 20 rows that is (3 - 1) * 8 = 16; with no rows the callback gives nullopt.
  query.offsetFor = [&paging](int total) -> std::optional<int> {
    int count = shown_count(total);
    if (count == 0) return std::nullopt;
    return (page_for(paging, count) - 1) * kRecordRowsPerPage;
  };
  RecordPage<Row> read = page.read(host::platform_path(page.platformPath), query);
  // Nothing is written when the file cannot be read, so the page keeps its previous contents.
  if (read.read == PageRead::Unreadable) return 1;
  if (read.read == PageRead::CountFailed) return 0;  // the page keeps what it showed
  int count = shown_count(read.total);
  paging.recordCount = static_cast<uint16_t>(count);
  int pages = pages_of(count, kRecordRowsPerPage);
  // This is the same choice page_for made for the offset, so with the same total the page number
  // written matches the rows read.
  if (paging.requestedPage && *paging.requestedPage <= pages) {
    paging.CurrentPage = *paging.requestedPage;
    LOGD("%s.CurrentPage = %d", page.pagingName, paging.CurrentPage);
  }
  // The request is dropped even when it was out of range, so a too-large typed page is not retried
  // at the next refresh.
  paging.requestedPage.reset();
  if (count == 0) {
    LOGD("数据库中没有记录。");
    paging.CurrentPage = 0;
  } else {
    paging.CurrentPage = static_cast<uint16_t>(std::clamp<int>(paging.CurrentPage, 1, pages));
  }
  write_number(kVpRecordPages, static_cast<uint32_t>(pages), kNumberWidth);
  write_number(kVpRecordCurrentPage, paging.CurrentPage, kNumberWidth);
  if (count == 0) {
    clear_rows(page, 0);
    return 0;
  }
  if (page.showLine != nullptr) LOGD("%s", page.showLine);
  // When only the rows failed, the count and page numbers are new but the rows keep what they
  // showed.
  if (read.read == PageRead::RowsFailed) return 0;
  // Running numbers continue across pages: row 0 of page 3 is number 17.
  int offset = (paging.CurrentPage - 1) * kRecordRowsPerPage;
  int r = 0;
  for (const Row& row : read.rows) {
    page.show(r, row, static_cast<uint32_t>(offset + r + 1));
    ++r;
  }
  // Blanks the rows the read did not fill, for example rows 4 to 7 on page 3 of 20 rows.
  clear_rows(page, r);
  return 0;
}

// A paging key: one page back, or forward up to the last page there is
// now. Nothing when the file cannot be read.
template <class Row>
void step_page(const RecordPageView<Row>& page, int step) {
  PageQuery query;
  query.offsetFor = [](int) -> std::optional<int> { return std::nullopt; };  // the count alone
  RecordPage<Row> read = page.read(host::platform_path(page.platformPath), query);
  // A failed count leaves the current page as it was.
  if (read.read == PageRead::Unreadable || read.read == PageRead::CountFailed) return;
  RecordPaging& paging = page.paging;
  paging.recordCount = static_cast<uint16_t>(shown_count(read.total));
  int pages = pages_of(paging.recordCount, kRecordRowsPerPage);
  // Back stops at page 1 and forward stops at the last page, so with 20 rows page 3 stays page 3.
  // With no rows, forward sets 0, the empty-table value.
  if (step < 0 && paging.CurrentPage > 1) --paging.CurrentPage;
  if (step > 0) paging.CurrentPage = static_cast<uint16_t>(std::min<int>(paging.CurrentPage + 1, pages));
}

// Starts at page 1 with no typed request pending; the rows are written when the page is next
// rendered.
void open_record_page(RecordPaging& paging, uint32_t picture) {
  paging.CurrentPage = 1;
  paging.requestedPage.reset();
  d().currentPicId = picture;
}

void export_records() {
  uint32_t picture = d().currentPicId;
  // Acts only while an order or fault-record page is shown, and exports that kind of record; a 0
  // from display_export_records counts as done.
  if (picture != kPageOrders && picture != kPageFaultRecords) return;
  bool orders = picture == kPageOrders;
  bool done = display_export_records(orders ? RecordExport::Orders : RecordExport::FaultRecords) == 0;
  if (orders) {
    LOGD(done ? "ORDER EXPORT SUCCESS" : "ORDER EXPORT fail");
  } else {
    LOGD(done ? "ERROR RECORD EXPORT SUCCESS" : "ERROR RECORD EXPORT fail");
  }
  display_show_notice(done ? kExportDone : kExportFailed);
}

// ---- bound cards ----

// MonitorTask's only (tests: with the task stopped).
struct CardPageState {
  std::vector<std::string> rowIds;  // the cards of the rows as last written
  uint32_t firstNumber = 1;         // running number of row 0
  std::optional<std::string> chosen;  // the card chosen for unbinding
  // The running number of the chosen card, for the prompt and the log lines.
  uint32_t chosenNumber = 0;
  // Written at kVpCardPrompt on every card page write; an empty prompt blanks it.
  std::string prompt;
};
CardPageState g_cards;

std::string card_number(uint32_t number) {
  char text[16];
  // Precision 2 pads to at least two digits: 7 gives "07", 123 gives "123".
  std::snprintf(text, sizeof text, "%.2u", number);
  return text;
}

// Called when the card page opens or pages, so a choice never outlives the rows it was made on.
void forget_choice() {
  g_cards.chosen.reset();
  g_cards.prompt.clear();
}

void choose_card(int row) {
  // Rows that had no card at the last write are ignored. The id comes from the rows as last
  // written, so it is the card that was shown.
  if (row < 0 || static_cast<size_t>(row) >= g_cards.rowIds.size()) return;
  g_cards.chosen = g_cards.rowIds[static_cast<size_t>(row)];
  // On page 2 firstNumber is 11, so row 3 is card 14.
  g_cards.chosenNumber = g_cards.firstNumber + static_cast<uint32_t>(row);
  g_cards.prompt = "Supprimer la carte " + card_number(g_cards.chosenNumber) + " (" +
                   shown_card_id(*g_cards.chosen, kBoundCardWidth) + ") ?";
}

void unbind_chosen_card() {
  if (!g_cards.chosen) return;
  bool removed = station_bound_cards().remove(*g_cards.chosen);
  if (removed) {
    LOGN("bound card %s unbound from the display", card_number(g_cards.chosenNumber).c_str());
    g_cards.prompt = "Carte " + card_number(g_cards.chosenNumber) + " supprimee";
  } else {
    LOGW("bound card %s not unbound", card_number(g_cards.chosenNumber).c_str());
    g_cards.prompt = kUnbindFailed;
  }
  // The choice is dropped on success and on failure, so a second confirm does nothing. The outcome
  // prompt stays until the next choice or page change.
  g_cards.chosen.reset();
}

}  // namespace

std::string_view TranslateErrorDescription(std::string_view description) {
  // Linear search. When nothing matches, the returned view is the argument itself and lives only
  // as long as it.
  for (const DescriptionText& row : kErrorDescriptionTexts) {
    if (row.stored == description) return row.shown;
  }
  return description;
}

const char* StopReasonText(int64_t index) {
  // The range check comes before the cast to int, so out-of-range values never reach the table
  // lookup; a null from the lookup also gives "Unknown".
  const char* text = index >= 0 && index <= 0xFFFF ? stop_reason_text(static_cast<int>(index)) : nullptr;
  return text != nullptr ? text : "Unknown";
}

const char* ChargePointErrorCodeText(int64_t index) {
  const char* text =
      index >= 0 && index <= 0xFFFF ? charge_point_error_code_text(static_cast<int>(index)) : nullptr;
  return text != nullptr ? text : "Unknown";
}

std::string record_time_text(std::string_view time) {
  // Texts shorter than 16 characters are kept whole, and only a T within the first 16 characters
  // is replaced.
  std::string text(time.substr(0, 16));
  size_t t = text.find('T');
  if (t != std::string::npos) text[t] = ' ';
  return text;
}

int ShowOrderRecord() { return show_record_page(kOrderPage); }

int ShowErrorRecord() { return show_record_page(kFaultPage); }

void MonitorShowCardPage() {
  // Reads the whole bound-card list on every write and pages it here.
  std::vector<AuthEntry> cards = station_bound_cards().list();
  // Capped so that the page count fits the uint16_t page number.
  int count = static_cast<int>(std::min<size_t>(cards.size(), 0xFFFF * kCardRowsPerPage));
  int pages = pages_of(count, kCardRowsPerPage);
  LOGD("errorCnt=%d", count);
  LOGD("maxPage = %d", pages);
  uint16_t& current = d().cardListPage;
  // The stored page is clamped to the pages there are, and is 0 only when no card is bound.
  current = count == 0 ? 0 : static_cast<uint16_t>(std::clamp<int>(current, 1, pages));
  LOGD("errorCnt = %d", count);
  LOGD("totalPage = %d", pages);
  write_number(kVpCardPages, static_cast<uint32_t>(pages), 20);
  write_number(kVpCardCurrentPage, current, 20);
  // The index of the first card on the page: page 2 starts at 10.
  int first = current == 0 ? 0 : (current - 1) * kCardRowsPerPage;
  g_cards.firstNumber = static_cast<uint32_t>(first + 1);
  // Rebuilt with one id for each row that has a card, in row order, so choose_card finds row r's
  // card at rowIds[r].
  g_cards.rowIds.clear();
  for (int r = 0; r < kCardRowsPerPage; ++r) {
    uint16_t vp = row_vp(kVpCardRows, r);
    int index = first + r;
    if (index >= count) {
      write_row(vp, kCardColumns, {}, kOrderTextMax);
      continue;
    }
    const AuthEntry& card = cards[static_cast<size_t>(index)];
    g_cards.rowIds.push_back(card.idTag);
    // The number is the card's position in the full list plus one; the status is cut to eight
    // characters.
    const std::string texts[] = {card_number(static_cast<uint32_t>(index + 1)), "",
                                 shown_card_id(card.idTag, kBoundCardWidth), card.status.substr(0, kStatusWidth)};
    write_row(vp, kCardColumns, texts, kOrderTextMax);
  }
  MonitorWriteText(kVpCardPrompt, std::string_view(g_cards.prompt), kFaultTextMax);
}

void MonitorRecordPageRender(uint32_t page) {
  switch (page) {
    case kPageOrders: ShowOrderRecord(); break;
    case kPageFaultRecords: ShowErrorRecord(); break;
    case kPageBoundCards: MonitorShowCardPage(); break;
    default: break;
  }
}

void RecordPageFunction(uint16_t key) {
  // Every key is ignored unless the admin session is active.
  if (!display_admin_session_active()) return;
  // Read before the switch, so choosing and confirming an unbind act only while the card page is
  // the current picture.
  const bool onCards = d().currentPicId == kPageBoundCards;
  switch (key) {
    case kKeyOrders: open_record_page(Order_Data, kPageOrders); return;
    case kKeyFaultRecords: open_record_page(MonitorErrorData, kPageFaultRecords); return;
    case kKeyBoundCards:
      // Opening the card page starts at page 1 and clears any choice and prompt.
      d().cardListPage = 1;
      forget_choice();
      d().currentPicId = kPageBoundCards;
      return;
    case kKeyOrdersPrev: step_page(kOrderPage, -1); return;
    case kKeyOrdersNext: step_page(kOrderPage, 1); return;
    case kKeyFaultsPrev: step_page(kFaultPage, -1); return;
    case kKeyFaultsNext: step_page(kFaultPage, 1); return;
    case kKeyOrdersKey10:
    case kKeyFaultsKey10: MonitorSimulateKey(10); return;
    case kKeyExport: export_records(); return;
    case kKeyCardsPrev:
    case kKeyCardsNext: {
      uint16_t& current = d().cardListPage;
      if (key == kKeyCardsPrev && current > 1) --current;
      // Forward stops at the last page by the store's current count, and a negative count counts
      // as none. Paging clears the choice because the rows change.
      if (key == kKeyCardsNext && current < pages_of(std::max(station_bound_cards().count(), 0), kCardRowsPerPage)) {
        ++current;
      }
      forget_choice();
      return;
    }
    case kKeyUnbindConfirm:
      if (onCards) unbind_chosen_card();
      return;
    default:
      // Keys kKeyUnbindRow0 to kKeyUnbindRow0 + 9 choose rows 0 to 9 on the card page; other keys
      // do nothing.
      if (onCards && key >= kKeyUnbindRow0 && key < kKeyUnbindRow0 + kCardRowsPerPage) choose_card(key - kKeyUnbindRow0);
      return;
  }
}

void MonitorRecordPageInput(const std::string& text) {
  if (!display_admin_session_active()) return;
  uint32_t picture = d().currentPicId;
  // A typed page number counts only on the order or fault-record page.
  if (picture != kPageOrders && picture != kPageFaultRecords) return;
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  // strtol skips leading blanks and stops at the first non-digit, so "3abc" requests page 3. Text
  // with no number, or one outside long's range, is ignored.
  long value = std::strtol(begin, &end, 10);
  if (end == begin || errno == ERANGE) return;
  LOGD(" strData = %ld", value);
  // Page numbers below 1 are ignored. Larger ones are capped at 65535 and only stored;
  // show_record_page takes the request if that page exists.
  if (value < 1) return;
  RecordPaging& paging = picture == kPageOrders ? Order_Data : MonitorErrorData;
  paging.requestedPage = static_cast<uint16_t>(std::min<long>(value, 0xFFFF));
}

// Both record pages go back to page 1 with no request, and the card page to no rows, choice or
// prompt.
void monitor_records_reset() {
  Order_Data = RecordPaging{};
  MonitorErrorData = RecordPaging{};
  g_cards = CardPageState{};
}
