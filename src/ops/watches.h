// Watchers of an operation stream. Operation streams mark their lines: "$ "
// (a command), "[quorl] " (a note of the daemon), "[warn] " and "[error] " (a
// failure; the rest of the line is the message). A stream has failed when a
// line begins with "[error]" -- the one rule the daemon and the web interface
// share; the text elsewhere in a line (a tool echoing "[error]") does not
// count. Each watcher belongs to one stream and is written by the one thread
// that reads it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quorl::ops {

inline constexpr std::string_view kErrorMarker = "[error]";

// Finds the first failure line of a stream, however the writes split it.
class ErrorWatch {
 public:
  void Write(std::string_view data);
  // Whether a line began with the marker.
  bool seen() const { return seen_; }
  // The message after the marker (at most 505 bytes, trimmed); while its line
  // is incomplete, the text after the marker so far; "" without a marker.
  std::string Message() const;

 private:
  bool seen_ = false;
  bool done_ = false;
  std::string start_;       // the first bytes of the current line (until the marker)
  bool lineDead_ = false;   // the current line cannot begin with the marker
  std::string collecting_;  // the failure line so far, marker included
  std::string line_;        // the message, once complete
};

// Fires once, when a line begins with prefix; a line beginning with "[error]"
// before it disarms the watch.
class LineWatch {
 public:
  LineWatch(std::string prefix, std::function<void()> seen)
      : prefix_(std::move(prefix)), seen_(std::move(seen)) {}
  void Write(std::string_view data);
  bool done() const { return done_; }

 private:
  std::string prefix_;
  std::function<void()> seen_;
  std::string line_;
  bool done_ = false;
};

}  // namespace quorl::ops
