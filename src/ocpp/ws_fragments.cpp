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

MessageAssembler::Result MessageAssembler::append(const void* data, size_t length, bool final) {
  if (!dropped_) {
    if (text_.size() + length > limit_) {
      text_.clear();
      text_.shrink_to_fit();
      dropped_ = true;
    } else if (length > 0) {
      text_.append(static_cast<const char*>(data), length);
    }
  }
  if (dropped_) {
    if (final) dropped_ = false;
    return Result::TooLarge;
  }
  return final ? Result::Complete : Result::Partial;
}

std::string MessageAssembler::take() {
  std::string text = std::move(text_);
  text_.clear();
  return text;
}

void MessageAssembler::clear() {
  text_.clear();
  dropped_ = false;
}
