// The OCPP local authorization list in "/var/ocpp_data/user_tags.db": one
// table named "_<listVersion>" (the version exists only as that name) of
// (idTag TEXT NOT NULL COLLATE NOCASE UNIQUE, status, expiryDate,
// parentIdTag). idTags are compared without regard to letter case.
//
// A full replacement and a differential update each run in one SQLite
// transaction: a look-up meanwhile sees the old list or the new one, never
// a missing or partial one, and a failure leaves the old list in place.
// The version rules of SendLocalList (VersionMismatch and so on) are the
// caller's; the store takes the version it is given.
//
// Any thread. Calls take the list's mutex for their work on the file, which
// stays open between them (StoreConnection: a damaged file is still kept
// aside). Each change is synced to the storage medium before it returns:
// a list answered as stored is there after a power loss.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "storage/auth_entry.h"
#include "storage/store_file.h"

inline constexpr const char* kUserTagsDbPath = "/var/ocpp_data/user_tags.db";

// One element of a SendLocalList: an idTag and its idTagInfo (none in a
// differential update removes the idTag).
struct LocalListEntry {
  std::string idTag;
  std::optional<AuthEntry> info;  // info->idTag is not used
};

class LocalList {
 public:
  explicit LocalList(std::string platformPath = kUserTagsDbPath);

  // Replaces the whole list by `entries` under `version` (above 0). An
  // entry without idTag or status is skipped ("Invalid data, skipping
  // insertion"); of two entries that differ only in letter case the later
  // wins. False (old list unchanged) when the version is not above 0, the
  // list would hold more than maxEntries entries, or the file cannot be
  // written.
  bool replace(int version, const std::vector<LocalListEntry>& entries, size_t maxEntries = SIZE_MAX);

  // Adds, updates and removes entries and moves the list to `version`
  // (above 0): an entry with idTagInfo is stored (replacing the same idTag
  // in any letter case), one without is removed. Without a list yet, the
  // update starts one. False (list unchanged) on failure, and when the list
  // would then hold more than maxEntries entries.
  bool apply_differential(int version, const std::vector<LocalListEntry>& entries, size_t maxEntries = SIZE_MAX);

  // The list's version; 0 when there is no file, no table, or the first
  // table's name does not begin with "_"; -1 when the file cannot be opened.
  int version();

  // The idTag's entry, or none.
  std::optional<AuthEntry> find(const std::string& idTag);

  // Whether the idTag may charge by the list (Accepted, not expired),
  // with its "[Authorization] ..." line; NotFound when there is no list.
  AuthDecision check(const std::string& idTag);

  // Every entry in storage order (tests, diagnostics).
  std::vector<AuthEntry> entries();

 private:
  std::mutex mutex_;
  StoreConnection connection_;
};

// The station's list (user_tags.db under the data folder).
LocalList& station_local_list();

// 0 when the idTag may charge by the station's list, else -1.
int Obtain_idTag_permission(const char* idTag);
