// The upload endpoints without HTTP: file names, query variables, the
// per-target folders and the write-then-rename of every file.
#include "ui/web/web_uploads.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/test_support.h"

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::read_file;
using web::BodyResult;
using web::HttpAnswer;
using web::UploadSlots;
using web::UploadTarget;

namespace {

std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::string json(bool success, const char* message) {
  return std::string("{\"success\":") + (success ? "true" : "false") + ",\"message\":\"" + message + "\"}";
}

}  // namespace

TEST(UploadName, KeepsTheLastComponentAndOnlySafeBytes) {
  struct Case {
    std::string name;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"image.bin", "image.bin"},
      {"../../etc/a b.bin", "a_b.bin"},
      {"..\\..\\windows\\x.bin", "x.bin"},
      {"dir/sub\\last-name_1.2", "last-name_1.2"},
      {"   ", "___"},
      {"folder/", "web_upgrade_board.bin"},
      {"", "web_upgrade_board.bin"},
      {"..", "web_upgrade_board.bin"},
      {"a/..", "web_upgrade_board.bin"},
      {".", "web_upgrade_board.bin"},
      {"caf\xc3\xa9.bin", "caf__.bin"},
      {"semi;colon$(x)", "semi_colon__x_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(web::sanitize_upload_filename(c.name, "web_upgrade_board.bin"), c.expected) << c.name;
  }
  EXPECT_EQ(web::sanitize_upload_filename(std::string(5000, 'a'), "d").size(), 4095u);
  EXPECT_EQ(web::sanitize_upload_filename("abcdef", "d", 4), "abc");
}

TEST(UploadQuery, DecodesOnceAndTreatsTooLongAsMissing) {
  struct Case {
    const char* query;
    const char* name;
    size_t size;
    std::optional<std::string> expected;
  };
  const std::string longTarget = "target=" + std::string(16, 'b');
  const std::vector<Case> cases = {
      {"target=board&filename=a%20b+c.bin", "filename", 4096, "a b c.bin"},
      {"target=board", "filename", 4096, std::nullopt},
      {"target=", "target", 16, ""},
      {longTarget.c_str(), "target", 16, std::nullopt},
      {"target=display", "target", 16, "display"},
      {"filename=%2E%2E%2Fx", "filename", 4096, "../x"},
      {nullptr, "target", 16, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(web::read_query_variable(c.query, c.name, c.size), c.expected)
        << (c.query ? c.query : "(none)");
  }
}

TEST(UploadSlots, EachTargetKeepsOneFileInItsOwnFolder) {
  TempDir dir;
  UploadSlots slots(dir.path() + "/up");
  auto board = [&](const char* name, const std::string& body) {
    return slots.handle_upgrade_upload(std::string("board"), std::string(name), web::body_from(body));
  };
  HttpAnswer first = board("../../etc/a b.bin", "first");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, json(true, "upload saved"));
  EXPECT_EQ(names_in(dir.path() + "/up/board"), std::vector<std::string>{"a_b.bin"});
  EXPECT_EQ(slots.slot(UploadTarget::Board), dir.path() + "/up/board/a_b.bin");

  EXPECT_EQ(board("c.bin", "second").status, 200);
  EXPECT_EQ(names_in(dir.path() + "/up/board"), std::vector<std::string>{"c.bin"});
  EXPECT_EQ(board("c.bin", "third").status, 200);
  EXPECT_EQ(read_file(dir.path() + "/up/board/c.bin"), "third");

  // The same name for the display never touches the board's image.
  HttpAnswer display = slots.handle_upgrade_upload(std::string("display"), std::string("c.bin"),
                                                   web::body_from("screen"));
  EXPECT_EQ(display.status, 200);
  EXPECT_EQ(read_file(dir.path() + "/up/board/c.bin"), "third");
  EXPECT_EQ(read_file(dir.path() + "/up/display/c.bin"), "screen");
  EXPECT_EQ(board("", "").status, 200);  // an empty body is an empty file
  EXPECT_EQ(read_file(dir.path() + "/up/board/web_upgrade_board.bin"), "");
}

