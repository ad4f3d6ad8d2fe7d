/*
 * Percent-encodes and decodes URL text, and keeps a query string as an ordered list of key/value
 * pairs. Parse splits raw text on '&' and then on the first '=', and decodes each side with
 * Unescape with '+' read as a blank. Encode reverses this through QueryEscape after a stable sort
 * by key. Get, Values, Has and Del scan the list linearly and compare keys byte for byte.
 */
#include "http/url.h"

#include <algorithm>

namespace quorl::http {

namespace {

// Gives the value of one hex digit in either case, or -1, which Unescape treats as a malformed
// escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// With query set, a blank becomes '+'. Every other byte outside the unreserved set becomes %XX in
// uppercase, built from the high and low nibbles, so '/' (0x2F) gives "%2F" and byte 0xFF gives
// "%FF".
std::string escape(std::string_view s, bool query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (unreserved(c)) {
      out += c;
    } else if (query && c == ' ') {
      out += '+';
    } else {
      auto u = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> Unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two characters must follow '%'. In "a%4" the '%' is at i = 1, and 1 + 2 is not below the
      // size 3, so the whole input fails.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) { return escape(s, true); }
std::string PathEscape(std::string_view s) { return escape(s, false); }

Query Query::Parse(std::string_view raw) {
  Query q;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view member = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (member.empty()) continue;
    auto eq = member.find('=');
    std::string_view key = member.substr(0, eq);
    // A member without '=', such as "b", keeps its key with an empty value.
    std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : member.substr(eq + 1);
    auto k = Unescape(key, true);
    auto v = Unescape(value, true);
    // Only the member with a bad escape is dropped; the rest of the query is kept.
    if (!k || !v) continue;
    q.members_.emplace_back(std::move(*k), std::move(*v));
  }
  return q;
}

std::string Query::Get(std::string_view key) const {
  for (const auto& m : members_) {
    if (m.first == key) return m.second;
  }
  return {};
}

std::vector<std::string> Query::Values(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& m : members_) {
    if (m.first == key) out.push_back(m.second);
  }
  return out;
}

bool Query::Has(std::string_view key) const {
  return std::any_of(members_.begin(), members_.end(),
                     [&](const Member& m) { return m.first == key; });
}

void Query::Add(std::string key, std::string value) {
  members_.emplace_back(std::move(key), std::move(value));
}

// Removes every member with this key and appends one, so the key moves to the end of Members().
void Query::Set(std::string key, std::string value) {
  Del(key);
  Add(std::move(key), std::move(value));
}

void Query::Del(std::string_view key) {
  std::erase_if(members_, [&](const Member& m) { return m.first == key; });
}

std::string Query::Encode() const {
  // Sorts a copy so that Members() keeps its order, and stable_sort keeps repeats of a key in
  // insertion order. '=' is written even for an empty value, so "b" encodes as "b=".
  std::vector<Member> sorted = members_;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Member& a, const Member& b) { return a.first < b.first; });
  std::string out;
  for (const auto& m : sorted) {
    if (!out.empty()) out += '&';
    out += QueryEscape(m.first);
    out += '=';
    out += QueryEscape(m.second);
  }
  return out;
}

}  // namespace quorl::http
