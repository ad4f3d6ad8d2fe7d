// The test registry: an http::Server on loopback behind a TLS front that
// hands each decrypted request to it and relays the answer.
#include "registry/fake_registry.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/text.h"
#include "http/request.h"
#include "http/response.h"
#include "http/test_support.h"

namespace quorl::registry {

// Returns "sha256:" plus the lowercase hex of the SHA-256, 64 hex digits. PutBlob and PutManifest
// key content by it, so the fake's digests match the bytes it serves.
std::string Sha256Digest(std::string_view content) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(content.data(), content.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex = "sha256:";
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

namespace {

// Builds the extension from its configuration text, with the certificate acting as its own issuer,
// and appends it at the end of the extension list.
void addExt(X509* x, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
}

// One repository's content. tagOrder records tags in order of their first push and drives tag
// listings unless SetTags has set listed, which then replaces it.
struct Repo {
  std::map<std::string, std::string> blobs;
  std::map<std::string, std::pair<std::string, std::string>> manifests;  // body, type
  std::vector<std::string> tagOrder;
  std::map<std::string, std::string> tags;  // tag -> digest
  std::optional<std::vector<std::string>> listed;
};

}  // namespace

// The acceptor thread accepts raw TCP on the TLS port and starts one relay thread per connection.
// Each relay forwards the decrypted request to backend, which runs serve. mu guards the registry
// state, which serve reads on backend threads and the setters change on the test thread.
struct FakeRegistry::Impl {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string pem;
  SSL_CTX* ssl = nullptr;
  std::unique_ptr<http::testutil::TestServer> backend;
  http::Listener listener;
  int port = 0;
  std::atomic<bool> stop{false};
  std::thread acceptor;
  std::mutex connMu;  // guards conns
  std::vector<std::thread> conns;

  mutable std::mutex mu;  // guards everything below
  std::map<std::string, Repo> repos;
  int pageSize = 0;
  bool requireToken = false;
  bool refuseHead = false;
  std::function<bool(http::ResponseWriter&, http::Request&)> hook;
  std::vector<std::string> paths;

  // Handles one request per connection: after the handshake it reads until the first blank line
  // and forwards that request to the backend. It then relays whatever the backend sends until it
  // closes.
  void relay(int fd) {
    http::testutil::setReadLimit(fd);
    SSL* s = SSL_new(ssl);
    SSL_set_fd(s, fd);
    if (SSL_accept(s) == 1) {
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(s, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      auto end = req.find("\r\n\r\n");
      if (end != std::string::npos) {
        // Inserted before the final CRLFCRLF, so "Host: x\r\n\r\n" becomes "Host: x\r\nConnection:
        // close\r\n\r\n". The backend then closes after one answer, which lets readToEnd return.
        req.insert(end, "\r\nConnection: close");
        int b = http::testutil::dialTcp(backend->port);
        if (b >= 0) {
          http::testutil::sendAll(b, req);
          std::string reply = http::testutil::readToEnd(b);
          ::close(b);
          SSL_write(s, reply.data(), static_cast<int>(reply.size()));
        }
      }
      SSL_shutdown(s);
    }
    // Drops any errors a failed handshake or read left in this thread's OpenSSL error queue.
    ERR_clear_error();
    SSL_free(s);
    ::close(fd);
  }
};

// Makes a self-signed P-256 certificate, valid from an hour ago to a day ahead. CA:TRUE lets it
// serve as its own trust root, and the IP SAN makes it match 127.0.0.1. Its PEM is what
// clientOptions hands clients as their only root.
FakeRegistry::FakeRegistry() : impl_(std::make_unique<Impl>()) {
  auto& m = *impl_;
  m.key = EVP_EC_gen("P-256");
  m.cert = X509_new();
  // Version numbers are zero-based here; 2 means X.509 v3, which extensions require.
  X509_set_version(m.cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(m.cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(m.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(m.cert), 24 * 3600);
  X509_set_pubkey(m.cert, m.key);
  X509_NAME* name = X509_get_subject_name(m.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("fake registry"), -1, -1, 0);
  X509_set_issuer_name(m.cert, name);
  addExt(m.cert, NID_basic_constraints, "critical,CA:TRUE");
  addExt(m.cert, NID_subject_alt_name, "IP:127.0.0.1");
  X509_sign(m.cert, m.key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, m.cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  m.pem.assign(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  m.ssl = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(m.ssl, m.cert);
  SSL_CTX_use_PrivateKey(m.ssl, m.key);

  m.backend = std::make_unique<http::testutil::TestServer>(
      [this](http::ResponseWriter& w, http::Request& r) { serve(w, r); });
  // Port 0 lets the kernel pick a free port, read back before the listener is moved into Impl.
  auto l = http::Listener::Tcp("127.0.0.1:0");
  m.port = l->port();
  m.listener = std::move(*l);
  m.acceptor = std::thread([&m] {
    // stop is checked again after accept4 because the destructor wakes a blocked accept with a
    // dial of its own; that connection is closed and ends the loop.
    while (!m.stop) {
      int fd = ::accept4(m.listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (m.stop) {
        ::close(fd);
        break;
      }
      std::lock_guard lock(m.connMu);
      // Threads are kept in conns so the destructor can join them; connMu guards conns against the
      // destructor's iteration.
      m.conns.emplace_back([&m, fd] { m.relay(fd); });
    }
  });
}

// Sets stop, then dials its own port to unblock accept4. It joins the acceptor before the relays
// so conns stops growing, and frees the OpenSSL objects only after no relay can use them.
FakeRegistry::~FakeRegistry() {
  auto& m = *impl_;
  m.stop = true;
  int fd = http::testutil::dialTcp(m.port);
  if (fd >= 0) ::close(fd);
  m.acceptor.join();
  for (auto& t : m.conns) t.join();
  m.backend.reset();
  SSL_CTX_free(m.ssl);
  X509_free(m.cert);
  EVP_PKEY_free(m.key);
}

std::string FakeRegistry::host() const { return "127.0.0.1:" + std::to_string(impl_->port); }
const std::string& FakeRegistry::caPem() const { return impl_->pem; }
// Trusts only the fake's certificate and caps each request at 10 s.
http::ClientOptions FakeRegistry::clientOptions() const {
  http::ClientOptions o;
  o.rootCertsPem = impl_->pem;
  o.timeout = std::chrono::seconds(10);
  return o;
}

std::string FakeRegistry::PutBlob(std::string_view repo, std::string_view content) {
  auto d = Sha256Digest(content);
  std::lock_guard lock(impl_->mu);
  impl_->repos[std::string(repo)].blobs[d] = std::string(content);
  return d;
}

// Stores the manifest by its digest. An empty tag leaves it untagged; re-pushing a tag points it
// at the new digest but keeps its first place in tagOrder.
std::string FakeRegistry::PutManifest(std::string_view repo, std::string_view tag,
                                      std::string_view body, std::string_view mediaType) {
  auto d = Sha256Digest(body);
  std::lock_guard lock(impl_->mu);
  auto& r = impl_->repos[std::string(repo)];
  r.manifests[d] = {std::string(body), std::string(mediaType)};
  if (!tag.empty()) {
    if (!r.tags.contains(std::string(tag))) r.tagOrder.push_back(std::string(tag));
    r.tags[std::string(tag)] = d;
  }
  return d;
}

// The config blob carries os, architecture, labels and an optional created time. The manifest
// points at it, has no layers, and its digest is returned.
std::string FakeRegistry::PushImage(std::string_view repo, std::string_view tag,
                                    std::string_view os, std::string_view arch,
                                    const std::map<std::string, std::string>& labels,
                                    std::string_view created) {
  nlohmann::json cfg = {{"os", os}, {"architecture", arch}, {"config", {{"Labels", labels}}}};
  if (!created.empty()) cfg["created"] = created;
  auto cfgText = cfg.dump();
  auto cfgDigest = PutBlob(repo, cfgText);
  nlohmann::json manifest = {{"schemaVersion", 2},
                             {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                             {"config",
                              {{"mediaType", "application/vnd.oci.image.config.v1+json"},
                               {"digest", cfgDigest},
                               {"size", cfgText.size()}}},
                             {"layers", nlohmann::json::array()}};
  return PutManifest(repo, tag, manifest.dump(), "application/vnd.oci.image.manifest.v1+json");
}

// Each entry pairs a digest with "os/arch". The digests are not checked against the repository and
// every size is 1, so entries may name manifests the fake does not hold.
std::string FakeRegistry::PushIndex(
    std::string_view repo, std::string_view tag,
    const std::vector<std::pair<std::string, std::string>>& entries) {
  auto list = nlohmann::json::array();
  for (const auto& [digest, platform] : entries) {
    auto [os, arch, ok] = Cut(platform, "/");
    list.push_back({{"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                    {"digest", digest},
                    {"size", 1},
                    {"platform", {{"os", std::string(os)}, {"architecture", std::string(arch)}}}});
  }
  nlohmann::json index = {{"schemaVersion", 2},
                          {"mediaType", "application/vnd.oci.image.index.v1+json"},
                          {"manifests", list}};
  return PutManifest(repo, tag, index.dump(), "application/vnd.oci.image.index.v1+json");
}

// Replaces only what tag listings return; manifests and tag lookups are unchanged.
void FakeRegistry::SetTags(std::string_view repo, std::vector<std::string> tags) {
  std::lock_guard lock(impl_->mu);
  impl_->repos[std::string(repo)].listed = std::move(tags);
}
void FakeRegistry::SetPageSize(int n) {
  std::lock_guard lock(impl_->mu);
  impl_->pageSize = n;
}
void FakeRegistry::RequireToken(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->requireToken = on;
}
void FakeRegistry::RefuseHead(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->refuseHead = on;
}
void FakeRegistry::SetHook(std::function<bool(http::ResponseWriter&, http::Request&)> hook) {
  std::lock_guard lock(impl_->mu);
  impl_->hook = std::move(hook);
}

// Counts recorded requests, query included, whose path contains part anywhere. "/manifests/"
// therefore matches HEAD and GET for any repository, and token requests count under "/token".
int FakeRegistry::Count(std::string_view part) const {
  std::lock_guard lock(impl_->mu);
  int n = 0;
  for (const auto& p : impl_->paths) n += Contains(p, part) ? 1 : 0;
  return n;
}
void FakeRegistry::ResetCounts() {
  std::lock_guard lock(impl_->mu);
  impl_->paths.clear();
}

// The hook is copied under mu but called without it, so a hook may block, as the trains test does,
// without stalling other requests. A hook returning true has answered the request.
void FakeRegistry::serve(http::ResponseWriter& w, http::Request& r) {
  std::function<bool(http::ResponseWriter&, http::Request&)> hook;
  std::string path(r.path());
  {
    std::lock_guard lock(impl_->mu);
    impl_->paths.push_back(path + (r.rawQuery().empty() ? "" : "?" + std::string(r.rawQuery())));
    hook = impl_->hook;
  }
  if (hook && hook(w, r)) return;
  auto reply = [&](int status, std::string_view body, std::string_view type = "") {
    if (!type.empty()) w.headers().Set("Content-Type", std::string(type));
    w.WriteHeader(status);
    // HEAD gets the status and headers but no body.
    if (r.method() != "HEAD") (void)w.Write(body);
  };
  // The token path is answered before the auth check, so getting a token needs no token; every
  // caller gets the same one.
  if (path == "/token") {
    reply(200, R"({"token":"anon-token"})", "application/json");
    return;
  }
  std::unique_lock lock(impl_->mu);
  // Only the exact header "Bearer anon-token" passes. Anything else gets 401, with a realm
  // pointing at this fake's own /token over https.
  if (impl_->requireToken && r.headers().Get("Authorization") != "Bearer anon-token") {
    w.headers().Set("WWW-Authenticate",
                    fmt::format(R"(Bearer realm="https://{}/token",service="fake")", host()));
    lock.unlock();
    reply(401, R"({"errors":[{"code":"UNAUTHORIZED"}]})", "application/json");
    return;
  }
  if (!path.starts_with("/v2/")) {
    lock.unlock();
    reply(404, "");
    return;
  }
  std::string rest = path.substr(4);
  // Splits at the last occurrence of the marker, so names with slashes work:
  // "team/app/manifests/1.0" gives repo "team/app" and arg "1.0".
  auto routeOf = [&](std::string_view marker, std::string& repo, std::string& arg) {
    auto at = rest.rfind(marker);
    if (at == std::string::npos) return false;
    repo = rest.substr(0, at);
    arg = rest.substr(at + marker.size());
    return true;
  };
  std::string repo, arg;
  if (rest.ends_with("/tags/list")) {
    repo = rest.substr(0, rest.size() - std::string_view("/tags/list").size());
    auto it = impl_->repos.find(repo);
    if (it == impl_->repos.end()) {
      lock.unlock();
      reply(404, R"({"errors":[{"code":"NAME_UNKNOWN"}]})", "application/json");
      return;
    }
    auto tags = it->second.listed ? *it->second.listed : it->second.tagOrder;
    std::size_t from = 0;
    // Resumes after the last position of the tag named by last. An unknown last starts again from
    // the first tag, and a page size of 0 puts every tag on one page.
    if (auto last = r.query().Get("last"); !last.empty()) {
      for (std::size_t i = 0; i < tags.size(); ++i) {
        if (tags[i] == last) from = i + 1;
      }
    }
    std::size_t n = impl_->pageSize > 0 ? static_cast<std::size_t>(impl_->pageSize) : tags.size();
    std::vector<std::string> page;
    for (std::size_t i = from; i < tags.size() && page.size() < n; ++i) page.push_back(tags[i]);
    // A next link is set only when tags remain. Five tags with n=2 give a first page ending "1.1"
    // and a link with n=2&last=1.1.
    if (from + page.size() < tags.size() && !page.empty()) {
      w.headers().Set("Link", fmt::format(R"(</v2/{}/tags/list?n={}&last={}>; rel="next")", repo, n,
                                          page.back()));
    }
    lock.unlock();
    reply(200, nlohmann::json{{"name", repo}, {"tags", page}}.dump(), "application/json");
    return;
  }
  if (routeOf("/manifests/", repo, arg)) {
    if (r.method() == "HEAD" && impl_->refuseHead) {
      lock.unlock();
      reply(405, "");
      return;
    }
    // operator[] creates an empty Repo for an unknown name, so a missing repository answers
    // MANIFEST_UNKNOWN rather than NAME_UNKNOWN.
    auto& rp = impl_->repos[repo];
    // A "sha256:" reference is used as given, and any other is looked up as a tag; an unknown tag
    // leaves digest empty, which matches no manifest and gives 404.
    std::string digest = arg.starts_with("sha256:") ? arg : "";
    if (digest.empty()) {
      auto t = rp.tags.find(arg);
      if (t != rp.tags.end()) digest = t->second;
    }
    auto m = rp.manifests.find(digest);
    if (m == rp.manifests.end()) {
      lock.unlock();
      reply(404, R"({"errors":[{"code":"MANIFEST_UNKNOWN"}]})", "application/json");
      return;
    }
    // Copied before unlocking, since the map may change once mu is released.
    auto [body, type] = m->second;
    lock.unlock();
    w.headers().Set("Docker-Content-Digest", digest);
    reply(200, body, type);
    return;
  }
  if (routeOf("/blobs/", repo, arg)) {
    // As with manifests, an unknown repository gets an empty entry and the blob lookup answers 404
    // BLOB_UNKNOWN.
    auto& rp = impl_->repos[repo];
    auto b = rp.blobs.find(arg);
    if (b == rp.blobs.end()) {
      lock.unlock();
      reply(404, R"({"errors":[{"code":"BLOB_UNKNOWN"}]})", "application/json");
      return;
    }
    auto body = b->second;
    lock.unlock();
    reply(200, body, "application/octet-stream");
    return;
  }
  lock.unlock();
  reply(404, "");
}

}  // namespace quorl::registry
