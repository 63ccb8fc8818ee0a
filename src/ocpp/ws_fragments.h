// WebSocket message pieces: an outgoing text cut into frames of at most
// 2048 bytes (one written per write event), and received pieces joined
// into one text, checked as UTF-8 on the way. Plain logic, no library
// calls.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/utf8.h"
#include "ocpp/websocket_queue.h"

inline constexpr size_t kOcppFragmentSize = 2048;
inline constexpr size_t kOcppMaxMessageSize = 64 * 1024;

// One text being written, with its cursor.
class OutgoingText {
 public:
  struct Piece {
    std::string_view data;
    bool first = false;  // TEXT; else CONTINUATION
    bool last = false;   // FIN; else NO_FIN
  };

  // Takes the next text to write; an empty text has no piece.
  void start(OcppText text);
  bool active() const { return text_ != nullptr && offset_ < text_->size(); }
  // The next piece (only while active).
  Piece next() const;
  // The piece returned by next() was written.
  void advance();
  void clear();

 private:
  OcppText text_;
  size_t offset_ = 0;
};

// Received pieces of one message, joined. A message over the limit, or
// one that is not UTF-8 (a character may be cut between pieces), is
// dropped as soon as that shows; the pieces after it, up to its last, give
// the same result.
class MessageAssembler {
 public:
  enum class Result { Partial, Complete, TooLarge, NotUtf8 };

  explicit MessageAssembler(size_t limit = kOcppMaxMessageSize) : limit_(limit) {}
  // Adds a piece; `final` when it ends the message. After Complete the
  // text is in take(); after TooLarge or NotUtf8 the message is dropped.
  Result append(const void* data, size_t length, bool final);
  std::string take();
  void clear();
  size_t pending() const { return text_.size(); }

 private:
  void drop(Result why);

  size_t limit_;
  std::string text_;
  Utf8Check utf8_;
  Result dropped_ = Result::Partial;  // TooLarge or NotUtf8 while dropping
};
