/*
 * Keeps header lines as a vector of name/value pairs and scans it linearly with EqualFold on each
 * call, so Get and Values see lines in insertion order and Set keeps the position of the first
 * matching line.
 */
#include "http/headers.h"

#include <algorithm>

namespace quorl::http {

namespace {
// Only ASCII A to Z are folded; other bytes, including those above 127, must match exactly,
// whatever the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  // Folding maps one byte to one byte, so strings of different lengths can never be equal.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

void Headers::Add(std::string_view name, std::string_view value) {
  lines_.emplace_back(std::string(name), std::string(value));
}

void Headers::Set(std::string_view name, std::string_view value) {
  auto it = std::find_if(lines_.begin(), lines_.end(),
                         [&](const Line& l) { return EqualFold(l.first, name); });
  if (it == lines_.end()) {
    Add(name, value);
    return;
  }
  // Only the value is replaced: the name keeps its earlier spelling, so Set("content-type", …)
  // over "Content-Type" still sends "Content-Type".
  it->second = std::string(value);
  // The kept line is the first match, so nothing before it is removed and it still sits at that
  // address when the predicate reaches it.
  std::erase_if(lines_,
                [&, keep = &*it](const Line& l) { return &l != keep && EqualFold(l.first, name); });
}

void Headers::Del(std::string_view name) {
  std::erase_if(lines_, [&](const Line& l) { return EqualFold(l.first, name); });
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& l : lines_) {
    if (EqualFold(l.first, name)) return l.second;
  }
  // An absent header and an empty value both give ""; Has tells them apart.
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& l : lines_) {
    if (EqualFold(l.first, name)) out.push_back(l.second);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(lines_.begin(), lines_.end(),
                     [&](const Line& l) { return EqualFold(l.first, name); });
}

}  // namespace quorl::http
