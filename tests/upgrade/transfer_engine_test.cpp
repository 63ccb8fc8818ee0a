/*
 * These tests cover the transfer engine's downloads and directory uploads against local HTTP,
 * HTTPS and FTP servers in a sandbox. Each download checks the result, the firmware statuses sent
 * (sent_statuses returns them and clears them), the log lines, and that a failure leaves no file
 * under either the destination name or the temporary name. A board image is staged only if it
 * holds the marker and, when keys are trusted, a valid signature; the marker table follows only a
 * staged board image. Uploads send a folder's regular files and skip hidden files and links. The
 * deadline tests check how the limit follows from size, minimum rate and connect timeout.
 */
#include "upgrade/transfer_engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "storage/transfer_store.h"
#include "transfer_test_support.h"
#include "upgrade/transfer_names.h"
#include "upgrade/upgrade_notices.h"

using namespace transfer_test;

namespace {

// The "_OCPP" marker sits after 2000 bytes, with 3000 bytes after it, so the marker search must
// scan past the start of the image.
const std::string kImage = std::string(2000, 'x') + "_OCPP" + std::string(3000, 'y');

class TransferEngine : public TransferSandbox {};

TEST_F(TransferEngine, ABoardImageIsDownloadedOverHttpHttpsAndFtpAndStagedWithItsMarker) {
  FileServer http(FileServer::Kind::Http);
  auto https = https_server();
  // The FTP password contains '@', which the URL must carry whole.
  FileServer ftp(FileServer::Kind::Ftp, {"--user", "diag:p@ss"});
  const std::vector<std::pair<FileServer*, std::string>> servers = {
      {&http, ""}, {https.get(), ""}, {&ftp, "diag:p@ss"}};
  for (const auto& [server, credentials] : servers) {
    const std::string url = server->url("/fw/fw.bin", credentials);
    SCOPED_TRACE(url);
    server->put("fw/fw.bin", kImage);
    // Both calls clear earlier state, so each round checks its own statuses and a marker table
    // made again.
    sent_statuses();
    drop_rename_log_table();
    ASSERT_EQ(download_file(url, kStagedImagePath), DownloadResult::Done);
    EXPECT_EQ(testing_support::read_file(path(kStagedImagePath)), kImage);
    // The temporary file is renamed away once the download succeeds.
    EXPECT_FALSE(exists(path("/var/Download/app.temp")));
    EXPECT_EQ(sent_statuses(), firmware({"Downloaded", "Installing"}));
    EXPECT_TRUE(marker_table_exists(TransferMarker::UpdateLog)) << "a staged board image is reported after a restart";
  }
  // The password with its '@' reached the FTP server whole.
  EXPECT_EQ(ftp.log(), std::vector<std::string>{"LOGIN diag p@ss"});
  EXPECT_EQ(notices(), std::vector<std::string>(3, "Table UPdate_log prete")) << "each marker shown on the display";
}

TEST_F(TransferEngine, EveryFailedDownloadIsLoggedReportedAndLeavesNoFileUnderTheDestinationName) {
  testing_support::LogLines log;
  FileServer http(FileServer::Kind::Http);
  FileServer ftp(FileServer::Kind::Ftp, {"--user", "diag:p@ss"});
  // https_server(false) serves with a certificate the client does not trust.
  auto untrusted = https_server(false);
  http.put("big.bin", std::string(4096, 'b'));
  untrusted->put("fw.bin", kImage);
  struct Case {
    std::string url;
    std::string logged;
    uint64_t maxBytes;
  };
  // Each case gives a URL, a fragment its log line must contain, and the size limit for that run.
  const std::vector<Case> cases = {
      {http.url("/missing.bin"), "The requested URL returned error: 404", kMaxDownloadBytes},
      // A redirection is not followed and its body is no file.
      {http.url("/redirect/big.bin"), "curl_easy_perform() failed: the server answered 302", kMaxDownloadBytes},
      {http.url("/stall"), "curl_easy_perform() failed: Operation too slow", kMaxDownloadBytes},
      {ftp.url("/fw.bin", "diag:wrong"), "curl_easy_perform() failed: Access denied", kMaxDownloadBytes},
      {untrusted->url("/fw.bin"), "curl_easy_perform() failed: SSL certificate problem: self-signed certificate", kMaxDownloadBytes},
      {http.url("/..%2F..%2Fvar%2Focpp_data%2FStorage.db"), "would leave its folder", kMaxDownloadBytes},
      {http.url("/big.bin"), "larger than the limit of 1024 bytes", 1024},
      {"sftp://127.0.0.1/fw.bin", "Unsupported URL protocol: sftp://127.0.0.1/fw.bin", kMaxDownloadBytes},
      {"ftp://diag:pa/ss@127.0.0.1/fw.bin", "Unsupported URL protocol: ftp://***@127.0.0.1/fw.bin", kMaxDownloadBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // The limits are set for each case, so only the size case lowers the cap.
    TransferLimits limits = transfer_limits();
    limits.maxDownloadBytes = c.maxBytes;
    set_transfer_limits(limits);
    // An older image at the destination is removed by a failed download too, as checked below.
    write_file(path(kDisplayImagePath), "an older image");
    sent_statuses();
    const size_t before = log.count(c.logged);
    EXPECT_EQ(download_file(c.url, kDisplayImagePath), DownloadResult::Failed);
    // Each case logs its own message exactly once more than before it ran.
    EXPECT_EQ(log.count(c.logged), before + 1);
    EXPECT_EQ(sent_statuses(), firmware({"DownloadFailed"}));
    EXPECT_FALSE(exists(path(kDisplayImagePath)));
    EXPECT_FALSE(exists(path("/var/Download/app_disp.temp")));
  }
  EXPECT_EQ(log.count("wrong"), 0u) << "no password in the log";
}

TEST_F(TransferEngine, AQueryAndAFragmentReachTheServerButNotTheFileName) {
  FileServer http(FileServer::Kind::Http);
  http.put("PACK_1.zip", "zip bytes");
  // The server sees the path and the query, but not the fragment after '#'.
  const std::string url = http.url("/PACK_1.zip?x=1&token=s/e#part");
  EXPECT_TRUE(is_ocpp_pack_url(url));
  const std::string destination = build_ocpp_pack_path(url);
  // The destination name is fixed and keeps only the ".zip" extension of the URL's file, not the
  // query.
  EXPECT_EQ(destination, "/var/Download/ocpp_pack.zip");
  ASSERT_EQ(download_file(url, destination), DownloadResult::Done);
  EXPECT_EQ(http.log(), std::vector<std::string>{"GET /PACK_1.zip?x=1&token=s/e"});
  EXPECT_EQ(testing_support::read_file(path(destination)), "zip bytes");
  EXPECT_FALSE(marker_table_exists(TransferMarker::UpdateLog)) << "only a staged board image leaves the marker";
}

TEST_F(TransferEngine, ABoardImageWithoutItsMarkerIsNotStagedAndLeavesNoFile) {
  FileServer http(FileServer::Kind::Http);
  http.put("fw.bin", "no marker in here");
  // A previously staged image and marker table are set up here; a refused image must remove both.
  write_file(path(kStagedImagePath), "the image staged before");
  create_marker_table(TransferMarker::UpdateLog);
  EXPECT_EQ(download_file(http.url("/fw.bin"), kStagedImagePath), DownloadResult::Refused);
  EXPECT_EQ(sent_statuses(), firmware({"Downloaded", "Installing", "InstallationFailed"}));
  EXPECT_FALSE(exists(path(kStagedImagePath)));
  EXPECT_FALSE(exists(path("/var/Download/app.temp"))) << "a failed install removes its temporary file";
  EXPECT_FALSE(marker_table_exists(TransferMarker::UpdateLog)) << "no Installed for an image that is gone";
}

TEST_F(TransferEngine, WithTrustedKeysOnlyAnImageSignedByOneOfThemIsStaged) {
  testing_support::LogLines log;
  FileServer http(FileServer::Kind::Http);
  // signing_key's second argument says whether the key is trusted. Two keys are trusted, and
  // either of them verifies.
  const std::string trusted = signing_key("trusted", true);
  const std::string other = signing_key("other", false);
  signing_key("second", true);  // two keys trusted: either verifies
  http.put("good.bin", kImage);
  http.put("good.bin.sig", sign(trusted, kImage));
  http.put("bad.bin", kImage);
  http.put("bad.bin.sig", sign(other, kImage));
  http.put("unsigned.bin", kImage);
  http.put("altered.bin", kImage + "!");
  // "altered" carries a valid signature of the original bytes over content that differs by one
  // byte, so it must fail verification.
  http.put("altered.bin.sig", sign(trusted, kImage));

  EXPECT_EQ(download_file(http.url("/good.bin?v=2"), kStagedImagePath), DownloadResult::Done);
  EXPECT_EQ(sent_statuses(), firmware({"Downloaded", "Installing"}));
  EXPECT_EQ(log.count("Image signature verified"), 1u);
  // The signature is fetched after the image, with the same query string.
  EXPECT_EQ(http.log().back(), "GET /good.bin.sig?v=2");
  for (const char* name : {"/bad.bin", "/unsigned.bin", "/altered.bin"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(download_file(http.url(name), kStagedImagePath), DownloadResult::Refused);
    EXPECT_EQ(sent_statuses(), firmware({"Downloaded", "Installing", "InstallationFailed"}));
    EXPECT_FALSE(exists(path(kStagedImagePath)));
    EXPECT_FALSE(exists(path("/var/Download/app.temp")));
  }
  EXPECT_FALSE(marker_table_exists(TransferMarker::UpdateLog));

  // A setting that holds no readable key refuses every image.
  write_file(path("/var/ocpp_data/firmware_keys.pem"), "not a key\n");
  // A key file with no readable key refuses even the correctly signed image.
  EXPECT_EQ(download_file(http.url("/good.bin"), kStagedImagePath), DownloadResult::Refused);
  EXPECT_EQ(log.count("No key could be read"), 1u);
}

TEST_F(TransferEngine, WithoutATrustedKeyAnUnsignedImageIsStagedWithAWarningEveryTime) {
  testing_support::LogLines log;
  FileServer http(FileServer::Kind::Http);
  http.put("fw.bin", kImage);
  for (int i = 1; i <= 2; ++i) {
    EXPECT_EQ(download_file(http.url("/fw.bin"), kStagedImagePath), DownloadResult::Done);
    // The warning is logged on every download, not only on the first.
    EXPECT_EQ(log.count("No trusted signing key is configured"), static_cast<size_t>(i));
  }
  EXPECT_EQ(http.log(), (std::vector<std::string>{"GET /fw.bin", "GET /fw.bin"})) << "no signature asked for";
}

TEST_F(TransferEngine, ADirectoryGoesToFtpFileByFileWithItsProgressLines) {
  testing_support::LogLines log;
  FileServer ftp(FileServer::Kind::Ftp, {"--user", "diag:p@ss"});
  const std::string folder = path(kUploadFolder);
  write_file(folder + "/Logs_ABC_2024-05-01T12:00:00.000Z.tar", std::string(300000, 'a'));
  write_file(folder + "/b file.txt", "second");
  write_file(folder + "/empty", "");
  // Of the four files only three are sent: the hidden ".partial.tar" is skipped, and so is the
  // symlink.
  write_file(folder + "/.partial.tar", "being made");
  ::symlink("/etc/passwd", (folder + "/passwd").c_str());
  std::vector<std::string> sent;
  // A return of 1 means every file was sent; sent receives the names of the files that went.
  ASSERT_EQ(upload_directory(ftp.url("/up/", "diag:p@ss"), kUploadFolder, &sent), 1);
  EXPECT_EQ(sent_statuses(), std::vector<std::string>{"DiagnosticsStatusNotification Uploaded"});
  EXPECT_EQ(testing_support::read_file(ftp.root() + "/up/Logs_ABC_2024-05-01T12:00:00.000Z.tar").size(), 300000u);
  EXPECT_EQ(testing_support::read_file(ftp.root() + "/up/b file.txt"), "second");
  EXPECT_TRUE(exists(ftp.root() + "/up/empty"));
  EXPECT_FALSE(exists(ftp.root() + "/up/.partial.tar")) << "a file still being made is not sent";
  EXPECT_FALSE(exists(ftp.root() + "/up/passwd")) << "a link is not followed";
  EXPECT_EQ(sent.size(), 3u);
  EXPECT_EQ(log.count("Starting directory upload: /var/Upload_log"), 1u);
  // The file count is 3, and the size is (300000 + 6) / 1048576 ≈ 0.286 MB, shown as 0.29.
  EXPECT_EQ(log.count("total file bytes: 3 | total size: 0.29 MB"), 1u);
  EXPECT_EQ(log.count("handled: 3/3 | 📦 progress: 100.0%"), 1u);
  EXPECT_EQ(log.count("remote_path : ftp://127.0.0.1:"), 3u);
  EXPECT_EQ(log.count("p@ss"), 0u);

  // A refused login fails the upload; nothing is removed here.
  EXPECT_EQ(upload_directory(ftp.url("/up", "diag:wrong"), kUploadFolder), 0);
  EXPECT_EQ(sent_statuses(), std::vector<std::string>{"DiagnosticsStatusNotification UploadFailed"});
  EXPECT_TRUE(exists(folder + "/b file.txt"));
}

TEST_F(TransferEngine, AnEmptyDirectoryUploadsNothingAndSucceeds) {
  FileServer ftp(FileServer::Kind::Ftp, {"--user", "u:p"});
  // An empty folder is still a success and reports Uploaded.
  EXPECT_EQ(upload_directory(ftp.url("/up", "u:p"), kUploadFolder), 1);
  EXPECT_EQ(sent_statuses(), std::vector<std::string>{"DiagnosticsStatusNotification Uploaded"});
}

TEST_F(TransferEngine, AnHttpLocationTakesEachFileAsAPut) {
  FileServer http(FileServer::Kind::Http);
  write_file(path(kUploadFolder) + "/diag.tar", "archive");
  EXPECT_EQ(upload_directory(http.url("/incoming"), kUploadFolder), 1);
  // Over HTTP each file is a PUT to the location plus "/" plus its name.
  EXPECT_EQ(http.log(), std::vector<std::string>{"PUT /incoming/diag.tar"});
  EXPECT_EQ(testing_support::read_file(http.root() + "/incoming/diag.tar"), "archive");
  sent_statuses();
  // An answer other than a 2xx is a failed upload.
  EXPECT_EQ(upload_directory(http.url("/put-redirect"), kUploadFolder), 0);
  EXPECT_EQ(sent_statuses(), std::vector<std::string>{"DiagnosticsStatusNotification UploadFailed"});
}

// The location's "@" in its path names no host: the credentials and the
// files go to the host before it, nothing to the one named in the path.
TEST_F(TransferEngine, AnAtInTheFtpPathSendsNothingToTheHostItSeemsToName) {
  testing_support::LogLines log;
  FileServer ftp(FileServer::Kind::Ftp, {"--user", "diag:S3cretPw"});
  CountingListener other;
  write_file(path(kUploadFolder) + "/diag.tar", "archive");
  const std::string folder = "upload/john@127.0.0.1:" + std::to_string(other.port());
  fs::create_directories(ftp.root() + "/" + folder);  // one level is made by the upload, not two
  const std::string url = ftp.url("/" + folder + "/", "diag:S3cretPw");
  EXPECT_EQ(upload_directory(url, kUploadFolder), 1);
  EXPECT_EQ(ftp.log(), std::vector<std::string>{"LOGIN diag S3cretPw"});
  EXPECT_EQ(testing_support::read_file(ftp.root() + "/" + folder + "/diag.tar"), "archive");
  EXPECT_EQ(download_file(ftp.url("/" + folder + "/diag.tar", "diag:S3cretPw"), kDisplayImagePath),
            DownloadResult::Done);
  // The listener got no connection from either the upload or the download.
  EXPECT_EQ(other.connections(), 0);
  EXPECT_EQ(log.count("S3cretPw"), 0u);
}

// A server that sends 2 bytes a second passes the low-speed rule; the
// overall deadline ends it, derived here from a small size cap (the server
// announces no size).
TEST_F(TransferEngine, ASlowServerEndsAtTheOverallDeadlineAndLeavesNoFile) {
  testing_support::LogLines log;
  FileServer http(FileServer::Kind::Http);
  http.put("fw.bin", kImage);
  TransferLimits limits = transfer_limits();
  // One byte per 120 s keeps the low-speed rule from ending the transfer, so only the deadline can
  // end it: 2 s to connect plus 64 KiB at 32 KiB/s, which is 2 s, giving 4 s in all.
  limits.lowSpeedBytes = 1;
  limits.lowSpeedTimeS = 120;
  limits.connectTimeoutS = 2;
  limits.maxDownloadBytes = 64 * 1024;
  limits.minRate = 32 * 1024;  // 64 KiB at 32 KiB/s: 2 s, and 2 s to connect
  set_transfer_limits(limits);
  EXPECT_EQ(transfer_deadline(limits.maxDownloadBytes), std::chrono::seconds(4));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(download_file(http.url("/slow-unsized/fw.bin"), kStagedImagePath), DownloadResult::Failed);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(4)) << "not before its deadline";
  EXPECT_EQ(log.count("curl_easy_perform() failed: Operation timed out after "), 1u) << "ended by the deadline";
  EXPECT_EQ(sent_statuses(), firmware({"DownloadFailed"}));
  EXPECT_FALSE(exists(path(kStagedImagePath)));
  EXPECT_FALSE(exists(path("/var/Download/app.temp")));
}

// Servers that send 2 bytes a second pass the low-speed rule: the deadline
// of the size they announce (Content-Length, FTP SIZE) ends them, well
// before the deadline of the size cap.
TEST_F(TransferEngine, ASlowServerEndsAtTheDeadlineOfTheSizeItAnnounces) {
  testing_support::LogLines log;
  FileServer http(FileServer::Kind::Http);
  FileServer ftp(FileServer::Kind::Ftp, {"--user", "diag:p@ss", "--rate", "2"});
  const std::string image(64 * 1024, 'i');
  http.put("fw.bin", image);
  ftp.put("fw.bin", image);
  TransferLimits limits = transfer_limits();
  limits.lowSpeedTimeS = 120;
  limits.connectTimeoutS = 2;
  limits.maxDownloadBytes = 1024 * 1024;
  limits.minRate = 32 * 1024;  // the cap's deadline: 2 s + 32 s; 64 KiB's: 2 s + 2 s
  set_transfer_limits(limits);
  for (const std::string& url : {http.url("/slow/fw.bin"), ftp.url("/fw.bin", "diag:p@ss")}) {
    SCOPED_TRACE(url);
    // The counts are taken before each run, because both servers log the same lines.
    const size_t announced = log.count("The server announces 65536 bytes: the transfer's deadline is 4 s");
    const size_t ended = log.count("curl_easy_perform() failed: the 65536 bytes announced did not come within their "
                                   "deadline");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(download_file(url, kStagedImagePath), DownloadResult::Failed);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, std::chrono::seconds(4)) << "not before its deadline";
    // Under 20 s shows that the transfer ended at the announced size's 4 s and not at the cap's 34
    // s.
    EXPECT_LT(took, std::chrono::seconds(20)) << "the announced size's deadline, not the cap's 34 s";
    EXPECT_EQ(log.count("The server announces 65536 bytes: the transfer's deadline is 4 s"), announced + 1);
    EXPECT_EQ(log.count("curl_easy_perform() failed: the 65536 bytes announced did not come within their deadline"),
              ended + 1);
    EXPECT_EQ(sent_statuses(), firmware({"DownloadFailed"}));
    EXPECT_FALSE(exists(path(kStagedImagePath)));
    EXPECT_FALSE(exists(path("/var/Download/app.temp")));
  }
}

// A download's deadline counts the size its server announces, with the
// same rate and floor, and never goes beyond the deadline of the size cap.
TEST(TransferDeadline, ADownloadCountsTheSizeItsServerAnnouncesNeverBeyondTheCap) {
  using std::chrono::seconds;
  struct Case {
    std::optional<uint64_t> announced;
    seconds deadline;
  };
  // No size announced gives the cap's deadline. 0 bytes gives the connect timeout as the floor.
  // 1,000,000 bytes at 32 KiB/s is about 30.5 s, rounded up to 31. Any size at or above the cap,
  // even UINT64_MAX, gives the cap's deadline.
  const Case cases[] = {
      {std::nullopt, seconds(kConnectTimeoutS + 2048)},  // none announced: the cap's
      {0, seconds(kConnectTimeoutS)},                     // the floor
      {1000000, seconds(kConnectTimeoutS + 31)},          // 30.5 s at 32 KiB a second
      {kMaxDownloadBytes, seconds(kConnectTimeoutS + 2048)},
      {kMaxDownloadBytes + 1, seconds(kConnectTimeoutS + 2048)},  // above the cap: the cap's
      {UINT64_MAX, seconds(kConnectTimeoutS + 2048)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(download_deadline(c.announced, kMaxDownloadBytes), c.deadline)
        << (c.announced ? std::to_string(*c.announced) : "none");
  }
}

TEST(TransferDeadline, FollowsFromTheSizeCapAndTheMinimumRate) {
  // The division rounds up: 1 byte adds 1 s, and ten seconds' worth plus one byte adds 11 s.
  EXPECT_EQ(transfer_deadline(kMaxDownloadBytes), std::chrono::seconds(kConnectTimeoutS + 2048));
  EXPECT_EQ(transfer_deadline(0), std::chrono::seconds(kConnectTimeoutS));
  EXPECT_EQ(transfer_deadline(1), std::chrono::seconds(kConnectTimeoutS + 1));
  EXPECT_EQ(transfer_deadline(kMinTransferRate * 10 + 1), std::chrono::seconds(kConnectTimeoutS + 11));
}

// The marker's outcome is shown on the display either way.
TEST_F(TransferEngine, TheUpdateLogMarkerShowsWhetherItWasMade) {
  EXPECT_TRUE(create_rename_log_table());
  fs::remove_all(path("/var/ocpp_data"));
  // A file where the data folder should be makes the table creation fail, and the failure is shown
  // as a notice too.
  write_file(path("/var/ocpp_data"), "a file where the data folder should be");
  EXPECT_FALSE(create_rename_log_table());
  EXPECT_EQ(notices(), (std::vector<std::string>{"Table UPdate_log prete", "Echec creat. table UPdate_log"}));
}

TEST(TransferFolders, RemovingTheContentsKeepsTheFolderAndNeverFollowsALink) {
  testing_support::TempDir dir;
  testing_support::TempDir outside;
  write_file(outside.path() + "/keep.txt", "kept");
  write_file(dir.path() + "/a/b/c.txt", "c");
  write_file(dir.path() + "/d.txt", "d");
  ::symlink(outside.path().c_str(), (dir.path() + "/link").c_str());
  // The link is removed itself and its target is kept; the folder stays but is empty.
  EXPECT_EQ(remove_dir_contents(dir.path()), 0);
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_EQ(testing_support::read_file(outside.path() + "/keep.txt"), "kept");
}

TEST(TransferFolders, TheMarkerIsFoundAcrossReadChunksAndNotInAPartOfIt) {
  testing_support::TempDir dir;
  const std::string file = dir.path() + "/image";
  // The marker ends 3 bytes past the 64 KiB boundary, so it spans two reads.
  write_file(file, std::string(64 * 1024 - 2, 'z') + "_OCPP");  // across two reads
  EXPECT_EQ(check_ocpp_marker(file), 1);
  // A partial marker does not count, and a missing file gives 0 rather than an error.
  write_file(file, "xx_OCP");
  EXPECT_EQ(check_ocpp_marker(file), 0);
  EXPECT_EQ(check_ocpp_marker(dir.path() + "/missing"), 0);
}

}  // namespace
