/*
 * Makes keys, signatures and certificates by running the openssl program as a child process, one
 * invocation per step, and any failed step throws with the tool's standard error. TestCa's
 * constructor makes the CA key and self-signed certificate in its own temporary folder. issue then
 * writes each further key, request and certificate into that same folder, naming the files after
 * `name`, so two issues with one name overwrite each other's files.
 */
#include "support/test_ca.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace testing_support {

namespace {

// A host's subjectAltName: an IP address or a DNS name.
std::string alt_name(const std::string& host) {
  return (host.find_first_not_of("0123456789.") == std::string::npos ? "IP:" : "DNS:") + host;
}

}  // namespace

std::string openssl_path() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  // Each colon-separated entry is tried in turn. The `<=` lets an empty last entry, left by a
  // trailing colon, be tried too, as "/openssl". When none is executable, the fixed path is
  // returned unchecked.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/openssl";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "/usr/bin/openssl";
}

void run_openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = args;
  argv.insert(argv.begin(), openssl_path());
  // wait's default deadline applies: a run still going then returns -1, which also throws.
  ChildProcess tool(argv);
  if (tool.wait() != 0) throw std::runtime_error("openssl " + args.front() + " failed: " + tool.err());
}

SigningKey make_signing_key(const std::string& dir, const std::string& name) {
  SigningKey made{dir + "/" + name + ".sign.key", dir + "/" + name + ".sign.pub"};
  run_openssl({"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", made.key});
  run_openssl({"ec", "-in", made.key, "-pubout", "-out", made.pub});
  return made;
}

std::string sign_bytes(const std::string& key, const std::string& bytes, const std::string& dir) {
  const std::string in = dir + "/to-sign.bin";
  const std::string out = dir + "/signature.bin";
  // The input and the signature have fixed names in `dir`, so each call overwrites the files of
  // the one before.
  std::ofstream(in, std::ios::binary) << bytes;
  run_openssl({"dgst", "-sha256", "-sign", key, "-out", out, in});
  std::ifstream signature(out, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(signature), {});
}

TestCa::TestCa() : caPem_(dir_.path() + "/ca.pem") {
  run_openssl({"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", dir_.path() + "/ca.key"});
  run_openssl({"req", "-x509", "-new", "-key", dir_.path() + "/ca.key", "-subj", "/CN=Station Test CA", "-days",
               "2", "-out", caPem_});
}

TestCa::Files TestCa::issue(const std::string& name, const std::string& host, bool byCa) {
  const std::string dir = dir_.path();
  Files files{dir + "/" + name + ".pem", dir + "/" + name + ".key"};
  const std::string ext = dir + "/" + name + ".ext";
  std::ofstream(ext) << "subjectAltName=" << alt_name(host) << "\n";
  run_openssl({"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", files.key});
  // With byCa a request is made and signed by the CA, the subjectAltName coming from the .ext
  // file, and -CAcreateserial makes the CA's serial file on first use. Otherwise a self-signed
  // certificate carries the same name through -addext.
  if (byCa) {
    run_openssl({"req", "-new", "-key", files.key, "-subj", "/CN=" + host, "-out", dir + "/" + name + ".csr"});
    run_openssl({"x509", "-req", "-in", dir + "/" + name + ".csr", "-CA", caPem_, "-CAkey", dir + "/ca.key",
                 "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", files.certificate});
  } else {
    run_openssl({"req", "-x509", "-new", "-key", files.key, "-subj", "/CN=" + host, "-days", "2", "-addext",
                 "subjectAltName=" + alt_name(host), "-out", files.certificate});
  }
  return files;
}

void TestCa::install_bundle(const std::string& root) const {
  std::filesystem::create_directories(root + "/etc/ssl/certs");
  std::filesystem::copy_file(caPem_, root + "/etc/ssl/certs/ca-certificates.crt",
                             std::filesystem::copy_options::overwrite_existing);
}

}  // namespace testing_support
