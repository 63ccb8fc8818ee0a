// What the OCPP connection trusts for wss://: the CA bundle file alone,
// read when first asked and again only once the file changed; a bundle
// that cannot be used trusts nothing, logged when that begins and ends.
#include "ocpp/client_tls.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include "support/open_watch.h"
#include "support/test_ca.h"
#include "support/test_support.h"

namespace {

using testing_support::OpenWatch;
using testing_support::TempDir;
using testing_support::TestCa;

// The certificates the context trusts now.
int trusted(SSL_CTX* context) {
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(context));
  int certificates = 0;
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) ++certificates;
  }
  return certificates;
}

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST(ClientTls, ReadsTheBundleWhenFirstAskedAndAgainOnlyOnceTheFileChanged) {
  TempDir dir;
  TestCa first;
  TestCa second;
  const std::string bundle = dir.path() + "/ca-certificates.crt";
  write_file(bundle, file_text(first.certificate()));
  OpenWatch reads;
  ASSERT_TRUE(reads.watch(bundle));

  ClientTls tls;
  SSL_CTX* context = tls.context(bundle);
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(trusted(context), 1);
  EXPECT_EQ(reads.opens(), 1);
  EXPECT_EQ(tls.context(bundle), context) << "one context, kept";
  EXPECT_EQ(tls.context(bundle), context);
  EXPECT_EQ(reads.opens(), 0) << "an unchanged bundle is not read again";

  // Written again in place, holding both CAs.
  const std::string both = file_text(first.certificate()) + file_text(second.certificate());
  write_file(bundle, both);
  reads.opens();  // the test's own
  EXPECT_EQ(trusted(tls.context(bundle)), 2);
  EXPECT_EQ(reads.opens(), 1);

  // Replaced by another file of the same text and modification time, as an
  // upgrade renames a new bundle over the old one.
  const auto modified = std::filesystem::last_write_time(bundle);
  write_file(bundle + ".new", both);
  std::filesystem::last_write_time(bundle + ".new", modified);
  std::filesystem::rename(bundle + ".new", bundle);
  ASSERT_TRUE(reads.watch(bundle));
  reads.opens();
  EXPECT_EQ(trusted(tls.context(bundle)), 2);
  EXPECT_EQ(reads.opens(), 1) << "another file is read";
  EXPECT_EQ(tls.context(bundle), context);
}

// Each row turns a good bundle into one that cannot be used and back: the
// context trusts nothing meanwhile (not what it trusted before), one ERR
// line says so, one INFO line when a bundle is read again.
TEST(ClientTls, ABundleThatCannotBeUsedTrustsNothingUntilOneIsReadAgain) {
  struct Row {
    const char* name;
    std::function<void(const std::string&)> spoil;
    const char* why;
  };
  const Row rows[] = {
      {"absent", [](const std::string&) {}, "No such file or directory"},
      {"empty", [](const std::string& path) { write_file(path, ""); }, "no certificate in it"},
      {"not PEM", [](const std::string& path) { write_file(path, "not a certificate\n"); }, "no certificate in it"},
      {"a FIFO (never blocks)", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "not a file"},
      {"a folder", [](const std::string& path) { std::filesystem::create_directory(path); }, "not a file"},
  };
  TempDir dir;
  TestCa ca;
  const std::string bundle = dir.path() + "/ca-certificates.crt";
  const std::string good = file_text(ca.certificate());
  write_file(bundle, good);
  ClientTls tls;
  ASSERT_EQ(trusted(tls.context(bundle)), 1);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing_support::LogLines log;
    std::filesystem::remove(bundle);
    row.spoil(bundle);
    SSL_CTX* context = tls.context(bundle);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(trusted(context), 0);
    EXPECT_EQ(trusted(tls.context(bundle)), 0);
    EXPECT_EQ(log.count("CA bundle " + bundle + " not usable (" + row.why + "): no TLS peer can be verified"), 1u);
    EXPECT_EQ(log.count("[ERR]"), 1u);

    std::filesystem::remove(bundle);
    write_file(bundle, good);
    EXPECT_EQ(trusted(tls.context(bundle)), 1);
    EXPECT_EQ(trusted(tls.context(bundle)), 1);
    EXPECT_EQ(log.count("[INFO]"), 1u);
    EXPECT_EQ(log.count("CA bundle " + bundle + " read again: 1 certificate"), 1u);
  }
}

}  // namespace
