// Progress notices: podman and podman-compose print nothing while they
// download layers or wait for a container, so a silent command gets a line
// every 15 s saying what is still going on. StampedWriter records when output
// last passed; quietNotice runs one thread that writes the notice through it.
// Everything reads the injected clock, so tests drive time by hand.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/io.h"

namespace quorl::podman {

// How long a command may stay silent before a notice.
inline constexpr std::chrono::seconds kNoticeEvery{15};

// Passes writes on to the wrapped writer and stamps the time of the last
// write and of the last command write; note() writes the daemon's own text
// and stamps only the former. Every method holds the writer's lock, so the
// command and the notice thread can write at once and lines stay whole.
class StampedWriter : public Writer {
 public:
  // Both stamps start at now.
  StampedWriter(Writer& out, Clock& clock);
  quorl::Status Write(std::string_view data) override;
  quorl::Status note(std::string_view text);
  Clock::SteadyTime lastWrite() const;
  Clock::SteadyTime lastCmdWrite() const;
  Clock& clock() const { return clock_; }

 private:
  Writer& out_;
  Clock& clock_;
  mutable std::mutex mu_;  // guards the writes and the two stamps
  Clock::SteadyTime lastWrite_;
  Clock::SteadyTime lastCmdWrite_;
};

// Starts the notice thread for the activity ("pulling nginx") and returns the
// function that stops it and waits until it has ended; no notice is written
// after that returns. The thread looks every second and, after 15 s without
// output, writes "[quorl] still <activity> · <time since start>\n".
std::function<void()> quietNotice(StampedWriter& w, std::string activity);

// Sizes in the pull lines: "999 B", "1 kB", "1000 kB", "1 MB", "1.5 GB".
std::string humanBytes(std::int64_t n);

}  // namespace quorl::podman
