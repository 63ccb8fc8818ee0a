// The OCPP authorization cache in "/var/ocpp_data/AuthorizationCache.db",
// table AuthorizationCache (idTag TEXT NOT NULL COLLATE NOCASE UNIQUE,
// status, parentIdTag, expiryDate, cachedAt): the idTagInfo the central
// system last gave for an idTag, at most kAuthCacheCapacity entries.
//
// When full, a new entry evicts first an entry that is not "Accepted",
// then the one cached longest ago (an empty cachedAt counts as newest),
// then the smallest idTag. Absent texts are stored as ""; cachedAt is
// SQLite's datetime('now') (UTC).
//
// Every call takes one process-wide mutex for its whole work on the file
// (never call in while holding another lock) and keeps its writes in one
// transaction. The file stays open between calls; each time it is opened,
// an older table is first brought to the current layout. Commits are
// synced at the log's checkpoints only: a power loss may undo the last
// changes of this cache, never half of one.
// Whether the cache is used at all (AuthorizationCacheEnabled) is the
// caller's decision.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "storage/auth_entry.h"
#include "storage/store_file.h"

inline constexpr const char* kAuthCacheDbPath = "/var/ocpp_data/AuthorizationCache.db";
inline constexpr int kAuthCacheCapacity = 30;

struct CachedAuth {
  AuthEntry entry;  // expiryDate and parentIdTag "" when absent
  std::string cachedAt;
};

class AuthCache {
 public:
  explicit AuthCache(std::string platformPath = kAuthCacheDbPath);

  // Only these statuses are cached: "Accepted", "Blocked", "Expired", "Invalid".
  static bool is_cacheable_status(const std::string& status);

  // Stores or replaces the idTag's entry (any letter case; the stored idTag
  // takes this case). True when stored, and also when the status is not
  // cacheable (nothing is touched then); false for an empty idTag or
  // status and for a failure (the old entry then stays).
  bool put(const std::string& idTag, const std::string& status,
           const std::optional<std::string>& parentIdTag = std::nullopt,
           const std::optional<std::string>& expiryDate = std::nullopt);

  // The idTag's entry, or none.
  std::optional<CachedAuth> find(const std::string& idTag);

  // True when the cached entry says "Accepted" and its expiry is empty or
  // not past; cachedAt plays no part.
  bool is_valid(const std::string& idTag);

  // Deletes every entry; false on failure.
  bool clear();

  // Deletes the entries whose expiry is past; the number deleted, or -1.
  int purge_expired();

  // Number of entries, or -1.
  int count();

  // Every entry in storage order (tests, diagnostics).
  std::vector<CachedAuth> entries();

 private:
  StoreConnection connection_;
};

// The station's cache (AuthorizationCache.db under the data folder).
AuthCache& station_auth_cache();
