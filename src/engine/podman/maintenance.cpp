/*
 * Gathers the podman engine's host clean-up data. DiskUsage runs four podman listings at once and
 * folds their JSON into rows for images, containers and volumes. Prune runs the chosen prune
 * commands one after another into a single transcript and reads the space freed from it.
 * HostMounts lists containers over the libpod API, then inspects each one for absolute host mount
 * sources. The decoding helpers count a missing or mistyped field as zero or empty instead of
 * failing, and nothing is kept between calls.
 */
#include "engine/podman/maintenance.h"

#include <re2/re2.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/text.h"
#include "engine/podman/backend.h"
#include "engine/podman/containers.h"
#include "engine/support.h"
#include "http/url.h"

namespace quorl::podman {

using nlohmann::json;

namespace {

// Built once on first use and shared by every call. The (?i) flag makes the match
// case-insensitive. The capture runs to the end of the line because RE2's dot does not match a
// newline.
const RE2& reclaimedPattern() {
  static const RE2 re(R"((?i)Total reclaimed space:\s*(.+))");
  return re;
}

// A non-array yields no entries and non-object items are skipped. Any field that is missing or not
// a string stays empty, so a bad entry still counts as a container.
std::vector<psEntry> decodePs(const json& list) {
  std::vector<psEntry> out;
  if (!list.is_array()) return out;
  for (const auto& c : list) {
    if (!c.is_object()) continue;
    psEntry e;
    if (auto it = c.find("Names"); it != c.end() && it->is_array()) {
      for (const auto& n : *it) {
        if (n.is_string()) e.names.push_back(n.get<std::string>());
      }
    }
    if (auto it = c.find("Id"); it != c.end() && it->is_string()) e.id = it->get<std::string>();
    if (auto it = c.find("State"); it != c.end() && it->is_string()) {
      e.state = it->get<std::string>();
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Missing or non-numeric keys read as 0. Floats are truncated toward zero, so 1.9 gives 1.
std::int64_t intOf(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0;
  return it->is_number_float() ? static_cast<std::int64_t>(it->get<double>())
                               : it->get<std::int64_t>();
}

std::size_t countOf(const json& list) { return list.is_array() ? list.size() : 0; }

}  // namespace

// On a failed command or unparsable output, target keeps whatever it held before; DiskUsage's
// listings start as null JSON in that case.
Status listJSON(hostexec::Runner& runner, const ContextPtr& ctx, json& target,
                const std::vector<std::string>& args) {
  auto out = runner.Output(ctx, "podman", args);
  if (!out.ok()) return std::unexpected(out.status.error());
  try {
    target = json::parse(out.data);
  } catch (const json::exception& e) {
    return Fail(e.what());
  }
  return {};
}

std::vector<std::string> externalNames(const std::vector<psEntry>& containers) {
  std::vector<std::string> out;
  for (const auto& c : containers) {
    // The match ignores case, so "Storage" and "STORAGE" count too.
    if (!EqualFold(c.state, "storage")) continue;
    if (!c.names.empty() && !c.names.front().empty()) {
      out.push_back(c.names.front());
    } else {
      // An id shorter than 12 characters is kept whole, because substr stops at the end.
      out.push_back(c.id.substr(0, 12));
    }
  }
  return out;
}

std::string reclaimedText(const std::string& output) {
  re2::StringPiece input(output);
  std::string found;
  std::string text;
  // Each match consumes input, so later lines win. For "1.2GB" then "0B", the 0B is skipped and
  // the result is "1.2GB".
  while (RE2::FindAndConsume(&input, reclaimedPattern(), &text)) {
    auto t = std::string(TrimSpace(text));
    if (!t.empty() && t != "0B") found = text;
  }
  return found;
}

Result<std::vector<engine::DiskRow>> Backend::DiskUsage(const ContextPtr& ctx) {
  json images, containers, volumes, unused;
  quorl::Status imagesOk;
  {
    // Each listing writes only its own result; all four end before any is read.
    hostexec::Runner& r = runner();
    // The braces around the four jthreads make them join at the closing brace, before any result
    // is read.
    std::jthread a([&] { imagesOk = listJSON(r, ctx, images, {"images", "--format", "json"}); });
    std::jthread b([&] {
      (void)listJSON(r, ctx, containers, {"ps", "-a", "--external", "--format", "json"});
    });
    std::jthread c([&] { (void)listJSON(r, ctx, volumes, {"volume", "ls", "--format", "json"}); });
    std::jthread d([&] {
      (void)listJSON(r, ctx, unused,
                     {"volume", "ls", "--filter", "dangling=true", "--format", "json"});
    });
  }
  // Only the image listing can fail the call. A failed ps or volume listing leaves its JSON null,
  // which counts as no rows.
  if (!imagesOk) return WrapFail("podman images", imagesOk.error());

  engine::DiskRow img;
  img.type = "Images";
  std::int64_t total = 0, reclaimable = 0;
  if (images.is_array()) {
    for (const auto& i : images) {
      if (!i.is_object()) continue;
      ++img.total;
      auto size = intOf(i, "Size");
      total += size;
      // An image used by at least one container is active; the others are counted as reclaimable.
      if (intOf(i, "Containers") >= 1) {
        ++img.active;
      } else {
        reclaimable += size;
      }
    }
  }
  img.size = engine::HumanBytes(total);
  img.reclaimable = engine::HumanBytes(reclaimable);
  // Integer percent, rounded down: 400MB reclaimable of 1.0GB total gives 40. The percent is
  // skipped when total is 0, which avoids dividing by zero.
  if (total > 0) img.reclaimable += fmt::format(" ({}%)", reclaimable * 100 / total);
  img.rawReclaimable = reclaimable;
  auto ps = decodePs(containers);
  auto external = externalNames(ps);
  if (!external.empty()) {
    // Shows at most four names and adds "and N more" for the rest. With five names the note ends
    // "ext4 and 1 more".
    std::vector<std::string> first(external.begin(),
                                   external.begin() + std::min<std::size_t>(4, external.size()));
    std::string more =
        external.size() > 4 ? fmt::format(" and {} more", external.size() - 4) : std::string();
    img.note = fmt::format(
        "Held by {} external container{}, which prune leaves alone: {}{} (appjail-* are "
        "appjail jails' image sources; *-working-container are buildah builds in progress or "
        "leftovers)",
        external.size(), external.size() == 1 ? "" : "s", Join(first, ", "), more);
  }

  engine::DiskRow ctr;
  ctr.type = "Containers";
  ctr.size = "-";
  for (const auto& c : ps) {
    // Storage-only containers appear in the Images note, not in this row.
    if (EqualFold(c.state, "storage")) continue;
    ++ctr.total;
    if (EqualFold(c.state, "running")) ++ctr.active;
  }
  // Any state other than running, such as exited or created, counts as stopped.
  ctr.rawReclaimable = ctr.total - ctr.active;
  ctr.reclaimable = fmt::format("{} stopped", ctr.rawReclaimable);

  engine::DiskRow vol;
  vol.type = "Local Volumes";
  vol.size = "-";
  vol.total = static_cast<std::int64_t>(countOf(volumes));
  auto dangling = static_cast<std::int64_t>(countOf(unused));
  // For example, two volumes with one dangling give one active.
  vol.active = vol.total - dangling;
  vol.reclaimable = fmt::format("{} unused", dangling);
  vol.rawReclaimable = dangling;
  return std::vector<engine::DiskRow>{img, ctr, vol};
}

engine::PruneCapabilities Backend::PruneCapabilities() {
  return {.containers = true,
          .images = true,
          .allImages = true,
          .volumes = true,
          .networks = true,
          .build = true};
}

Result<engine::PruneReport> Backend::Prune(const ContextPtr& ctx,
                                           const engine::PruneOptions& opts) {
  std::string buf;
  // A failed command adds a [warn] line and the next command still runs, so Prune itself never
  // fails.
  auto run = [&](std::vector<std::string> args) {
    buf += fmt::format("$ podman {}\n", Join(args, " "));
    auto out = runner().CombinedOutput(ctx, "podman", args);
    buf += out.data;
    if (!out.ok()) buf += fmt::format("[warn] {}\n", out.status.error().message());
    buf += "\n";
  };
  if (opts.containers) run({"container", "prune", "-f"});
  // allImages overrides images, so only one image prune runs.
  if (opts.allImages) {
    run({"image", "prune", "-a", "-f"});
  } else if (opts.images) {
    run({"image", "prune", "-f"});
  }
  if (opts.networks) run({"network", "prune", "-f"});
  if (opts.build) run({"system", "prune", "--build", "-f"});
  if (opts.volumes) run({"volume", "prune", "-f"});
  // The reclaimed text is read from the whole transcript, which gives the last non-zero figure
  // across every command run.
  return engine::PruneReport{.reclaimed = reclaimedText(buf), .output = std::move(buf)};
}

// The paths of one container's mounts whose source is an absolute host path,
// cleaned. A container that is gone answers kNotFound.
Result<std::vector<std::string>> containerMounts(const Backend& b, const ContextPtr& ctx,
                                                 const std::string& id) {
  QUORL_ASSIGN_OR_RETURN(auto doc, inspectContainer(b, ctx, id));
  std::vector<std::string> out;
  try {
    auto it = doc.find("Mounts");
    if (it != doc.end() && it->is_array()) {
      for (const auto& m : *it) {
        if (!m.is_object()) continue;
        // value() throws if Source is present but not a string; the catch below turns that into a
        // failure.
        auto src = m.value("Source", std::string());
        if (src.starts_with("/")) out.push_back(CleanPath(src));
      }
    }
  } catch (const json::exception& e) {
    return Fail(e.what());
  }
  return out;
}

Result<std::vector<std::string>> Backend::HostMounts(const ContextPtr& ctx) {
  http::Query q;
  q.Set("all", "true");
  // all=true includes stopped containers, so their mounts count as well.
  auto resp = http_.Do(ctx, "GET", "containers/json", q);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200) {
    return Failf("libpod containers/json: unexpected status {}", statusLine(resp->status));
  }
  std::vector<std::string> ids;
  try {
    auto list = json::parse(resp->body);
    if (list.is_array()) {
      for (const auto& c : list) {
        // An entry without an Id still adds an empty id that gets inspected.
        if (c.is_object()) ids.push_back(c.value("Id", std::string()));
      }
    }
  } catch (const json::exception& e) {
    return Fail(e.what());
  }
  std::vector<std::string> out;
  for (const auto& id : ids) {
    auto mounts = containerMounts(*this, ctx, id);
    // A container removed between the list and its inspect mounts nothing
    // any more; any other failure leaves what is in use unknown.
    if (!mounts && mounts.error().kind() == ErrorKind::kNotFound) continue;
    // Results are not deduplicated, so two containers that mount the same path list it twice.
    if (!mounts) return std::unexpected(mounts.error());
    out.insert(out.end(), mounts->begin(), mounts->end());
  }
  return out;
}

}  // namespace quorl::podman
