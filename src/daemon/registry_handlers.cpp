// The registry look-ups of the tag picker (version trains, the version
// behind a rolling tag, the platforms of a tag) and the "no build for this
// host" refusal of the tag changes.
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "daemon/server.h"
#include "daemon/versions.h"
#include "http/error.h"
#include "http/request.h"
#include "http/response.h"
#include "registry/ref.h"

namespace quorl::daemon {

namespace {

// The upper bound for each registry look-up request. Several registry calls in one handler share
// this one deadline.
constexpr auto kLookupLimit = std::chrono::seconds(20);

// A request without its own context falls back to Background, so the timeout still applies;
// otherwise client cancellation passes through.
ContextPtr lookupContext(http::Request& r) {
  return Context::WithTimeout(r.ctx() ? r.ctx() : Context::Background(), kLookupLimit);
}

// Cancels the look-up context when the handler returns on any path, including the early error
// returns after the context is made.
struct CancelAtEnd {
  ContextPtr c;
  ~CancelAtEnd() { c->Cancel(); }
};

}  // namespace

// Answers nullopt when the catalog has no scheme for the repository or its tag list is empty.
// CachedTrains then receives nullptr.
std::optional<registry::Scheme> Server::schemeFor(std::string_view repository) const {
  auto tags = cat_->TagScheme(repository);
  // An alias map without tags to follow says nothing about the trains.
  if (!tags || tags->tags.empty()) return std::nullopt;
  return registry::Scheme{tags->tags, tags->aliasOf};
}

Result<std::vector<std::string>> Server::platformsOf(const ContextPtr& ctx, std::string_view image,
                                                     std::string_view tag) {
  return versions().registry.CachedPlatforms(ctx, registry::Repo(image), tag);
}

// Refuses nothing (answers "") when the platforms cannot be read or the list is empty. For
// example, platforms "a" and "b" without the host give "img:1 has no build for this host (<host>)
// -- it is built for a, b".
std::string Server::noBuildHere(const ContextPtr& ctx, std::string_view image,
                                std::string_view tag) {
  auto platforms = platformsOf(ctx, image, tag);
  if (!platforms || platforms->empty()) return "";
  auto host = std::string(registry::kHostPlatform);
  if (std::find(platforms->begin(), platforms->end(), host) != platforms->end()) return "";
  return fmt::format("{}:{} has no build for this host ({}) -- it is built for {}", image, tag,
                     host, Join(*platforms, ", "));
}

void Server::handleRegistryVersions(http::ResponseWriter& w, http::Request& r) {
  std::string image = r.query().Get("image");
  if (image.empty()) {
    http::Error(w, "image query param required", 400);
    return;
  }
  ContextPtr ctx = lookupContext(r);
  CancelAtEnd cancel{ctx};
  auto repo = registry::Repo(image);
  auto scheme = schemeFor(repo);
  auto trains = versions().registry.CachedTrains(ctx, repo, scheme ? &*scheme : nullptr);
  if (!trains) {
    // A registry failure is reported as 502, because the upstream failed rather than the request.
    http::Error(w, fmt::format("{}", trains.error()), 502);
    return;
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // ordered_json keeps the trains in the order the map iterates them, each with its version list
  // as given.
  for (const auto& [name, list] : *trains) out[name] = list;
  writeJSON(w, out);
}

void Server::handleRegistryRolling(http::ResponseWriter& w, http::Request& r) {
  std::string image = r.query().Get("image");
  std::string train = r.query().Get("train");
  if (image.empty() || train.empty()) {
    http::Error(w, "image and train query params required", 400);
    return;
  }
  ContextPtr ctx = lookupContext(r);
  CancelAtEnd cancel{ctx};
  // version starts as "", so any step that cannot confirm a match still answers 200 with an empty
  // version.
  nlohmann::ordered_json out = {{"version", ""}};
  auto repo = registry::Repo(image);
  auto scheme = schemeFor(repo);
  auto trains = versions().registry.CachedTrains(ctx, repo, scheme ? &*scheme : nullptr);
  if (!trains) {
    http::Error(w, fmt::format("{}", trains.error()), 502);
    return;
  }
  // The front of a train's list is taken as its newest version.
  if (auto it = trains->find(train); it != trains->end() && !it->second.empty()) {
    const registry::Version& newest = it->second.front();
    // The train name is resolved as a tag and its digest is compared with that of the newest fixed
    // tag. For example, if "latest" and "2.3.1" share a digest, version becomes "2.3.1"; a failed
    // or differing digest leaves "".
    auto rolling = versions().registry.Digest(ctx, repo + ":" + train);
    if (rolling && !rolling->empty()) {
      auto fixed = versions().registry.Digest(ctx, repo + ":" + newest.tag);
      if (fixed && *fixed == *rolling) out["version"] = newest.version;
    }
  }
  writeJSON(w, out);
}

void Server::handleRegistryPlatforms(http::ResponseWriter& w, http::Request& r) {
  std::string image = r.query().Get("image");
  std::string tag = r.query().Get("tag");
  if (image.empty() || tag.empty()) {
    http::Error(w, "image and tag query params required", 400);
    return;
  }
  ContextPtr ctx = lookupContext(r);
  CancelAtEnd cancel{ctx};
  auto platforms = platformsOf(ctx, image, tag);
  if (!platforms) {
    http::Error(w, fmt::format("{}", platforms.error()), 502);
    return;
  }
  auto host = std::string(registry::kHostPlatform);
  // An empty platform list counts as runnable here, matching noBuildHere, which refuses nothing in
  // that case.
  bool runsHere = platforms->empty() ||
                  std::find(platforms->begin(), platforms->end(), host) != platforms->end();
  nlohmann::ordered_json out = {{"platforms", *platforms}, {"host", host}, {"runsHere", runsHere}};
  writeJSON(w, out);
}

}  // namespace quorl::daemon
