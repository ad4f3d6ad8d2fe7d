// catalog::Cache: the catalog cache in "<data root>/catalog". It keeps the
// configured sources (a copy of the settings' list, replaced with SetSources)
// and, per source, the last fetched "catalog.json", the catalog's icon, the
// apps' icons and the manifests fetched so far in the folder named by the
// source's id; the modification time of "<id>/catalog.json" is the source's
// fetch time. A "catalog.json" placed directly in the cache root is the local
// seed (id "local"). Nothing is kept in memory: every query reads the files.
//
// One Cache lives as long as the process; every method is thread-safe.
// Locks, in the order they may nest: the refresh gate (one refresh at a time,
// downloads included), mu_ (the cached files: readers of catalog.json share
// it; a refresh holds it alone only while it moves its downloaded files in),
// srcMu_ (the source list, held only to copy it).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "catalog/source.h"
#include "catalog/urls.h"
#include "http/client.h"

namespace quorl::catalog {

// Largest body of one download (catalog, icon or manifest); a larger one
// fails the download.
inline constexpr std::size_t kMaxDownloadBytes = 8 << 20;

// Tells whether an app with the given os list runs on this host.
using RunsOnFn = std::function<bool(const std::vector<std::string>&)>;

// The tags of an image repository as its catalog app describes them.
struct TagSchemeResult {
  std::vector<std::string> tags;               // variant ids and their aliases, in order
  std::map<std::string, std::string> aliasOf;  // alias tag -> variant id
};

// An app's catalog record with its manifest.
struct AppFound {
  Entry entry;
  std::string manifest;
};

class Cache {
 public:
  // dir: the cache root (folders are made on first use); client: every
  // download goes through it (see ClientFor).
  Cache(std::string dir, std::vector<Source> sources, http::ClientOptions client);
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  const std::string& Dir() const { return dir_; }

  // Sets the host filter of the merged list and of AppEntry; absent means no
  // filter. Call before the cache is shared between threads.
  void SetRunsOn(RunsOnFn runsOn);

  // ---- sources and refreshes (cache.cpp) ----

  // A copy of the configured sources, disabled ones included, in order.
  std::vector<Source> Sources() const;
  // Replaces the configured list with a copy; touches no file. A source whose
  // id is not a safe folder name (ValidSourceID) is kept in the list, logged,
  // and never reads or writes a file.
  void SetSources(std::vector<Source> sources);
  // Whether a local seed catalog exists.
  bool LocalSeed() const;
  // The configured sources, disabled ones too, whose catalog.json does not
  // exist yet.
  std::vector<Source> Unfetched() const;

  // Downloads the source's catalog.json and icons and moves them in. Fails
  // with "no such catalog %q" for an id that is not configured, "fetch
  // catalog.json: ..." and "parse catalog.json: ..."; a failure leaves the
  // previous files as they were. After success the source's manifests are
  // gone. Waits (cancellably) while another refresh runs.
  Status RefreshOne(const ContextPtr& ctx, std::string_view id);
  // Refreshes every source, disabled ones too, one after another. The error
  // holds one line per failed source: its name, ": ", its error.
  Status RefreshAll(const ContextPtr& ctx);

  // When the source's catalog was stored ("local": the seed's); the zero
  // time when never.
  Clock::SysTime FetchedAt(std::string_view id) const;
  // Number of apps in the source's cached catalog ("local": the seed); 0
  // when nothing usable is cached.
  std::int64_t AppCount(std::string_view id) const;
  // Web path of the source's cached catalog icon ("/catalog/<id>/icon.svg",
  // "/catalog/icon.png" for the seed), "" when there is none.
  std::string CatalogIcon(std::string_view id) const;
  // Deletes the source's cached files ("local": the seed's catalog.json and
  // its icons and manifests folders); missing files are no error. Never
  // removes the cache root itself.
  Status RemoveSourceFiles(std::string_view id);

  // ---- the merged list (merged.cpp) ----

  // The App Store's list: {"apps": [...]}, one entry per app id over the
  // enabled catalogs and the seed, each with the records of every catalog
  // that offers it, ordered by name without regard to case, then id.
  // The last answer is kept with the identity of everything it was made from
  // (the catalogs in order, their catalog.json's inode, size and times, the
  // times of their folders and icons folders) and answered again while none
  // of it changed; anything else reads and parses the files again.
  Result<std::string> Merged() const;

