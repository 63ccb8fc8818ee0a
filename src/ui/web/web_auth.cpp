/*
 * Implements the console's accounts, sessions and log-in throttling. A log-in first checks the
 * address's wait, then either takes the new-password path or verifies the user against
 * WebUserStore, whose default rows seed_default_users creates lazily. A verified user gets a
 * random token, and the SHA-256 of that token keys the session map. Lookups refresh and expire
 * sessions, and a password change rewrites the stored row and ends the user's other sessions.
 * Hashing and store calls run without mutex_; the session and failure maps are touched only with
 * it held.
 */
#include "ui/web/web_auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <vector>

#include "core/logger.h"
#include "storage/configuration.h"

namespace web {
namespace {

struct DefaultUser {
  const char* user;
  Role role;
  const char* password;
};
// The console's two accounts and their passwords until changed.
constexpr std::array<DefaultUser, 2> kDefaultUsers{{
    {"admin", Role::Admin, "wodge572"},
    {"member", Role::Member, "plinth384"},
}};

constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;
// At most this many addresses keep failure counts; a new address beyond that evicts the one whose
// last failure is oldest.
constexpr size_t kMaxTrackedAddresses = 256;
// When the gap since the last failure is longer than this, the count restarts at 1.
constexpr uint64_t kFailureMemoryMs = 15 * 60 * 1000;

// Writes two lowercase digits per byte, high nibble first: the byte 0xa7 gives "a7".
std::string to_hex(const unsigned char* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0x0f];
  }
  return out;
}

// Accepts either case; an odd length or any non-hex character fails, and out may then be partly
// filled.
bool from_hex(std::string_view hex, std::vector<unsigned char>& out) {
  if (hex.size() % 2 != 0) return false;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    int high = digit(hex[i]);
    int low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    out.push_back(static_cast<unsigned char>(high * 16 + low));
  }
  return true;
}

// Gives the session map's key, the SHA-256 of the token's hex text as 64 hex digits, so the map
// holds no token itself; returns "" when the digest fails.
std::string token_key(std::string_view token) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(token.data(), token.size(), digest, &length, EVP_sha256(), nullptr) != 1) return "";
  return to_hex(digest, length);
}

// A user name as it may appear in a log line: printable ASCII, at most 32.
std::string printable(std::string_view text) {
  std::string out;
  // Each byte outside 0x20-0x7e becomes '?', so a name cannot add lines or control codes to the
  // log.
  for (char c : text.substr(0, 32)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Any stored role text other than these two gives none, and verify then refuses the account.
std::optional<Role> role_of(const std::string& name) {
  if (name == "admin") return Role::Admin;
  if (name == "member") return Role::Member;
  return std::nullopt;
}

// Needs 8 to 64 bytes, each printable ASCII; a space counts.
bool acceptable_password(std::string_view password) {
  if (password.size() < kMinPasswordLength || password.size() > kMaxPasswordLength) return false;
  return std::all_of(password.begin(), password.end(),
                     [](char c) { return c >= 0x20 && c < 0x7f; });
}

// Builds a row with a new 16-byte salt and the current iteration count; gives none when no random
// salt or no hash could be had.
std::optional<WebUserRow> hashed_row(std::string_view user, Role role, std::string_view password) {
  WebUserRow row;
  row.userName = std::string(user);
  row.role = role_name(role);
  row.salt = random_hex(kSaltBytes);
  row.iterations = kPasswordIterations;
  if (row.salt.empty()) return std::nullopt;
  row.hash = hash_password(password, row.salt, row.iterations);
  if (row.hash.empty()) return std::nullopt;
  return row;
}

WebAuth::Outcome failed(std::string message) { return WebAuth::Outcome{false, std::move(message), "", {}}; }

constexpr const char* kNewPasswordsNeededText =
    "new passwords needed: log in as admin with the operator password and give a newPassword";

// Texts of equal length are compared in constant time over their bytes.
bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool is_default_password(std::string_view password) {
  return std::any_of(kDefaultUsers.begin(), kDefaultUsers.end(),
                     [&](const DefaultUser& user) { return password == user.password; });
}

// The field may fill its array without a NUL, so strnlen bounds the copy.
std::string configured_operator_password() {
  const PARAMETER_STRUCT conf = parameter_conf_snapshot();
  return std::string(conf.OpeartorPwd, strnlen(conf.OpeartorPwd, sizeof conf.OpeartorPwd));
}

// Rounds the wait up to whole seconds: 1500 ms reads "2 s" and 30000 ms reads "30 s".
std::string wait_text(uint64_t waitMs) {
  return "too many failed logins, try again in " + std::to_string((waitMs + 999) / 1000) + " s";
}

}  // namespace

const char* role_name(Role role) { return role == Role::Admin ? "admin" : "member"; }

std::string hash_password(std::string_view password, std::string_view saltHex, uint32_t iterations) {
  std::vector<unsigned char> salt;
  // An empty or malformed salt, zero iterations, or more than ten million iterations give ""
  // rather than a hash.
  if (!from_hex(saltHex, salt) || salt.empty() || iterations == 0 || iterations > 10000000) return "";
  unsigned char out[kHashBytes];
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                        sizeof out, out) != 1) {
    return "";
  }
  return to_hex(out, sizeof out);
}

