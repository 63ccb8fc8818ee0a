#include "charging/profile_evaluation.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "board/meter.h"
#include "charging/charge_point.h"
#include "charging/current_control.h"
#include "charging/gun_control.h"
#include "charging/gun_state.h"
#include "charging/load_balance.h"
#include "core/logger.h"
#include "host/wall_clock.h"
#include "ocpp/gun_channel.h"
#include "ocpp/station_work.h"
#include "storage/configuration.h"

namespace {

// A gun's evaluation state: its thread's alone.
struct Evaluation {
  bool charging = false;            // the last cycle was Charging or SuspendedEVSE
  bool offering = false;            // the last cycle's pilot could carry an offer
  std::optional<GunCycleClock::time_point> last;  // the cycle of the last evaluation
  double loggedOwn = kNoLimit;      // the limits logged last
  double loggedStation = kNoLimit;
};
std::array<Evaluation, kMaxOcppGuns> g_evaluations;
// Set when the profiles changed, taken by the gun's next cycle: one flag,
// however many changes come meanwhile.
std::array<std::atomic<bool>, kMaxOcppGuns> g_asked{};

// The profiles of charging.db as last read, off the gun threads: by the
// handlers that change them and, every kProfileEvaluationPeriod, by the
// OCPP writer (station_work.h) for a gun that evaluates.
enum class InstalledRead : uint8_t { NotYet, Read, Failed };
struct InstalledProfiles {
  std::mutex mutex;
  InstalledRead state = InstalledRead::NotYet;
  std::vector<ChargingProfileRow> rows;  // when Read
  std::atomic<bool> reading{false};       // a read handed to the writer has not run yet
};
InstalledProfiles g_installed;

// The copy, or none with why (NotYet or Failed).
std::pair<InstalledRead, std::vector<ChargingProfileRow>> installed_copy() {
  std::lock_guard lock(g_installed.mutex);
  return {g_installed.state, g_installed.state == InstalledRead::Read ? g_installed.rows
                                                                     : std::vector<ChargingProfileRow>{}};
}

// Hands a read of charging.db to the OCPP writer, unless one waits already.
void read_installed_profiles_elsewhere() {
  if (g_installed.reading.exchange(true)) return;
  const bool posted = station_work_post([] {
    g_installed.reading = false;
    reload_installed_profiles();
  });
  if (!posted) g_installed.reading = false;
}

// How a gun's TxProfile is held.
enum class TxHold : uint8_t {
  None,
  Transaction,  // by the transaction record.transactionId names (SetChargingProfile)
  RemoteStart,  // a remote start's, waiting for the session the remote start opens
  Session,      // a remote start's, by the session it opened (started at sessionStart)
};
struct RuntimeTxProfile {
  TxHold hold = TxHold::None;
  ChargingProfileRecord record;
  std::string idTag;         // RemoteStart: the idTag of the remote start
  bool authorized = false;   // RemoteStart: the gun is authorized for it
  std::string sessionStart;  // Session: the session's startTime
};
struct RuntimeTxProfiles {
  std::mutex mutex;
  std::array<RuntimeTxProfile, kMaxOcppGuns> slots;  // under the mutex
};
RuntimeTxProfiles g_runtime;

bool gun_in_range(int gun) { return gun >= 1 && gun <= static_cast<int>(kMaxOcppGuns); }

// The gun's slot; call under g_runtime.mutex.
RuntimeTxProfile& slot_of(int gun) { return g_runtime.slots[static_cast<size_t>(gun - 1)]; }

// Whether the slot's profile applies to the session (started at
// startTime, "" none) with the transactionId (0 none).
bool holds(const RuntimeTxProfile& slot, int32_t transactionId, std::string_view startTime) {
  switch (slot.hold) {
    case TxHold::Transaction:
      return transactionId != 0 && slot.record.transactionId == transactionId;
    case TxHold::Session:
      return !startTime.empty() && slot.sessionStart == startTime;
    case TxHold::None:
    case TxHold::RemoteStart:
      break;
  }
  return false;
}

void forget(int gun, RuntimeTxProfile& slot, const char* why) {
  LOGI("[TxProfile] gun %d: profile %d of transaction %d goes (%s)", gun, slot.record.chargingProfileId,
       slot.record.transactionId, why);
  slot = RuntimeTxProfile{};
}

bool matches(const ChargingProfileRecord& r, const ProfileMatch& match) {
  if (match.chargingProfileId && *match.chargingProfileId != r.chargingProfileId) return false;
  if (match.connectorId && *match.connectorId != r.connectorId) return false;
  if (match.stackLevel && *match.stackLevel != r.stackLevel) return false;
  return !match.purpose || parse_purpose(match.purpose->c_str()) == ChargingProfilePurpose::TxProfile;
}

// Where the periods that count from a transaction's start count from:
// its first Charging cycle; for a session that has not charged yet, now,
// so its first periods hold from its first offer.
int64_t transaction_start(const GunProcess& gp, const OCPP_CONNECTOR_STATE& cs, int64_t now) {
  const int64_t started = gp.chargeStartTime.load();
  if (started != 0) return started;
  return cs.startTime[0] != '\0' ? now : 0;
}

void evaluate(int gun, GunProcess& gp, const OCPP_CONNECTOR_STATE& cs, int32_t connectorId, Evaluation& e) {
  const OCPP_CONFIG_STRUCT config = ocpp_client_snapshot().DEFAULT_CONFIG;
  std::optional<std::vector<ChargingProfileRecord>> records =
      load_latest_charging_profiles(gun, config.ChargingScheduleMaxPeriods);
  if (!records) {
    // Before the first read there is nothing to keep; the read asks again.
    if (installed_copy().first == InstalledRead::Failed) {
      LOGE("gun %d: load_latest_charging_profiles failed; the profile limits found last stay", gun);
    }
    return;
  }
  char unit[sizeof config.ChargingScheduleAllowedChargingRateUnit + 1] = {};
  std::memcpy(unit, config.ChargingScheduleAllowedChargingRateUnit, sizeof config.ChargingScheduleAllowedChargingRateUnit);
  // A profile of a unit the station no longer takes would be misread: it stays stored and applies to nothing.
  const std::optional<ChargingRateUnit> taken = allowed_rate_unit(unit);
  std::erase_if(*records, [&](const ChargingProfileRecord& r) { return r.unit != taken; });
  double own = kNoLimit;
  double station = kNoLimit;
  if (!records->empty()) {
    const int64_t now = host::station_time();
    const ProfileLimits limits = profile_limits_now(*records, connectorId, now, transaction_start(gp, cs, now));
    const uint32_t voltage = MeterRecord[gun - 1].voltage(0);
    own = convertLimitToCurrent(unit, limits.connector, voltage);
    station = convertLimitToCurrent(unit, limits.station, voltage);
  }
  gp.smart_limit = own;
  record_station_profile_limit(gun, station);
  if (own != e.loggedOwn || station != e.loggedStation) {
    e.loggedOwn = own;
    e.loggedStation = station;
    LOGI("gun %d (transaction %d): profile limit %.1f A, station profile limit %.1f A (-1: none)", gun,
         static_cast<int>(cs.transactionId), own, station);
  }
}

}  // namespace

