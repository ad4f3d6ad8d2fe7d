#include "install/secrets_file.h"

#include <fmt/format.h>

#include "base/text.h"

namespace quorl::install {
namespace {

// Bytes a URL path segment may carry as they are.
bool segmentSafe(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string SecretsPath(std::string_view dataRoot, std::string_view dataFolder) {
  std::string escaped;
  for (unsigned char c : CleanPath(dataFolder)) {
    if (segmentSafe(c)) {
      escaped += static_cast<char>(c);
    } else {
      escaped += fmt::format("%{:02X}", c);
    }
  }
  return JoinPath(dataRoot, "secrets", escaped + ".env");
}

}  // namespace quorl::install
