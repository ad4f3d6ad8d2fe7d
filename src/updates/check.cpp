#include "updates/check.h"

#include <re2/re2.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "registry/client.h"

namespace quorl::updates {

namespace {

void put(nlohmann::ordered_json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

bool contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// The digest parts of repository digests.
std::vector<std::string> localDigestsOf(const std::vector<std::string>& repoDigests) {
  std::vector<std::string> out;
  for (const auto& d : repoDigests) {
    if (auto at = d.rfind('@'); at != std::string::npos) {
      out.push_back(d.substr(at + 1));
    } else if (d.starts_with("sha256:")) {
      out.push_back(d);
    }
  }
  return out;
}

// Whether the local digests hold the bytes the registry digest names, also
// when one side is a multi-platform index and the other its host manifest.
bool hasBytes(const ContextPtr& ctx, const Lookups& lookups, const std::string& image,
              const std::string& registryDigest, const std::vector<std::string>& local) {
  if (local.empty()) return false;
  if (contains(local, registryDigest)) return true;
  auto platform = lookups.platformDigest(ctx, image, registryDigest);
  if (!platform || platform->empty()) return false;
  if (contains(local, *platform)) return true;
  auto mine = lookups.platformDigest(ctx, image, local.front());
  return mine && *mine == *platform;
}

ServiceStatus evalService(const ContextPtr& ctx, LocalImages& local, const Service& svc,
                          const Lookups& lookups) {
  ServiceStatus st{svc.Name, svc.Image, "", ImageTag(svc.Image), svc.Running, "", "", "", "", ""};
  if (Contains(svc.Image, "@sha256:")) {
    st.State = "pinned";
    return st;
  }
  auto digest = lookups.digest(ctx, svc.Image);
  if (!digest) {
    st.State = "unknown";
    st.Detail = fmt::format("registry: {}", digest.error());
    return st;
  }
  std::vector<std::string> mine = svc.Known;
  if (mine.empty() && !svc.Running.empty()) mine = {svc.Running};
  if (mine.empty()) {
    auto repoDigests = local.ImageRepoDigests(ctx, svc.Image);
    if (!repoDigests) {
      st.State = "unknown";
      st.Detail = fmt::format("{}", repoDigests.error());
      return st;
    }
    if (repoDigests->empty()) {
      st.State = "unknown";
      st.Detail =
          svc.Image +
          " is not present locally (the tag was removed or never pulled) -- Update pulls it";
      return st;
    }
    mine = localDigestsOf(*repoDigests);
  }
  if (hasBytes(ctx, lookups, svc.Image, *digest, mine)) {
    st.State = "current";
  } else {
    st.State = "available";
    st.Latest = *digest;
  }
  return st;
}

Status summarise(std::vector<ServiceStatus> services) {
  Status s;
  auto copyFrom = [&](const ServiceStatus& x) {
    s.State = x.State;
    s.Tag = x.Tag;
    s.Latest = x.Latest;
    s.NewTag = x.NewTag;
    s.FromVersion = x.FromVersion;
    s.ToVersion = x.ToVersion;
    s.Detail = x.Detail;
  };
  bool done = false;
  for (std::string_view state : {"available", "upgrade", "unknown"}) {
    for (const auto& x : services) {
      if (x.State == state) {
        copyFrom(x);
        done = true;
        break;
      }
    }
    if (done) break;
  }
  if (!done) {
    bool allPinned = std::all_of(services.begin(), services.end(),
                                 [](const ServiceStatus& x) { return x.State == "pinned"; });
    if (allPinned) {
      copyFrom(services.front());
    } else {
      s.State = "current";
      s.Tag = services.front().Tag;
    }
  }
  s.Services = std::move(services);
  return s;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const ServiceStatus& s) {
  j = nlohmann::ordered_json{{"service", s.Service}, {"image", s.Image}, {"state", s.State}};
  put(j, "tag", s.Tag);
  put(j, "running", s.Running);
  put(j, "latest", s.Latest);
  put(j, "newTag", s.NewTag);
  put(j, "fromVersion", s.FromVersion);
  put(j, "toVersion", s.ToVersion);
  put(j, "detail", s.Detail);
}

void to_json(nlohmann::ordered_json& j, const Status& s) {
  j = nlohmann::ordered_json{{"state", s.State}};
  put(j, "tag", s.Tag);
  put(j, "latest", s.Latest);
  put(j, "newTag", s.NewTag);
  put(j, "fromVersion", s.FromVersion);
  put(j, "toVersion", s.ToVersion);
  put(j, "detail", s.Detail);
  if (!s.Services.empty()) j["services"] = s.Services;
}

Lookups Lookups::From(const registry::Client& client) {
  return {
      [&client](const ContextPtr& ctx, std::string_view image) {
        return client.Digest(ctx, image);
      },
      [&client](const ContextPtr& ctx, std::string_view image, std::string_view ref) {
        return client.PlatformDigest(ctx, image, ref);
      },
  };
}

Status Check(const ContextPtr& ctx, LocalImages& local, const std::vector<Service>& services,
             const SchemeLookup& /*schemes*/, const Lookups& lookups) {
  if (services.empty()) return Status{"unknown", "", "", "", "", "", "no images to check", {}};
  // Offers of newer versions from the tag's train come with the version
  // trains of the update subsystem; until then a service is judged by its
  // digest alone.
  std::vector<ServiceStatus> results;
  for (const auto& svc : services) results.push_back(evalService(ctx, local, svc, lookups));
  return summarise(std::move(results));
}

std::string ImageTag(std::string_view image) {
  if (auto at = image.rfind('@'); at != std::string_view::npos) image = image.substr(0, at);
  auto colon = image.rfind(':');
  auto slash = image.rfind('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    return std::string(image.substr(colon + 1));
  }
  return "latest";
}

std::string Classify(std::string_view from, std::string_view to) {
  static const RE2 kVersion(R"(^[vV]?(\d+(?:\.\d+)*))");
  static const RE2 kDate(R"(^\d{4}[-.]\d{2}[-.]\d{2})");
  from = TrimSpace(from);
  to = TrimSpace(to);
  if (from.empty() || to.empty()) return "unknown";
  if (from == to) return "rebuild";
  if (RE2::PartialMatch(from, kDate) || RE2::PartialMatch(to, kDate)) return "unknown";
  std::string a, b;
  if (!RE2::PartialMatch(from, kVersion, &a) || !RE2::PartialMatch(to, kVersion, &b)) {
    return "unknown";
  }
  auto pa = Split(a, "."), pb = Split(b, ".");
  std::size_t n = std::max(pa.size(), pb.size());
  for (std::size_t i = 0; i < n; ++i) {
    auto num = [](const std::vector<std::string>& p, std::size_t i) -> std::int64_t {
      if (i >= p.size()) return 0;
      auto v = ParseInt(p[i]);
      return v ? *v : 0;
    };
    if (num(pa, i) != num(pb, i)) return i == 0 ? "major" : i == 1 ? "minor" : "patch";
  }
  return "rebuild";
}

bool DataTiedToMajor(std::string_view repository) {
  static const RE2 kTied(
      R"(^(.*-)?(postgres|postgresql|postgis|timescaledb(-ha)?|pgvector|pgvecto-rs|mongo|mongodb(-.*)?|elasticsearch|opensearch)$)");
  auto slash = repository.rfind('/');
  auto last = ToLower(slash == std::string_view::npos ? repository : repository.substr(slash + 1));
  return RE2::FullMatch(last, kTied);
}

}  // namespace quorl::updates
