#include "upgrade/transfer_engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "storage/transfer_store.h"
#include "transfer_test_support.h"
#include "upgrade/transfer_names.h"

using namespace transfer_test;

namespace {

const std::string kImage = std::string(2000, 'x') + "_OCPP" + std::string(3000, 'y');

class TransferEngine : public TransferSandbox {};

TEST_F(TransferEngine, ABoardImageIsDownloadedOverHttpHttpsAndFtpAndStagedWithItsMarker) {
  FileServer http(FileServer::Kind::Http);
  auto https = https_server();
  FileServer ftp(FileServer::Kind::Ftp, {"--user", "diag:p@ss"});
  const std::vector<std::pair<FileServer*, std::string>> servers = {
      {&http, ""}, {https.get(), ""}, {&ftp, "diag:p@ss"}};
  for (const auto& [server, credentials] : servers) {
    const std::string url = server->url("/fw/fw.bin", credentials);
    SCOPED_TRACE(url);
    server->put("fw/fw.bin", kImage);
    sent_statuses();
    drop_rename_log_table();
    ASSERT_EQ(download_file(url, kStagedImagePath), 0);
    EXPECT_EQ(testing_support::read_file(path(kStagedImagePath)), kImage);
    EXPECT_FALSE(exists(path("/var/Download/app.temp")));
    EXPECT_EQ(sent_statuses(), firmware({"Downloaded", "Installing"}));
    EXPECT_TRUE(marker_table_exists(TransferMarker::UpdateLog)) << "a staged board image is reported after a restart";
  }
  // The password with its '@' reached the FTP server whole.
  EXPECT_EQ(ftp.log(), std::vector<std::string>{"LOGIN diag p@ss"});
}

TEST_F(TransferEngine, EveryFailedDownloadIsLoggedReportedAndLeavesNoFileUnderTheDestinationName) {
  testing_support::LogLines log;
  FileServer http(FileServer::Kind::Http);
  FileServer ftp(FileServer::Kind::Ftp, {"--user", "diag:p@ss"});
  auto untrusted = https_server(false);
  http.put("big.bin", std::string(4096, 'b'));
  untrusted->put("fw.bin", kImage);
  struct Case {
    std::string url;
    std::string logged;
    uint64_t maxBytes;
  };
  const std::vector<Case> cases = {
      {http.url("/missing.bin"), "The requested URL returned error: 404", kMaxDownloadBytes},
      {http.url("/stall"), "curl_easy_perform() failed: Operation too slow", kMaxDownloadBytes},
      {ftp.url("/fw.bin", "diag:wrong"), "curl_easy_perform() failed: Access denied", kMaxDownloadBytes},
      {untrusted->url("/fw.bin"), "curl_easy_perform() failed: SSL certificate problem: self-signed certificate", kMaxDownloadBytes},
      {http.url("/..%2F..%2Fvar%2Focpp_data%2FStorage.db"), "would leave its folder", kMaxDownloadBytes},
      {http.url("/big.bin"), "larger than the limit of 1024 bytes", 1024},
      {"sftp://127.0.0.1/fw.bin", "Unsupported URL protocol: sftp://127.0.0.1/fw.bin", kMaxDownloadBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    TransferLimits limits = transfer_limits();
    limits.maxDownloadBytes = c.maxBytes;
    set_transfer_limits(limits);
    write_file(path(kDisplayImagePath), "an older image");
    sent_statuses();
    const size_t before = log.count(c.logged);
    EXPECT_EQ(download_file(c.url, kDisplayImagePath), 1);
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
  const std::string url = http.url("/PACK_1.zip?x=1&token=s/e#part");
  EXPECT_TRUE(is_ocpp_pack_url(url));
  const std::string destination = build_ocpp_pack_path(url);
  EXPECT_EQ(destination, "/var/Download/ocpp_pack.zip");
  ASSERT_EQ(download_file(url, destination), 0);
  EXPECT_EQ(http.log(), std::vector<std::string>{"GET /PACK_1.zip?x=1&token=s/e"});
  EXPECT_EQ(testing_support::read_file(path(destination)), "zip bytes");
  EXPECT_FALSE(marker_table_exists(TransferMarker::UpdateLog)) << "only a staged board image leaves the marker";
}

TEST_F(TransferEngine, ABoardImageWithoutItsMarkerIsNotStagedAndStaysUnderItsTemporaryName) {
  FileServer http(FileServer::Kind::Http);
  http.put("fw.bin", "no marker in here");
  write_file(path(kStagedImagePath), "the image staged before");
  create_rename_log_table();
  EXPECT_EQ(download_file(http.url("/fw.bin"), kStagedImagePath), 1);
  EXPECT_EQ(sent_statuses(), firmware({"Downloaded", "Installing", "InstallationFailed"}));
  EXPECT_FALSE(exists(path(kStagedImagePath)));
  EXPECT_TRUE(exists(path("/var/Download/app.temp")));
  EXPECT_FALSE(marker_table_exists(TransferMarker::UpdateLog)) << "no Installed for an image that is gone";
}

TEST_F(TransferEngine, WithTrustedKeysOnlyAnImageSignedByOneOfThemIsStaged) {
  testing_support::LogLines log;
  FileServer http(FileServer::Kind::Http);
  const std::string trusted = signing_key("trusted", true);
  const std::string other = signing_key("other", false);
  signing_key("second", true);  // two keys trusted: either verifies
  http.put("good.bin", kImage);
  http.put("good.bin.sig", sign(trusted, kImage));
  http.put("bad.bin", kImage);
  http.put("bad.bin.sig", sign(other, kImage));
  http.put("unsigned.bin", kImage);
  http.put("altered.bin", kImage + "!");
  http.put("altered.bin.sig", sign(trusted, kImage));

  EXPECT_EQ(download_file(http.url("/good.bin?v=2"), kStagedImagePath), 0);
  EXPECT_EQ(sent_statuses(), firmware({"Downloaded", "Installing"}));
  EXPECT_EQ(log.count("Image signature verified"), 1u);
  EXPECT_EQ(http.log().back(), "GET /good.bin.sig?v=2");
  for (const char* name : {"/bad.bin", "/unsigned.bin", "/altered.bin"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(download_file(http.url(name), kStagedImagePath), 1);
    EXPECT_EQ(sent_statuses(), firmware({"Downloaded", "Installing", "InstallationFailed"}));
    EXPECT_FALSE(exists(path(kStagedImagePath)));
  }
  EXPECT_FALSE(marker_table_exists(TransferMarker::UpdateLog));

  // A setting that holds no readable key refuses every image.
  write_file(path("/var/ocpp_data/firmware_keys.pem"), "not a key\n");
  EXPECT_EQ(download_file(http.url("/good.bin"), kStagedImagePath), 1);
  EXPECT_EQ(log.count("No key could be read"), 1u);
}

TEST_F(TransferEngine, WithoutATrustedKeyAnUnsignedImageIsStagedWithAWarningEveryTime) {
  testing_support::LogLines log;
  FileServer http(FileServer::Kind::Http);
  http.put("fw.bin", kImage);
  for (int i = 1; i <= 2; ++i) {
    EXPECT_EQ(download_file(http.url("/fw.bin"), kStagedImagePath), 0);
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
  write_file(folder + "/.partial.tar", "being made");
  ::symlink("/etc/passwd", (folder + "/passwd").c_str());
  std::vector<std::string> sent;
  ASSERT_EQ(upload_directory(ftp.url("/up/", "diag:p@ss"), kUploadFolder, &sent), 1);
  EXPECT_EQ(sent_statuses(), std::vector<std::string>{"DiagnosticsStatusNotification Uploaded"});
  EXPECT_EQ(testing_support::read_file(ftp.root() + "/up/Logs_ABC_2024-05-01T12:00:00.000Z.tar").size(), 300000u);
  EXPECT_EQ(testing_support::read_file(ftp.root() + "/up/b file.txt"), "second");
  EXPECT_TRUE(exists(ftp.root() + "/up/empty"));
  EXPECT_FALSE(exists(ftp.root() + "/up/.partial.tar")) << "a file still being made is not sent";
  EXPECT_FALSE(exists(ftp.root() + "/up/passwd")) << "a link is not followed";
  EXPECT_EQ(sent.size(), 3u);
  EXPECT_EQ(log.count("Starting directory upload: /var/Upload_log"), 1u);
  EXPECT_EQ(log.count("total file bytes: 3 | total size: 0.29 MB"), 1u);
  EXPECT_EQ(log.count("handled: 3/3 | 📦 progress: 100.0%"), 1u);
  EXPECT_EQ(log.count("remote_path : ftp://***@127.0.0.1:"), 3u);
  EXPECT_EQ(log.count("p@ss"), 0u);

  // A refused login fails the upload; nothing is removed here.
  EXPECT_EQ(upload_directory(ftp.url("/up", "diag:wrong"), kUploadFolder), 0);
  EXPECT_EQ(sent_statuses(), std::vector<std::string>{"DiagnosticsStatusNotification UploadFailed"});
  EXPECT_TRUE(exists(folder + "/b file.txt"));
}

TEST_F(TransferEngine, AnEmptyDirectoryUploadsNothingAndSucceeds) {
  FileServer ftp(FileServer::Kind::Ftp, {"--user", "u:p"});
  EXPECT_EQ(upload_directory(ftp.url("/up", "u:p"), kUploadFolder), 1);
  EXPECT_EQ(sent_statuses(), std::vector<std::string>{"DiagnosticsStatusNotification Uploaded"});
}

TEST_F(TransferEngine, AnHttpLocationTakesEachFileAsAPut) {
  FileServer http(FileServer::Kind::Http);
  write_file(path(kUploadFolder) + "/diag.tar", "archive");
  EXPECT_EQ(upload_directory(http.url("/incoming"), kUploadFolder), 1);
  EXPECT_EQ(http.log(), std::vector<std::string>{"PUT /incoming/diag.tar"});
  EXPECT_EQ(testing_support::read_file(http.root() + "/incoming/diag.tar"), "archive");
}

TEST(TransferFolders, RemovingTheContentsKeepsTheFolderAndNeverFollowsALink) {
  testing_support::TempDir dir;
  testing_support::TempDir outside;
  write_file(outside.path() + "/keep.txt", "kept");
  write_file(dir.path() + "/a/b/c.txt", "c");
  write_file(dir.path() + "/d.txt", "d");
  ::symlink(outside.path().c_str(), (dir.path() + "/link").c_str());
  EXPECT_EQ(remove_dir_contents(dir.path()), 0);
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_EQ(testing_support::read_file(outside.path() + "/keep.txt"), "kept");
}

TEST(TransferFolders, TheMarkerIsFoundAcrossReadChunksAndNotInAPartOfIt) {
  testing_support::TempDir dir;
  const std::string file = dir.path() + "/image";
  write_file(file, std::string(64 * 1024 - 2, 'z') + "_OCPP");  // across two reads
  EXPECT_EQ(check_ocpp_marker(file), 1);
  write_file(file, "xx_OCP");
  EXPECT_EQ(check_ocpp_marker(file), 0);
  EXPECT_EQ(check_ocpp_marker(dir.path() + "/missing"), 0);
}

}  // namespace
