// URL helpers for the HTTP layer: query strings with repeated members, and
// percent-decoding of paths and query members. Pure functions and a value
// type; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorl::http {

// A parsed query string ("a=1&a=2&b"): members in order, repeats kept.
class Query {
 public:
  using Member = std::pair<std::string, std::string>;

  // Parses a raw query (without "?"). Members that do not decode are skipped,
  // as are empty members ("a=1&&b=2" has two members).
  static Query Parse(std::string_view raw);

  // The first value of key, or "" when absent.
  std::string Get(std::string_view key) const;
  std::vector<std::string> Values(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Add(std::string key, std::string value);
  void Set(std::string key, std::string value);
  void Del(std::string_view key);

  // The encoded form, members sorted by key (stable for repeats).
  std::string Encode() const;
  const std::vector<Member>& Members() const { return members_; }

 private:
  std::vector<Member> members_;
};

// Decodes %XX escapes; with plusIsSpace (query members) "+" becomes a blank.
// Empty optional when an escape is malformed.
std::optional<std::string> Unescape(std::string_view s, bool plusIsSpace);

// Escapes s for use as a query member ("a b" -> "a+b").
std::string QueryEscape(std::string_view s);
// Escapes s for use as one path segment ("a/b c" -> "a%2Fb%20c").
std::string PathEscape(std::string_view s);

}  // namespace quorl::http
