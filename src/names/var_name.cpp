/*
 * Returns VAR only for text that is exactly "${VAR}", and "" for anything else, including "${}".
 */
#include "names/var_name.h"

namespace quorl::names {

std::string VarName(std::string_view text) {
  if (!text.starts_with("${")) return "";
  text.remove_prefix(2);
  if (!text.ends_with("}")) return "";
  text.remove_suffix(1);
  return std::string(text);
}

}  // namespace quorl::names