std::string random_hex(size_t bytes) {
  std::vector<unsigned char> data(bytes);
  // 16 bytes give 32 hex digits; zero bytes give "".
  if (bytes == 0 || RAND_bytes(data.data(), static_cast<int>(bytes)) != 1) return "";
  return to_hex(data.data(), bytes);
}

WebAuth::WebAuth(WebUserStore store, SteadyMs clock, OperatorPassword operatorPassword)
    : store_(std::move(store)),
      clock_(std::move(clock)),
      operatorPassword_(operatorPassword ? std::move(operatorPassword) : configured_operator_password) {}

uint64_t WebAuth::now() const {
  if (clock_) return clock_();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// True when both default accounts exist or were added, or when the accounts await new passwords.
// False when the store cannot tell, or a row could not be read or added; seeded_ then stays false
// and the next call tries again.
bool WebAuth::seed_default_users() {
  {
    std::lock_guard lock(mutex_);
    if (seeded_) return true;
  }
  // Accounts that lost their file get no default password back.
  std::optional<bool> reset = store_.needs_new_passwords();
  if (!reset) return false;
  // While new passwords are needed no default row is written, and seeded_ stays false, so the
  // state is asked again next time.
  if (*reset) return true;
  bool all = true;
  for (const auto& user : kDefaultUsers) {
    WebUserRow row;
    WebUserLookup found = store_.find(user.user, row);
    if (found == WebUserLookup::Found) continue;
    if (found == WebUserLookup::Failed) {
      all = false;
      continue;
    }
    auto fresh = hashed_row(user.user, user.role, user.password);
    // One failed account makes the result false, but the remaining accounts are still tried.
    all = fresh && store_.add_if_missing(*fresh) && all;
  }
  std::lock_guard lock(mutex_);
  seeded_ = all;
  return all;
}

WebAuth::Check WebAuth::verify(std::string_view user, std::string_view password, WebUserRow& row) {
  // A store that cannot be seeded or read gives Unavailable, which login reports as "login
  // unavailable" and never counts as a failure.
  if (!seed_default_users()) return Check::Unavailable;
  WebUserLookup found = store_.find(user, row);
  if (found == WebUserLookup::Failed) return Check::Unavailable;
  if (found == WebUserLookup::Missing || row.hash.empty()) {
    // Costs as much as a known user, so the answer time names no user (or
    // an account with no password yet).
    hash_password(password, "00000000000000000000000000000000", kPasswordIterations);
    return Check::Wrong;
  }
  std::string hash = hash_password(password, row.salt, row.iterations);
  if (hash.empty()) return Check::Unavailable;
  // A matching hash whose role text role_of does not know is still Wrong.
  if (hash.size() != row.hash.size() ||
      CRYPTO_memcmp(hash.data(), row.hash.data(), hash.size()) != 0 || !role_of(row.role)) {
    return Check::Wrong;
  }
  return Check::Ok;
}

uint64_t WebAuth::retry_after_ms(const std::string& from) {
  std::lock_guard lock(mutex_);
  auto it = failures_.find(from);
  uint64_t nowMs = now();
  if (it == failures_.end() || it->second.nextAllowedMs <= nowMs) return 0;
  return it->second.nextAllowedMs - nowMs;
}

void WebAuth::note_failure(const std::string& from, std::string_view user) {
  uint64_t nowMs = now();
  // Evicting before inserting keeps the map at 256 addresses; an address already tracked never
  // evicts another.
  if (failures_.size() >= kMaxTrackedAddresses && failures_.find(from) == failures_.end()) {
    auto oldest = std::min_element(failures_.begin(), failures_.end(), [](const auto& a, const auto& b) {
      return a.second.lastMs < b.second.lastMs;
    });
    failures_.erase(oldest);
  }
  Failures& entry = failures_[from];
  // A new failure arriving more than 15 minutes after the last one starts the run again from 1.
  if (entry.count > 0 && nowMs - entry.lastMs > kFailureMemoryMs) entry.count = 0;
  ++entry.count;
  entry.lastMs = nowMs;
  // The delay doubles with each failure: the 1st waits 1 s, the 3rd 4 s and the 5th 16 s, and from
  // the 6th on (32 s) the 30 s cap applies. The shift stops at 15, so it cannot overflow.
  uint32_t shift = std::min<uint32_t>(entry.count - 1, 15);
  entry.nextAllowedMs = nowMs + std::min<uint64_t>(1000ull << shift, kMaxLoginDelayMs);
  LOGW("Front-end login failed: user=%s from=%s failures=%u", printable(user).c_str(), from.c_str(),
       entry.count);
}

void WebAuth::drop_expired(uint64_t nowMs) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    const SessionEntry& entry = it->second;
    // A session ends when idle for over 30 minutes, or when older than 12 hours however much it is
    // used.
    if (nowMs - entry.usedMs > kSessionIdleMs || nowMs - entry.createdMs > kSessionLifetimeMs) {
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

// Called with mutex_ held. Returns the token itself, while the map keeps only its key; returns ""
// when no random bytes or digest could be had.
std::string WebAuth::add_session(const WebSession& session) {
  std::string token = random_hex(kTokenBytes);
  std::string key = token.empty() ? "" : token_key(token);
  if (key.empty()) return "";
  uint64_t nowMs = now();
  drop_expired(nowMs);
  // With 16 sessions held, the least recently used one is dropped to make room.
  if (sessions_.size() >= kMaxSessions) {
    auto oldest = std::min_element(sessions_.begin(), sessions_.end(), [](const auto& a, const auto& b) {
      return a.second.usedMs < b.second.usedMs;
    });
    sessions_.erase(oldest);
  }
  sessions_[key] = SessionEntry{session, nowMs, nowMs};
  return token;
}

WebAuth::Outcome WebAuth::login(std::string_view user, std::string_view password,
                                const std::string& from, std::string_view newPassword) {
  // The wait is checked before any hashing, so an address that must wait costs no PBKDF2 work.
  user = trim(user);
  if (uint64_t wait = retry_after_ms(from); wait > 0) {
    LOGW("Front-end login refused: from=%s must wait %llu ms", from.c_str(),
         static_cast<unsigned long long>(wait));
    return failed(wait_text(wait));
  }
  // When the store cannot tell, the normal path runs and verify answers Unavailable through
  // seed_default_users.
  std::optional<bool> reset = store_.needs_new_passwords();
  if (reset && *reset) return login_setting_passwords(user, password, newPassword, from);
  WebUserRow row;
  // verify, and with it the slow hash, runs before mutex_ is taken.
  Check check = verify(user, password, row);
  std::lock_guard lock(mutex_);
  if (check == Check::Unavailable) {
    LOGE("Front-end login unavailable: the account store cannot be read");
    return failed("login unavailable");
  }
  if (check == Check::Wrong) {
    note_failure(from, user);
    return failed(kLoginFailedText);
  }
  failures_.erase(from);
  // role_of succeeds here, because verify answers Ok only for a known role.
  WebSession session{row.userName, *role_of(row.role)};
  std::string token = add_session(session);
  if (token.empty()) {
    LOGE("Front-end login unavailable: no random token");
    return failed("login unavailable");
  }
  LOGN("Front-end login: user=%s role=%s from=%s", printable(session.user).c_str(),
       role_name(session.role), from.c_str());
  return Outcome{true, "logged in", token, session};
}

WebAuth::Outcome WebAuth::login_setting_passwords(std::string_view user, std::string_view password,
                                                  std::string_view newPassword, const std::string& from) {
  // The user name is compared after trimming, exactly and case-sensitively.
  if (user != "admin" || newPassword.empty()) {
    LOGW("Front-end login refused: user=%s from=%s: the accounts need new passwords first",
         printable(user).c_str(), from.c_str());
    return failed(kNewPasswordsNeededText);
  }
  const std::string operatorPassword = operatorPassword_();
  // Costs the same whatever the answer.
  hash_password(password, "00000000000000000000000000000000", kPasswordIterations);
  // With no operator password set this path never succeeds, and every try counts as a failure.
  if (operatorPassword.empty() || !same_text(password, operatorPassword)) {
    std::lock_guard lock(mutex_);
    note_failure(from, user);
    return failed(kLoginFailedText);
  }
  // A correct operator password with an unsuitable new password is refused without counting a
  // failure.
  if (!acceptable_password(newPassword) || is_default_password(newPassword)) {
    return failed("newPassword must be 8 to 64 printable characters and not a default password");
  }
  auto admin = hashed_row("admin", Role::Admin, newPassword);
  std::vector<WebUserRow> locked;
  for (const auto& account : kDefaultUsers) {
    // Every default account but admin is stored with only its name and role, so it has no password
    // until admin sets one.
    if (std::string_view(account.user) != "admin") locked.push_back({account.user, role_name(account.role), "", 0, ""});
  }
  // The admin row and those rows go to the store in one call; if it fails, no session is opened.
  if (!admin || !store_.set_new_passwords(*admin, locked.data(), locked.size())) {
    LOGE("Front-end login unavailable: the new passwords cannot be stored");
    return failed("login unavailable");
  }
  std::lock_guard lock(mutex_);
  failures_.erase(from);
  WebSession session{"admin", Role::Admin};
  std::string token = add_session(session);
  if (token.empty()) {
    LOGE("Front-end login unavailable: no random token");
    return failed("login unavailable");
  }
  LOGN("Front-end accounts given new passwords after their file was replaced: admin set from=%s; member has "
       "none until admin sets it",
       from.c_str());
  return Outcome{true, "new password set, logged in", token, session};
}

// The token is hashed before mutex_ is taken; expired sessions are purged on every lookup, and a
// hit refreshes usedMs.
std::optional<WebSession> WebAuth::session(std::string_view token) {
  if (token.empty()) return std::nullopt;
  std::string key = token_key(token);
  std::lock_guard lock(mutex_);
  uint64_t nowMs = now();
  drop_expired(nowMs);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return std::nullopt;
  it->second.usedMs = nowMs;
  return it->second.session;
}

void WebAuth::logout(std::string_view token) {
  std::string key = token_key(token);
  std::lock_guard lock(mutex_);
  sessions_.erase(key);
}

WebAuth::Outcome WebAuth::change_password(std::string_view token, std::string_view user,
                                          std::string_view current, std::string_view next,
                                          const std::string& from) {
  auto by = session(token);
  if (!by) return failed("login required");
  // No user name means the caller's own account; a given name is compared after trimming.
  std::string target = user.empty() ? by->user : std::string(trim(user));
  bool own = target == by->user;
  // Only an administrator may name another account; an administrator naming their own account
  // takes the own-password path.
  if (!own && by->role != Role::Admin) return failed("administrators only");
  if (!acceptable_password(next)) {
    return failed("password must be 8 to 64 printable characters");
  }
  WebUserRow row;
  if (own) {
    // Own-password changes share the address's log-in wait and failure count, so guessing the
    // current password here is slowed like a log-in.
    if (uint64_t wait = retry_after_ms(from); wait > 0) {
      return failed(wait_text(wait));
    }
    Check check = verify(target, current, row);
    if (check == Check::Unavailable) return failed("password change unavailable");
    if (check == Check::Wrong) {
      std::lock_guard lock(mutex_);
      note_failure(from, target);
      return failed("current password wrong");
    }
  } else {
    // An administrator setting another account's password gives no current password and is not
    // throttled.
    if (!seed_default_users()) return failed("password change unavailable");
    WebUserLookup found = store_.find(target, row);
    if (found == WebUserLookup::Missing) return failed("unknown user");
    if (found == WebUserLookup::Failed) return failed("password change unavailable");
  }
  // The role comes from the stored row, so a change never alters an account's role; a row with an
  // unknown role cannot be changed.
  auto role = role_of(row.role);
  auto fresh = role ? hashed_row(target, *role, next) : std::nullopt;
  if (!fresh || !store_.save(*fresh)) return failed("password change failed");
  // The caller's own session survives; every other session of the target user ends. When admin
  // changes member's password, all member sessions end and admin's stays.
  std::string keep = token_key(token);
  std::lock_guard lock(mutex_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->second.session.user == target && it->first != keep) {
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  LOGN("Front-end password changed: user=%s by=%s", printable(target).c_str(), printable(by->user).c_str());
  return Outcome{true, "password changed", "", {}};
}

}  // namespace web
