/*
 * Drives webInterface with in-memory requests and recorders and compares headers and bodies with
 * the embedded files themselves, so the checks hold for whatever files the build embeds. They
 * cover the index plain, gzipped and for HEAD, the exact security policy, the cache split between
 * assets and other paths, query-keeping redirects, and 404s that list no folder.
 */
#include "daemon/web_interface.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "base/text.h"
#include "http/request.h"
#include "http/testing.h"
#include "webui/files.h"

namespace quorl::daemon {
namespace {

http::ResponseRecorder serveWeb(const std::string& target, bool gzip, std::string method = "GET") {
  // Built once and shared by every test, so the policy string the handler captures is computed
  // only once.
  static const http::Handler web = webInterface();
  auto r = http::MakeRequest(method, target);
  // gzip sits in the middle of a list, so the check must find it among other encodings.
  if (gzip) r.headers().Set("Accept-Encoding", "br, gzip, deflate");
  http::ResponseRecorder w;
  web(w, r);
  return w;
}

TEST(WebInterface, IndexPolicyAndCompression) {
  const webui::File* index = webui::Find("index.html");
  ASSERT_NE(index, nullptr);

  auto plain = serveWeb("/", false);
  EXPECT_EQ(plain.code(), 200);
  EXPECT_EQ(plain.body(), index->data);
  EXPECT_EQ(plain.headers().Get("Content-Length"), std::to_string(index->data.size()));
  EXPECT_EQ(plain.headers().Get("Cache-Control"), "no-store");
  EXPECT_EQ(plain.headers().Get("Content-Security-Policy"), securityPolicy());
  EXPECT_EQ(plain.headers().Get("Content-Encoding"), "");

  auto gz = serveWeb("/", true);
  EXPECT_EQ(gz.code(), 200);
  EXPECT_EQ(gz.headers().Get("Content-Encoding"), "gzip");
  EXPECT_EQ(gz.headers().Get("Vary"), "Accept-Encoding");
  // The length is the compressed size, not the size of index->data.
  EXPECT_EQ(gz.headers().Get("Content-Length"), std::to_string(gz.body().size()));
  EXPECT_EQ(gz.body(), index->gzip) << "the copy made at build time";
  EXPECT_EQ(http::Gunzip(gz.body()), index->data);

  auto head = serveWeb("/", true, "HEAD");
  EXPECT_EQ(head.code(), 200);
  EXPECT_EQ(head.body(), "");
  // HEAD keeps the gzip copy's Content-Length even though no body is sent.
  EXPECT_EQ(head.headers().Get("Content-Length"), std::to_string(index->gzip.size()));
}

TEST(WebInterface, SecurityPolicyNamesTheInlineScript) {
  const std::string p = securityPolicy();
  EXPECT_TRUE(p.starts_with("default-src 'self'; script-src 'self'")) << p;
  if (!webui::ScriptHash().empty()) {
    EXPECT_NE(p.find("'sha256-" + std::string(webui::ScriptHash()) + "'"), std::string::npos);
  }
  EXPECT_TRUE(
      p.ends_with("; style-src 'self' 'unsafe-inline'; img-src 'self' data: https: http:; "
                  "connect-src 'self' ws: wss: https: http:; font-src 'self' data:; "
                  "object-src 'none'; base-uri 'self'; frame-ancestors 'none'"))
      << p;
}

TEST(WebInterface, AssetsRedirectsAndMisses) {
  const webui::File* script = nullptr;
  const webui::File* image = nullptr;
  // Takes the first assets script and the first PNG anywhere; either may be absent, and its checks
  // are then skipped.
  for (const auto& f : webui::Files()) {
    if (f.path.starts_with("assets/") && f.path.ends_with(".js") && !script) script = &f;
    if (f.path.ends_with(".png") && !image) image = &f;
  }
  if (script != nullptr) {
    auto w = serveWeb("/" + std::string(script->path), true);
    EXPECT_EQ(w.code(), 200);
    EXPECT_EQ(w.headers().Get("Cache-Control"), "public, max-age=31536000, immutable");
    // Assets get only the long cache header; cacheControl adds the policy only on other paths.
    EXPECT_FALSE(w.headers().Has("Content-Security-Policy"));
    EXPECT_EQ(w.headers().Get("Content-Encoding"), "gzip");
    EXPECT_EQ(http::Gunzip(w.body()), script->data);
    EXPECT_EQ(w.headers().Get("Content-Type"), std::string(script->contentType));

    // A folder without index.html is not listed.
    for (const char* folder : {"/assets", "/assets/"}) {
      // Both spellings are folders to isDir, but with no assets/index.html embedded the index
      // stays null, so the handler answers 404 before any redirect.
      auto listing = serveWeb(folder, false);
      EXPECT_EQ(listing.code(), 404) << folder;
      EXPECT_EQ(listing.body().find(std::string(BaseName(script->path))), std::string::npos);
    }
    auto slash = serveWeb("/" + std::string(script->path) + "/", false);
    // A file asked for with a trailing slash goes back to its own name: "/assets/x.js/" gets
    // Location "../x.js", which resolves from the slash path to the file.
    EXPECT_EQ(slash.code(), 301);
    EXPECT_EQ(slash.headers().Get("Location"), "../" + BaseName(script->path));
  }
  if (image != nullptr) {
    auto w = serveWeb("/" + std::string(image->path), true);
    EXPECT_EQ(w.code(), 200);
    EXPECT_EQ(w.headers().Get("Content-Encoding"), "") << "a .png is never compressed";
    EXPECT_EQ(w.body(), image->data);
  }

  auto redirect = serveWeb("/index.html?x=1", false);
  EXPECT_EQ(redirect.code(), 301);
  // localRedirect appends the raw query, so "?x=1" survives the move to "./".
  EXPECT_EQ(redirect.headers().Get("Location"), "./?x=1");

  auto missing = serveWeb("/no/such/page", false);
  EXPECT_EQ(missing.code(), 404) << "no fallback to index.html";
  EXPECT_EQ(missing.body(), "404 page not found\n");
  // The 404 still passes through cacheControl, so it carries no-store as well.
  EXPECT_EQ(missing.headers().Get("Cache-Control"), "no-store");
}

}  // namespace
}  // namespace quorl::daemon
