#include "ocpp/client_tls.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/logger.h"
#include "core/unique_fd.h"

namespace {

// The machine's bundle is about 220 KB.
constexpr off_t kMaxBundleBytes = 8 * 1024 * 1024;

struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

ClientTls::FileStamp stamp_of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

// The bundle file's bytes and its identity; nullopt with the reason when
// it is absent, not a regular file (opened without blocking, so a FIFO
// cannot hold the thread), too large or unreadable.
std::optional<std::string> bundle_bytes(const std::string& path, ClientTls::FileStamp& stamp, std::string& why) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
    why = std::strerror(errno);
    return std::nullopt;
  }
  stamp = stamp_of(st);
  if (!S_ISREG(st.st_mode)) {
    why = "not a file";
    return std::nullopt;
  }
  if (st.st_size > kMaxBundleBytes) {
    why = "larger than 8 MiB";
    return std::nullopt;
  }
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = std::strerror(errno);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

// Adds the certificates and revocation lists of PEM text to the store;
// the number of certificates added.
int add_pem(X509_STORE* store, const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return 0;
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (infos == nullptr) {
    ERR_clear_error();
    return 0;
  }
  int certificates = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    const X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509 != nullptr && X509_STORE_add_cert(store, info->x509) == 1) ++certificates;
    if (info->crl != nullptr) X509_STORE_add_crl(store, info->crl);
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  // The end of the text is queued as an error: it must not name the
  // failure of a later handshake on this thread.
  ERR_clear_error();
  return certificates;
}

}  // namespace

bool ClientTls::FileStamp::operator==(const FileStamp& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
}

SSL_CTX* ClientTls::context(const std::string& bundlePath) {
  if (!context_) {
    context_.reset(SSL_CTX_new(TLS_client_method()));
    if (!context_) {
      LOGE("Failed to set up TLS for the OCPP connection");
      return nullptr;
    }
    SSL_CTX_set_options(context_.get(), SSL_OP_NO_COMPRESSION);
    // An idle connection keeps no buffers of its own.
    SSL_CTX_set_mode(context_.get(), SSL_MODE_RELEASE_BUFFERS);
  }
  struct stat st {};
  const FileStamp now = ::stat(bundlePath.c_str(), &st) == 0 ? stamp_of(st) : FileStamp{};
  if (!read_ || !(*read_ == now)) read_bundle(bundlePath);
  return context_.get();
}

void ClientTls::read_bundle(const std::string& bundlePath) {
  StorePtr store(X509_STORE_new());
  if (!store) {
    LOGE("Failed to set up TLS for the OCPP connection");
    return;  // read again on the next call
  }
  FileStamp stamp;
  std::string why = "no certificate in it";
  int certificates = 0;
  if (std::optional<std::string> pem = bundle_bytes(bundlePath, stamp, why)) {
    certificates = add_pem(store.get(), *pem);
  }
  read_ = stamp;
  // What was trusted before goes: only the file says what is trusted.
  SSL_CTX_set_cert_store(context_.get(), store.release());
  if (certificates == 0) {
    if (unusable_.begin()) {
      LOGE("CA bundle %s not usable (%s): no TLS peer can be verified", bundlePath.c_str(), why.c_str());
    }
  } else if (unusable_.end()) {
    LOGI("CA bundle %s read again: %d certificate%s", bundlePath.c_str(), certificates, certificates == 1 ? "" : "s");
  } else {
    LOGD("CA bundle %s read: %d certificate%s", bundlePath.c_str(), certificates, certificates == 1 ? "" : "s");
  }
}
