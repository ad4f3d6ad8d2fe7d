/*
 * Builds the path of a stack's pin file and, after a delete, unlinks it without checking unlink's
 * result.
 */
#include "names/pins.h"

#include <unistd.h>

#include "base/text.h"

namespace quorl::names {

std::string PinPath(std::string_view dataRoot, std::string_view stack) {
  return JoinPath(dataRoot, "secrets", "names-" + std::string(stack) + ".json");
}

void ForgetAfterDelete(std::string_view dataRoot, std::string_view stack) {
  ::unlink(PinPath(dataRoot, stack).c_str());
}

}  // namespace quorl::names
