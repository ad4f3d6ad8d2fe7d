// Variable references in compose documents: the one expander of $NAME and
// ${NAME...} references, the patterns that recognise references and other
// values, and PassEnv, the edit that hands variables of the stack's
// environment file to a service. Plain functions without shared state; any
// thread may call them.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace re2 {
class RE2;
}

namespace quorl::compose {

// A stack's environment: variable name to value (normally its .env file).
using Env = std::map<std::string, std::string>;

// Replaces every variable reference in text by its value from env, the way a
// compose file's references are resolved: $NAME, ${NAME}, ${NAME:-default}
// (default when unset or empty), ${NAME-default} (default when unset). Any
// other operator is looked up as part of the name. Defaults are not expanded
// again; malformed references degrade instead of failing. Never fails.
std::string ExpandEnv(std::string_view text, const Env& env);

// Makes the service (empty name: the first one) receive each named variable
// from the environment file by adding NAME=${NAME} to a list `environment`
// (or NAME: ${NAME} to a mapping one), skipping names it already sets.
// Returns the re-encoded document; errors leave nothing changed.
Result<std::string> PassEnv(std::string_view compose, std::string_view service,
                            const std::vector<std::string>& names);

// Passes CORVANTINE_BANNER into every service whose image (references
// resolved from env) is one of the maker's; a text without services comes
// back unchanged.
Result<std::string> BannerCompose(std::string_view compose, const Env& env);

// One variable reference anywhere in a text: group 1 the braced name, group 2
// the operator with its word, group 3 the bare name.
const re2::RE2& ReferencePattern();
// A text that is exactly one reference without operator: group 1 or 2 is the
// name.
const re2::RE2& ExactReferencePattern();
// Six hexadecimal pairs joined by ":" or "-".
const re2::RE2& MacPattern();
// A named-volume source of a short volume entry.
const re2::RE2& NamedVolumePattern();

// True when text holds a reference to one of vars that does not fall back to
// something else (${X:-d} and ${X:+w} do not count; $X, ${X}, ${X-d}, ${X?e}
// do).
bool referencesAny(std::string_view text, const std::vector<std::string>& vars);

}  // namespace quorl::compose