// An image's signature ("<image>.sig") waits beside it without taking the
// slot, and goes with the image it belongs to.
TEST(UploadSlots, ASignatureStaysBesideItsImageAndGoesWithIt) {
  TempDir dir;
  UploadSlots slots(dir.path() + "/up");
  auto board = [&](const char* name, const std::string& body) {
    return slots.handle_upgrade_upload(std::string("board"), std::string(name), web::body_from(body));
  };
  ASSERT_EQ(board("a.bin", "image").body, json(true, "upload saved"));
  EXPECT_EQ(board("a.bin.sig", "signature").body, json(true, "signature saved"));
  EXPECT_EQ(slots.slot(UploadTarget::Board), dir.path() + "/up/board/a.bin");
  EXPECT_EQ(names_in(dir.path() + "/up/board"), (std::vector<std::string>{"a.bin", "a.bin.sig"}));
  EXPECT_EQ(board("b.bin", "other").status, 200);
  EXPECT_EQ(names_in(dir.path() + "/up/board"), std::vector<std::string>{"b.bin"}) << "a.bin went with its signature";
  EXPECT_EQ(board("b.bin.sig", "s").status, 200);
  EXPECT_EQ(slots.take_for_upgrade(UploadTarget::Board, false), "");
  EXPECT_TRUE(names_in(dir.path() + "/up/board").empty());
}

TEST(UploadSlots, TargetsAreCheckedExactly) {
  TempDir dir;
  UploadSlots slots(dir.path());
  struct Case {
    std::optional<std::string> target;
    int status;
    const char* message;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 400, "missing target"},
      {std::string(""), 400, "missing target"},
      {std::string("BOARD"), 400, "invalid target"},
      {std::string("boards"), 400, "invalid target"},
  };
  for (const auto& c : cases) {
    HttpAnswer answer = slots.handle_upgrade_upload(c.target, std::string("x.bin"), web::body_from("x"));
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, json(false, c.message));
  }
  EXPECT_TRUE(names_in(dir.path() + "/board").empty());
}

TEST(UploadSlots, AnUploadThatFailsKeepsTheEarlierFileAndLeavesNoPart) {
  TempDir dir;
  UploadSlots slots(dir.path());
  ASSERT_EQ(slots.handle_upgrade_upload(std::string("board"), std::string("old.bin"),
                                        web::body_from("old"))
                .status,
            200);
  for (BodyResult failure : {BodyResult::Broken, BodyResult::TooLarge}) {
    HttpAnswer answer = slots.handle_upgrade_upload(
        std::string("board"), std::string("new.bin"), [failure](web::PendingFile& file) {
          file.write("half of it");
          return failure;
        });
    EXPECT_EQ(answer.status, failure == BodyResult::TooLarge ? 413 : 400);
    EXPECT_EQ(names_in(dir.path() + "/board"), std::vector<std::string>{"old.bin"});
    EXPECT_EQ(slots.slot(UploadTarget::Board), dir.path() + "/board/old.bin");
  }
  EXPECT_EQ(read_file(dir.path() + "/board/old.bin"), "old");
}

TEST(UploadSlots, StartingAnUpgradeDropsTheFileOfATargetNotChosen) {
  TempDir dir;
  UploadSlots slots(dir.path());
  slots.handle_upgrade_upload(std::string("board"), std::string("b.bin"), web::body_from("b"));
  slots.handle_upgrade_upload(std::string("display"), std::string("d.bin"), web::body_from("d"));
  EXPECT_EQ(slots.take_for_upgrade(UploadTarget::Board, true), dir.path() + "/board/b.bin");
  EXPECT_EQ(slots.take_for_upgrade(UploadTarget::Display, false), "");
  EXPECT_TRUE(names_in(dir.path() + "/display").empty());
  EXPECT_EQ(slots.slot(UploadTarget::Display), slots.default_path(UploadTarget::Display));
  EXPECT_TRUE(fs::exists(dir.path() + "/board/b.bin"));
}

TEST(WebUpload, OnlyHtmlNamesAndTheFileIsReplacedWhole) {
  TempDir dir;
  struct Case {
    std::optional<std::string> name;
    int status;
    bool success;
    const char* message;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 400, false, "missing filename"},
      {std::string(""), 400, false, "missing filename"},
      {std::string("p.HTML"), 400, false, "only html file allowed"},
      {std::string("x.html.bak"), 200, true, "web page updated"},
  };
  for (const auto& c : cases) {
    HttpAnswer answer = web::handle_web_upload(dir.path(), c.name, web::body_from("<p>new</p>"));
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, json(c.success, c.message));
  }
  EXPECT_EQ(read_file(dir.path() + "/index.html"), "<p>new</p>");
  HttpAnswer broken = web::handle_web_upload(dir.path(), std::string("y.html"),
                                             [](web::PendingFile&) { return BodyResult::Broken; });
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(read_file(dir.path() + "/index.html"), "<p>new</p>");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"index.html"});
}