  // ---- lookups (lookups.cpp) ----

  // The app's manifest in that catalog: the cached copy, else downloaded
  // from the configured source and cached. "no such catalog %q" when the
  // catalog neither holds it nor is configured.
  Result<std::string> Manifest(const ContextPtr& ctx, std::string_view catalogID,
                               std::string_view appID) const;
  // The manifest from the seed first, then every configured source in order
  // (disabled ones too); the last failure, or "manifest %q not found in any
  // catalog" when nothing could be asked.
  Result<std::string> ManifestAny(const ContextPtr& ctx, std::string_view appID) const;
  // The app's record and manifest from the named catalog, or (catalogID
  // empty) from the first catalog in lookup order that lists it for this
  // host and serves its manifest, else from any that serves the manifest
  // (then the record carries only the id).
  Result<AppFound> AppEntry(const ContextPtr& ctx, std::string_view catalogID,
                            std::string_view appID) const;
  // The image repository of the app in the first catalog naming one; "".
  std::string AppImage(std::string_view appID) const;
  // The tags of the first catalog app whose image is exactly image and which
  // has variants; nullopt when none.
  std::optional<TagSchemeResult> TagScheme(std::string_view image) const;
  // The cached icon file of the app in the first configured source that has
  // one (disabled ones too); "".
  std::string AppIconPath(std::string_view appID) const;
  // The file of that name in the root's icons folder, else in a configured
  // source's icons folder; "" when none.
  std::string LegacyIconPath(std::string_view name) const;
  // The file path of a path below the cache root; never outside it.
  std::string FilePath(std::string_view rel) const;

 private:
  struct Catalog {
    std::string id;
    std::string name;
    std::string folder;
    bool seed = false;
  };

  // The one place a folder path is made from an id: the cache root for
  // "local"; for a configured source's own id (configured) the folder of
  // that id only when it is a valid source id; otherwise the folder of the
  // id's safe form. nullopt when the id names no folder below the root.
  std::optional<std::string> folderOf(std::string_view id, bool configured) const;
  // The enabled sources with a valid id, in order, then the seed when present.
  std::vector<Catalog> lookupOrder() const;
  // Web path of the app's cached icon in the source ("" when none); names
  // is the sorted listing of its icons folder.
  static std::string cachedIcon(const std::string& sourceID, std::string_view appID,
                                const std::vector<std::string>& names);

  Result<std::string> get(const ContextPtr& ctx, const std::string& url) const;
  Result<std::string> fetch(const ContextPtr& ctx, const Source& src, std::string_view name) const;
  struct Icon {
    std::string bytes;
    std::string ext;
  };
  std::optional<Icon> pullIcon(const ContextPtr& ctx, const Source& src,
                               std::string_view ref) const;
  // What the merged list is made from, as a text that changes with it.
  std::string mergedInputs(const std::vector<Catalog>& catalogs) const;
  Result<std::string> buildMerged(const std::vector<Catalog>& catalogs) const;
  Result<std::optional<Entry>> lookupEntry(const Catalog& c, std::string_view appID,
                                           bool hostFilter) const;

  const std::string dir_;
  const http::Client client_;
  RunsOnFn runsOn_;

  std::mutex refreshMu_;  // guards refreshing_: the refresh gate
  std::condition_variable refreshDone_;
  bool refreshing_ = false;

  mutable std::shared_mutex mu_;  // guards the cached files against a refresh's move-in

  mutable std::mutex mergedMu_;    // guards the two fields below
  mutable std::string mergedKey_;  // mergedInputs of the kept answer
  mutable std::string merged_;

  mutable std::shared_mutex srcMu_;  // guards sources_
  std::vector<Source> sources_;
};

// The cache of the process: the client has a 30 s limit per request, the
// redirect rule, the 8 MiB body limit, and trusts rootCertsPem when given
// (the system's roots otherwise).
std::shared_ptr<Cache> New(std::string dir, std::vector<Source> sources,
                           std::string rootCertsPem = "");

// The HTTP client options of the cache: the total limit per request, the
// redirect rule and the body limit.
http::ClientOptions ClientFor(std::chrono::nanoseconds timeout);

}  // namespace quorl::catalog
