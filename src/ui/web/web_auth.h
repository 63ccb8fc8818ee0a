// The web console's log-in, checked on the station.
//
// Accounts live in WebUserStore as salted PBKDF2-HMAC-SHA-256 hashes; the
// two accounts the console has always had ("admin" and "member") are
// created with their old passwords as defaults the first time they are
// needed, and their passwords can be changed from the console. A log-in
// gives a random token of 128 bits; the station keeps only a SHA-256 of
// each token, with the user, the role and the times of the session.
//
// When the account file was found damaged and started afresh, the
// accounts need new passwords and the defaults never come back: every
// log-in is refused but one, user "admin" with the station's operator
// password (the display's, kept with the configuration) and a
// "newPassword" (8 to 64 printable characters, not a default one), which
// becomes admin's password and opens admin's session. "member" then has
// no password until admin sets one.
//
// Failed log-ins are logged and slowed down per client address: after the
// n-th failure in a row that address waits min(2^(n-1), 30) s before its
// next attempt is even checked.
//
// Used by the web message worker (log-in messages and every other
// message's token) and by the upload routes (their token); one mutex
// guards the sessions and the failure counts. Password hashing runs
// outside it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "storage/web_user_store.h"

namespace web {

enum class Role { Admin, Member };
const char* role_name(Role role);

struct WebSession {
  std::string user;
  Role role = Role::Member;
};

inline constexpr uint32_t kPasswordIterations = 20000;
inline constexpr size_t kTokenBytes = 16;
inline constexpr uint64_t kSessionIdleMs = 30 * 60 * 1000;
inline constexpr uint64_t kSessionLifetimeMs = 12 * 60 * 60 * 1000;
inline constexpr size_t kMaxSessions = 16;
inline constexpr uint64_t kMaxLoginDelayMs = 30000;
inline constexpr size_t kMinPasswordLength = 8;
inline constexpr size_t kMaxPasswordLength = 64;

inline constexpr const char* kLoginFailedText = "Invalid username or password";

// PBKDF2-HMAC-SHA-256 of the password with the salt (hexadecimal), as
// hexadecimal; "" when it cannot be computed.
std::string hash_password(std::string_view password, std::string_view saltHex, uint32_t iterations);

// `bytes` random bytes from OpenSSL as hexadecimal; "" when none are to be had.
std::string random_hex(size_t bytes);

class WebAuth {
 public:
  using SteadyMs = std::function<uint64_t()>;
  // The station's operator password (empty: none set).
  using OperatorPassword = std::function<std::string()>;

  // clock: monotonic milliseconds (empty: std::chrono::steady_clock);
  // operatorPassword: empty for the one in the station's configuration.
  WebAuth(WebUserStore store, SteadyMs clock = {}, OperatorPassword operatorPassword = {});

  struct Outcome {
    bool ok = false;
    std::string message;
    std::string token;   // a new session's token (login only)
    WebSession session;  // the logged-in user (login only)
  };

  // Checks a user name (blanks around it ignored) and password from a
  // client address. `newPassword` counts only while the accounts need new
  // passwords (see above).
  Outcome login(std::string_view user, std::string_view password, const std::string& from,
                std::string_view newPassword = {});

  // The session of a valid token; using it keeps it alive.
  std::optional<WebSession> session(std::string_view token);

  void logout(std::string_view token);

  // Sets the password of `user` (empty: the token's own user). A member
  // changes only their own password; changing one's own password needs the
  // current one, which counts like a log-in attempt. The user's other
  // sessions end.
  Outcome change_password(std::string_view token, std::string_view user, std::string_view current,
                          std::string_view next, const std::string& from);

  // How long `from` must still wait before its next log-in is checked.
  uint64_t retry_after_ms(const std::string& from);

 private:
  struct SessionEntry {
    WebSession session;
    uint64_t createdMs = 0;
    uint64_t usedMs = 0;
  };
  struct Failures {
    uint32_t count = 0;
    uint64_t lastMs = 0;
    uint64_t nextAllowedMs = 0;
  };
  enum class Check { Ok, Wrong, Unavailable };

  uint64_t now() const;
  bool seed_default_users();
  Outcome login_setting_passwords(std::string_view user, std::string_view password,
                                  std::string_view newPassword, const std::string& from);
  Check verify(std::string_view user, std::string_view password, WebUserRow& row);
  // Under mutex_.
  void note_failure(const std::string& from, std::string_view user);
  void drop_expired(uint64_t nowMs);
  std::string add_session(const WebSession& session);

  WebUserStore store_;
  SteadyMs clock_;
  OperatorPassword operatorPassword_;
  std::mutex mutex_;
  bool seeded_ = false;
  std::map<std::string, SessionEntry> sessions_;  // by SHA-256 of the token
  std::map<std::string, Failures> failures_;      // by client address
};

}  // namespace web
