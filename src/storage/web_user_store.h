// The web console's log-in accounts in "/var/ocpp_data/web_users.db": one
// row per user with its role and a salted password hash, never the
// password itself. The file is created with mode 0600; a damaged file is
// kept aside and a fresh one started (store_file.h), after which the
// accounts get their default passwords again.
//
// Each call opens the file, does its work and closes it again; any thread
// may call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

inline constexpr const char* kWebUsersDbPath = "/var/ocpp_data/web_users.db";

struct WebUserRow {
  std::string userName;
  std::string role;        // "admin" or "member"
  std::string salt;        // hexadecimal
  uint32_t iterations = 0;  // PBKDF2 rounds
  std::string hash;        // hexadecimal
};

enum class WebUserLookup { Found, Missing, Failed };

class WebUserStore {
 public:
  // platformPath: the file, as a platform path (kWebUsersDbPath on the station).
  explicit WebUserStore(std::string platformPath = kWebUsersDbPath);

  // Reads the row of `userName` (exact case).
  WebUserLookup find(std::string_view userName, WebUserRow& out) const;

  // Inserts the row, or replaces the row of the same user. True when stored.
  bool save(const WebUserRow& row) const;

  // Inserts the row only when its user has none yet. True when the user
  // has a row afterwards.
  bool add_if_missing(const WebUserRow& row) const;

 private:
  bool write(const WebUserRow& row, const char* sql) const;
  std::string path_;
};
