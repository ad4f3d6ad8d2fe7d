// catalog::Cache: the catalog cache in "<data root>/catalog". It keeps the
// configured sources (a copy of the settings' list, replaced with SetSources)
// and, per source, the last fetched "catalog.json" in "<id>/catalog.json",
// whose modification time is the source's fetch time. A "catalog.json"
// placed directly in the cache root is the local seed (id "local").
// One Cache lives as long as the process; every method is thread-safe.
// A refresh holds the cache's write lock across its download.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "catalog/source.h"
#include "http/client.h"

namespace quorl::catalog {

// Largest catalog.json read; what lies beyond is not read.
inline constexpr std::size_t kMaxCatalogBytes = 8 << 20;

class Cache {
 public:
  // dir: the cache root (made on first refresh); client: fetches catalog.json
  // (the daemon gives it a 30 s limit and the redirect rule of ClientFor).
  Cache(std::string dir, std::vector<Source> sources, http::ClientOptions client);

  const std::string& Dir() const { return dir_; }

  // A copy of the configured sources, disabled ones included, in order.
  std::vector<Source> Sources() const;
  // Replaces the configured list with a copy; touches no file.
  void SetSources(std::vector<Source> sources);
  // The configured sources whose "<id>/catalog.json" does not exist yet.
  std::vector<Source> Unfetched() const;

  // Fetches the source's catalog.json now and stores it. Fails with
  // "no such catalog %q" for an id that is not configured, "fetch
  // catalog.json: ..." and "parse catalog.json: ..." otherwise; a failure
  // leaves the previous files as they were.
  Status RefreshOne(const ContextPtr& ctx, std::string_view id);

  // Number of apps in the source's cached catalog ("local": the seed); 0 when
  // nothing usable is cached.
  std::int64_t AppCount(std::string_view id) const;
  // Web path of the source's cached catalog icon ("/catalog/<id>/icon.svg"),
  // "" when there is none.
  std::string CatalogIcon(std::string_view id) const;
  // When the source's catalog was stored; the zero time when never.
  Clock::SysTime FetchedAt(std::string_view id) const;
  // Whether a local seed catalog exists.
  bool LocalSeed() const;
  // Deletes the source's cached files ("local": the seed's catalog.json and
  // its icons and manifests folders); missing files are no error.
  Status RemoveSourceFiles(std::string_view id);

 private:
  std::string folderOf(std::string_view id) const;

  const std::string dir_;
  const http::ClientOptions clientOptions_;

  mutable std::shared_mutex srcMu_;  // guards sources_
  std::vector<Source> sources_;

  mutable std::shared_mutex mu_;  // guards the cached files against a refresh
};

// The HTTP client options of the cache: total limit, at most 10 redirects
// ("stopped after 10 redirects"), never from https to plain http.
http::ClientOptions ClientFor(std::chrono::nanoseconds timeout);

// Refuses a source URL that is not http(s) with a host, and plain http unless
// the host is local (loopback, private or link-local address, "localhost",
// or a name ending ".localhost", ".local" or ".lan"). The text is for users.
Status ValidSourceURL(std::string_view url);

// The safe file-name form of an id: its last element after lexical cleaning
// of "/" + id; "/" when nothing is left.
std::string SafeID(std::string_view id);

}  // namespace quorl::catalog
