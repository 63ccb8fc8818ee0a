// The charging profiles the central system set, in charging_profile_Table
// of "/var/ocpp_data/charging.db": one row per ChargePointMaxProfile or
// TxDefaultProfile as it was received (a TxProfile is held in memory by the
// charging control, never here). The table is made by the first store.
//
// A profile sent again with the id of a stored one is one more row:
// nothing is replaced by id or stack level. Each store keeps the table
// bounded instead: after the insert it deletes the rows whose rate unit
// the station no longer takes, those above the highest stack level and
// all but the newest `maxProfiles` rows (by rowid). The insert and the
// pruning are one transaction, synced before the store returns, and a
// store whose own row would be pruned stores nothing.
//
// Any thread. Calls take the store's mutex (charging_db_mutex) for their
// work on the file, which stays open between them (StoreConnection: a
// damaged file is still kept aside). Never call in holding another lock.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "storage/store_file.h"

inline constexpr const char* kChargingDbPath = "/var/ocpp_data/charging.db";
inline constexpr const char* kChargingProfileTable = "charging_profile_Table";

// One row of charging_profile_Table.
struct ChargingProfileRow {
  int32_t connectorId = 0;      // 0: the whole station
  int32_t transactionId = -1;   // -1 when the request carried none
  int32_t chargingProfileId = 0;
  int32_t stackLevel = 0;
  std::string chargingProfilePurpose;
  std::string chargingProfileKind;
  std::string recurrencyKind;   // texts "" when absent
  std::string validFrom;
  std::string validTo;
  int32_t duration = 0;         // s, 0 when absent
  std::string startSchedule;
  std::string chargingRateUnit;  // "A" or "W"
  std::string cjson;             // the period array as compact JSON
  double minChargingRate = 0.0;
};

// What a store keeps (the configuration keys of the same names).
struct ProfileStoreLimits {
  // ChargingScheduleAllowedChargingRateUnit: "Current" keeps the "A" rows,
  // "Power" the "W" rows (any case); another text prunes no unit.
  std::string allowedUnit = "Current";
  uint32_t maxStackLevel = 3;  // ChargeProfileMaxStackLevel
  uint32_t maxProfiles = 2;    // MaxChargingProfilesInstalled
};

// The rows a deletion takes: those that match every criterion given.
struct ProfileMatch {
  std::optional<int32_t> chargingProfileId;
  std::optional<int32_t> connectorId;
  std::optional<std::string> purpose;  // compared without regard to case
  std::optional<int32_t> stackLevel;
};

class ChargingProfileStore {
 public:
  explicit ChargingProfileStore(std::string platformPath = kChargingDbPath);

  // Adds the row and prunes the table as the limits say (see above). True
  // once it is stored; false when the file cannot be written or the row
  // itself would be pruned (the table then stays as it was).
  bool store(const ChargingProfileRow& row, const ProfileStoreLimits& limits);

  // Deletes the rows that match; the number deleted (0 without a table),
  // or -1 when the file cannot be written (nothing deleted).
  int remove(const ProfileMatch& match);

  // The newest `count` rows, newest first (TxProfile rows of older files
  // left out); empty without a table; none when the file cannot be read.
  std::optional<std::vector<ChargingProfileRow>> newest(int count);

 private:
  std::mutex mutex_;
  StoreConnection connection_;
};

// The station's store (charging.db under the data folder).
ChargingProfileStore& station_charging_profiles();

// Deletes the oldest rows (by rowid) of a table beyond `cap`, printing
// "记录超出 %d 条，删除最早的 %d 条记录..." first. The number deleted, or -1
// after "删除旧记录失败: %s" on standard error. `table` is the station's
// own table name, never outside text.
int db_trim_records(sqlite3* db, const char* table, int cap);
