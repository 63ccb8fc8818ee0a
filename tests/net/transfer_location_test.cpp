#include "net/transfer_location.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// What libcurl's parser makes of a location: scheme, host, path, and the
// URL as a log line shows it; none for a location refused.
struct LocationCase {
  const char* text;
  bool taken;
  const char* host = "";
  const char* path = "";
  const char* shown = "";
};

const LocationCase kLocations[] = {
    {"http://h/fw.bin", true, "h", "/fw.bin", "http://h/fw.bin"},
    {"HTTPS://H:8443/a/fw.bin?v=2#x", true, "H", "/a/fw.bin", "https://H:8443/a/fw.bin?v=2#x"},
    {"ftp://diag:S3cret@10.0.0.5/up/", true, "10.0.0.5", "/up/", "ftp://10.0.0.5/up/"},
    // An "@" after the authority is part of the path: the credentials go to
    // the host before it, never to one named in the path.
    {"ftp://diag:S3cretPw@127.0.0.1:24021/upload/john@127.0.0.1:24099/", true, "127.0.0.1",
     "/upload/john@127.0.0.1:24099/", "ftp://127.0.0.1:24021/upload/john@127.0.0.1:24099/"},
    // A password holding "@" as central systems write it: the last "@" of
    // the authority ends the user information.
    {"ftp://diag:p@ss@127.0.0.1:2121/up", true, "127.0.0.1", "/up", "ftp://127.0.0.1:2121/up"},
    {"ftps://u:p%40ss@h/d", true, "h", "/d", "ftps://h/d"},
    {"http://h/a/../b.bin", true, "h", "/b.bin", "http://h/b.bin"},
    {"http://h", true, "h", "/", "http://h/"},
    {"http://[::1]:8080/fw.bin", true, "[::1]", "/fw.bin", "http://[::1]:8080/fw.bin"},
    // Refused: no scheme the transfers speak, no host, parts that cannot
    // be told apart.
    {"sftp://h/fw.bin", false},
    {"file:///etc/passwd", false},
    {"h/fw.bin", false},
    {"http://", false},
    {"http:///fw.bin", true, "fw.bin", "/", "http://fw.bin/"},  // libcurl reads the host after the slashes
    {"ftp://u:pa/ss@h/fw.bin", false},  // the password's "/" ends the authority: port "pa"
    {"http://h /fw.bin", false},
    {"http://h:99999/fw.bin", false},
    {"http://[::1/fw.bin", false},
    {"ftps:/Fh%7F%2://x@", false},  // a host of a control character and a "%"
    {"http://h%2e/x", true, "h.", "/x", "http://h./x"},  // libcurl decodes the host
    {"ftp://%39/x", true, "0.0.0.9", "/x", "ftp://0.0.0.9/x"},  // decoded, then read as an address
    {"", false},
};

TEST(TransferLocation, LibcurlTakesEveryLocationApart) {
  for (const LocationCase& c : kLocations) {
    const std::optional<TransferLocation> location = TransferLocation::parse(c.text);
    ASSERT_EQ(location.has_value(), c.taken) << c.text;
    if (!location) continue;
    EXPECT_EQ(location->host(), c.host) << c.text;
    EXPECT_EQ(location->path(), c.path) << c.text;
    EXPECT_EQ(location->for_log(), c.shown) << c.text;
  }
  EXPECT_FALSE(TransferLocation::parse(std::string_view("http://h/a\0b", 12)));
}

TEST(TransferLocation, CredentialsStayWithTheHostTheyWereGivenFor) {
  const std::optional<TransferLocation> location = TransferLocation::parse("ftp://diag:p@ss@h:21/up");
  ASSERT_TRUE(location);
  EXPECT_TRUE(location->has_credentials());
  EXPECT_EQ(location->url(), "ftp://diag:p%40ss@h:21/up");
  EXPECT_TRUE(location->is_ftp());
  const std::optional<TransferLocation> file = location->with_path("/up/Logs%20a.tar");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->url(), "ftp://diag:p%40ss@h:21/up/Logs%20a.tar");
  EXPECT_EQ(file->last_segment(), "Logs%20a.tar");
  EXPECT_EQ(location->path(), "/up") << "the original keeps its path";
  const TransferLocation copy = *file;
  EXPECT_EQ(copy.url(), file->url());
  EXPECT_FALSE(TransferLocation::parse("http://h/")->has_credentials());
}

TEST(TransferLocation, TheUserInformationIsEscapedBeforeTheParserReadsIt) {
  const std::pair<const char*, const char*> cases[] = {
      {"ftp://u:p@ss@h/d", "ftp://u:p%40ss@h/d"},
      {"ftps://u:a b#c@h/x", "ftps://u:a b#c@h/x"},  // "#" ends the authority: nothing to escape there
      {"ftps://u:a b;c@h/x", "ftps://u:a%20b%3Bc@h/x"},
      {"ftp://u:p%40ss@h/d", "ftp://u:p%40ss@h/d"},  // escapes already there are kept
      {"ftp://u:100%@h/d", "ftp://u:100%25@h/d"},
      {"ftp://h/d@e", "ftp://h/d@e"},
      {"http://h/a@b", "http://h/a@b"},
      {"no scheme@h", "no scheme@h"},
  };
  for (const auto& [text, escaped] : cases) EXPECT_EQ(escape_location_user_info(text), escaped) << text;
}

}  // namespace
