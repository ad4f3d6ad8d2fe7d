#include "catalog/cache.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/text.h"
#include "http/response.h"

namespace quorl::catalog {
namespace {

namespace fs = std::filesystem;

struct ParsedURL {
  std::string scheme;
  std::string host;  // without port and brackets
};

std::optional<ParsedURL> parseURL(std::string_view url) {
  auto colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  ParsedURL p;
  p.scheme = ToLower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    p.host = std::string(authority.substr(1, close - 1));
  } else {
    p.host = std::string(authority.substr(0, authority.find(':')));
  }
  if (p.host.find_first_of(" \t\r\n") != std::string::npos) return std::nullopt;
  return p;
}

bool localAddress(const std::string& host) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    std::uint32_t a = ntohl(v4.s_addr);
    auto in = [a](std::uint32_t net, int bits) {
      std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
      return (a & mask) == net;
    };
    return in(0x7f000000, 8) || in(0x0a000000, 8) || in(0xac100000, 12) ||
           in(0xc0a80000, 16) || in(0xa9fe0000, 16);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    static const in6_addr loop = IN6ADDR_LOOPBACK_INIT;
    if (std::memcmp(&v6, &loop, sizeof v6) == 0) return true;
    const unsigned char* b = v6.s6_addr;
    if ((b[0] & 0xfe) == 0xfc) return true;                  // fc00::/7
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // fe80::/10
  }
  return false;
}

Result<std::string> get(const http::Client& client, const ContextPtr& ctx,
                        const std::string& url) {
  http::ClientRequest req;
  req.url = url;
  req.ctx = ctx;
  QUORL_ASSIGN_OR_RETURN(auto resp, client.Do(req));
  if (resp.status != 200) {
    return Failf("GET {}: {} {}", url, resp.status, http::StatusText(resp.status));
  }
  if (resp.body.size() > kMaxCatalogBytes) resp.body.resize(kMaxCatalogBytes);
  return std::move(resp.body);
}

}  // namespace

std::string SafeID(std::string_view id) {
  std::string clean = CleanPath("/" + std::string(id));
  auto slash = clean.rfind('/');
  std::string last = clean.substr(slash + 1);
  return last.empty() ? "/" : last;
}

http::ClientOptions ClientFor(std::chrono::nanoseconds timeout) {
  http::ClientOptions o;
  o.timeout = timeout;
  o.redirects = http::LimitRedirects(10, true);
  return o;
}

Status ValidSourceURL(std::string_view url) {
  auto p = parseURL(url);
  if (!p || (p->scheme != "http" && p->scheme != "https") || p->host.empty()) {
    return Fail("catalog URL must be https://... (or http:// for a local address)",
                ErrorKind::kInvalid);
  }
  if (p->scheme == "https") return Ok();
  std::string host = ToLower(p->host);
  if (host == "localhost" || host.ends_with(".localhost") || host.ends_with(".local") ||
      host.ends_with(".lan") || localAddress(host)) {
    return Ok();
  }
  return Fail(
      "catalog URL must use https:// (plain http:// is only allowed for localhost or private "
      "network addresses)",
      ErrorKind::kInvalid);
}

Cache::Cache(std::string dir, std::vector<Source> sources, http::ClientOptions client)
    : dir_(std::move(dir)), clientOptions_(std::move(client)), sources_(std::move(sources)) {}

std::vector<Source> Cache::Sources() const {
  std::shared_lock lock(srcMu_);
  return sources_;
}

void Cache::SetSources(std::vector<Source> sources) {
  std::unique_lock lock(srcMu_);
  sources_ = std::move(sources);
}

std::string Cache::folderOf(std::string_view id) const {
  if (id == "local") return dir_;
  return dir_ + "/" + SafeID(id);
}

std::vector<Source> Cache::Unfetched() const {
  std::vector<Source> out;
  for (auto& s : Sources()) {
    if (!PathExists(folderOf(s.id) + "/catalog.json")) out.push_back(s);
  }
  return out;
}

