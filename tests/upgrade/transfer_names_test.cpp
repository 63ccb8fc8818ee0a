/*
 * Checks the helpers that turn transfer locations into local file names, pack paths, upload names,
 * masked log text and signature locations. Each one gets tricky inputs: queries, fragments,
 * credentials, percent-encoded separators and over-long names.
 */
#include "upgrade/transfer_names.h"

#include <gtest/gtest.h>

#include <string>

#include "core/log_mask.h"

namespace {

TEST(TransferNames, TheFileNameOfAPathOrUrl) {
  // The name is the last path segment, cut after the query and fragment, so a slash inside either
  // one does not count. Empty segments, ".." and encoded dots, slashes, backslashes or control
  // characters all give "downloaded_file". "%20" is kept as written, not decoded.
  const std::pair<const char*, const char*> cases[] = {
      {"x/y.bin", "y.bin"},
      {"http://h/dir/", "downloaded_file"},
      {"no-slash.bin", "downloaded_file"},
      {"http://h/V2.0_DISP.bin?token=secret#top", "V2.0_DISP.bin"},
      {"http://h/a/b.bin#x/y", "b.bin"},
      {"http://h/a?path=/x/y.bin", "a"},
      {"http://h/..", "downloaded_file"},
      {"http://h/%2e%2E", "downloaded_file"},
      {"http://h/a%2Fb", "downloaded_file"},
      {"http://h/a%5cb", "downloaded_file"},
      {"http://h/a%0Ab", "downloaded_file"},
      {"http://h/a%20b.bin", "a%20b.bin"},
      {"ftp://u:p@h/up/john@h2:2121/PACK.zip", "PACK.zip"},
      {"ftp://u:pa/ss@h/fw.bin", "downloaded_file"},  // no location
  };
  for (const auto& [text, name] : cases) EXPECT_EQ(get_file_name(text), name) << text;
  // A name of kUrlNameMax characters is accepted and one more character is refused.
  EXPECT_FALSE(url_file_name("http://h/" + std::string(kUrlNameMax + 1, 'n')));
  EXPECT_TRUE(url_file_name("http://h/" + std::string(kUrlNameMax, 'n')));
}

TEST(TransferNames, PacksAreNamedPackWithAnArchiveSuffix) {
  struct Case {
    const char* url;
    bool pack;
    const char* path;
  };
  // A pack needs a file name starting with "pack" in any case plus an archive suffix. The path
  // keeps only the last suffix, so ".TAR.GZ" becomes ".GZ", and anything else gets no suffix at
  // all. A name found only in the query, or an encoded slash, means no pack.
  const Case cases[] = {
      {"http://h/PACK_1.zip", true, "/var/Download/ocpp_pack.zip"},
      {"http://h/pack.TAR.GZ?x=1", true, "/var/Download/ocpp_pack.GZ"},
      {"ftp://u:p@h/d/Pack-2.tgz#f", true, "/var/Download/ocpp_pack.tgz"},
      {"http://h/app.zip", false, "/var/Download/ocpp_pack"},
      {"http://h/PACK", false, "/var/Download/ocpp_pack"},
      {"http://h/PACK.exe", false, "/var/Download/ocpp_pack"},
      {"http://h/x?f=PACK.zip", false, "/var/Download/ocpp_pack"},
      {"http://h/PACK%2F..%2F.zip", false, "/var/Download/ocpp_pack"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_ocpp_pack_url(c.url), c.pack) << c.url;
    EXPECT_EQ(build_ocpp_pack_path(c.url), c.path) << c.url;
  }
  EXPECT_TRUE(is_archive_file("pack.TAR.GZ"));
  EXPECT_FALSE(is_archive_file("pack"));
  EXPECT_TRUE(is_pack_name("pAcK"));
  EXPECT_FALSE(is_pack_name("PAC"));
}

TEST(TransferNames, FileNamesArePercentEncodedForUploads) {
  // Letters, digits, '-', '_', '.' and '~' stay as they are. Everything else becomes '%' with two
  // uppercase hex digits.
  EXPECT_EQ(url_encode("a-Z_0.~ /:@%"), "a-Z_0.~%20%2F%3A%40%25");
}

TEST(TransferNames, ALoggedFtpUrlHidesEverythingUpToItsLastAt) {
  // Only ftp or ftps, in any case, is masked, from the scheme up to the last '@', even across a
  // '/' in the password. An '@' in an http path is left alone.
  EXPECT_EQ(url_for_log("ftp://diag:p@ss@127.0.0.1:2121/up"), "ftp://***@127.0.0.1:2121/up");
  EXPECT_EQ(url_for_log("ftp://u:a/b@h/x"), "ftp://***@h/x");
  EXPECT_EQ(url_for_log("FTPS://u:p@h/x"), "FTPS://***@h/x");
  EXPECT_EQ(url_for_log("http://h/a@b"), "http://h/a@b");
}

TEST(TransferNames, TheSignatureLiesBesideTheFileBeforeTheQuery) {
  // ".sig" goes onto the path, before the query and fragment, and the credentials are kept.
  EXPECT_EQ(signature_location(*TransferLocation::parse("http://h/fw.bin"))->url(), "http://h/fw.bin.sig");
  EXPECT_EQ(signature_location(*TransferLocation::parse("http://u:p@h/fw.bin?v=2#f"))->url(),
            "http://u:p@h/fw.bin.sig?v=2#f");
}

}  // namespace
