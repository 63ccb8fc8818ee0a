// A raw WebSocket server on 127.0.0.1 for the transport tests: it shows
// the client's upgrade request and every frame as it is on the wire (FIN
// bit, opcode, payload), and sends messages cut into fragments of a chosen
// size. Optionally it speaks TLS with a given certificate and key.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace raw_ws {

// These are the values of the low four bits of a frame's first byte. Values below kClose are data
// frames, which is the test parse_frames uses when counting frames toward a stall.
enum Opcode : uint8_t { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

// A frame as read from the wire; payload is already unmasked, and masked records whether the
// client set the mask bit.
struct Frame {
  bool fin = false;
  uint8_t opcode = 0;
  bool masked = false;
  std::string payload;
};

// Paths of PEM files: certificate is loaded as a chain file, key as the private key.
struct TlsFiles {
  std::string certificate;  // PEM
  std::string key;          // PEM
};

// One peer thread accepts clients and serves them one at a time; a newly accepted connection
// replaces the previous one. Test-thread sends and drop_connection share fd_ and ssl_ with that
// thread under io_mutex_. The recorded request and frames sit under mutex_ and are handed out as
// copies.
class Peer {
 public:
  // Listens on 127.0.0.1:port (0: a free port).
  explicit Peer(uint16_t port = 0, const TlsFiles* tls = nullptr) {
    // The TLS context is loaded before the socket is made, so a bad certificate or key throws
    // before any port is taken.
    if (tls != nullptr) {
      ssl_ctx_.reset(SSL_CTX_new(TLS_server_method()));
      if (!ssl_ctx_ ||
          SSL_CTX_use_certificate_chain_file(ssl_ctx_.get(), tls->certificate.c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(ssl_ctx_.get(), tls->key.c_str(), SSL_FILETYPE_PEM) != 1) {
        throw std::runtime_error("cannot load the test certificate");
      }
    }
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 4) != 0) {
      ::close(listen_fd_);
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    // With port 0 the kernel picks the port; getsockname reads it back so that port() returns the
    // one to connect to.
    socklen_t length = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    // The thread starts last because run() uses listen_fd_ at once.
    thread_ = std::thread([this] { run(); });
  }

  // run and serve check stop_ after each 20 ms poll, so the join ends soon after. The sockets are
  // closed only once no other thread can touch them.
  ~Peer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    drop_connection();
    ::close(listen_fd_);
  }

  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  uint16_t port() const { return port_; }

  // Connections whose upgrade was answered.
  int connections() const { return connections_.load(); }
  // True while a client is connected.
  bool connected() const { return connected_.load(); }
  // TLS handshakes that failed.
  int tls_failures() const { return tls_failures_.load(); }

  // The last upgrade request, header lines included.
  std::string request() const {
    std::lock_guard lock(mutex_);
    return request_;
  }

