// The charging profiles the central system set, in charging_profile_Table
// of "/var/ocpp_data/charging.db": one row per ChargePointMaxProfile or
// TxDefaultProfile as it was received (a TxProfile is held in memory by the
// charging control, never here). The table is made by the first store.
//
// A store installs a profile as OCPP 1.6 does: it replaces the row with
// the same chargingProfileId, and the row with the same stackLevel and
// purpose on the same connector. The other rows stay until a deletion
// takes them or they expire: rows whose validTo has passed are deleted by
// the next store. A profile that would make more rows than the limit
// allows is refused and changes nothing. The deletions and the insert are
// one transaction, synced before the store returns.
//
// Any thread. Calls take the store's mutex (charging_db_mutex) for their
// work on the file, which stays open between them (StoreConnection: a
// damaged file is still kept aside). Never call in holding another lock.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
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

// What a store keeps.
struct ProfileStoreLimits {
  // MaxChargingProfilesInstalled: the most rows the table holds.
  uint32_t maxProfiles = 2;
  // Whether a stored row has expired (its validTo lies in the past); none:
  // no row expires.
  std::function<bool(const ChargingProfileRow&)> expired;
};

enum class ProfileStoreResult {
  Stored,
  Full,    // the table holds MaxChargingProfilesInstalled rows that stay
  Failed,  // the file cannot be written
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

  // Installs the row (see above); on Full and Failed the table stays as
  // it was.
  ProfileStoreResult store(const ChargingProfileRow& row, const ProfileStoreLimits& limits);

  // Deletes the rows that match; the number deleted (0 without a table),
  // or -1 when the file cannot be written (nothing deleted).
  int remove(const ProfileMatch& match);

  // Every row, newest first (TxProfile rows of older files left out);
  // empty without a table; none when the file cannot be read.
  std::optional<std::vector<ChargingProfileRow>> installed();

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
