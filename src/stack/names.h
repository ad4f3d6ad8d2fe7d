// Stack names: the patterns a stack name and a display name must match, and the
// slug that turns free text into a stack name. Allocation of free names and the
// stored order of the list are operations of stack::Manager (manager.h).
// Pure functions over immutable compiled patterns; any thread may call them.
#pragma once

#include <string>
#include <string_view>

namespace quorl::stack {

// True when name matches ^[a-zA-Z0-9_-]+$ over the whole text and does not
// begin with "-": one or more ASCII letters, digits, "_" or "-" (no dots,
// slashes, blanks or newlines). A stack name is its directory name and a
// command-line argument of the engines (a project or network name), so every
// path or command built from one is checked with this first; a leading "-"
// would read as an option.
bool ValidName(std::string_view name);

// The rule an invalid name breaks, in words for a log line; "" for a valid one.
std::string NameRuleBroken(std::string_view name);

// True when name matches ^[\p{L}\p{N}][\p{L}\p{N} ._-]{0,63}$: 1 to 64 code
// points, a letter or number of any script first, then letters, numbers,
// blanks, ".", "_" or "-".
bool ValidDisplayName(std::string_view name);

// A lower-case stack name made from free text: surrounding white space is
// trimmed, the text lower-cased, "a"-"z" and "0"-"9" kept and every run of other
// code points (non-ASCII letters too) turned into one "-", with "-" trimmed from
// both ends. Returns fallback unchanged when nothing is left.
// Slug("  Café Bar ", "x") == "caf-bar"; Slug("!!!", "x") == "x".
std::string Slug(std::string_view text, std::string_view fallback);

// One entry of a reorder of the stack list: the stack and its group.
struct OrderItem {
  std::string name;
  std::string group;

  bool operator==(const OrderItem&) const = default;
};

}  // namespace quorl::stack
