/*
 * Splits a text to send into pieces of at most kOcppFragmentSize, and joins received fragments
 * into one message, with a size limit and a UTF-8 check. OutgoingText::next only reads the current
 * piece, and advance moves past it, dropping the text after its last piece. MessageAssembler keeps
 * one message until its final fragment and reports Partial, Complete or the reason it was dropped.
 */
#include "ocpp/ws_fragments.h"

#include <algorithm>
#include <utility>

void OutgoingText::start(OcppText text) {
  text_ = std::move(text);
  offset_ = 0;
}

OutgoingText::Piece OutgoingText::next() const {
  Piece piece;
  if (!active()) return piece;
  // For a text 2.5 fragments long, the pieces start at offsets 0, 1 and 2 fragments, and the
  // third, half a fragment long, is marked last.
  size_t length = std::min(kOcppFragmentSize, text_->size() - offset_);
  piece.data = std::string_view(*text_).substr(offset_, length);
  piece.first = offset_ == 0;
  piece.last = offset_ + length == text_->size();
  return piece;
}

void OutgoingText::advance() {
  if (!active()) return;
  offset_ += std::min(kOcppFragmentSize, text_->size() - offset_);
  if (offset_ >= text_->size()) clear();
}

void OutgoingText::clear() {
  text_.reset();
  offset_ = 0;
}

void MessageAssembler::drop(Result why) {
  text_.clear();
  // shrink_to_fit gives back the memory a message grew to before it was dropped.
  text_.shrink_to_fit();
  dropped_ = why;
}

MessageAssembler::Result MessageAssembler::append(const void* data, size_t length, bool final) {
  const std::string_view piece(static_cast<const char*>(data), data != nullptr ? length : 0);
  // Once a message is dropped, its later fragments are ignored. Each call returns the reason until
  // the final fragment arrives.
  if (dropped_ == Result::Partial) {
    if (text_.size() + piece.size() > limit_) {
      drop(Result::TooLarge);
    } else if (!utf8_.feed(piece) || (final && !utf8_.complete())) {
      drop(Result::NotUtf8);
    } else {
      text_.append(piece);
    }
  }
  Result result = dropped_ != Result::Partial ? dropped_ : final ? Result::Complete : Result::Partial;
  // The final fragment resets the drop state and the UTF-8 check, so the next message starts
  // afresh.
  if (final) {
    dropped_ = Result::Partial;
    utf8_.reset();
  }
  return result;
}

std::string MessageAssembler::take() {
  std::string text = std::move(text_);
  text_.clear();
  return text;
}

void MessageAssembler::clear() {
  text_.clear();
  utf8_.reset();
  dropped_ = Result::Partial;
}
