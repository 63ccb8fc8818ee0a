// A certificate authority of a test's own, made with the openssl program
// at test time, and the certificates it signs (TLS peers on loopback).
#pragma once

#include <string>
#include <vector>

#include "support/test_support.h"

namespace testing_support {

// The openssl program on PATH.
std::string openssl_path();
// Runs openssl with the arguments; throws std::runtime_error when it fails.
void run_openssl(const std::vector<std::string>& args);

// An EC signing key (prime256v1) made in `dir` as "<name>.sign.key" and its
// public key "<name>.sign.pub" (PEM).
struct SigningKey {
  std::string key;
  std::string pub;
};
SigningKey make_signing_key(const std::string& dir, const std::string& name);
// The detached signature of the bytes (openssl dgst -sha256 -sign), made
// with files in `dir`.
std::string sign_bytes(const std::string& key, const std::string& bytes, const std::string& dir);

class TestCa {
 public:
  struct Files {
    std::string certificate;  // PEM
    std::string key;          // PEM
  };

  // A CA key and certificate ("Station Test CA") in a folder of its own.
  TestCa();

  // A key and certificate for `host` (its subjectAltName), signed by the
  // CA or by itself.
  Files issue(const std::string& name, const std::string& host, bool byCa = true);

  // The CA's certificate, PEM.
  const std::string& certificate() const { return caPem_; }
  // Puts the CA's certificate as the CA bundle of the sandbox root.
  void install_bundle(const std::string& root) const;
  const std::string& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string caPem_;
};

}  // namespace testing_support
