/*
 * Reads an image's version and creation time from its config blob through the registry client,
 * caching each reading by platform digest. It also compares two such readings package by package
 * into a Diff, which to_json writes with empty fields left out. Reader::For does the fetching,
 * while Compare and AppVersion work on documents already in hand.
 */
#include "sbom/sbom.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "registry/client.h"

namespace quorl::sbom {

namespace {

constexpr std::string_view kImageManifestTypes =
    "application/vnd.oci.image.manifest.v1+json,"
    "application/vnd.docker.distribution.manifest.v2+json";
// Readings kept before the cache is emptied.
constexpr std::size_t kMaxCached = 256;

// Yields "" for a missing key, a non-string value or a non-object, so callers only need to test
// for emptiness.
std::string str(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Parse errors become kInvalid failures instead of escaping as exceptions.
Result<nlohmann::json> parse(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what(), ErrorKind::kInvalid);
  }
}

}  // namespace

std::string AppVersion(const Doc* doc, std::string_view repository) {
  if (!doc) return "";
  if (!doc->Version.empty()) return doc->Version;
  if (!doc->Packages) return "";
  // Without a version label, the package named like the repository's last component supplies it,
  // so "team/redis" looks up "redis".
  auto slash = repository.rfind('/');
  auto last =
      std::string(slash == std::string_view::npos ? repository : repository.substr(slash + 1));
  auto it = doc->Packages->find(last);
  return it == doc->Packages->end() ? "" : it->second;
}

void to_json(nlohmann::ordered_json& j, const Diff& d) {
  j = nlohmann::ordered_json::object();
  auto put = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  put("versionFrom", d.VersionFrom);
  put("versionTo", d.VersionTo);
  put("createdFrom", d.CreatedFrom);
  put("createdTo", d.CreatedTo);
  // packages is always written, telling readers whether package lists were compared at all.
  j["packages"] = d.Packages;
  put("source", d.Source);
  if (!d.Changed.empty()) {
    auto& a = j["changed"] = nlohmann::ordered_json::array();
    for (const auto& c : d.Changed) a.push_back({{"name", c.name}, {"from", c.from}, {"to", c.to}});
  }
  auto list = [&](const char* key, const std::vector<Package>& ps) {
    if (ps.empty()) return;
    auto& a = j[key] = nlohmann::ordered_json::array();
    for (const auto& p : ps) a.push_back({{"name", p.name}, {"version", p.version}});
  };
  list("added", d.Added);
  list("removed", d.Removed);
}

Diff Compare(const Doc* from, const Doc* to) {
  Diff d;
  if (from) {
    d.VersionFrom = from->Version;
    d.CreatedFrom = from->Created;
  }
  if (to) {
    d.VersionTo = to->Version;
    d.CreatedTo = to->Created;
  }
  // Version and creation fields are filled even when a package map is missing; Packages then stays
  // false and the lists stay empty.
  if (!from || !to || !from->Packages || !to->Packages) return d;
  d.Packages = true;
  d.Source = to->Source;
  // std::map iterates by name in byte order, so the lists come out sorted.
  for (const auto& [name, version] : *to->Packages) {
    auto old = from->Packages->find(name);
    if (old == from->Packages->end()) {
      d.Added.push_back({name, version});
    } else if (old->second != version) {
      d.Changed.push_back({name, old->second, version});
    }
  }
  for (const auto& [name, version] : *from->Packages) {
    if (!to->Packages->contains(name)) d.Removed.push_back({name, version});
  }
  return d;
}

Result<Doc> Reader::For(const ContextPtr& ctx, std::string_view image,
                        std::string_view /*manifestRef*/, std::string_view platformDigest) {
  {
    std::lock_guard lock(mu_);
    // The lock covers only the lookup, so concurrent calls for one uncached digest each fetch and
    // store.
    if (auto it = cache_.find(std::string(platformDigest)); it != cache_.end()) return it->second;
  }
  // Only single-image manifest types are accepted, so the digest must name one platform's
  // manifest.
  auto m = client_.GetManifest(ctx, image, platformDigest, kImageManifestTypes);
  if (!m) return Fail(m.error());
  auto manifest = parse(m->body);
  std::string config;
  if (manifest && manifest->is_object()) {
    if (auto it = manifest->find("config"); it != manifest->end()) config = str(*it, "digest");
  }
  // A body without config.digest, such as an index, is refused as invalid.
  if (config.empty()) return Fail("not an image manifest", ErrorKind::kInvalid);
  auto blob = client_.Blob(ctx, image, config, kMaxConfigBytes);
  if (!blob) return Fail(blob.error());
  auto cfg = parse(*blob);
  if (!cfg) return Fail(cfg.error());
  if (!cfg->is_object()) return Fail("image config is not an object", ErrorKind::kInvalid);
  Doc doc;
  std::map<std::string, std::string> labels;
  if (auto c = cfg->find("config"); c != cfg->end() && c->is_object()) {
    if (auto l = c->find("Labels"); l != c->end() && l->is_object()) {
      for (const auto& [k, v] : l->items()) {
        // Non-string label values are skipped.
        if (v.is_string()) labels[k] = v.get<std::string>();
      }
    }
  }
  // operator[] yields "" for an absent label, so a missing version label leaves Version empty.
  doc.Version = labels["org.opencontainers.image.version"];
  doc.Created = str(*cfg, "created");
  if (doc.Created.empty()) doc.Created = labels["org.opencontainers.image.created"];
  // Package lists from attestations are read by a later step; a doc without
  // them is still a whole answer.
  std::lock_guard lock(mu_);
  // At kMaxCached entries the whole cache is cleared rather than trimmed, which bounds memory at
  // the cost of refetching.
  if (cache_.size() >= kMaxCached) cache_.clear();
  cache_[std::string(platformDigest)] = doc;
  return doc;
}

}  // namespace quorl::sbom
