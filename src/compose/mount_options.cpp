/*
 * Parses, checks and adjusts podman mount options. MountOptions splits comma text into trimmed,
 * unique options in first-seen order. CheckMountOptions checks each option's key against a fixed
 * name list, refuses O on freebsd and ":" or "," in an option, then refuses ro with rw and z with
 * Z. WithReadOnly makes a list read-only without leaving rw beside ro.
 */
#include "compose/mount_options.h"

#include <algorithm>
#include <array>

#include "base/text.h"
#include "compose/mount_entry.h"
#include "compose/util.h"

namespace quorl::compose {

namespace {

// Keys are compared exactly, so case matters: "z" and "Z" are different options.
constexpr std::array<std::string_view, 25> kPodmanMountOptions = {
    "ro",      "rw",       "z",          "Z",          "U",       "O",     "copy",
    "nocopy",  "exec",     "noexec",     "suid",       "nosuid",  "dev",   "nodev",
    "bind",    "rbind",    "idmap",      "shared",     "rshared", "slave", "rslave",
    "private", "rprivate", "unbindable", "runbindable"};

bool knownKey(std::string_view key) {
  return std::find(kPodmanMountOptions.begin(), kPodmanMountOptions.end(), key) !=
         kPodmanMountOptions.end();
}

bool has(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

std::vector<std::string> MountOptions(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // The loop runs while start <= size, so the last piece is always visited; empty text gives one
  // empty piece and an empty list.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    auto piece = TrimSpace(text.substr(start, comma - start));
    // For example, " ro, ,ro,z " gives {ro, z}: the blank piece and the second ro are dropped.
    if (!piece.empty() && !has(out, piece)) out.emplace_back(piece);
    start = comma + 1;
  }
  return out;
}

Status CheckMountOptions(const std::vector<std::string>& options, std::string_view os) {
  for (const auto& opt : options) {
    std::string_view key = opt;
    // Only the part before "=" is looked up, so "idmap=..." is checked as idmap.
    if (auto eq = key.find('='); eq != std::string_view::npos) key = key.substr(0, eq);
    if (!knownKey(key)) return Fail("podman has no mount option " + q(opt), ErrorKind::kInvalid);
    if (key == "O" && os == "freebsd") {
      return Fail("the overlay option O is not supported on FreeBSD", ErrorKind::kInvalid);
    }
    QUORL_RETURN_IF_ERROR(checkOptionText(opt));
  }
  // The pair checks run after every option has passed the key and text checks.
  if (has(options, "ro") && has(options, "rw")) {
    return Fail("a mount cannot be both ro and rw", ErrorKind::kInvalid);
  }
  if (has(options, "z") && has(options, "Z")) {
    return Fail("a mount is labelled z (shared) or Z (private), not both", ErrorKind::kInvalid);
  }
  return Ok();
}

std::vector<std::string> WithReadOnly(const std::vector<std::string>& options, bool readOnly) {
  // The list is returned as it is when no change is asked for, or when it already has ro and no
  // rw.
  if (!readOnly || (has(options, "ro") && !has(options, "rw"))) return options;
  // podman refuses "rw" beside "ro", so read-only takes the place of "rw".
  std::vector<std::string> out;
  // For example, {rw, z} becomes {ro, z}, {ro, rw} becomes {ro}, and {z} becomes {z, ro}.
  bool haveRo = has(options, "ro");
  for (const auto& o : options) {
    if (o == "rw") {
      if (!haveRo) out.push_back("ro");
      haveRo = true;
      continue;
    }
    out.push_back(o);
  }
  if (!haveRo) out.push_back("ro");
  return out;
}

}  // namespace quorl::compose
