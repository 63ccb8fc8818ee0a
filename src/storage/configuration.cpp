#include "storage/configuration.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "core/logger.h"
#include "storage/config_store.h"

namespace {

struct ConfigurationState {
  // Serialises changes; held across the save, taken by writers only.
  std::mutex writer;
  // Guards the members below; held only to copy the records or to apply a
  // short assignment, never across SQLite.
  std::mutex snapshot;
  ConfigRecords records;
  bool saving = false;
  // Unsaved values set while a save was in flight: applied again to the
  // saved copy before it is published, so the save does not undo them.
  std::vector<std::function<void(ConfigRecords&)>> setDuringSave;
};

ConfigurationState& state() {
  static ConfigurationState instance;
  return instance;
}

// A change in flight: copies the current records and marks a save in
// progress; on leaving, publishes the copy if asked to and ends the mark
// (also when the edit throws).
class ChangeInFlight {
 public:
  explicit ChangeInFlight(ConfigurationState& s) : s_(s), copy_(std::make_unique<ConfigRecords>()) {
    std::lock_guard lock(s_.snapshot);
    *copy_ = s_.records;
    s_.saving = true;
    s_.setDuringSave.clear();
  }
  ~ChangeInFlight() {
    std::lock_guard lock(s_.snapshot);
    if (publish_) {
      for (const auto& set : s_.setDuringSave) set(*copy_);
      s_.records = *copy_;
    }
    s_.saving = false;
    s_.setDuringSave.clear();
  }
  ChangeInFlight(const ChangeInFlight&) = delete;
  ChangeInFlight& operator=(const ChangeInFlight&) = delete;

  ConfigRecords& records() { return *copy_; }
  void publish() { publish_ = true; }

 private:
  ConfigurationState& s_;
  std::unique_ptr<ConfigRecords> copy_;
  bool publish_ = false;
};

}  // namespace

ConfigRecords configuration_snapshot() {
  ConfigurationState& s = state();
  std::lock_guard lock(s.snapshot);
  return s.records;
}

PARAMETER_STRUCT parameter_conf_snapshot() {
  ConfigurationState& s = state();
  std::lock_guard lock(s.snapshot);
  return s.records.ParameterConf;
}

OCPP_CLIENT ocpp_client_snapshot() {
  ConfigurationState& s = state();
  std::lock_guard lock(s.snapshot);
  return s.records.Ocpp_Client;
}

ConfigChange change_configuration(const std::function<bool(ConfigRecords& records)>& edit) {
  ConfigurationState& s = state();
  std::lock_guard writer(s.writer);
  ChangeInFlight change(s);
  auto before = std::make_unique<ConfigRecords>(change.records());
  if (!edit || !edit(change.records())) return ConfigChange::Refused;
  // Only what this change set is written: a value set unsaved meanwhile
  // (the Heartbeat interval of a BootNotification) stays out of Storage.db.
  ConfigView was = view_of(*before);
  ConfigView now = view_of(change.records());
  std::vector<const char*> changed;
  for (auto list : {storage_schema_columns, OcppConfigurationColumns}) {
    for (const ConfigColumn& column : list) {
      if (column.field == nullptr) continue;
      const FieldRef a = column.field(was);
      if (std::memcmp(a.data, column.field(now).data, a.size) != 0) changed.push_back(column.name);
    }
  }
  if (changed.empty()) {
    change.publish();
    return ConfigChange::Saved;
  }
  const ColumnFilter only = [&changed](const ConfigColumn& column) {
    return std::find(changed.begin(), changed.end(), column.name) != changed.end();
  };
  if (save_storage_data(change.records(), only) != 1) {
    LOGE("configuration change not saved; the previous values stay");
    return ConfigChange::NotSaved;
  }
  change.publish();
  return ConfigChange::Saved;
}

void change_configuration_unsaved(const std::function<void(ConfigRecords& records)>& set) {
  if (!set) return;
  ConfigurationState& s = state();
  std::lock_guard lock(s.snapshot);
  set(s.records);
  if (s.saving) s.setDuringSave.push_back(set);
}

int load_configuration_at_power_on() {
  ConfigurationState& s = state();
  std::lock_guard writer(s.writer);
  ChangeInFlight change(s);
  int result = load_configuration_at_power_on(change.records());
  change.publish();
  return result;
}
