/*
 * Keeps command output and reads podman's failure text. LastBytes keeps a rolling tail of kKeep
 * bytes under its mutex; TeeWriter passes each write to several writers. commandError takes the
 * last line starting "Error: " and strips the container-operation and OCI runtime prefixes.
 * pullError finds the last "unable to copy from source" line and turns its cause into advice for
 * the user.
 */
#include "engine/podman/output.h"

#include <re2/re2.h>

#include "base/text.h"

namespace quorl::podman {
namespace {

const RE2& containerOpPrefix() {
  static const RE2 re(R"(unable to (start|create|stop|remove) container "?[0-9a-f]{12,64}"?: )");
  return re;
}

const RE2& pullFailure() {
  static const RE2 re(R"(unable to copy from source docker://(\S+?): (.+)$)");
  return re;
}

}  // namespace

quorl::Status LastBytes::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  // A write of at least kKeep bytes replaces the buffer with its own tail; a shorter one is
  // appended and the front trimmed, so 16000, 10 and 400 bytes in turn drop the first 26.
  if (data.size() >= kKeep) {
    buf_.assign(data.substr(data.size() - kKeep));
  } else {
    buf_.append(data);
    if (buf_.size() > kKeep) buf_.erase(0, buf_.size() - kKeep);
  }
  return {};
}

std::string LastBytes::String() const {
  std::lock_guard lock(mu_);
  return buf_;
}

void LastBytes::reset() {
  std::lock_guard lock(mu_);
  buf_.clear();
}

quorl::Status TeeWriter::Write(std::string_view data) {
  quorl::Status first;
  for (Writer* w : to_) {
    auto s = w->Write(data);
    // first keeps the earliest failure; later failures do not replace it, and every writer is
    // still called.
    if (!s && first) first = s;
  }
  return first;
}

std::string commandError(std::string_view output, const Error* err) {
  std::string last;
  bool found = false;
  for (const auto& raw : Split(output, "\n")) {
    std::string_view line = TrimSpace(raw);
    if (HasPrefix(line, "Error: ")) {
      last = std::string(line);
      found = true;
    }
  }
  if (!found) return err ? err->message() : "";
  std::string text(TrimPrefix(last, "Error: "));
  // The container prefix needs a 12 to 64 digit hex id, so "unable to create container 0123: "
  // stays in the text.
  RE2::GlobalReplace(&text, containerOpPrefix(), "");
  // The OCI prefix is removed only when it leads what is left after the container prefix.
  return std::string(TrimPrefix(text, "OCI runtime error: "));
}

std::string pullError(std::string_view output) {
  std::string image, cause;
  bool found = false;
  for (const auto& raw : Split(output, "\n")) {
    std::string line(TrimSpace(raw));
    std::string img, c;
    // A later match overwrites an earlier one, so the last failed pull wins; the lazy image part
    // ends at the first colon that is followed by a space, so a tag like ":1" stays in the image.
    if (RE2::PartialMatch(line, pullFailure(), &img, &c)) {
      image = img;
      cause = c;
      found = true;
    }
  }
  if (!found) return "";
  std::string why;
  // The checks run in this order, so a cause with both "manifest unknown" and "denied" gets the
  // version advice.
  if (Contains(cause, "manifest unknown")) {
    why = "the registry has no such version. Pick another version for it";
  } else if (Contains(cause, "unauthorized") || Contains(cause, "denied")) {
    why = "the registry refused it (a private image, or a misspelt name)";
  } else if (Contains(cause, "no such host") || Contains(cause, "dial tcp") ||
             Contains(cause, "timeout")) {
    why = "the registry could not be reached. Check this host's internet connection";
  } else {
    why = cause;
  }
  return "the image " + image + " could not be downloaded: " + why;
}

}  // namespace quorl::podman
