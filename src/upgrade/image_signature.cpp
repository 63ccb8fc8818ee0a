/*
 * Checks a detached signature over a downloaded image against PEM public keys, which are read
 * again from the key setting on every call. load_trusted_keys sorts the setting into None,
 * Unreadable or Keys. check_image_signature maps the first two to Unchecked and NoKeys; otherwise
 * it tries the keys in file order through verifies, which streams the image through a SHA-256
 * verification. signature_file_allows reads the signature from a file first.
 */
#include "upgrade/image_signature.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "core/logger.h"
#include "host/sandbox.h"

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// The keys of the setting, and whether it holds anything at all.
struct TrustedKeys {
  KeySetting setting = KeySetting::None;
  std::vector<KeyPtr> keys;
};

// True once a byte other than space, tab, CR or LF is found. A file that cannot be opened counts
// as empty, so the setting reads as None, not Unreadable.
bool holds_text(const std::string& path) {
  std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "rb"));
  if (!file) return false;
  for (int c; (c = std::fgetc(file.get())) != EOF;) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return true;
  }
  return false;
}

TrustedKeys load_trusted_keys() {
  TrustedKeys trusted;
  const std::string path = host::platform_path(kTrustedKeysPath);
  if (path.empty() || !holds_text(path)) return trusted;
  std::unique_ptr<BIO, BioFree> bio(BIO_new_file(path.c_str(), "r"));
  // Reads keys one after another until a read fails, so keys before a bad block are kept. A file
  // that cannot be opened leaves bio null, reads no key, and the setting becomes Unreadable.
  while (bio) {
    KeyPtr key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!key) break;
    trusted.keys.push_back(std::move(key));
  }
  ERR_clear_error();  // the end of the file reads as an error
  trusted.setting = trusted.keys.empty() ? KeySetting::Unreadable : KeySetting::Keys;
  return trusted;
}

// Any setup, read or digest failure gives false, and the OpenSSL error queue is cleared so that
// nothing is left behind for the next key.
bool verifies(EVP_PKEY* key, const std::string& imagePath, const std::string& signature) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::unique_ptr<std::FILE, FileClose> file(std::fopen(imagePath.c_str(), "rb"));
  if (!ctx || !file || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) {
    ERR_clear_error();
    return false;
  }
  std::vector<unsigned char> buffer(64 * 1024);
  for (size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), file.get())) > 0;) {
    if (EVP_DigestVerifyUpdate(ctx.get(), buffer.data(), n) != 1) {
      ERR_clear_error();
      return false;
    }
  }
  // A read error ends the loop just as the end of the file does, so it is checked here; otherwise
  // a partly read image could reach the final verification.
  if (std::ferror(file.get())) return false;
  const int ok = EVP_DigestVerifyFinal(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                       signature.size());
  ERR_clear_error();
  return ok == 1;
}

}  // namespace

KeySetting trusted_key_setting() { return load_trusted_keys().setting; }

SignatureCheck check_image_signature(const std::string& imageHostPath, const std::string& signature) {
  const TrustedKeys trusted = load_trusted_keys();
  switch (trusted.setting) {
    case KeySetting::None:
      LOGW("No trusted signing key is configured (%s): the image is installed without an origin check",
           kTrustedKeysPath);
      return SignatureCheck::Unchecked;
    case KeySetting::Unreadable:
      LOGE("No key could be read from %s: every image is refused until the setting is mended", kTrustedKeysPath);
      return SignatureCheck::NoKeys;
    case KeySetting::Keys:
      break;
  }
  // Only reached with keys configured: an empty signature, or one over 8192 bytes, is refused
  // without trying any key.
  if (signature.empty() || signature.size() > kSignatureMaxBytes) {
    LOGE("The image has no usable signature (%zu bytes): refused", signature.size());
    return SignatureCheck::Refused;
  }
  // The first key that verifies wins. With three keys where only the second verifies, the log
  // reads "key 2 of 3".
  for (size_t i = 0; i < trusted.keys.size(); ++i) {
    if (verifies(trusted.keys[i].get(), imageHostPath, signature)) {
      LOGI("Image signature verified with trusted key %zu of %zu", i + 1, trusted.keys.size());
      return SignatureCheck::Verified;
    }
  }
  LOGE("The image signature verifies with none of the %zu trusted keys: refused", trusted.keys.size());
  return SignatureCheck::Refused;
}

bool signature_file_allows(const std::string& imageHostPath, const std::string& signatureHostPath) {
  // With no key configured, the signature file is never opened; the call to check_image_signature
  // only produces the WARN line and the Unchecked result.
  if (trusted_key_setting() == KeySetting::None) {
    return check_image_signature(imageHostPath, "") == SignatureCheck::Unchecked;
  }
  std::string signature;
  std::unique_ptr<std::FILE, FileClose> file(std::fopen(signatureHostPath.c_str(), "rb"));
  if (file) {
    // Reads one byte past the limit. A file of 8193 bytes or more yields 8193 bytes, which
    // check_image_signature refuses as oversized. A missing file leaves the signature empty, which
    // is refused too.
    signature.resize(kSignatureMaxBytes + 1);
    signature.resize(std::fread(signature.data(), 1, signature.size(), file.get()));
  } else {
    LOGE("No signature beside the image: %s", signatureHostPath.c_str());
  }
  return check_image_signature(imageHostPath, signature) == SignatureCheck::Verified;
}
