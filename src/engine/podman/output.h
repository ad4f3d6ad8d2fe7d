// What the podman engine makes of a command's output: the sink that keeps an
// operation's last bytes, and the two readers that turn podman's wording of a
// failed command or pull into one line a user can act on.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace quorl::podman {

// Keeps the last 16384 bytes written to it (older bytes are dropped); never
// fails. Belongs to one operation; safe from several of its threads.
class LastBytes : public Writer {
 public:
  static constexpr std::size_t kKeep = 16384;
  quorl::Status Write(std::string_view data) override;
  std::string String() const;
  void reset();

 private:
  mutable std::mutex mu_;  // guards buf_
  std::string buf_;
};

// Copies every write to each writer in order; the first failure is returned
// after the rest were written. Not a lock: the writers do their own.
class TeeWriter : public Writer {
 public:
  explicit TeeWriter(std::vector<Writer*> to) : to_(std::move(to)) {}
  quorl::Status Write(std::string_view data) override;

 private:
  std::vector<Writer*> to_;
};

// The line that best says why a podman command failed: the last output line
// starting "Error: " without that prefix, the "unable to start container
// <id>: " style prefixes and a leading "OCI runtime error: "; without such a
// line the error's own text ("" for none).
std::string commandError(std::string_view output, const Error* err);

// A user text about an image that could not be downloaded ("the image X could
// not be downloaded: ..."), or "" when the output shows no failed pull.
std::string pullError(std::string_view output);

}  // namespace quorl::podman
