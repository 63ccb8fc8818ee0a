// Writes and reads the orders of a sandbox's Orders.db through the
// station's own order store (end-to-end tests):
//   station-orders --root DIR step N Name=Value ...   one order step (1..7)
//   station-orders --root DIR list                    every row, one JSON object a line
//   station-orders --root DIR hold                    holds Orders.db locked for writing:
//                                                     prints "held", releases on SIGTERM
// Names: gunNum, orderNum, cardId, startTime, endTime, meterStartValue,
// meterEndValue, chargeTime, chargeWatt, stopReason, payFlag.
// Exit status 0, or 1 with the reason on standard error.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "host/sandbox.h"
#include "json_text.h"
#include "store_hold.h"
#include "storage/order_store.h"
#include "storage/sqlite_helpers.h"

namespace {

template <typename Number>
bool parse_number(std::string_view text, Number& value) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// Sets one field; false with the reason printed.
bool set_field(OrderRecord& r, std::string_view name, const std::string& value) {
  if (name == "cardId") return set_order_text(r.cardId, value), true;
  if (name == "startTime") return set_order_text(r.startTime, value), true;
  if (name == "endTime") return set_order_text(r.endTime, value), true;
  if (name == "orderNum") {  // a transactionId: signed
    int32_t id = 0;
    if (!parse_number(value, id)) {
      std::fprintf(stderr, "orderNum: not a transactionId: %s\n", value.c_str());
      return false;
    }
    r.orderNum = id;
    return true;
  }
  uint32_t number = 0;
  if (!parse_number(value, number)) {
    std::fprintf(stderr, "%.*s: not a number: %s\n", static_cast<int>(name.size()), name.data(),
                 value.c_str());
    return false;
  }
  if (name == "gunNum") r.gunNum = static_cast<uint8_t>(number);
  else if (name == "meterStartValue") r.meterStartValue = number;
  else if (name == "meterEndValue") r.meterEndValue = number;
  else if (name == "chargeTime") r.chargeTime = number;
  else if (name == "chargeWatt") r.chargeWatt = number;
  else if (name == "stopReason") r.stopReason = static_cast<uint16_t>(number);
  else if (name == "payFlag") r.payFlag = static_cast<uint8_t>(number);
  else {
    std::fprintf(stderr, "%.*s: no such field\n", static_cast<int>(name.size()), name.data());
    return false;
  }
  return true;
}

int list() {
  for (const OrderRow& row : station_order_store().all_rows()) {
    std::printf(
        "{\"rowid\":%lld,\"gunNum\":%u,\"orderNum\":%d,\"cardId\":%s,\"startTime\":%s,"
        "\"endTime\":%s,\"meterStartValue\":%u,\"meterEndValue\":%u,\"chargeWatt\":%u,"
        "\"stopReason\":%u,\"payFlag\":%u}\n",
        static_cast<long long>(row.rowid), unsigned{row.gunNum}, static_cast<int>(row.orderNum),
        json_text(row.cardId).c_str(), json_text(row.startTime).c_str(),
        json_text(row.endTime).c_str(), unsigned{row.meterStartValue},
        unsigned{row.meterEndValue}, unsigned{row.chargeWatt}, unsigned{row.stopReason},
        row.settled ? 1u : 0u);
  }
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: station-orders --root DIR step N Name=Value ...\n"
               "       station-orders --root DIR list\n"
               "       station-orders --root DIR hold\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || std::strcmp(argv[1], "--root") != 0) return usage();
  host::set_sandbox_root(argv[2]);
  std::string_view command = argv[3];
  if (command == "list") return list();
  if (command == "hold") return hold_store(host::platform_path(kOrdersDbPath));
  if (command != "step" || argc < 5) return usage();
  OrderRecord record;
  uint32_t step = 0;
  if (!parse_number(argv[4], step) || step < 1 || step > 5) return usage();
  record.step = static_cast<uint8_t>(step);
  for (int i = 5; i < argc; ++i) {
    std::string_view arg = argv[i];
    size_t eq = arg.find('=');
    if (eq == std::string_view::npos) return usage();
    if (!set_field(record, arg.substr(0, eq), std::string(arg.substr(eq + 1)))) return 1;
  }
  int rc = Order_Sqlite(record);
  if (rc != 0) {
    std::fprintf(stderr, "order step %u failed: %d\n", step, rc);
    return 1;
  }
  return 0;
}
