// The order and fault lists of the console, read through the stores'
// page readers (storage/order_store.h, storage/error_record_store.h): the
// 20 newest rows, newest first, NULL columns as the console shows them. A
// file or table that is missing, or a query that fails, gives an empty
// list; nothing is created.
#pragma once

#include <string>

#include "ocpp/json_ptr.h"

namespace web {

// {"type":"orders_data","orders":[...]} from Order_Table in the file at
// hostPath; stationId goes into every row.
JsonPtr build_orders_data(const std::string& hostPath, const char* stationId);

// {"type":"faults_data","faults":[...]} from Error_Record_Table.
JsonPtr build_faults_data(const std::string& hostPath, const char* stationId);

}  // namespace web
