/*
 * Turns source names into ids and checks ids, adding a "reorder" and NUL-byte check on top of
 * catalog::ValidSourceID.
 */
#include "daemon/catalog_ids.h"

#include "catalog/urls.h"

namespace quorl::daemon {

std::string slugify(std::string_view name) {
  std::string out;
  bool pendingDash = false;
  for (char c : name) {
    // Only ASCII A-Z is lowered; bytes of other characters act as separators.
    char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9')) {
      if (pendingDash) out += '-';
      pendingDash = false;
      out += l;
    } else if (!out.empty()) {
      pendingDash = true;
    }
  }
  return out;
}

bool validSourceID(std::string_view id) {
  if (id == "reorder" || id.find('\0') != std::string_view::npos) return false;
  return catalog::ValidSourceID(id);
}

}  // namespace quorl::daemon
