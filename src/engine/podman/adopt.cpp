// Adoption on podman: the containers and compose projects no stack owns, read
// from one container listing, and the plain containers' recorded run commands
// read by inspecting them on a small pool of threads.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/text.h"
#include "engine/podman/backend.h"
#include "engine/podman/containers.h"
#include "engine/podman/labels.h"
#include "http/url.h"

namespace quorl::podman {

using nlohmann::json;

namespace {

// Inspects run at most this many at a time: enough to hide the socket's
// round trips, few enough not to crowd podman's service.
constexpr std::size_t kInspectWorkers = 8;

// Project labels in order of preference; an empty value under the first falls through to the
// second in firstLabel.
constexpr const char* kProjectLabels[] = {kProjectLabel, "com.docker.compose.project"};

// Gives "" when the key is missing or not a string, so unexpected inspect output never throws
// here.
std::string str(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Returns the first non-empty value among keys, in order, or "" if none has one.
std::string firstLabel(const std::map<std::string, std::string>& labels,
                       std::span<const char* const> keys) {
  for (const char* k : keys) {
    auto it = labels.find(k);
    if (it != labels.end() && !it->second.empty()) return it->second;
  }
  return "";
}

std::string label(const std::map<std::string, std::string>& labels, const char* key) {
  auto it = labels.find(key);
  return it == labels.end() ? "" : it->second;
}

// Trims each comma-separated item and drops empty ones: " , " gives an empty list, and " a , b "
// gives two entries.
std::vector<std::string> splitFiles(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& part : Split(text, ",")) {
    std::string item(TrimSpace(part));
    if (!item.empty()) out.push_back(std::move(item));
  }
  return out;
}

// What an inspect tells about a plain container.
struct Inspected {
  std::vector<std::string> createCommand;
  std::vector<engine::MountedVolume> volumes;
};

// Fails on a non-200 status. A body that is not an object yields an empty Inspected, and malformed
// JSON becomes a failure through the caught exception. Only mounts of Type volume are kept, as
// name and destination; bind mounts are dropped.
Result<Inspected> inspect(const Backend& b, const ContextPtr& ctx, const std::string& id) {
  auto resp = b.http().Do(ctx, "GET", "containers/" + http::PathEscape(id) + "/json");
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200) return Failf("inspect: {}", statusLine(resp->status));
  Inspected out;
  try {
    auto doc = json::parse(resp->body);
    if (!doc.is_object()) return out;
    if (auto cfg = doc.find("Config"); cfg != doc.end() && cfg->is_object()) {
      if (auto cc = cfg->find("CreateCommand"); cc != cfg->end() && cc->is_array()) {
        for (const auto& a : *cc) {
          if (a.is_string()) out.createCommand.push_back(a.get<std::string>());
        }
      }
    }
    if (auto ms = doc.find("Mounts"); ms != doc.end() && ms->is_array()) {
      for (const auto& m : *ms) {
        if (!m.is_object() || str(m, "Type") != "volume") continue;
        out.volumes.push_back({str(m, "Name"), str(m, "Destination")});
      }
    }
  } catch (const json::exception& e) {
    return Fail(e.what());
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> createCommand(const Backend& b, const ContextPtr& ctx,
                                               const std::string& id) {
  // Errors pass through unchanged, for example "inspect: 404 Not Found".
  auto got = inspect(b, ctx, id);
  if (!got) return std::unexpected(got.error());
  return std::move(got->createCommand);
}

Result<std::vector<engine::Unmanaged>> Backend::UnmanagedContainers(
    const ContextPtr& ctx, const engine::ManagedTest& managed) {
  auto listed = listAllContainers(*this, ctx);
  if (!listed) return std::unexpected(listed.error());

  std::vector<engine::Unmanaged> plain;
  std::vector<engine::Unmanaged> projects;
  std::map<std::string, std::size_t> projectAt;  // project name -> index in projects
  for (const auto& c : *listed) {
    std::string project = firstLabel(c.labels, kProjectLabels);
    if (project.empty()) {
      // Nameless containers are dropped. managed may be empty; when set, it is asked with the
      // first name and an empty project.
      if (c.names.empty() || (managed && managed(c.names.front(), ""))) continue;
      engine::Unmanaged u;
      u.id = c.id;
      u.name = c.names.front();
      u.image = c.image;
      u.state = c.state;
      plain.push_back(std::move(u));
      continue;
    }
    // The managed test is asked again for every container of a project, not once per project, each
    // time with the project name twice.
    if (managed && managed(project, project)) continue;
    // try_emplace keeps the first index per project, so the first listed container supplies the
    // id, image, labels and starting state; later ones add services and can only raise the state
    // to running.
    auto [it, fresh] = projectAt.try_emplace(project, projects.size());
    if (fresh) {
      engine::Unmanaged u;
      u.id = "project:" + project;
      u.name = project;
      u.image = c.image;
      u.state = c.state;
      u.project = project;
      u.composeFiles = splitFiles(label(c.labels, "com.docker.compose.project.config_files"));
      u.workDir = label(c.labels, "com.docker.compose.project.working_dir");
      u.unit = label(c.labels, "PODMAN_SYSTEMD_UNIT");
      projects.push_back(std::move(u));
    }
    auto& p = projects[it->second];
    if (auto svc = serviceOf(c.labels); !svc.empty()) p.services.push_back(svc);
    if (c.state == "running") p.state = "running";
  }

  // The run commands, read on a bounded pool; a failed inspect leaves the
  // container without one (and so marked as not adoptable).
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // Each worker claims an index with an atomic post-increment, so every plain container is
    // inspected exactly once. Each worker writes only the slot it claimed.
    for (std::size_t i = next++; i < plain.size(); i = next++) {
      if (auto got = inspect(*this, ctx, plain[i].id)) {
        plain[i].runArgs = std::move(got->createCommand);
        plain[i].volumes = std::move(got->volumes);
      }
    }
  };
  {
    // The pool lives in this block so its jthreads join on leaving it, which finishes every
    // inspect before runArgs is read below.
    std::vector<std::jthread> pool;
    // The calling thread counts as one worker, so workers-1 threads are spawned; with no plain
    // containers nothing runs.
    std::size_t workers = std::min(kInspectWorkers, plain.size());
    for (std::size_t i = 1; i < workers; ++i) pool.emplace_back(work);
    if (workers > 0) work();
  }
  for (auto& u : plain) {
    if (u.runArgs.empty()) u.unadoptable = "podman kept no run command for this container";
  }

  for (auto& p : projects) {
    // A missing working folder or an empty file list after splitting makes the project
    // unadoptable, several files are refused with their list, and exactly one file leaves
    // unadoptable empty.
    if (p.workDir.empty() || p.composeFiles.empty()) {
      p.unadoptable = "podman did not record where this project's compose file is";
    } else if (p.composeFiles.size() > 1) {
      p.unadoptable =
          "made from several compose files (" + Join(p.composeFiles, ", ") + "); import takes one";
    }
    // Projects are appended after every plain container, so the result lists plain containers
    // first, in listing order.
    plain.push_back(std::move(p));
  }
  return plain;
}

quorl::Status Backend::RemoveContainer(const ContextPtr& ctx, const std::string& id) {
  // An empty id, or one starting with "-", is refused before podman runs, so something like
  // "--all" is never passed to podman rm as an option.
  if (id.empty() || id.starts_with("-")) {
    return Fail("not a container id: " + id, ErrorKind::kInvalid);
  }
  // -f also removes a running container. On failure the message carries podman's combined output
  // as it was printed.
  auto out = runner().CombinedOutput(ctx, "podman", {"rm", "-f", id});
  if (!out.ok()) {
    return Failf("podman rm -f {}: {}: {}", id, out.status.error().message(), out.data);
  }
  return {};
}

}  // namespace quorl::podman
