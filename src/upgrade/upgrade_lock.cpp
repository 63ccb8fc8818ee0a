/*
 * A process-wide try-lock that records who holds it. try_take never blocks, and the stored name
 * feeds UpgradeWait's log line.
 */
#include "upgrade/upgrade_lock.h"

#include "core/guarded_text.h"
#include "core/logger.h"
#include "upgrade/upgrade_notices.h"

namespace {

std::mutex g_upgradeMutex;
GuardedText<48> g_holder;

}  // namespace

std::optional<UpgradeLock> UpgradeLock::try_take(const char* owner) {
  std::unique_lock lock(g_upgradeMutex, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  g_holder.set(owner != nullptr ? owner : "?");
  return UpgradeLock(std::move(lock));
}

UpgradeLock::~UpgradeLock() {
  // Runs before lock_ is destroyed, so the name is cleared while the mutex is still held; a
  // moved-from lock owns nothing and leaves the name alone.
  if (lock_.owns_lock()) g_holder.set("");
}

std::string upgrade_lock_holder() { return g_holder.get(); }

void UpgradeWait::waiting() {
  if (!waiting_.begin()) return;
  const std::string holder = upgrade_lock_holder();
  LOGI("%s waits: the upgrade files are in use by %s", who_, holder.empty() ? "another upgrade" : holder.c_str());
  show_display_notice(upgrade_notice::kUpgradeWaits);
}
