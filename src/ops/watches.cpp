/*
 * Both watchers read the stream one byte at a time and keep only what a line's start needs.
 * ErrorWatch matches each line's first bytes against the marker, drops a line at its first
 * mismatch, and after a match collects that line until newline or 512 bytes, stopping at the first
 * non-empty message. LineWatch keeps each line's first prefix-length bytes and fires once on a
 * match.
 */
#include "ops/watches.h"

#include "base/text.h"

namespace quorl::ops {
namespace {

// Longest failure line kept, marker included.
constexpr std::size_t kMaxFailureLine = 512;

std::string messageOf(std::string_view line) {
  return std::string(TrimSpace(TrimPrefix(line, kErrorMarker)));
}

}  // namespace

void ErrorWatch::Write(std::string_view data) {
  for (char c : data) {
    if (done_) return;
    if (!seen_) {
      if (c == '\n') {
        start_.clear();
        lineDead_ = false;
        continue;
      }
      if (lineDead_) continue;
      start_ += c;
      // start_ stays a prefix of the marker: "[er" goes on, "[ex" kills the line until its
      // newline.
      if (!kErrorMarker.starts_with(start_)) {
        lineDead_ = true;
      } else if (start_.size() == kErrorMarker.size()) {
        seen_ = true;
        collecting_ = start_;
      }
      continue;
    }
    if (c == '\n') {
      line_ = messageOf(collecting_);
      collecting_.clear();
      // A marker with nothing after it: the next complete line is the message.
      if (!line_.empty()) done_ = true;
      continue;
    }
    collecting_ += c;
    if (collecting_.size() > kMaxFailureLine) {
      // A line over 512 bytes, marker included, is cut there, leaving at most 505 bytes of
      // message.
      line_ = messageOf(std::string_view(collecting_).substr(0, kMaxFailureLine));
      collecting_.clear();
      if (!line_.empty()) done_ = true;
    }
  }
}

std::string ErrorWatch::Message() const {
  if (!line_.empty()) return line_;
  if (!seen_) return "";
  return messageOf(collecting_);
}

void LineWatch::Write(std::string_view data) {
  for (char c : data) {
    if (done_) return;
    if (c == '\n') {
      line_.clear();
      continue;
    }
    if (line_.size() >= prefix_.size()) continue;
    line_ += c;
    // The marker can match only when prefix is at least 7 bytes long, as line_ never grows past
    // prefix; this match sets done without calling seen.
    if (line_ == kErrorMarker) {
      done_ = true;
    } else if (line_.size() == prefix_.size() && line_ == prefix_) {
      done_ = true;
      if (seen_) seen_();
    }
  }
}

}  // namespace quorl::ops