void evaluateChargingStrategy(int gun) {
  GunProcess* gp = gun_process(gun);
  const OCPP_CONNECTOR_STATE* cs = gun_state(gun);
  const ocpp_gun_channel* channel = gun_channel(gun);
  if (!gun_in_range(gun) || gp == nullptr || cs == nullptr || channel == nullptr) {
    LOGE("evaluateChargingStrategy: invalid gun id %d", gun);
    return;
  }
  Evaluation& e = g_evaluations[static_cast<size_t>(gun - 1)];
  const auto status = static_cast<ChargePointStatus>(cs->status);
  const bool charging = is_balance_active(status);
  const bool offering = may_offer(status, *gp);
  const bool entered = (charging && !e.charging) || (offering && !e.offering);
  e.charging = charging;
  e.offering = offering;
  const bool asked = g_asked[static_cast<size_t>(gun - 1)].exchange(false);
  const bool first = !e.last.has_value();
  const GunCycleClock::time_point now = gun_cycle_now(gun);
  const bool due = first || now - *e.last >= kProfileEvaluationPeriod;
  if (!entered && !asked && !due) return;
  e.last = now;
  if (due) {
    // Read again elsewhere; a read that ran at once (no writer) is used now.
    read_installed_profiles_elsewhere();
    g_asked[static_cast<size_t>(gun - 1)] = false;
  }
  evaluate(gun, *gp, *cs, static_cast<int32_t>(channel->connectorId), e);
}

std::optional<std::vector<ChargingProfileRecord>> load_latest_charging_profiles(int gun, uint32_t maxPeriods) {
  const OCPP_CONNECTOR_STATE* cs = gun_state(gun);
  if (cs == nullptr) return std::nullopt;
  const auto [state, rows] = installed_copy();
  if (state != InstalledRead::Read) return std::nullopt;
  std::vector<ChargingProfileRecord> records;
  records.reserve(rows.size() + 1);
  for (const ChargingProfileRow& row : rows) records.push_back(record_of(row, maxPeriods));
  if (std::optional<ChargingProfileRecord> tx = runtime_tx_profile(gun, cs->transactionId, cs->startTime)) {
    records.push_back(std::move(*tx));
  }
  return records;
}

void save_runtime_tx_profile(int gun, const ChargingProfileRecord& record) {
  if (!gun_in_range(gun)) return;
  {
    std::lock_guard lock(g_runtime.mutex);
    slot_of(gun) = {TxHold::Transaction, record, {}, false, {}};
  }
  LOGI("[TxProfile] saved runtime profile connectorId=%d transactionId=%d profileId=%d", record.connectorId,
       record.transactionId, record.chargingProfileId);
}

