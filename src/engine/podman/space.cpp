// The free-space check before image pulls.
#include <sys/statvfs.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/podman/backend.h"
#include "engine/podman/notice.h"

namespace quorl::podman {

// Free space for an unprivileged writer is the available blocks times the fragment size, e.g.
// 1,000,000 blocks of 4096 bytes give 4,096,000,000. A failing statvfs becomes an errno error
// naming the path.
Result<std::uint64_t> freeBytes(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::unexpected(ErrnoError("statfs " + path));
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

// A transport error is passed on as it is. A non-200 status, malformed JSON, a missing
// store.graphRoot, or one that is not a non-empty string all end in the same no-graphRoot error.
Result<std::string> Backend::graphRoot(const ContextPtr& ctx) const {
  auto resp = http_.Do(ctx, "GET", "info");
  if (!resp) return std::unexpected(resp.error());
  Error noRoot("libpod info: no graphRoot");
  if (resp->status != 200) return std::unexpected(noRoot);
  try {
    auto doc = nlohmann::json::parse(resp->body);
    const auto& root = doc.at("store").at("graphRoot");
    if (root.is_string() && !root.get<std::string>().empty()) return root.get<std::string>();
  } catch (const nlohmann::json::exception&) {
  }
  return std::unexpected(noRoot);
}

// Best effort: an image whose size lookup fails or is not positive adds nothing. When no size,
// graph root or free-space figure is known, the check passes without a word.
quorl::Status Backend::checkPullSpace(const ContextPtr& ctx, Writer& w,
                                      const std::vector<std::string>& images, bool strict) const {
  std::int64_t total = 0;
  if (deps_.imageSize) {
    for (const auto& ref : images) {
      auto size =
          deps_.imageSize(Context::WithTimeout(ctx, std::chrono::seconds(5), clock()), ref);
      if (size && size->bytes > 0) total += size->bytes;
    }
  }
  if (total <= 0) return {};
  auto root = graphRoot(ctx);
  if (!root) return {};
  auto free = deps_.freeSpace ? deps_.freeSpace(*root) : freeBytes(*root);
  if (!free) return {};
  auto need = static_cast<std::uint64_t>(total);
  auto freeText = humanBytes(static_cast<std::int64_t>(std::min<std::uint64_t>(*free, INT64_MAX)));
  // Only a strict check fails here; a non-strict check that is short falls through to the warning
  // below, whose first test catches it.
  if (*free < need && strict) {
    (void)w.Write(fmt::format(
        "\n[error] not enough space: the images download as {} and only {} is free on {} -- "
        "free some space (Maintenance > Prune removes images nothing uses) and try again\n",
        humanBytes(total), freeText, *root));
    return Fail("not enough space for the images");
  }
  // free / 3 < need is free < 3 * need without overflow.
  if (*free < need || *free / 3 < need) {
    (void)w.Write(fmt::format(
        "[warn] the images download as {} and grow when unpacked; only {} is free on {}\n",
        humanBytes(total), freeText, *root));
  }
  return {};
}

}  // namespace quorl::podman
