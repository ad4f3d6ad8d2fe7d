/*
 * Reads a stack's engine and stopped flag from its state record, and turns .env text into a
 * name-to-value map. ParseEnv walks the text line by line, trims each name and value with
 * TrimSpaceUnicode, and passes each value through EnvValue, which strips one pair of matching
 * quotes.
 */
#include "stack/stack.h"

#include "stack/utf8.h"

namespace quorl::stack {

std::string Stack::EngineName() const { return state ? state->engine : std::string(); }

bool Stack::LeftStopped() const { return state && state->desired_state == "stopped"; }

std::map<std::string, std::string> Stack::EnvMap() const { return ParseEnv(env); }

std::string EnvValue(std::string_view raw) {
  // A value needs at least two characters and matching first and last quotes to be unquoted; a
  // lone quote or mismatched ends such as 'a" are returned as written.
  if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
    char q = raw.front();
    std::string_view inner = raw.substr(1, raw.size() - 2);
    if (q == '\'') return std::string(inner);
    // The page writes an inner double quote as \"; nothing else is escaped.
    std::string out;
    out.reserve(inner.size());
    for (std::size_t i = 0; i < inner.size(); ++i) {
      // Only a backslash directly before a double quote is dropped. A backslash before any other
      // character, or at the very end, is kept with what follows it.
      if (inner[i] == '\\' && i + 1 < inner.size() && inner[i + 1] == '"') ++i;
      out.push_back(inner[i]);
    }
    return out;
  }
  return std::string(raw);
}

std::map<std::string, std::string> ParseEnv(std::string_view text) {
  std::map<std::string, std::string> out;
  for (;;) {
    std::size_t nl = text.find('\n');
    std::string_view line = TrimSpaceUnicode(text.substr(0, nl));
    if (!line.empty() && line.front() != '#') {
      std::size_t eq = line.find('=');
      // eq == 0 means an empty name, as in "=x", so the line is skipped. Assigning through
      // operator[] lets a later line replace an earlier one with the same name.
      if (eq != std::string_view::npos && eq != 0) {
        out[std::string(TrimSpaceUnicode(line.substr(0, eq)))] =
            EnvValue(TrimSpaceUnicode(line.substr(eq + 1)));
      }
    }
    // The last line is handled above before the loop ends, so text without a final newline still
    // yields its last pair.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace quorl::stack