std::optional<ChargingProfileRecord> runtime_tx_profile(int gun, int32_t transactionId, std::string_view startTime) {
  if (!gun_in_range(gun)) return std::nullopt;
  std::lock_guard lock(g_runtime.mutex);
  const RuntimeTxProfile& slot = slot_of(gun);
  if (!holds(slot, transactionId, startTime)) return std::nullopt;
  return slot.record;
}

int clear_runtime_tx_profiles(const ProfileMatch& match) {
  int cleared = 0;
  std::lock_guard lock(g_runtime.mutex);
  for (RuntimeTxProfile& slot : g_runtime.slots) {
    if (slot.hold == TxHold::None || !matches(slot.record, match)) continue;
    LOGI("[TxProfile] clear runtime profile connectorId=%d transactionId=%d", slot.record.connectorId,
         slot.record.transactionId);
    slot = RuntimeTxProfile{};
    ++cleared;
  }
  return cleared;
}

void hold_remote_start_tx_profile(int gun, std::optional<ChargingProfileRecord> record, const std::string& idTag,
                                  bool authorized) {
  if (!gun_in_range(gun)) return;
  std::lock_guard lock(g_runtime.mutex);
  RuntimeTxProfile& slot = slot_of(gun);
  if (!record) {
    if (slot.hold != TxHold::None) forget(gun, slot, "a remote start without a profile");
    return;
  }
  record->transactionId = -1;
  slot = {TxHold::RemoteStart, std::move(*record), idTag, authorized, {}};
  LOGI("[TxProfile] gun %d holds profile %d of a remote start for the transaction it starts", gun,
       slot.record.chargingProfileId);
}

void remote_start_tx_profile_authorized(int gun, const std::string& idTag, bool accepted) {
  if (!gun_in_range(gun)) return;
  std::lock_guard lock(g_runtime.mutex);
  RuntimeTxProfile& slot = slot_of(gun);
  if (slot.hold != TxHold::RemoteStart || slot.authorized || slot.idTag != idTag) return;
  if (!accepted) {
    forget(gun, slot, "the remote start was not authorized");
    return;
  }
  slot.authorized = true;
}

void bind_tx_profile_to_session(int gun, std::string_view idTag, std::string_view startTime) {
  if (!gun_in_range(gun)) return;
  {
    std::lock_guard lock(g_runtime.mutex);
    RuntimeTxProfile& slot = slot_of(gun);
    if (slot.hold == TxHold::None) return;
    if (slot.hold != TxHold::RemoteStart || !slot.authorized || slot.idTag != idTag || startTime.empty()) {
      forget(gun, slot, "another session starts");
      return;
    }
    slot.hold = TxHold::Session;
    slot.sessionStart = startTime;
    LOGI("[TxProfile] gun %d: profile %d holds the session started at %s", gun, slot.record.chargingProfileId,
         slot.sessionStart.c_str());
  }
  request_profile_evaluation();
}

void bind_tx_profile_transaction(int gun, std::string_view startTime, int32_t transactionId) {
  if (!gun_in_range(gun) || transactionId == 0) return;
  std::lock_guard lock(g_runtime.mutex);
  RuntimeTxProfile& slot = slot_of(gun);
  if (slot.hold != TxHold::Session || slot.sessionStart != startTime) return;
  slot.record.transactionId = transactionId;
  LOGI("[TxProfile] gun %d: profile %d is the TxProfile of transaction %d", gun, slot.record.chargingProfileId,
       transactionId);
}

void release_tx_profile(int gun, const char* why) {
  if (!gun_in_range(gun)) return;
  std::lock_guard lock(g_runtime.mutex);
  RuntimeTxProfile& slot = slot_of(gun);
  // A remote start whose Authorize is unanswered may still start a session.
  if (slot.hold == TxHold::None || (slot.hold == TxHold::RemoteStart && !slot.authorized)) return;
  forget(gun, slot, why);
}

void reload_installed_profiles() {
  std::optional<std::vector<ChargingProfileRow>> rows = station_charging_profiles().installed();
  {
    std::lock_guard lock(g_installed.mutex);
    g_installed.state = rows ? InstalledRead::Read : InstalledRead::Failed;
    g_installed.rows = rows ? std::move(*rows) : std::vector<ChargingProfileRow>{};
  }
  request_profile_evaluation();
}

void request_profile_evaluation() {
  for (std::atomic<bool>& asked : g_asked) asked = true;
}

bool profile_evaluation_asked(int gun) {
  return gun_in_range(gun) && g_asked[static_cast<size_t>(gun - 1)].load();
}

void reset_profile_evaluation() {
  g_evaluations = {};
  {
    std::lock_guard lock(g_installed.mutex);
    g_installed.state = InstalledRead::NotYet;
    g_installed.rows.clear();
  }
  g_installed.reading = false;
  for (std::atomic<bool>& asked : g_asked) asked = false;
  reset_station_profile_limits();
  std::lock_guard lock(g_runtime.mutex);
  g_runtime.slots = {};
}
