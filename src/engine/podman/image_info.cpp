// Image and container inspection: repository digests, exposed ports,
// platforms and the images a stack's services run.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "engine/podman/backend.h"
#include "engine/podman/containers.h"
#include "engine/podman/image_steps.h"
#include "stack/stack.h"

namespace quorl::podman {
namespace {

using nlohmann::json;

// The image's inspection; null when podman does not have it.
Result<json> inspectImage(const Backend& b, const ContextPtr& ctx, const std::string& ref) {
  // The reference is path-escaped before it becomes part of the request path.
  auto resp = b.http().Do(ctx, "GET", "images/" + http::PathEscape(ref) + "/json");
  if (!resp) return WrapFail("libpod images inspect", resp.error());
  // A 404 is not an error. It yields a null json, which every caller in this file reads as "podman
  // does not have this image" and turns into an empty result.
  if (resp->status == 404) return json();
  if (resp->status != 200) {
    return Failf("libpod images inspect: unexpected status {}", statusLine(resp->status));
  }
  try {
    auto doc = json::parse(resp->body);
    // A body that parses but is not an object is refused, so callers can use find and value on the
    // result without further type checks.
    if (!doc.is_object()) return Fail("decode image inspect: want an object");
    return doc;
  } catch (const json::exception& e) {
    return WrapFail("decode image inspect", Error(e.what()));
  }
}

}  // namespace

// An image podman lacks gives an empty list, not an error.
Result<std::vector<std::string>> Backend::ImageRepoDigests(const ContextPtr& ctx,
                                                           const std::string& image) {
  QUORL_ASSIGN_OR_RETURN(auto doc, inspectImage(*this, ctx, image));
  std::vector<std::string> out;
  if (doc.is_null()) return out;
  try {
    // A missing or null RepoDigests means no digests. A value that is not an array of strings
    // throws and comes back as a decode failure.
    if (auto d = doc.find("RepoDigests"); d != doc.end() && !d->is_null()) {
      out = d->get<std::vector<std::string>>();
    }
  } catch (const json::exception& e) {
    return WrapFail("decode image inspect", Error(e.what()));
  }
  return out;
}

// Only the keys of Config.ExposedPorts are collected; their values are ignored. A missing image, a
// missing Config or a non-object at either level all give an empty list.
Result<std::vector<std::string>> Backend::ImageExposedPorts(const ContextPtr& ctx,
                                                            const std::string& image) {
  QUORL_ASSIGN_OR_RETURN(auto doc, inspectImage(*this, ctx, image));
  std::vector<std::string> out;
  if (doc.is_null()) return out;
  auto cfg = doc.find("Config");
  if (cfg != doc.end() && cfg->is_object()) {
    auto ports = cfg->find("ExposedPorts");
    if (ports != cfg->end() && ports->is_object()) {
      for (const auto& [k, _] : ports->items()) out.push_back(k);
    }
  }
  // Sorting keeps the result ordered whatever order the json object yields its keys in.
  std::sort(out.begin(), out.end());
  return out;
}

// An Os that is missing or empty counts as unknown and returns "", the same as an absent image. Os
// "linux" with Architecture "amd64" gives "linux/amd64"; a missing Architecture gives "linux/".
Result<std::string> ImagePlatform(const Backend& b, const ContextPtr& ctx, const std::string& ref) {
  QUORL_ASSIGN_OR_RETURN(auto doc, inspectImage(b, ctx, ref));
  if (doc.is_null()) return std::string();
  std::string os = doc.value("Os", std::string());
  if (os.empty()) return std::string();
  return os + "/" + doc.value("Architecture", std::string());
}

// A 404 gives a ContainerImage with every field empty. A missing key also leaves just its own
// field empty.
Result<ContainerImage> containerImage(const Backend& b, const ContextPtr& ctx,
                                      const std::string& id) {
  auto resp = b.http().Do(ctx, "GET", "containers/" + http::PathEscape(id) + "/json");
  if (!resp) return WrapFail("libpod containers inspect", resp.error());
  if (resp->status == 404) return ContainerImage{};
  if (resp->status != 200) {
    return Failf("libpod containers inspect: unexpected status {}", statusLine(resp->status));
  }
  try {
    auto doc = json::parse(resp->body);
    ContainerImage ci;
    ci.id = doc.value("Image", std::string());
    ci.name = doc.value("ImageName", std::string());
    ci.digest = doc.value("ImageDigest", std::string());
    return ci;
  } catch (const json::exception& e) {
    return WrapFail("decode container inspect", Error(e.what()));
  }
}

// Only the first listed container of each service is inspected, and containers without a service
// label are skipped. The result therefore has at most one entry per service.
Result<std::vector<engine::RunningImage>> Backend::RunningImages(const ContextPtr& ctx,
                                                                 const stack::Stack& st) {
  QUORL_ASSIGN_OR_RETURN(auto listed, listStackContainers(*this, ctx, st.name));
  std::vector<engine::RunningImage> out;
  std::set<std::string> seen;
  for (const auto& c : listed) {
    auto svc = serviceOf(c);
    if (svc.empty() || seen.contains(svc)) continue;
    seen.insert(svc);
    // A failed container inspect ends the whole call with that error, dropping the entries built
    // so far.
    QUORL_ASSIGN_OR_RETURN(auto ci, containerImage(*this, ctx, c.id));
    engine::RunningImage ri;
    ri.service = svc;
    ri.imageId = ci.id;
    ri.ref = ci.name;
    ri.digest = ci.digest;
    // digests starts with the container's own image digest. Repository digests are then added only
    // when they differ from it, so that one is not listed twice.
    if (!ci.digest.empty()) ri.digests.push_back(ci.digest);
    // Failing to read the repository digests is not an error here. The entry then keeps only the
    // container's own digest.
    if (auto repo = ImageRepoDigests(ctx, ci.id)) {
      for (const auto& d : *repo) {
        // The digest is the text after the last '@': "reg/app@sha256:abc" gives "sha256:abc". An
        // entry without '@' is skipped.
        auto at = d.rfind('@');
        if (at == std::string::npos) continue;
        auto digest = d.substr(at + 1);
        if (digest != ci.digest) ri.digests.push_back(digest);
      }
    }
    out.push_back(std::move(ri));
  }
  return out;
}

}  // namespace quorl::podman
