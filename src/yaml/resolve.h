// Internal to the yaml module: how plain scalar text resolves to a type under
// YAML 1.2 (core schema) and YAML 1.1, and whether a text may be written
// plain at all. Pure functions; any thread.
#pragma once

#include <string_view>

namespace quorl::yaml {

// The tag ("!!null", "!!bool", "!!int", "!!float" or "!!str") that plain text
// resolves to under the YAML 1.2 core schema.
std::string_view Resolve12(std::string_view s);
// The tag plain text resolves to under YAML 1.1 (also "!!merge",
// "!!timestamp" and "!!value"), "!!str" when it is a string there.
std::string_view Resolve11(std::string_view s);
// True when plain text would read as something other than a string under
// YAML 1.2 or YAML 1.1.
bool AmbiguousAsPlain(std::string_view s);
// True when s can be written as a plain scalar without changing its text:
// no indicator at the start, no ": " or " #", no blanks at either end, no
// line breaks or non-printable characters; in flow context also no flow
// indicators.
bool PlainSafe(std::string_view s, bool flow);
// True when s can be written single-quoted on one line.
bool SingleQuoteSafe(std::string_view s);
// True when every character is printable in YAML (tab allowed); line feeds
// are allowed when allowNewline.
bool Printable(std::string_view s, bool allowNewline);
// True when s is valid UTF-8.
bool ValidUtf8(std::string_view s);

}  // namespace quorl::yaml
