// The one owner of what upgrades share: the staging files of
// "/var/Download" (app.tmp, app, app_disp, a downloaded pack), the unpack
// folder "/tmp/sd_upgrade_unpack" and the display update link ("S8").
//
// An OCPP transfer (Curl_handler), an uploaded upgrade and an SD-card
// upgrade (SDUpgradeTask) each hold the lock for the whole of their work,
// so two of them never run at the same time. The one that finds it held
// does not wait inside its turn: it tries again on a later turn, and its
// UpgradeWait says so once (a log line and the notice "MAJ en attente:
// autre MAJ en cours"). The functions that work on those places assume
// their caller holds the lock.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "core/lasting_state.h"

class UpgradeLock {
 public:
  // The lock for `owner` when nobody holds it; none otherwise.
  static std::optional<UpgradeLock> try_take(const char* owner);
  UpgradeLock(UpgradeLock&& other) noexcept = default;
  UpgradeLock& operator=(UpgradeLock&&) = delete;
  ~UpgradeLock();

 private:
  explicit UpgradeLock(std::unique_lock<std::mutex> lock) : lock_(std::move(lock)) {}
  std::unique_lock<std::mutex> lock_;
};

// Who holds the lock now; "" when nobody.
std::string upgrade_lock_holder();

// One waiter's notice: told once per wait.
class UpgradeWait {
 public:
  explicit UpgradeWait(const char* who) : who_(who) {}
  // The lock was held by another: logs and shows the notice the first time.
  void waiting();
  // The wait is over (the lock was taken, or nothing waits any more).
  void over() { waiting_.end(); }

 private:
  const char* who_;
  LastingState waiting_;
};
