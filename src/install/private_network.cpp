/*
 * Names a stack's private network within 15 characters. The stack name is sanitised; a result of
 * up to 10 characters is kept, and a longer one is shortened to a prefix plus a hash. The older
 * scheme only cut names to 10 characters. StackPrivateNetwork picks between the two schemes using
 * the stack store and the stack's own compose and director text.
 */
#include "install/private_network.h"

#include <fmt/format.h>

#include <cstdint>

#include "base/text.h"
#include "stack/manager.h"

namespace quorl::install {
namespace {

// Five characters, so a 10-character body gives at most 15; a hashed name is 5 + 1 + 4 + 5 = 15.
constexpr std::string_view kSuffix = "_priv";
constexpr std::string_view kTrimmed = "-._";

bool keptChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

// Every run of other characters becomes one "-"; then "-", "." and "_" are
// trimmed from both ends.
std::string sanitised(std::string_view name) {
  std::string out;
  bool inRun = false;
  for (char c : name) {
    if (keptChar(c)) {
      out += c;
      inRun = false;
    } else if (!inRun) {
      out += '-';
      inRun = true;
    }
  }
  return std::string(Trim(out, kTrimmed));
}

// The 32-bit FNV-1a hash over the bytes of the sanitised name.
std::uint32_t fnv1a(std::string_view s) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

}  // namespace

std::string PrivateNetworkName(std::string_view stack) {
  std::string name = sanitised(stack);
  // A name made only of separators sanitises to "", which falls back to "stack".
  if (name.empty()) return "stack" + std::string(kSuffix);
  if (name.size() <= 10) return name + std::string(kSuffix);
  // The first five characters lose trailing separators: "ab-_-cdefghijk" gives the prefix "ab".
  std::string prefix(TrimRight(std::string_view(name).substr(0, 5), kTrimmed));
  // The low 16 bits become four zero-padded hex digits.
  std::string digits = fmt::format("{:04x}", fnv1a(name) & 0xffffu);
  return (prefix.empty() ? digits : prefix + "-" + digits) + std::string(kSuffix);
}

std::string LegacyPrivateNetworkName(std::string_view stack) {
  std::string name = sanitised(stack);
  // Up to 10 characters, minus trailing separators; "ab-_-cdefghijk" becomes "ab-_-cdefg" because
  // its tenth character is a letter.
  std::string cut(TrimRight(
      std::string_view(name).substr(0, std::min<std::size_t>(name.size(), 10)), kTrimmed));
  if (cut.empty()) cut = "stack";
  return cut + std::string(kSuffix);
}

std::vector<std::string> PrivateNetworkNames(std::string_view stack) {
  std::vector<std::string> out{PrivateNetworkName(stack)};
  if (std::string legacy = LegacyPrivateNetworkName(stack); legacy != out.front()) {
    out.push_back(std::move(legacy));
  }
  return out;
}

std::string StackPrivateNetwork(const stack::Manager* store, std::string_view name) {
  const std::string current = PrivateNetworkName(name);
  const std::string legacy = LegacyPrivateNetworkName(name);
  // When both schemes agree, or there is no store to look in, the current name is used.
  if (legacy == current || store == nullptr) return current;
  if (auto listed = store->List()) {
    for (const stack::Stack& other : *listed) {
      // If another stack's current name equals this stack's older name, that name belongs to the
      // other stack.
      if (other.name != name && PrivateNetworkName(other.name) == legacy) return current;
    }
  }
  auto st = store->Get(name);
  if (!st) return current;
  bool namesLegacy = Contains(st->compose, legacy) || Contains(st->director, legacy);
  // The older name stays only while the stack's files mention it and the compose text does not yet
  // mention the current one.
  if (namesLegacy && !Contains(st->compose, current)) return legacy;
  return current;
}

}  // namespace quorl::install
