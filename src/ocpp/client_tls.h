// What the OCPP connection's "wss://" attempts trust: one OpenSSL client
// context, made the first time a wss:// URL asks for it and kept, whose
// trusted certificates are those of the CA bundle file alone (never the
// machine's default ones). The bundle is read when the context is made
// and again once the file has changed (another file, another size or
// modification time); a "ws://" URL never asks, so it reads nothing.
// libwebsockets checks the peer's chain and host name on each connection.
// Used on the connection thread only.
#pragma once

#include <openssl/ssl.h>
#include <sys/types.h>

#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "core/lasting_state.h"

class ClientTls {
 public:
  // The context, trusting what the bundle at `bundlePath` holds now (read
  // only when the file changed since the last call); null when OpenSSL
  // cannot make one (logged). A bundle that cannot be read, or holds no
  // certificate, leaves the context trusting nothing, so every TLS peer is
  // refused: logged at ERR when that begins, at INFO when a bundle is read
  // again.
  SSL_CTX* context(const std::string& bundlePath);

  // Identity of the bundle file as last read; all zero when there was none.
  struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    bool operator==(const FileStamp& other) const;
  };

 private:
  void read_bundle(const std::string& bundlePath);

  struct ContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
  };
  std::unique_ptr<SSL_CTX, ContextFree> context_;
  std::optional<FileStamp> read_;  // none until the bundle was first read
  LastingState unusable_;          // the bundle gave no certificate
};
