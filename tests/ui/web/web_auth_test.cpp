// The console log-in: stored hashes, tokens, roles, the pause after failed
// attempts and password changes, on a virtual clock.
#include "ui/web/web_auth.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "host/sandbox.h"
#include "storage/store_file.h"
#include "support/test_support.h"

using testing_support::TempDir;
using testing_support::read_file;
using web::Role;
using web::WebAuth;

namespace {

// Fixture shared by the log-in tests. Each test gets its own temporary directory as the sandbox
// root. The WebAuth clock lambda returns nowMs_ on every call, so a test moves time by adding to
// nowMs_ instead of sleeping.
class WebAuthTest : public ::testing::Test {
 protected:
  TempDir dir_;
  uint64_t nowMs_ = 1000000;
  WebAuth auth_{WebUserStore("/web_users.db"), [this] { return nowMs_; }};

  // Pointing the sandbox root at the temporary directory makes the store's path "/web_users.db"
  // resolve inside it; db_path() names that same file on the real disk so tests can read or damage
  // it.
  void SetUp() override { host::set_sandbox_root(dir_.path()); }

  std::string db_path() const { return dir_.path() + "/web_users.db"; }
};

}  // namespace

TEST_F(WebAuthTest, TheTwoAccountsLogInWithTheirDefaultsAndGetTheirRoles) {
  WebAuth::Outcome admin = auth_.login("admin", "wodge572", "10.0.0.1");
  ASSERT_TRUE(admin.ok) << admin.message;
  // A token is exactly 32 lowercase hex characters.
  EXPECT_TRUE(std::regex_match(admin.token, std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(admin.session.role, Role::Admin);
  // Whitespace around the username is dropped, so " member\t" logs in as member.
  WebAuth::Outcome member = auth_.login(" member\t", "plinth384", "10.0.0.2");
  ASSERT_TRUE(member.ok) << member.message;
  EXPECT_EQ(member.session.role, Role::Member);
  // Each log-in gets a token of its own, even on one WebAuth.
  EXPECT_NE(admin.token, member.token);
  ASSERT_TRUE(auth_.session(admin.token));
  EXPECT_EQ(auth_.session(admin.token)->user, "admin");
  // The store holds salted hashes, never the passwords.
  std::string stored = read_file(db_path());
  // A plain search of the raw file bytes is enough here, because neither password may appear in it
  // in any form the file keeps as text.
  EXPECT_EQ(stored.find("wodge572"), std::string::npos);
  EXPECT_EQ(stored.find("plinth384"), std::string::npos);
}

TEST_F(WebAuthTest, WrongPasswordsAndUnknownUsersGetOneAnswer) {
  // Four ways to fail: a wrong password, an unknown user, a name differing only in case, and an
  // empty password. All four give the same message, so the answer does not tell an unknown user
  // from a wrong password.
  for (auto [user, password] : {std::pair{"admin", "bad"}, std::pair{"nobody", "wodge572"},
                                std::pair{"Admin", "wodge572"}, std::pair{"admin", ""}}) {
    // 60 s is more than the 30 s cap on a pause, so each attempt starts unpaused.
    nowMs_ += 60000;  // past any pause
    WebAuth::Outcome outcome = auth_.login(user, password, "10.0.0.1");
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.message, "Invalid username or password") << user;
    EXPECT_TRUE(outcome.token.empty());
  }
}

TEST_F(WebAuthTest, FailuresPauseTheAddressLongerEachTimeUpToHalfAMinute) {
  const std::string from = "192.0.2.7";
  std::vector<uint64_t> pauses;
  // Seven failures in a row from one address. After each one the pause is read, a correct log-in
  // inside it is refused, and then the clock is moved exactly that far so the next attempt is let
  // through.
  for (int i = 0; i < 7; ++i) {
    EXPECT_FALSE(auth_.login("admin", "guess", from).ok);
    pauses.push_back(auth_.retry_after_ms(from));
    // Within the pause even the right password is not checked.
    WebAuth::Outcome early = auth_.login("admin", "wodge572", from);
    EXPECT_FALSE(early.ok);
    EXPECT_TRUE(early.message.starts_with("too many failed logins")) << early.message;
    nowMs_ += pauses.back();
  }
  // The pause doubles from 1 s on each failure: 1000, 2000, 4000, 8000, 16000. The next would be
  // 32000, which is capped at 30000 and stays there.
  EXPECT_EQ(pauses, (std::vector<uint64_t>{1000, 2000, 4000, 8000, 16000, 30000, 30000}));
  // Another address is not held up; the right password ends the pause.
  EXPECT_EQ(auth_.retry_after_ms("192.0.2.8"), 0u);
  ASSERT_TRUE(auth_.login("admin", "wodge572", from).ok);
  EXPECT_FALSE(auth_.login("admin", "guess", from).ok);
  EXPECT_EQ(auth_.retry_after_ms(from), 1000u);
}

TEST_F(WebAuthTest, SessionsEndWhenIdleTooLongAtTheirLifetimeAndOnLogout) {
  std::string idle = auth_.login("admin", "wodge572", "a").token;
  // Calling session() counts as use and restarts the idle timer. That is why the second wait,
  // almost two idle periods after log-in, still finds it alive.
  nowMs_ += web::kSessionIdleMs - 1;
  ASSERT_TRUE(auth_.session(idle));  // used: kept alive
  nowMs_ += web::kSessionIdleMs - 1;
  EXPECT_TRUE(auth_.session(idle));
  // No use for more than one idle period ends the session.
  nowMs_ += web::kSessionIdleMs + 1;
  EXPECT_FALSE(auth_.session(idle));

  std::string busy = auth_.login("admin", "wodge572", "a").token;
  // The session is used every half idle period, so it never goes idle. When the loop ends, the
  // time since log-in is at least kSessionLifetimeMs.
  for (uint64_t used = 0; used < web::kSessionLifetimeMs; used += web::kSessionIdleMs / 2) {
    nowMs_ += web::kSessionIdleMs / 2;
    // The check is skipped on the step that reaches the lifetime, where the session may already
    // have ended.
    if (used + web::kSessionIdleMs / 2 < web::kSessionLifetimeMs) {
      EXPECT_TRUE(auth_.session(busy));
    }
  }
  // One more millisecond past the lifetime ends even a session used just before.
  nowMs_ += 1;
  EXPECT_FALSE(auth_.session(busy));

  std::string leaving = auth_.login("member", "plinth384", "a").token;
  auth_.logout(leaving);
  EXPECT_FALSE(auth_.session(leaving));
  // An empty token and a well-formed token that was never issued are both refused.
  EXPECT_FALSE(auth_.session(""));
  EXPECT_FALSE(auth_.session(std::string(32, '0')));
}

TEST_F(WebAuthTest, TheOldestSessionGivesWayBeyondTheLimit) {
  std::vector<std::string> tokens;
  // This makes kMaxSessions + 1 log-ins, each 10 ms apart so their creation times differ. The
  // log-in beyond the limit pushes out the first one.
  for (size_t i = 0; i <= web::kMaxSessions; ++i) {
    nowMs_ += 10;
    tokens.push_back(auth_.login("member", "plinth384", "a").token);
  }
  EXPECT_FALSE(auth_.session(tokens.front()));
  EXPECT_TRUE(auth_.session(tokens.back()));
}

TEST_F(WebAuthTest, PasswordChangesFollowTheRoles) {
  std::string admin = auth_.login("admin", "wodge572", "a").token;
  std::string member = auth_.login("member", "plinth384", "b").token;
  std::string memberElsewhere = auth_.login("member", "plinth384", "c").token;
  // user "" means the caller's own account; current is the caller's present password.
  struct Case {
    std::string token;
    std::string user;
    std::string current;
    std::string next;
    bool ok;
    const char* message;
  };
  // The one success comes last, so every refusal before it runs against the member's original
  // password. The refusals cover a member changing admin, a wrong current password, new passwords
  // of 5 and 65 characters, a token never issued, and admin naming an unknown user.
  const std::vector<Case> cases = {
      {member, "admin", "", "takeover-1", false, "administrators only"},
      {member, "", "wrong", "newmember-1", false, "current password wrong"},
      {member, "", "plinth384", "short", false, "password must be 8 to 64 printable characters"},
      {member, "", "plinth384", std::string(65, 'x'), false, "password must be 8 to 64 printable characters"},
      {"not-a-token", "", "plinth384", "newmember-1", false, "login required"},
      {admin, "nobody", "", "whatever-1", false, "unknown user"},
      {member, "", "plinth384", "newmember-1", true, "password changed"},
  };
  for (const auto& c : cases) {
    // 60 s between attempts gets past any pause that a refused attempt could have started.
    nowMs_ += 60000;
    WebAuth::Outcome outcome = auth_.change_password(c.token, c.user, c.current, c.next, "b");
    EXPECT_EQ(outcome.ok, c.ok) << c.message;
    EXPECT_EQ(outcome.message, c.message);
  }
  EXPECT_TRUE(auth_.session(member));            // the session that changed it stays
  EXPECT_FALSE(auth_.session(memberElsewhere));  // the member's other session ends
  nowMs_ += 60000;
  // After the change only the new password works.
  EXPECT_FALSE(auth_.login("member", "plinth384", "d").ok);
  nowMs_ += 60000;
  EXPECT_TRUE(auth_.login("member", "newmember-1", "d").ok);
  // An administrator sets another user's password without knowing it.
  EXPECT_TRUE(auth_.change_password(admin, "member", "", "reset-by-admin", "a").ok);
  EXPECT_TRUE(auth_.login("member", "reset-by-admin", "e").ok);
  // Resetting another user's password leaves the administrator's own session running.
  EXPECT_TRUE(auth_.session(admin));
}

TEST_F(WebAuthTest, ChangedPasswordsSurviveANewStart) {
  std::string admin = auth_.login("admin", "wodge572", "a").token;
  ASSERT_TRUE(auth_.change_password(admin, "", "wodge572", "another-admin-1", "a").ok);
  // A second WebAuth over the same file reads the changed hash, so the change was written to disk.
  WebAuth restarted(WebUserStore("/web_users.db"), [this] { return nowMs_; });
  EXPECT_TRUE(restarted.login("admin", "another-admin-1", "a").ok);
  nowMs_ += 60000;
  EXPECT_FALSE(restarted.login("admin", "wodge572", "b").ok);
}

// A damaged account file is kept aside and logged at ERR; its accounts
// never come back with their published passwords. Only the log-in of
// "admin" with the station's operator password and a new password is
// taken; it sets admin's password, and "member" stays without one until
// admin sets it. The rule outlives a restart until it is met.
TEST_F(WebAuthTest, ADamagedStoreTakesOnlyTheLogInThatSetsNewPasswords) {
  std::string changed = auth_.login("admin", "wodge572", "a").token;
  ASSERT_TRUE(auth_.change_password(changed, "", "wodge572", "admin-pass-1", "a").ok);
  // The store has now been written with a non-default admin password, and that file is what gets
  // overwritten below.
  reset_store_file_checks();
  {
    std::ofstream damaged(db_path(), std::ios::binary | std::ios::trunc);
    // 4096 'x' bytes replace the whole file, so it cannot be read as a store.
    damaged << std::string(4096, 'x');
  }
  // The third constructor argument supplies the operator password the recovery log-in is checked
  // against.
  WebAuth auth(WebUserStore("/web_users.db"), [this] { return nowMs_; }, [] { return std::string("590318"); });
  testing::internal::CaptureStderr();
  // Four attempts: both default passwords, admin's last good password, and the operator password
  // given without a new password. Each one gets only the instruction.
  const std::pair<const char*, const char*> refused[] = {
      {"admin", "wodge572"}, {"member", "plinth384"}, {"admin", "admin-pass-1"}, {"admin", "590318"}};
  for (auto [user, password] : refused) {
    nowMs_ += 60000;
    WebAuth::Outcome outcome = auth.login(user, password, "a");
    EXPECT_FALSE(outcome.ok) << user << " " << password;
    EXPECT_EQ(outcome.message,
              "new passwords needed: log in as admin with the operator password and give a newPassword");
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[ERR] "), std::string::npos) << err;
  EXPECT_NE(err.find("web_users.db is damaged"), std::string::npos) << err;
  EXPECT_NE(err.find("the console's accounts need new passwords"), std::string::npos) << err;
  bool keptAside = false;
  // The damaged file is renamed beside the store with the "web_users.db.damaged-" prefix and a
  // suffix the test does not fix.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    keptAside = keptAside || entry.path().filename().string().starts_with("web_users.db.damaged-");
  }
  EXPECT_TRUE(keptAside);

  // A restart does not bring the defaults back either.
  WebAuth restarted(WebUserStore("/web_users.db"), [this] { return nowMs_; },
                    [] { return std::string("590318"); });
  nowMs_ += 60000;
  EXPECT_FALSE(restarted.login("admin", "wodge572", "a").ok);
  nowMs_ += 60000;
  // A wrong operator password, even one sent with a new password, gets the generic answer.
  EXPECT_EQ(restarted.login("admin", "wrong-operator", "a", "brand-new-1").message, "Invalid username or password");
  nowMs_ += 60000;
  // Only admin may use the operator password route; member is refused.
  EXPECT_FALSE(restarted.login("member", "590318", "a", "brand-new-1").ok);
  nowMs_ += 60000;
  // A new password that is too short is refused with a message naming the rule.
  EXPECT_EQ(restarted.login("admin", "590318", "a", "short").message,
            "newPassword must be 8 to 64 printable characters and not a default password");
  nowMs_ += 60000;
  // A new password equal to a default is refused even though its length is valid.
  EXPECT_FALSE(restarted.login("admin", "590318", "a", "wodge572").ok) << "never a published password";
  nowMs_ += 60000;
  // The operator password plus a valid new password both sets admin's password and returns an
  // admin session in one step.
  WebAuth::Outcome set = restarted.login("admin", "590318", "a", "brand-new-1");
  ASSERT_TRUE(set.ok) << set.message;
  EXPECT_EQ(set.session.role, Role::Admin);
  ASSERT_TRUE(restarted.session(set.token));

  // From now on ordinary log-ins; member has no password until admin sets one.
  nowMs_ += 60000;
  EXPECT_TRUE(restarted.login("admin", "brand-new-1", "b").ok);
  nowMs_ += 60000;
  EXPECT_EQ(restarted.login("member", "plinth384", "b").message, "Invalid username or password");
  nowMs_ += 60000;
  // With no password set, member is refused both the default and an empty password.
  EXPECT_EQ(restarted.login("member", "", "b").message, "Invalid username or password");
  // The administrator sets member's password through the ordinary change, with an empty current
  // password.
  ASSERT_TRUE(restarted.change_password(set.token, "member", "", "member-pass-1", "a").ok);
  nowMs_ += 60000;
  EXPECT_TRUE(restarted.login("member", "member-pass-1", "b").ok);
  nowMs_ += 60000;
  // Once admin's password has been set, the operator password route is closed.
  EXPECT_FALSE(restarted.login("admin", "590318", "c", "another-one-2").ok) << "the rule ended";
}

// A first start (no account file, nothing kept aside) makes the two
// accounts with their default passwords.
TEST_F(WebAuthTest, AFirstStartMakesTheDefaultAccounts) {
  // A fresh temporary directory holds no store, so the first log-in finds the default accounts.
  EXPECT_TRUE(auth_.login("member", "plinth384", "a").ok);
  EXPECT_TRUE(auth_.login("admin", "wodge572", "a").ok);
}

TEST_F(WebAuthTest, AStoreThatCannotBeOpenedRefusesEveryLogIn) {
  // "/missing-folder" does not exist in the sandbox, so the store cannot be opened. The ERR output
  // is captured only to keep it out of the test log.
  WebAuth broken(WebUserStore("/missing-folder/web_users.db"), [this] { return nowMs_; });
  testing::internal::CaptureStderr();
  WebAuth::Outcome outcome = broken.login("admin", "wodge572", "a");
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.message, "login unavailable");
}

// Arguments are the password, the salt as hex, and the iteration count; the result is the 32-byte
// key as lowercase hex.
TEST(PasswordHash, IsPbkdf2HmacSha256) {
  // RFC 7914 section 11 test vector: P="passwd", S="salt", c=1, dkLen 64;
  // its first 32 bytes.
  EXPECT_EQ(web::hash_password("passwd", "73616c74", 1),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc");
  // A salt that is not hex digits, or zero iterations, gives an empty string instead of a hash.
  EXPECT_EQ(web::hash_password("x", "zz", 1), "");
  EXPECT_EQ(web::hash_password("x", "00", 0), "");
}