Status Cache::RefreshOne(const ContextPtr& ctx, std::string_view id) {
  std::optional<Source> src;
  for (auto& s : Sources()) {
    if (s.id == id) src = s;
  }
  if (!src) return Failf(ErrorKind::kNotFound, "no such catalog {}", Quote(id));
  // The id names a folder of the cache: one that is not a plain path element
  // (a hand-edited settings file) must never write outside it.
  if (id == "local" || SafeID(id) != id) {
    return Failf(ErrorKind::kInvalid, "invalid catalog id {}", Quote(id));
  }
  std::unique_lock lock(mu_);
  std::string base(TrimRight(src->url, "/"));
  if (base.empty()) {
    return Fail(Error::Wrap("fetch catalog.json",
                            Error(fmt::format("catalog {} has no source URL", Quote(src->id)))));
  }
  http::Client client(clientOptions_);
  auto body = get(client, ctx, base + "/catalog.json");
  if (!body) return WrapFail("fetch catalog.json", body.error());
  try {
    auto j = nlohmann::json::parse(*body);
    if (!j.is_object()) throw std::invalid_argument("catalog is not a JSON object");
    if (auto it = j.find("icon"); it != j.end() && !it->is_null()) (void)it->get<std::string>();
    if (auto it = j.find("apps"); it != j.end() && !it->is_null()) {
      if (!it->is_array()) throw std::invalid_argument("apps is not a list");
      for (const auto& app : *it) {
        if (!app.is_object() && !app.is_null()) throw std::invalid_argument("app is not an object");
      }
    }
  } catch (const std::exception& e) {
    return Fail(Error::Wrap("parse catalog.json", Error(e.what(), ErrorKind::kInvalid)));
  }
  std::string folder = dir_ + "/" + src->id;
  QUORL_RETURN_IF_ERROR(MakeDirs(folder + "/icons", 0755));
  std::error_code ec;
  fs::remove_all(folder + "/manifests", ec);
  return WriteFileAtomic(folder + "/catalog.json", *body, 0644);
}

std::int64_t Cache::AppCount(std::string_view id) const {
  std::shared_lock lock(mu_);
  std::string path = folderOf(id) + "/catalog.json";
  auto text = ReadFile(path);
  if (!text) return 0;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return 0;
  auto it = j.find("apps");
  if (it == j.end() || !it->is_array()) return 0;
  return static_cast<std::int64_t>(it->size());
}

std::string Cache::CatalogIcon(std::string_view id) const {
  std::string folder = folderOf(id);
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with("icon.")) names.push_back(name);
  }
  if (names.empty()) return "";
  std::sort(names.begin(), names.end());
  if (id == "local") return "/catalog/" + names.front();
  return "/catalog/" + SafeID(id) + "/" + names.front();
}

Clock::SysTime Cache::FetchedAt(std::string_view id) const {
  struct stat st{};
  if (::stat((folderOf(id) + "/catalog.json").c_str(), &st) != 0) return Clock::SysTime{};
  return Clock::SysTime(std::chrono::seconds(st.st_mtim.tv_sec) +
                        std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

bool Cache::LocalSeed() const { return PathExists(dir_ + "/catalog.json"); }

Status Cache::RemoveSourceFiles(std::string_view id) {
  std::unique_lock lock(mu_);
  std::error_code ec;
  if (id == "local") {
    if (!fs::remove(dir_ + "/catalog.json", ec) && ec && ec != std::errc::no_such_file_or_directory) {
      return Failf("remove {}/catalog.json: {}", dir_, ec.message());
    }
    for (const char* sub : {"icons", "manifests"}) {
      fs::remove_all(dir_ + "/" + sub, ec);
      if (ec && ec != std::errc::no_such_file_or_directory) {
        return Failf("remove {}/{}: {}", dir_, sub, ec.message());
      }
    }
    return Ok();
  }
  std::string safe = SafeID(id);
  if (safe == "/") return Ok();
  fs::remove_all(dir_ + "/" + safe, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Failf("remove {}/{}: {}", dir_, safe, ec.message());
  }
  return Ok();
}

}  // namespace quorl::catalog
