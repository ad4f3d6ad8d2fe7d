// registry::Client: an anonymous, read-only client of container registries
// (the distribution API v2, https only). It lists tags, resolves manifest
// digests, reads manifests and blobs and lists the platforms a tag is built
// for; when a registry asks for authentication it gets an anonymous pull
// token from the registry's own token service, never user credentials.
// The daemon makes one Client and shares it; every method is thread-safe.
// The platform and train caches live as long as the Client.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "http/client.h"
#include "registry/ref.h"
#include "registry/trains.h"

namespace quorl::registry {

// The manifest media types this client accepts, as one Accept value.
inline constexpr std::string_view kManifestTypes =
    "application/vnd.oci.image.index.v1+json,"
    "application/vnd.docker.distribution.manifest.list.v2+json,"
    "application/vnd.oci.image.manifest.v1+json,"
    "application/vnd.docker.distribution.manifest.v2+json";

// Largest manifest, tag page or index read; longer bodies are cut there.
inline constexpr std::size_t kMaxManifestBytes = 4 << 20;
// How long a cached platform list or train map is served.
inline constexpr std::chrono::minutes kCacheFor{10};

struct ClientOptions {
  // The HTTP options; the daemon sets a 20 s limit. Without roots of its
  // own, the client trusts the file SSL_CERT_FILE names when that is set (the
  // system's way to replace its trusted roots), else the system's roots.
  http::ClientOptions http;
  // Ages the caches; must outlive the Client.
  Clock* clock = &RealClock();
};

// A manifest as the registry answered it.
struct Manifest {
  std::string body;
  std::string contentType;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Every tag of the repository (no tag or digest on it), following the
  // registry's next-page links for at most 100 pages. A failed page fails
  // the call.
  Result<std::vector<std::string>> Tags(const ContextPtr& ctx, std::string_view repository) const;

  // The manifest digest the registry answers for the reference (HEAD, then
  // GET when HEAD is refused or answers without one). "registry returned no
  // digest for %s" when none.
  Result<std::string> Digest(const ContextPtr& ctx, std::string_view image) const;

  // The digest of the host-platform manifest the image index at reference
  // lists; "" when the document is not an index or lists no fitting entry.
  Result<std::string> PlatformDigest(const ContextPtr& ctx, std::string_view image,
                                     std::string_view reference) const;

  // The manifest at reference in the image's repository, read with accept
  // (empty: no Accept header). "not found in registry" for 404.
  Result<registry::Manifest> GetManifest(const ContextPtr& ctx, std::string_view image,
                                         std::string_view reference, std::string_view accept) const;
  // A blob of the image's repository, read up to limit bytes.
  Result<std::string> Blob(const ContextPtr& ctx, std::string_view image, std::string_view digest,
                           std::size_t limit) const;

  // The sorted platforms ("os/arch") the tag is built for; attestation
  // entries ("unknown") are left out. Empty when the manifest says nothing.
  Result<std::vector<std::string>> Platforms(const ContextPtr& ctx, std::string_view repository,
                                             std::string_view tag) const;
  // Platforms, answered from a cache of kCacheFor per repository and tag.
  // Failures are not kept.
  Result<std::vector<std::string>> CachedPlatforms(const ContextPtr& ctx,
                                                   std::string_view repository,
                                                   std::string_view tag) const;

  // The repository's version trains (Tags, then GroupTrains).
  Result<TrainMap> Trains(const ContextPtr& ctx, std::string_view repository,
                          const Scheme* scheme) const;
  // Trains from a cache of kCacheFor per repository and scheme key. Callers
  // that ask for one key at once share a single fetch, which runs with the
  // context of the caller that started it; a waiter whose context ends gets
  // that context's error. A failed fetch is answered to its waiters and not
  // kept.
  Result<TrainMap> CachedTrains(const ContextPtr& ctx, std::string_view repository,
                                const Scheme* scheme) const;

 private:
  struct Answer;
  struct TrainsEntry;
  Result<Answer> send(const ContextPtr& ctx, std::string_view method, const std::string& url,
                      const std::string& token, std::string_view accept, std::size_t limit) const;
  Result<Answer> getAuthed(const ContextPtr& ctx, std::string_view method, const std::string& url,
                           std::string_view repository, std::string_view accept,
                           std::size_t limit) const;
  Result<std::string> token(const ContextPtr& ctx, const std::string& challenge,
                            std::string_view repository) const;
  Result<Answer> fetch(const ContextPtr& ctx, const std::string& url, std::string_view repository,
                       std::string_view accept, std::size_t limit) const;

  const http::Client http_;
  Clock& clock_;

  struct PlatformsEntry {
    Clock::SysTime at;
    std::vector<std::string> platforms;
  };
  mutable std::mutex platformsMu_;  // guards platforms_
  mutable std::map<std::string, PlatformsEntry> platforms_;

  mutable std::mutex trainsMu_;  // guards trains_ (not the entries' own state)
  mutable std::map<std::string, std::shared_ptr<TrainsEntry>> trains_;
};

}  // namespace quorl::registry
