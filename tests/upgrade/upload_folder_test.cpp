/*
 * Tests the bounds kept on the upload folder and the free-space check made before a diagnostics
 * archive. The fixture writes aged files into the folder and lists what is left. Pruning keeps the
 * newest files within a count and a total size, leaves dot-prefixed partial files alone and logs
 * each removal.
 */
#include "upgrade/upload_folder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "transfer_test_support.h"
#include "upgrade/transfer_names.h"

using namespace transfer_test;

namespace {

class UploadFolder : public TransferSandbox {
 protected:
  // A file of the upload folder, `age` seconds old.
  void archive(const std::string& name, size_t size, int age) {
    const std::string file = path(kUploadFolder) + "/" + name;
    write_file(file, std::string(size, 'a'));
    // Backdating the write time sets the newest-first order that pruning follows.
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::seconds(age));
  }
  std::vector<std::string> left() {
    std::vector<std::string> names;
    // Sorted, so the checks do not depend on directory order.
    for (const auto& entry : fs::directory_iterator(path(kUploadFolder))) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(UploadFolder, TheNewestFilesStayWithinTheCountAndTheSize) {
  testing_support::LogLines log;
  archive("a.tar", 100, 50);
  archive("b.tar", 100, 40);
  archive("c.tar", 100, 30);
  archive("d.tar", 100, 20);
  archive("e.tar", 100, 10);
  archive(".e2.tar.partial", 100, 0);  // being made: left alone
  // Only three may stay: a and b go, and c, d and e total 300 bytes, under 1000.
  bound_upload_folder(3, 1000);
  EXPECT_EQ(left(), (std::vector<std::string>{".e2.tar.partial", "c.tar", "d.tar", "e.tar"}));
  EXPECT_EQ(log.count("a.tar removed without upload"), 1u);

  // c, d and e total 300 bytes, more than 250, so the oldest, c, goes and 200 bytes remain.
  bound_upload_folder(3, 250);  // two fit
  EXPECT_EQ(left(), (std::vector<std::string>{".e2.tar.partial", "d.tar", "e.tar"}));

  archive("huge.tar", 5000, 0);
  // huge.tar alone is over 250 yet stays as the newest, and every older file goes.
  bound_upload_folder(3, 250);  // the newest stays whatever its size, alone
  EXPECT_EQ(left(), (std::vector<std::string>{".e2.tar.partial", "huge.tar"}));
}

TEST_F(UploadFolder, NoArchiveIsMadeWithoutRoomForIt) {
  testing_support::LogLines log;
  EXPECT_TRUE(room_for_diagnostics_archive(kUploadFreeReserve));
  // A reserve this large cannot be free, so no archive is made and the reason is logged once.
  EXPECT_FALSE(room_for_diagnostics_archive(UINT64_MAX / 4));
  EXPECT_EQ(log.count("No diagnostics archive: "), 1u);
}

}  // namespace
