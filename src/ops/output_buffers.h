// Operation output buffers: per stack, a copy of the last operation's
// plain-text output (the last 256 KiB, always starting at a line), so another
// tab or a reloaded page can show it. Memory only; one process-wide store.
// Threads: the operation's streaming thread writes; request threads start,
// finish and read. The store's mutex guards only the map and is never held
// while a buffer's mutex is taken.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace quorl::ops {

// Most bytes a buffer keeps.
inline constexpr std::size_t kOutputCap = 262144;

// The output of one operation on one stack.
class OutputBuf {
 public:
  OutputBuf(std::string action, Clock::SysTime started)
      : action_(std::move(action)), started_(started) {}

  // Appends and applies the cap: past 256 KiB the text restarts after the
  // first newline at or after the cut point (empty when there is none).
  void Write(std::string_view data);
  void finish() { done_.store(true); }
  bool done() const { return done_.load(); }

  struct View {
    std::string action;
    Clock::SysTime started;
    bool done = false;
    std::string text;
  };
  View view() const;

 private:
  const std::string action_;
  const Clock::SysTime started_;
  std::atomic<bool> done_{false};
  mutable std::mutex mu_;  // guards text_
  std::string text_;
};

class ActionOutput {
 public:
  explicit ActionOutput(Clock& clock = RealClock()) : clock_(clock) {}

  // A new buffer for the action becomes the stack's buffer; a writer still
  // holding the previous one keeps writing into it, unseen.
  std::shared_ptr<OutputBuf> start(const std::string& stack, const std::string& action);
  // The stack's running buffer, or a new one for the action.
  std::shared_ptr<OutputBuf> current(const std::string& stack, const std::string& action);
  // Marks the stack's buffer done; nothing when it has none.
  void finish(const std::string& stack);
  // A copy of the stack's buffer, or none.
  std::optional<OutputBuf::View> get(const std::string& stack) const;

 private:
  Clock& clock_;
  mutable std::mutex mu_;  // guards bufs_
  std::map<std::string, std::shared_ptr<OutputBuf>> bufs_;
};

// The process-wide store.
ActionOutput& actionOutput();

// Writes "[error] <text>\n" into the stack's running buffer of the process-
// wide store (a new one for the action when none runs). An operation refused
// once its hold has started the buffer says why there; an empty buffer would
// hide the previous operation's output and tell nothing.
void WriteRefusal(const std::string& stack, const std::string& action, std::string_view text);

// The output route's JSON reply: the view as {"action","started","done",
// "text"} and a newline, or exactly {"action":"","done":true,"text":""}.
std::string outputReply(const std::optional<OutputBuf::View>& view);

}  // namespace quorl::ops