  // Every frame recorded so far, across all connections and including control frames, in arrival
  // order.
  std::vector<Frame> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }

  // The codes of the CLOSE frames received so far (-1 for one without a code).
  std::vector<int> close_codes() const;

  // The data messages received so far, fragments joined.
  std::vector<std::string> messages() const {
    // A TEXT or BINARY frame opens a message, CONTINUATION frames append only while one is open,
    // and FIN closes it. Control frames in between are skipped, so TEXT "ab" without FIN, then
    // PING, then CONTINUATION "cd" with FIN gives "abcd".
    std::vector<std::string> joined;
    std::string current;
    bool inMessage = false;
    for (const Frame& frame : frames()) {
      if (frame.opcode == kText || frame.opcode == kBinary) {
        current = frame.payload;
        inMessage = true;
      } else if (frame.opcode == kContinuation && inMessage) {
        current += frame.payload;
      } else {
        continue;
      }
      if (frame.fin) {
        joined.push_back(current);
        inMessage = false;
      }
    }
    return joined;
  }

  // Sends text as a TEXT frame followed by CONTINUATION frames of at most
  // pieceSize bytes.
  void send_fragmented(std::string_view text, size_t pieceSize) {
    // For "abcdefg" with pieceSize 3 this builds TEXT "abc", CONTINUATION "def" and CONTINUATION
    // "g", with FIN only on the last, and sends them in one write. An empty text still yields one
    // empty TEXT frame with FIN.
    std::string wire;
    size_t offset = 0;
    do {
      size_t length = std::min(pieceSize, text.size() - offset);
      bool last = offset + length >= text.size();
      wire += frame(offset == 0 ? kText : kContinuation, text.substr(offset, length), last);
      offset += length;
    } while (offset < text.size());
    write_all(wire);
  }

  // A piece size past the text's length yields exactly one TEXT frame with FIN, even for an empty
  // text.
  void send_text(std::string_view text) { send_fragmented(text, text.size() + 1); }

  // Each text as one TEXT frame, all in one write.
  void send_texts(const std::vector<std::string>& texts) {
    std::string wire;
    for (const std::string& text : texts) wire += frame(kText, text, true);
    write_all(wire);
  }

  // One frame with any opcode, FIN set.
  void send_frame(uint8_t opcode, std::string_view payload) { write_all(frame(opcode, payload, true)); }

  // Shrinks the receive buffer of the connections accepted from now on,
  // so that a writer fills it quickly.
  void set_receive_buffer(int bytes) { ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

  // Stops reading once this many data frames have arrived (0: never), until
  // the connection is dropped.
  void stall_after_data_frames(size_t frames) { stallAfter_ = frames; }
  bool stalled() const { return stalled_.load(); }

  // Drops the connection without a close frame.
  // Ends a stall: the next connection is read as usual.
  void drop_connection() {
    // Holding io_mutex_ keeps the close from cutting into a read or write the peer thread is
    // doing. Clearing stallAfter_ lets the next connection be read normally.
    std::lock_guard lock(io_mutex_);
    close_connection_locked();
    stalled_ = false;
    stallAfter_ = 0;
  }

 private:
  // A single deleter type serves both the SSL and the SSL_CTX owners.
  struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
  };

  // Server frames are never masked. A length under 126 goes in the second byte, up to 65535 as 126
  // plus 16 bits big-endian, and beyond that as 127 plus 64 bits. A 300-byte payload thus gets the
  // bytes 126, 0x01, 0x2C.
  static std::string frame(uint8_t opcode, std::string_view payload, bool fin) {
    std::string out;
    out += static_cast<char>((fin ? 0x80 : 0) | opcode);
    if (payload.size() < 126) {
      out += static_cast<char>(payload.size());
    } else if (payload.size() < 65536) {
      out += static_cast<char>(126);
      out += static_cast<char>(payload.size() >> 8);
      out += static_cast<char>(payload.size() & 0xFF);
    } else {
      out += static_cast<char>(127);
      for (int shift = 56; shift >= 0; shift -= 8) {
        out += static_cast<char>((static_cast<uint64_t>(payload.size()) >> shift) & 0xFF);
      }
    }
    out.append(payload);
    return out;
  }

  // The handshake answer is the SHA-1 of the client key joined with the fixed WebSocket GUID,
  // base64-encoded. The 20-byte digest gives 28 characters, and EVP_EncodeBlock writes the
  // terminating zero into the 64-byte buffer.
  static std::string accept_key(const std::string& key) {
    std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    unsigned char encoded[64] = {};
    EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
    return reinterpret_cast<char*>(encoded);
  }

  // Caller holds io_mutex_. SSL_shutdown sends the TLS close notice before the socket goes, and
  // resetting dataFrames_ makes a stall count only one connection's frames.
  void close_connection_locked() {
    if (ssl_) {
      SSL_shutdown(ssl_.get());
      ssl_.reset();
    }
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    connected_ = false;
    dataFrames_ = 0;
  }

  // Reads what is there (fd readable); 0 at the end, -1 on error.
  ssize_t read_some(char* buffer, size_t size) {
    std::lock_guard lock(io_mutex_);
    if (fd_ < 0) return -1;
    if (ssl_) {
      int n = SSL_read(ssl_.get(), buffer, static_cast<int>(size));
      if (n > 0) return n;
      int error = SSL_get_error(ssl_.get(), n);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return -2;
      return n == 0 ? 0 : -1;
    }
    return ::recv(fd_, buffer, size, 0);
  }

  // Does nothing when no client is connected and stops quietly at the first failed write.
  // MSG_NOSIGNAL keeps a write to a gone client from raising SIGPIPE. The lock covers the whole
  // loop, so test sends and the peer thread's PONG or CLOSE never interleave.
  void write_all(std::string_view data) {
    std::lock_guard lock(io_mutex_);
    size_t offset = 0;
    while (fd_ >= 0 && offset < data.size()) {
      ssize_t n = ssl_ ? SSL_write(ssl_.get(), data.data() + offset, static_cast<int>(data.size() - offset))
                       : ::send(fd_, data.data() + offset, data.size() - offset, MSG_NOSIGNAL);
      if (n <= 0) return;
      offset += static_cast<size_t>(n);
    }
  }

  // poll ignores a negative descriptor, so with fd -1 this only sleeps for ms.
  bool wait_readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }

  // Polling the listening socket every 20 ms lets stop_ be seen. Each connection is served to its
  // end before the next accept, so later clients wait in the backlog of 4.
  void run() {
    while (!stop_) {
      if (!wait_readable(listen_fd_, 20)) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      timeval timeout{2, 0};  // a silent client cannot hold the handshake
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      {
        std::lock_guard lock(io_mutex_);
        close_connection_locked();
        fd_ = fd;
        if (ssl_ctx_) {
          ssl_.reset(SSL_new(ssl_ctx_.get()));
          SSL_set_fd(ssl_.get(), fd);
          // The handshake blocks here, bounded by the 2 s receive timeout. A failure is counted,
          // the OpenSSL error queue is cleared so it does not linger into later calls on this
          // thread, and the connection is closed.
          if (SSL_accept(ssl_.get()) != 1) {
            ERR_clear_error();
            ++tls_failures_;
            close_connection_locked();
            continue;
          }
        }
      }
      serve();
    }
  }

  // Bytes are buffered until the blank line ending the HTTP request, which is answered with 101.
  // Frames are then parsed from the same buffer, so frame bytes that arrived with the request are
  // kept.
  void serve() {
    std::string buffer;
    bool upgraded = false;
    char chunk[16384];
    while (!stop_) {
      {
        std::lock_guard lock(io_mutex_);
        if (fd_ < 0) return;
      }
      bool pending = false;
      {
        std::lock_guard lock(io_mutex_);
        // Data already decrypted inside OpenSSL does not make the socket readable, so it is
        // checked first; otherwise poll would wait while data sits in the SSL buffer.
        pending = ssl_ && SSL_pending(ssl_.get()) > 0;
      }
      // While stalled nothing is read, so the kernel buffer fills and the client's writes back up.
      if (stalled_) {
        wait_readable(-1, 20);  // reads nothing until the connection is dropped
        continue;
      }
      // The descriptor is read under the lock each time because the test thread may have dropped
      // the connection.
      if (!pending && !wait_readable(current_fd(), 20)) continue;
      ssize_t n = read_some(chunk, sizeof chunk);
      if (n == -2) continue;
      if (n <= 0) {
        drop_connection();
        return;
      }
      buffer.append(chunk, static_cast<size_t>(n));
      if (!upgraded) {
        // Everything after the blank line belongs to frames.
        size_t end = buffer.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        std::string request = buffer.substr(0, end + 4);
        buffer.erase(0, end + 4);
        std::string key = header(request, "Sec-WebSocket-Key");
        {
          std::lock_guard lock(mutex_);
          request_ = request;
        }
        // The answer always names ocpp1.6, whatever the client asked for. The connection counts as
        // connected only after this write.
        write_all("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Accept: " + accept_key(key) + "\r\nSec-WebSocket-Protocol: ocpp1.6\r\n\r\n");
        upgraded = true;
        connected_ = true;
        ++connections_;
      }
      parse_frames(buffer);
    }
  }

  int current_fd() {
    std::lock_guard lock(io_mutex_);
    return fd_;
  }

  // Lines after the request line are matched by name, case-insensitively, with a colon right after
  // the name; leading spaces of the value are skipped. For example, "sec-websocket-key:  abc"
  // yields "abc".
  static std::string header(const std::string& request, const std::string& name) {
    size_t pos = 0;
    while ((pos = request.find("\r\n", pos)) != std::string::npos) {
      pos += 2;
      if (strncasecmp(request.c_str() + pos, name.c_str(), name.size()) == 0 &&
          request[pos + name.size()] == ':') {
        size_t start = request.find_first_not_of(' ', pos + name.size() + 1);
        return request.substr(start, request.find("\r\n", start) - start);
      }
    }
    return {};
  }

  // Whole frames are taken from the buffer's front, and a partial frame waits for more bytes. A
  // masked 5-byte text needs 2 header bytes, 4 mask bytes and 5 payload bytes, 11 in all.
  void parse_frames(std::string& buffer) {
    for (;;) {
      if (buffer.size() < 2) return;
      auto byte = [&](size_t i) { return static_cast<uint8_t>(buffer[i]); };
      Frame frame;
      frame.fin = (byte(0) & 0x80) != 0;
      frame.opcode = byte(0) & 0x0F;
      frame.masked = (byte(1) & 0x80) != 0;
      uint64_t length = byte(1) & 0x7F;
      size_t offset = 2;
      if (length == 126) {
        if (buffer.size() < 4) return;
        length = (uint64_t{byte(2)} << 8) | byte(3);
        offset = 4;
      } else if (length == 127) {
        if (buffer.size() < 10) return;
        length = 0;
        for (size_t i = 2; i < 10; ++i) length = (length << 8) | byte(i);
        offset = 10;
      }
      size_t maskAt = offset;
      if (frame.masked) offset += 4;
      if (buffer.size() < offset + length) return;
      frame.payload = buffer.substr(offset, length);
      if (frame.masked) {
        for (size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] ^= buffer[maskAt + i % 4];
      }
      buffer.erase(0, offset + length);
      // A PING is answered with a PONG carrying the same payload. A CLOSE is echoed with its
      // payload, including the code, before the connection is dropped.
      if (frame.opcode == kPing) write_all(Peer::frame(kPong, frame.payload, true));
      bool close = frame.opcode == kClose;
      if (close) write_all(Peer::frame(kClose, frame.payload, true));
      {
        std::lock_guard lock(mutex_);
        frames_.push_back(std::move(frame));
      }
      // The CLOSE is recorded before the drop, so close_codes() sees it.
      if (close) {
        drop_connection();
        return;
      }
      // Only data frames of the current connection count. With stall_after_data_frames(2), the
      // second one stops parsing, and later bytes stay unread.
      if (stallAfter_ != 0 && frame.opcode < kClose && ++dataFrames_ >= stallAfter_) {
        stalled_ = true;
        return;
      }
    }
  }

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::unique_ptr<SSL_CTX, SslFree> ssl_ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
  int fd_ = -1;
  std::mutex io_mutex_;  // fd_, ssl_ and every read and write
  // Guards request_ and frames_; it is mutable so that the const getters can lock it.
  mutable std::mutex mutex_;
  std::string request_;
  std::vector<Frame> frames_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> connected_{false};
  std::atomic<bool> stalled_{false};
  std::atomic<size_t> stallAfter_{0};
  size_t dataFrames_ = 0;  // of the current connection (peer thread)
  // Counts upgrades over the peer's whole life and is never reset.
  std::atomic<int> connections_{0};
  std::atomic<int> tls_failures_{0};
  std::thread thread_;
};

// The close code carried by a CLOSE frame's payload, or -1.
inline int close_code(const Frame& frame) {
  // The code is the first two payload bytes, big-endian, so 0x03 0xE8 gives 1000. A payload
  // shorter than two bytes gives -1.
  if (frame.opcode != kClose || frame.payload.size() < 2) return -1;
  return (static_cast<uint8_t>(frame.payload[0]) << 8) | static_cast<uint8_t>(frame.payload[1]);
}

inline std::vector<int> Peer::close_codes() const {
  std::vector<int> codes;
  for (const Frame& f : frames()) {
    if (f.opcode == kClose) codes.push_back(close_code(f));
  }
  return codes;
}

}  // namespace raw_ws
