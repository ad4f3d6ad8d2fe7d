// Internal to the manifest module: the strict reader of the x-quorl section.
// A value of the wrong kind (a list where a text belongs, a text where an
// integer belongs) is an error naming where it stands; absent and null values
// give the empty value of their type; unknown keys are ignored.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"
#include "manifest/manifest.h"
#include "yaml/node.h"

namespace quorl::manifest::internal {

// Reads the section (a tree without aliases or merge keys, see
// yaml::CloneResolved; null for a key without value) into m's public fields
// and appjail. Errors read "line 12: variables[0].min: ..." (without the
// "decode x-quorl: " the caller adds).
Status DecodeSection(const yaml::NodePtr& section, Manifest& m,
                     std::optional<AppjailBundle>& appjail);

// The text is "true" or "false" in any letter case.
bool IsTrueFalse(std::string_view text);

}  // namespace quorl::manifest::internal
