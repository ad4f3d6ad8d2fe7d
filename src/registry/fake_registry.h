// FakeRegistry: a small container registry for tests, served over TLS on
// loopback with its own self-signed certificate (clientOptions() trusts it).
// It keeps blobs, manifests and tags in memory, can demand anonymous bearer
// tokens, page its tag lists and refuse HEAD, and counts the requests it
// answers. Tests only; its methods may be called from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.h"
#include "http/handler.h"

namespace quorl::http {
class Request;
class ResponseWriter;
}  // namespace quorl::http

namespace quorl::registry {

// The digest form ("sha256:" + hex) of content.
std::string Sha256Digest(std::string_view content);

class FakeRegistry {
 public:
  FakeRegistry();
  ~FakeRegistry();
  FakeRegistry(const FakeRegistry&) = delete;
  FakeRegistry& operator=(const FakeRegistry&) = delete;

  // "127.0.0.1:<port>", the registry part of references.
  std::string host() const;
  // host() + "/" + rest.
  std::string Ref(std::string_view rest) const { return host() + "/" + std::string(rest); }
  // PEM of the certificate to trust.
  const std::string& caPem() const;
  // Client options that trust the registry.
  http::ClientOptions clientOptions() const;

  // Stores a blob; returns its digest.
  std::string PutBlob(std::string_view repo, std::string_view content);
  // Stores a manifest under its digest and, when tag is not empty, the tag.
  std::string PutManifest(std::string_view repo, std::string_view tag, std::string_view body,
                          std::string_view mediaType);
  // Pushes a single-platform image: a config blob (os, architecture, created,
  // labels) and its manifest, tagged; returns the manifest digest.
  std::string PushImage(std::string_view repo, std::string_view tag, std::string_view os,
                        std::string_view arch,
                        const std::map<std::string, std::string>& labels = {},
                        std::string_view created = "");
  // Pushes an index over manifest digests with their "os/arch"; returns its
  // digest.
  std::string PushIndex(std::string_view repo, std::string_view tag,
                        const std::vector<std::pair<std::string, std::string>>& entries);
  // The tag list answered for repo, in this order (default: tags as pushed).
  void SetTags(std::string_view repo, std::vector<std::string> tags);
  // Tag lists are answered in pages of n with relative next links (0: one page).
  void SetPageSize(int n);
  // Every registry request needs "Bearer <token>" from the /token service.
  void RequireToken(bool on);
  // HEAD of a manifest answers 405.
  void RefuseHead(bool on);
  // Runs before the registry's own routes; returning true means answered.
  void SetHook(std::function<bool(http::ResponseWriter&, http::Request&)> hook);

  // Requests answered so far whose path contains part ("" for all).
  int Count(std::string_view part = "") const;
  void ResetCounts();

 private:
  struct Impl;
  void serve(http::ResponseWriter& w, http::Request& r);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorl::registry
