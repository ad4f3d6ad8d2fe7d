// The registry client: requests with anonymous tokens, tags, digests,
// manifests, blobs, platforms and the two caches.
#include "registry/client.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>

#include "base/file.h"
#include "base/log.h"
#include "base/text.h"
#include "http/url.h"

namespace quorl::registry {

namespace {

// Caps on what is read: 1 MiB (1,048,576 bytes) for a token answer and for an image config, and
// 100 pages of a tag listing.
constexpr std::size_t kMaxTokenBytes = 1 << 20;
constexpr std::size_t kMaxConfigBytes = 1 << 20;
constexpr int kMaxTagPages = 100;

// Reason phrases for the statuses reported; any other status gives "", and statusLine then prints
// the bare number: 404 becomes "404 Not Found", 418 stays "418".
std::string reasonOf(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

std::string statusLine(int status) {
  auto reason = reasonOf(status);
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

std::string baseURL(const std::string& registry) { return "https://" + registry + "/v2/"; }

std::string manifestURL(const ManifestTarget& t) {
  return baseURL(t.registry) + t.repository + "/manifests/" + t.reference;
}

// The scheme and host part of an absolute URL ("https://h:1"), "" otherwise.
std::string originOf(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return "";
  auto end = url.find('/', sep + 3);
  return std::string(url.substr(0, end));
}

// The next page of a tag listing from the Link header, resolved against the
// current page; nullopt when there is none or it is not an https URL.
std::optional<std::string> nextLink(std::string_view link, const std::string& current) {
  // Takes the first <target> whose parameters, up to the next comma, include rel=next with or
  // without quotes.
  static const RE2 kNext(R"re(<([^>]+)>\s*;[^,]*rel="?next"?)re");
  std::string target;
  if (!RE2::PartialMatch(link, kNext, &target) || target.empty()) return std::nullopt;
  // An absolute https target is kept, any other scheme refused, a "//host/..." target gets https,
  // and a path-absolute one gets the current origin.
  if (target.starts_with("https://")) return target;
  if (target.find("://") != std::string::npos) return std::nullopt;
  if (target.starts_with("//")) return "https:" + target;
  auto origin = originOf(current);
  if (origin.empty()) return std::nullopt;
  if (target.starts_with("/")) return origin + target;
  std::string_view path = std::string_view(current).substr(origin.size());
  path = path.substr(0, path.find('?'));
  auto slash = path.rfind('/');
  return origin + std::string(path.substr(0, slash == std::string_view::npos ? 0 : slash + 1)) +
         target;
}

// Parameters of a WWW-Authenticate challenge; later ones win.
std::map<std::string, std::string> challengeParams(std::string_view header) {
  // Only quoted name="value" pairs are read: Bearer realm="R",service="S" gives {realm: R,
  // service: S}.
  static const RE2 kParam(R"re((\w+)="([^"]*)")re");
  std::map<std::string, std::string> out;
  re2::StringPiece input(header.data(), header.size());
  std::string name, value;
  while (RE2::FindAndConsume(&input, kParam, &name, &value)) out[name] = value;
  return out;
}

// A parse error becomes a kInvalid failure instead of an exception.
Result<nlohmann::json> parseJSON(std::string_view body) {
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what(), ErrorKind::kInvalid);
  }
}

// Reads key as a string when it is one.
std::string str(const nlohmann::json& j, const char* key) {
  // A non-object, a missing key and a non-string value all read as "", so callers treat them alike
  // as absent.
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

struct IndexEntry {
  std::string digest, os, architecture;
};

// The "manifests" entries of an index; nullopt when the document has none.
std::optional<std::vector<IndexEntry>> indexEntries(const nlohmann::json& doc) {
  // An empty "manifests" array gives an empty vector, not nullopt, yet callers end the same way
  // for both. Entries without a digest or platform keep "" there.
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("manifests");
  if (it == doc.end() || !it->is_array()) return std::nullopt;
  std::vector<IndexEntry> out;
  for (const auto& e : *it) {
    IndexEntry entry{str(e, "digest"), "", ""};
    if (e.is_object()) {
      if (auto p = e.find("platform"); p != e.end()) {
        entry.os = str(*p, "os");
        entry.architecture = str(*p, "architecture");
      }
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// The host's entry of an index: freebsd/amd64, else any amd64.
std::optional<IndexEntry> pickPlatform(const std::vector<IndexEntry>& entries) {
  // The first entry matching both host OS and architecture wins, in document order; failing that,
  // the first with the host architecture whatever its OS.
  for (const auto& e : entries) {
    if (e.os == kHostOS && e.architecture == kHostArch) return e;
  }
  for (const auto& e : entries) {
    if (e.architecture == kHostArch) return e;
  }
  return std::nullopt;
}

}  // namespace

struct Client::Answer {
  int status = 0;
  http::Headers headers;
  std::string body;
};

namespace {

http::ClientOptions withRoots(http::ClientOptions o) {
  // Explicit roots win; otherwise SSL_CERT_FILE is read when set and non-empty, and a file that
  // can't be read is logged and the options kept as given. A null options.clock means the real
  // clock.
  if (!o.rootCertsPem.empty()) return o;
  const char* file = std::getenv("SSL_CERT_FILE");
  if (file == nullptr || *file == '\0') return o;
  if (auto pem = ReadFile(file)) {
    o.rootCertsPem = std::move(*pem);
  } else {
    Logf("registry: trusted roots from SSL_CERT_FILE: {}", pem.error());
  }
  return o;
}

}  // namespace

Client::Client(ClientOptions options)
    : http_(withRoots(std::move(options.http))),
      clock_(options.clock ? *options.clock : RealClock()) {}

// The header callback records status and headers; the body callback keeps at most limit bytes and
// aborts once that many arrived, and such an answer still returns: with limit 10 and two 6-byte
// chunks, the second adds 4 bytes, reaches 10 and stops, leaving a 10-byte body.
Result<Client::Answer> Client::send(const ContextPtr& ctx, std::string_view method,
                                    const std::string& url, const std::string& token,
                                    std::string_view accept, std::size_t limit) const {
  http::ClientRequest req;
  req.method = std::string(method);
  req.url = url;
  req.ctx = ctx;
  if (!token.empty()) req.headers.Set("Authorization", "Bearer " + token);
  if (!accept.empty()) req.headers.Set("Accept", std::string(accept));
  Answer a;
  bool cut = false;
  auto res = http_.Stream(
      req,
      [&](const http::ClientResponse& head) -> Status {
        a.status = head.status;
        a.headers = head.headers;
        return Ok();
      },
      [&](std::string_view data) -> Status {
        // limit 0 keeps only status and headers: the first body chunk aborts the transfer.
        if (limit == 0) {  // the body is not wanted
          cut = true;
          return Fail("body not wanted", ErrorKind::kTooLarge);
        }
        std::size_t room = limit - a.body.size();
        a.body.append(data.substr(0, std::min(room, data.size())));
        if (a.body.size() >= limit) {
          cut = true;
          return Fail("body limit reached", ErrorKind::kTooLarge);
        }
        return Ok();
      });
  // Only failures not caused by this client's own cut are errors.
  if (!res && !cut) return Fail(res.error());
  return a;
}

Result<std::string> Client::token(const ContextPtr& ctx, const std::string& challenge,
                                  std::string_view repository) const {
  // Without a realm there's nowhere to ask; the scope defaults to pull on the repository, and
  // service is added only when non-empty.
  auto params = challengeParams(challenge);
  auto realm = params.find("realm");
  if (realm == params.end()) return Fail("registry gave no token realm");
  std::string scope = params.contains("scope") ? params["scope"]
                                               : "repository:" + std::string(repository) + ":pull";
  std::string url = realm->second + "?scope=" + http::QueryEscape(scope);
  if (auto s = params.find("service"); s != params.end() && !s->second.empty()) {
    url += "&service=" + http::QueryEscape(s->second);
  }
  auto a = send(ctx, "GET", url, "", "", kMaxTokenBytes);
  if (!a) return Fail(a.error());
  if (a->status != 200) return Failf("token: {}", statusLine(a->status));
  auto doc = parseJSON(a->body);
  // A body that isn't JSON gives an empty token, and send then retries with no Authorization
  // header at all.
  if (!doc) return std::string();
  auto tok = str(*doc, "token");
  // "access_token" is read only when "token" is missing or empty.
  return tok.empty() ? str(*doc, "access_token") : tok;
}

Result<Client::Answer> Client::getAuthed(const ContextPtr& ctx, std::string_view method,
                                         const std::string& url, std::string_view repository,
                                         std::string_view accept, std::size_t limit) const {
  // One anonymous try; only a 401 leads to a token and exactly one retry, whose answer is returned
  // whatever its status.
  auto a = send(ctx, method, url, "", accept, limit);
  if (!a || a->status != 401) return a;
  auto tok = token(ctx, a->headers.Get("WWW-Authenticate"), repository);
  if (!tok) return Fail(tok.error());
  return send(ctx, method, url, *tok, accept, limit);
}

Result<Client::Answer> Client::fetch(const ContextPtr& ctx, const std::string& url,
                                     std::string_view repository, std::string_view accept,
                                     std::size_t limit) const {
  auto a = getAuthed(ctx, "GET", url, repository, accept, limit);
  if (!a) return a;
  // 404 gets its own kind, so a missing manifest or blob can be told from other failures.
  if (a->status == 404) return Fail("not found in registry", ErrorKind::kNotFound);
  if (a->status != 200) return Failf("registry {}: {}", url, statusLine(a->status));
  return a;
}

Result<std::vector<std::string>> Client::Tags(const ContextPtr& ctx,
                                              std::string_view repository) const {
  auto name = SplitImage(repository);
  // SplitImage gives the registry host and repository path; each page's body is capped at
  // kMaxManifestBytes.
  std::optional<std::string> url = baseURL(name.registry) + name.path + "/tags/list";
  std::vector<std::string> tags;
  // Stops when a page has no usable next link or after 100 pages, returning the tags gathered so
  // far either way.
  for (int page = 0; url && page < kMaxTagPages; ++page) {
    auto a = getAuthed(ctx, "GET", *url, name.path, "", kMaxManifestBytes);
    if (!a) return Fail(a.error());
    if (a->status != 200) return Failf("registry {}: {}", *url, statusLine(a->status));
    auto doc = parseJSON(a->body);
    if (!doc || !doc->is_object()) {
      return Fail(Error::Wrap("decode tags", doc ? Error("not an object") : doc.error()));
    }
    // A missing or null "tags" adds nothing; any other non-array value fails the call, and
    // non-string items are skipped.
    if (auto it = doc->find("tags"); it != doc->end() && it->is_array()) {
      for (const auto& t : *it) {
        if (t.is_string()) tags.push_back(t.get<std::string>());
      }
    } else if (it != doc->end() && !it->is_null()) {
      return Fail("decode tags: tags is not a list");
    }
    url = nextLink(a->headers.Get("Link"), *url);
  }
  return tags;
}

Result<std::string> Client::Digest(const ContextPtr& ctx, std::string_view image) const {
  auto target = ManifestRefOf(image);
  auto url = manifestURL(target);
  auto head = getAuthed(ctx, "HEAD", url, target.repository, kManifestTypes, 0);
  if (!head) return Fail(head.error());
  std::string digest;
  if (head->status == 200) digest = head->headers.Get("Docker-Content-Digest");
  // A 405 for the HEAD, or a 200 without Docker-Content-Digest, falls back to a GET that also
  // keeps only headers, limit 0 dropping the manifest body.
  if (head->status == 405 || (head->status == 200 && digest.empty())) {
    auto get = getAuthed(ctx, "GET", url, target.repository, kManifestTypes, 0);
    if (!get) return Fail(get.error());
    if (get->status != 200) return Failf("registry {}: {}", url, statusLine(get->status));
    digest = get->headers.Get("Docker-Content-Digest");
  } else if (head->status != 200) {
    return Failf("registry {}: {}", url, statusLine(head->status));
  }
  // A GET that also lacks the header ends here as an error rather than an empty digest.
  if (digest.empty()) return Failf("registry returned no digest for {}", image);
  return digest;
}

// Reads the manifest at reference and, when it is an index, returns the host entry's digest; a
// single-platform manifest or an index with no matching entry gives "" instead of an error, while
// a body that isn't JSON fails.
Result<std::string> Client::PlatformDigest(const ContextPtr& ctx, std::string_view image,
                                           std::string_view reference) const {
  auto target = ManifestRefOf(image);
  target.reference = std::string(reference);
  auto url = manifestURL(target);
  auto a = getAuthed(ctx, "GET", url, target.repository, kManifestTypes, kMaxManifestBytes);
  if (!a) return Fail(a.error());
  if (a->status != 200) return Failf("registry {}: {}", url, statusLine(a->status));
  auto doc = parseJSON(a->body);
  if (!doc) return Fail(Error::Wrap("decode index", doc.error()));
  auto entries = indexEntries(*doc);
  if (!entries) return std::string();
  auto picked = pickPlatform(*entries);
  return picked ? picked->digest : std::string();
}

Result<registry::Manifest> Client::GetManifest(const ContextPtr& ctx, std::string_view image,
                                               std::string_view reference,
                                               std::string_view accept) const {
  auto target = ManifestRefOf(image);
  target.reference = std::string(reference);
  // fetch maps 404 to kNotFound; the body is cut at kMaxManifestBytes, and the manifest keeps the
  // answer's Content-Type.
  auto a = fetch(ctx, manifestURL(target), target.repository, accept, kMaxManifestBytes);
  if (!a) return Fail(a.error());
  return registry::Manifest{std::move(a->body), a->headers.Get("Content-Type")};
}

Result<std::string> Client::Blob(const ContextPtr& ctx, std::string_view image,
                                 std::string_view digest, std::size_t limit) const {
  auto target = ManifestRefOf(image);
  auto url = baseURL(target.registry) + target.repository + "/blobs/" + std::string(digest);
  auto a = fetch(ctx, url, target.repository, "", limit);
  if (!a) return Fail(a.error());
  return std::move(a->body);
}

Result<std::vector<std::string>> Client::Platforms(const ContextPtr& ctx,
                                                   std::string_view repository,
                                                   std::string_view tag) const {
  // Platforms come from index entries, or for a single manifest from its config blob; the set
  // removes repeats and sorts, so entries linux/amd64, linux/amd64 and unknown/unknown give
  // ["linux/amd64"].
  auto m = GetManifest(ctx, repository, tag, kManifestTypes);
  if (!m) return Fail(m.error());
  auto doc = parseJSON(m->body);
  if (!doc || !doc->is_object()) {
    return Fail(Error::Wrap(fmt::format("decode manifest for {}:{}", repository, tag),
                            doc ? Error("not an object") : doc.error()));
  }
  std::set<std::string> found;
  auto entries = indexEntries(*doc);
  if (entries && !entries->empty()) {
    for (const auto& e : *entries) {
      // Entries with no OS or an "unknown" OS are left out.
      if (!e.os.empty() && e.os != "unknown") found.insert(e.os + "/" + e.architecture);
    }
  } else if (auto it = doc->find("config"); it != doc->end()) {
    auto config = str(*it, "digest");
    if (!config.empty()) {
      auto blob = Blob(ctx, repository, config, kMaxConfigBytes);
      if (!blob) return Fail(blob.error());
      auto cfg = parseJSON(*blob);
      if (!cfg || !cfg->is_object()) {
        return Fail(Error::Wrap(fmt::format("decode image config for {}:{}", repository, tag),
                                cfg ? Error("not an object") : cfg.error()));
      }
      auto os = str(*cfg, "os");
      if (!os.empty()) found.insert(os + "/" + str(*cfg, "architecture"));
    }
  }
  return std::vector<std::string>(found.begin(), found.end());
}

Result<std::vector<std::string>> Client::CachedPlatforms(const ContextPtr& ctx,
                                                         std::string_view repository,
                                                         std::string_view tag) const {
  // Hits younger than kCacheFor are served; failures aren't stored, so the next call retries. No
  // lock is held during the fetch, so two callers missing at once both fetch and the later store
  // wins.
  std::string key = std::string(repository) + ":" + std::string(tag);
  {
    std::lock_guard lock(platformsMu_);
    auto it = platforms_.find(key);
    if (it != platforms_.end() && clock_.Now() - it->second.at < kCacheFor) {
      return it->second.platforms;
    }
  }
  auto fresh = Platforms(ctx, repository, tag);
  if (!fresh) return fresh;
  std::lock_guard lock(platformsMu_);
  platforms_[key] = {clock_.Now(), *fresh};
  return fresh;
}

Result<TrainMap> Client::Trains(const ContextPtr& ctx, std::string_view repository,
                                const Scheme* scheme) const {
  auto tags = Tags(ctx, repository);
  if (!tags) return Fail(tags.error());
  return DiscoverTrains(FilterArchTags(*tags), scheme);
}

// One fetch of a repository's trains; waiters block on done.
struct Client::TrainsEntry {
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  bool done = false;
  Clock::SysTime at;
  TrainMap trains;
  std::optional<Error> err;
};

Result<TrainMap> Client::CachedTrains(const ContextPtr& ctx, std::string_view repository,
                                      const Scheme* scheme) const {
  // Keyed by repository and scheme key joined by a NUL byte; a null scheme adds nothing after it.
  std::string key = std::string(repository) + '\0' + (scheme ? scheme->Key() : std::string());
  std::shared_ptr<TrainsEntry> entry;
  bool owner = false;
  {
    std::lock_guard lock(trainsMu_);
    auto it = trains_.find(key);
    // The first caller for a key makes a fresh entry and fetches; callers finding it unfinished
    // wait on it; a finished entry is served only without error and younger than kCacheFor, else
    // it is replaced and fetched again.
    if (it != trains_.end()) {
      // trainsMu_ is taken before an entry's mu only here; the other paths take just the entry's
      // mu, so the two can't deadlock.
      std::lock_guard el(it->second->mu);
      if (!it->second->done) {
        entry = it->second;
      } else if (!it->second->err && clock_.Now() - it->second->at < kCacheFor) {
        return it->second->trains;
      }
    }
    if (!entry) {
      entry = std::make_shared<TrainsEntry>();
      trains_[key] = entry;
      owner = true;
    }
  }
  if (owner) {
    // The owner fetches with neither lock held; the result, error or not, is stored with its time
    // and every waiter woken.
    auto fetched = Trains(ctx, repository, scheme);
    std::lock_guard el(entry->mu);
    if (fetched) {
      entry->trains = *fetched;
    } else {
      entry->err = fetched.error();
    }
    entry->at = clock_.Now();
    entry->done = true;
    entry->cv.notify_all();
    return fetched;
  }
  // Another caller is fetching: wait for it or for this caller's end.
  auto id = ctx ? ctx->OnDone([entry] {
    std::lock_guard el(entry->mu);
    entry->cv.notify_all();
  })
                : 0;
  std::unique_lock el(entry->mu);
  entry->cv.wait(el, [&] { return entry->done || (ctx && ctx->Done()); });
  bool done = entry->done;
  // When done is false the wait ended because ctx was done, so its error is returned.
  Result<TrainMap> out =
      done ? (entry->err ? Result<TrainMap>(Fail(*entry->err)) : Result<TrainMap>(entry->trains))
           : Result<TrainMap>(Fail(*ctx->Err()));
  // entry->mu is released before RemoveOnDone because the callback itself takes that mutex.
  el.unlock();
  if (ctx) ctx->RemoveOnDone(id);
  return out;
}

}  // namespace quorl::registry
