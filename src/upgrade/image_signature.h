// The origin check of a downloaded image: a detached signature over the
// whole file, checked with OpenSSL against the public keys the station
// trusts.
//
// The trusted keys are a setting of the station: PEM public keys ("BEGIN
// PUBLIC KEY", RSA or EC, one or more) in the file kTrustedKeysPath, put
// there with the station's other settings, never by the central system.
// Without that file (or with an empty one) no key is configured: images
// are installed unchecked, with a WARN line at every install. A file that
// holds text but no readable key refuses every image.
//
// Signatures are over the SHA-256 digest of the image (RSA PKCS#1 v1.5 or
// ECDSA, DER), as `openssl dgst -sha256 -sign key.pem -out image.sig
// image` writes them. Any thread.
#pragma once

#include <cstddef>
#include <string>

inline constexpr const char* kTrustedKeysPath = "/var/ocpp_data/firmware_keys.pem";
// A signature is a few hundred bytes; anything larger is no signature.
inline constexpr size_t kSignatureMaxBytes = 8192;

enum class KeySetting {
  None,        // no key configured: images go unchecked
  Keys,        // at least one key
  Unreadable,  // the setting holds something, but no key could be read
};

// What the setting holds (the file at its platform path).
KeySetting trusted_key_setting();

enum class SignatureCheck {
  Verified,    // a trusted key verifies the signature
  Unchecked,   // no key configured
  Refused,     // keys configured, the signature verifies with none of them
  NoKeys,      // the setting is unreadable
};

// Checks the signature (its bytes) of the file at a host path against the
// trusted keys; logs what it found.
SignatureCheck check_image_signature(const std::string& imageHostPath, const std::string& signature);

// Where an image's detached signature lies when it comes as a file (an SD
// card, a web upload): beside it, its name followed by ".sig".
inline constexpr const char* kSignatureSuffix = ".sig";

// The origin check of an image whose signature is the file at a host path
// (a missing or oversized file is no signature): true when a trusted key
// verifies it, or when no key is configured (logged at WARN).
bool signature_file_allows(const std::string& imageHostPath, const std::string& signatureHostPath);
