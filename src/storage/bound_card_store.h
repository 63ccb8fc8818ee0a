// Cards bound at the station (authentication mode 4) in
// "/var/ocpp_data/offline_user_tags.db", table offline_user_tags (idTag
// TEXT NOT NULL COLLATE NOCASE UNIQUE, status, expiryDate, parentIdTag),
// at most kBoundCardLimit rows in binding order: binding one more card
// pushes out the card bound longest ago, and a card bound again becomes
// the newest. Cards bound here get "Accepted" without expiry or parent.
//
// Every call opens the file (open_store_file), works and closes it; a
// binding is one transaction. Any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "storage/auth_entry.h"

inline constexpr const char* kBoundCardsDbPath = "/var/ocpp_data/offline_user_tags.db";
inline constexpr int kBoundCardLimit = 50;

class BoundCards {
 public:
  explicit BoundCards(std::string platformPath = kBoundCardsDbPath);

  // Binds the card with status "Accepted", creating the table the first
  // time. False for an empty idTag or a failure (logged at ERR).
  bool add(const std::string& idTag);

  // Unbinds the card (any letter case). True when it was bound.
  bool remove(const std::string& idTag);

  // The bound cards, oldest binding first.
  std::vector<AuthEntry> list();

  // The card's entry, or none (also before the first binding).
  std::optional<AuthEntry> find(const std::string& idTag);

  // Whether the card may charge (Accepted, not expired), with its
  // "[Authorization] ..." line; before the first binding every card is
  // refused ("[Database] No available table").
  AuthDecision check(const std::string& idTag);

  // The number of bound cards; -1 before the first binding or on failure.
  int count();

 private:
  std::string path_;
};

// The station's bound cards (offline_user_tags.db under the data folder).
BoundCards& station_bound_cards();

// The names the card flow uses: 0 / -1.
int Write_offline_user_tag(const char* idTag);
int Obtain_offline_idTag_permission(const char* idTag);
