/*
 * Wraps an output writer so that it records when output last went through, and runs one thread per
 * activity that writes a "still ..." line once output has been silent for kNoticeEvery. Write
 * stamps both times, while note stamps only lastWrite_; a notice therefore delays the next notice
 * but leaves the command's own silence visible in lastCmdWrite. The notice thread holds the writer
 * and clock by reference, so both must outlive the call of the returned stop function. humanBytes
 * formats sizes in decimal units.
 */
#include "engine/podman/notice.h"

#include <memory>
#include <thread>

#include <fmt/format.h>

#include "base/context.h"
#include "base/text.h"

namespace quorl::podman {

StampedWriter::StampedWriter(Writer& out, Clock& clock)
    : out_(out), clock_(clock), lastWrite_(clock.Steady()), lastCmdWrite_(lastWrite_) {}

quorl::Status StampedWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  auto now = clock_.Steady();
  lastWrite_ = now;
  lastCmdWrite_ = now;
  return out_.Write(data);
}

quorl::Status StampedWriter::note(std::string_view text) {
  std::lock_guard lock(mu_);
  lastWrite_ = clock_.Steady();
  return out_.Write(text);
}

Clock::SteadyTime StampedWriter::lastWrite() const {
  std::lock_guard lock(mu_);
  return lastWrite_;
}

Clock::SteadyTime StampedWriter::lastCmdWrite() const {
  std::lock_guard lock(mu_);
  return lastCmdWrite_;
}

namespace {

// The notice thread and its stop signal; ending it (or dropping the last
// reference to it) stops and joins the thread.
struct Notice {
  ContextPtr stop = Context::WithCancel(Context::Background());
  std::thread thread;
  void end() {
    stop->Cancel();
    // Skips the join when called on the notice thread itself; a second end only cancels again,
    // since the thread is no longer joinable.
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  }
  ~Notice() { end(); }
};

}  // namespace

std::function<void()> quietNotice(StampedWriter& w, std::string activity) {
  Clock& clock = w.clock();
  auto start = clock.Steady();
  auto n = std::make_shared<Notice>();
  n->thread = std::thread([&w, &clock, stop = n->stop, start, activity = std::move(activity)] {
    while (SleepFor(clock, stop.get(), std::chrono::seconds(1))) {
      auto now = clock.Steady();
      if (now - w.lastWrite() < kNoticeEvery) continue;
      // Elapsed time counts from the start, not from the last output: after output at 10 s, the
      // notice reads 25s.
      auto elapsed = std::chrono::round<std::chrono::seconds>(now - start);
      // A failed write of the notice is not the command's failure.
      (void)w.note(fmt::format("[quorl] still {} \u00b7 {}\n", activity, FormatDuration(elapsed)));
    }
  });
  return [n] { n->end(); };
}

std::string humanBytes(std::int64_t n) {
  if (n >= 1000000000) return fmt::format("{:.1f} GB", static_cast<double>(n) / 1e9);
  // 999999999 is below the GB cut and rounds to "1000 MB".
  if (n >= 1000000) return fmt::format("{:.0f} MB", static_cast<double>(n) / 1e6);
  if (n >= 1000) return fmt::format("{:.0f} kB", static_cast<double>(n) / 1e3);
  return fmt::format("{} B", n);
}

}  // namespace quorl::podman
