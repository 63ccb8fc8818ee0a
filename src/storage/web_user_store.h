// The web console's log-in accounts in "/var/ocpp_data/web_users.db": one
// row per user with its role and a salted password hash, never the
// password itself. The file is created with mode 0600.
//
// A damaged file is kept aside and a fresh one started (store_file.h). The
// accounts it held are gone then, and they must not come back with their
// published defaults: a store whose table is made while a damaged copy of
// its file lies beside it is marked as needing new passwords, and keeps
// that mark until set_new_passwords.
//
// Each call opens the file, does its work and closes it again; any thread
// may call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

inline constexpr const char* kWebUsersDbPath = "/var/ocpp_data/web_users.db";

struct WebUserRow {
  std::string userName;
  std::string role;        // "admin" or "member"
  std::string salt;        // hexadecimal
  uint32_t iterations = 0;  // PBKDF2 rounds
  std::string hash;        // hexadecimal; empty for an account with no password yet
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

  // True while the accounts need new passwords (their file was found
  // damaged and replaced); none when the file cannot be read.
  std::optional<bool> needs_new_passwords() const;

  // In one transaction: stores `row`, adds each of `others` that has no row
  // yet (accounts without a password), and clears the mark. True when done.
  bool set_new_passwords(const WebUserRow& row, const WebUserRow* others, size_t count) const;

 private:
  bool write(const WebUserRow& row, const char* sql) const;
  std::string path_;
};
