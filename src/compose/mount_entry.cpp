/*
 * Builds and reads short volume entries of the form source:dest[:opt1,opt2], and turns paths into
 * folder names. mountEntry refuses a ":" in the source or destination and passes each option
 * through checkOptionText, which refuses ":" and ","; this keeps the entry splittable on those
 * separators. mountDest reads the destination field back. SubfolderName lowercases the last path
 * component and turns every other character into "-".
 */
#include "compose/mount_entry.h"

#include "base/text.h"

#include "compose/mounts.h"
#include "compose/util.h"

namespace quorl::compose {

Status checkOptionText(std::string_view option) {
  if (option.find_first_of(":,") != std::string_view::npos) {
    return Fail("mount option " + q(option) +
                    " cannot hold \":\" or \",\": a short volume entry would split it",
                ErrorKind::kInvalid);
  }
  return Ok();
}

Result<std::string> mountEntry(std::string_view source, std::string_view dest,
                               const std::vector<std::string>& options,
                               std::string_view sourceLabel) {
  if (source.find(':') != std::string_view::npos) {
    return Fail(std::string(sourceLabel) + " " + q(source) +
                    " contains \":\", which a short volume entry cannot hold",
                ErrorKind::kInvalid);
  }
  if (dest.find(':') != std::string_view::npos) {
    return Fail(
        "container path " + q(dest) + " contains \":\", which a short volume entry cannot hold",
        ErrorKind::kInvalid);
  }
  // For example, source /srv/a, dest /a and options {ro, z} give "/srv/a:/a:ro,z"; with no options
  // the result is "/srv/a:/a".
  std::string entry = std::string(source) + ":" + std::string(dest);
  for (size_t i = 0; i < options.size(); ++i) {
    QUORL_RETURN_IF_ERROR(checkOptionText(options[i]));
    // The first option follows a ":", and each later one follows a ",".
    entry += i == 0 ? ":" : ",";
    entry += options[i];
  }
  return entry;
}

std::string mountDest(std::string_view entry) {
  auto parts = SplitN(entry, ":", 3);
  // An entry without ":" yields a single field and so an empty destination.
  return parts.size() >= 2 ? parts[1] : std::string();
}

}  // namespace quorl::compose

// Declared in compose/mounts.h.
namespace quorl::compose {

// For example, "/srv/My App/" loses its trailing slash, keeps "My App" and gives "my-app". An
// empty path, or one made only of slashes, gives "".
std::string SubfolderName(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path = path.substr(slash + 1);
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    unsigned char c = path[i];
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (c >= 0x80) {
      // One "-" per non-ASCII character, not per byte of it.
      size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      // The lead byte gives the sequence length (0xC3 of "é" means 2). Only the continuation bytes
      // (10xxxxxx) that follow are skipped, so a cut-short sequence never swallows the next ASCII
      // character.
      size_t j = 1;
      while (j < len && i + j < path.size() &&
             (static_cast<unsigned char>(path[i + j]) & 0xC0) == 0x80) {
        ++j;
      }
      // The step is j - 1 because the for loop adds the last 1.
      i += j - 1;
      out.push_back('-');
    } else {
      // Space and other ASCII punctuation also become "-", so "app.v2" gives "app-v2".
      out.push_back('-');
    }
  }
  return out;
}

}  // namespace quorl::compose
