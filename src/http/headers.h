// Headers: the header lines of a request or a response, kept in arrival order
// with every repeated line. Lookup ignores the case of names; names keep the
// spelling they were set with. A plain value type: copy it freely, but one
// Headers object is not safe for concurrent changes.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorl::http {

class Headers {
 public:
  using Line = std::pair<std::string, std::string>;

  // Appends a line, keeping any earlier lines of that name.
  void Add(std::string_view name, std::string_view value);
  // Replaces every line of that name with one line.
  void Set(std::string_view name, std::string_view value);
  // Removes every line of that name.
  void Del(std::string_view name);

  // The first value of that name, or "" when there is none.
  std::string Get(std::string_view name) const;
  // Every value of that name, in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  // All lines in order.
  const std::vector<Line>& Lines() const { return lines_; }
  bool empty() const { return lines_.empty(); }

 private:
  std::vector<Line> lines_;
};

// ASCII case-insensitive equality, for header names and tokens.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace quorl::http
