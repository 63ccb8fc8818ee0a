/*
 * Turns the newest order and fault rows of the stores into the console's list messages. Each
 * builder asks its store's page reader for a page shaped by newest_rows and hands the rows to
 * list_rows. list_rows makes the {"type", member:[...]} frame and calls a per-row lambda to fill
 * each object. The lambdas decide what an absent column shows.
 */
#include "ui/web/web_records.h"

#include "storage/error_record_store.h"
#include "storage/order_store.h"
#include "ui/web/web_json.h"

namespace web {
namespace {

// The page size of both lists.
constexpr int kListRows = 20;

// An absent (NULL) column takes the given fallback; a present one becomes a double for cJSON.
double number_or(const std::optional<int64_t>& value, double absent) {
  return value ? static_cast<double>(*value) : absent;
}

const char* text_or_empty(const std::optional<std::string>& text) { return text ? text->c_str() : ""; }

// {"type":type, member:[...]} with one object per row.
template <class Row, class AddRow>
JsonPtr list_rows(const char* type, const char* member, const std::vector<Row>& rows, AddRow add_row) {
  JsonPtr answer = make_typed(type);
  // When the object or its array cannot be allocated, the function answers null rather than a
  // message without its list.
  cJSON* array = answer ? cJSON_AddArrayToObject(answer.get(), member) : nullptr;
  if (array == nullptr) return nullptr;
  for (const Row& stored : rows) {
    JsonPtr row(cJSON_CreateObject());
    // Out of memory the list ends early; the rows already added stay in the answer.
    if (!row) break;
    add_row(row.get(), stored);
    // The row is moved into the array, which keeps it from here on.
    json_append(array, std::move(row));
  }
  return answer;
}

PageQuery newest_rows() {
  PageQuery query;
  // Asks for kListRows rows, with quiet set as well.
  query.limit = kListRows;
  query.quiet = true;
  return query;
}

}  // namespace

JsonPtr build_orders_data(const std::string& hostPath, const char* stationId) {
  return list_rows("orders_data", "orders", read_order_page(hostPath, newest_rows()).rows,
                   [stationId](cJSON* row, const OrderPageRow& order) {
                     // A missing order number shows as 0, while a missing gun, payFlag or
                     // stopReason shows as -1.
                     cJSON_AddNumberToObject(row, "orderNo", number_or(order.orderNum, 0));
                     json_add_string(row, "stationId", stationId);
                     cJSON_AddNumberToObject(row, "gun", number_or(order.gunNum, -1));
                     json_add_string(row, "cardId", text_or_empty(order.cardId));
                     json_add_string(row, "startTime", text_or_empty(order.startTime));
                     json_add_string(row, "endTime", text_or_empty(order.endTime));
                     cJSON_AddNumberToObject(row, "duration", number_or(order.chargeTime, 0));
                     cJSON_AddNumberToObject(row, "energy", number_or(order.chargeWatt, 0));
                     cJSON_AddNumberToObject(row, "chargeCost", number_or(order.chargeCost, 0));
                     // An absent payFlag compares unequal to 1, so it shows as "Unpaid", as does
                     // any value other than 1.
                     json_add_string(row, "status", order.payFlag == 1 ? "Paid" : "Unpaid");
                     cJSON_AddNumberToObject(row, "payFlag", number_or(order.payFlag, -1));
                     cJSON_AddNumberToObject(row, "stopReason", number_or(order.stopReason, -1));
                   });
}

JsonPtr build_faults_data(const std::string& hostPath, const char* stationId) {
  return list_rows("faults_data", "faults", read_error_record_page(hostPath, newest_rows()).rows,
                   [stationId](cJSON* row, const ErrorRecordPageRow& fault) {
                     cJSON_AddNumberToObject(row, "code", number_or(fault.errorCode, 0));
                     json_add_string(row, "stationId", stationId);
                     json_add_string(row, "description", text_or_empty(fault.errorDescription));
                     json_add_string(row, "time", text_or_empty(fault.startTime));
                     // Every fault row carries the level "Fault"; a missing gun shows as 0 here,
                     // not -1 as in the order list.
                     json_add_string(row, "level", "Fault");
                     cJSON_AddNumberToObject(row, "gun", number_or(fault.gunNum, 0));
                   });
}

}  // namespace web
