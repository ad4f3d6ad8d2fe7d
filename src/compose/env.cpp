/*
 * Expands $NAME and ${NAME...} references against an Env map, and builds the RE2 patterns that
 * other compose code uses to find references, MAC addresses and named-volume sources. ExpandEnv
 * scans left to right and classifies each '$' by the character after it. It hands the reference
 * body to resolve, which applies the ":-" and "-" default rules. Each pattern is compiled once as
 * a function-local static and returned by reference. referencesAny walks the ReferencePattern
 * matches and skips references whose operator supplies a fallback.
 */
#include "compose/env.h"

#include <re2/re2.h>

namespace quorl::compose {

namespace {

// A special character or digit makes a one-character name, so "$12" gives the value of "1"
// followed by a literal "2".
bool isSpecialRef(char c) {
  switch (c) {
    case '*':
    case '#':
    case '$':
    case '!':
    case '?':
    case '-':
    case '@':
      return true;
    default:
      return c >= '0' && c <= '9';
  }
}

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// ":-" is checked before "-" so that "A:-x" splits at the colon. With env {A:""}, "A:-x" gives "x"
// but "A-x" gives "". An unknown name without an operator gives an empty string.
std::string resolve(std::string_view ref, const Env& env) {
  if (auto pos = ref.find(":-"); pos != std::string_view::npos) {
    auto it = env.find(std::string(ref.substr(0, pos)));
    if (it != env.end() && !it->second.empty()) return it->second;
    return std::string(ref.substr(pos + 2));
  }
  if (auto pos = ref.find('-'); pos != std::string_view::npos) {
    auto it = env.find(std::string(ref.substr(0, pos)));
    if (it != env.end()) return it->second;
    return std::string(ref.substr(pos + 1));
  }
  auto it = env.find(std::string(ref));
  return it != env.end() ? it->second : std::string();
}

}  // namespace

std::string ExpandEnv(std::string_view text, const Env& env) {
  // A text without '$' is copied as it is, without scanning.
  if (text.find('$') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    // A '$' that is the last character is kept literally.
    if (c != '$' || i + 1 == text.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    char next = text[i + 1];
    if (next == '{') {
      // "${#}" or "${1}" is taken as a one-character name only when the closing brace follows at
      // once.
      if (i + 3 < text.size() && isSpecialRef(text[i + 2]) && text[i + 3] == '}') {
        out += resolve(text.substr(i + 2, 1), env);
        i += 4;
        continue;
      }
      // The body runs to the first '}', so a default cannot hold a '}'. The default is inserted as
      // written and is not expanded again.
      size_t close = text.find('}', i + 2);
      if (close == std::string_view::npos) {
        i += 2;  // an unterminated "${" loses only those two characters
        continue;
      }
      if (close == i + 2) {
        i += 3;  // "${}" disappears
        continue;
      }
      out += resolve(text.substr(i + 2, close - (i + 2)), env);
      i = close + 1;
      continue;
    }
    if (isSpecialRef(next)) {
      out += resolve(text.substr(i + 1, 1), env);
      i += 2;
      continue;
    }
    if (isNameChar(next)) {
      size_t end = i + 1;
      while (end < text.size() && isNameChar(text[end])) ++end;
      out += resolve(text.substr(i + 1, end - (i + 1)), env);
      i = end;
      continue;
    }
    // A '$' followed by anything else, such as "$ " or "$%", stays literally.
    out.push_back('$');
    ++i;
  }
  return out;
}

const re2::RE2& ReferencePattern() {
  static const re2::RE2 re(
      R"(\$(?:\{([A-Za-z_][A-Za-z0-9_]*)(:?[-+?][^}]*)?\}|([A-Za-z_][A-Za-z0-9_]*)))");
  return re;
}

const re2::RE2& ExactReferencePattern() {
  static const re2::RE2 re(R"(^\$(?:\{([A-Za-z_][A-Za-z0-9_]*)\}|([A-Za-z_][A-Za-z0-9_]*))$)");
  return re;
}

const re2::RE2& MacPattern() {
  static const re2::RE2 re(R"(^([0-9a-fA-F]{2}[:-]){5}[0-9a-fA-F]{2}$)");
  return re;
}

const re2::RE2& NamedVolumePattern() {
  static const re2::RE2 re(R"(^[a-zA-Z0-9][a-zA-Z0-9_.-]*$)");
  return re;
}

// With vars {"X"}, "${X:-d}" alone gives false, while "a-${X-d}" gives true.
bool referencesAny(std::string_view text, const std::vector<std::string>& vars) {
  re2::StringPiece input(text.data(), text.size());
  std::string braced, op, bare;
  while (re2::RE2::FindAndConsume(&input, ReferencePattern(), &braced, &op, &bare)) {
    // Group 1 holds a braced name and group 3 a bare one, depending on which form matched.
    const std::string& name = braced.empty() ? bare : braced;
    if (op.starts_with(":-") || op.starts_with(":+")) continue;
    for (const auto& v : vars) {
      if (v == name) return true;
    }
  }
  return false;
}

}  // namespace quorl::compose
