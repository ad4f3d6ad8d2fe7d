/*
 * Checks the embedded table against itself and against the embed helpers: sorted paths that Find
 * resolves, a stored script digest equal to a recomputed one, gzip copies that decompress to the
 * data, and a first-load size limit. Tests that depend on the real web build skip when the
 * placeholder page is embedded. The helper tests pin down extensions, inline-script detection,
 * hashing and literal escaping with small inputs.
 */
#include "webui/files.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "http/testing.h"
#include "webui/embed.h"

namespace quorl::webui {
namespace {

TEST(EmbeddedFiles, SortedWithIndexAndMatchingScriptHash) {
  auto files = Files();
  ASSERT_FALSE(files.empty());
  EXPECT_TRUE(std::is_sorted(files.begin(), files.end(),
                             [](const File& a, const File& b) { return a.path < b.path; }));
  const File* index = Find("index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->contentType, "text/html; charset=utf-8");
  EXPECT_NE(index->data.find("<title>quorl</title>"), std::string_view::npos);

  auto scripts = InlineScripts(index->data);
  ASSERT_EQ(scripts.size(), 1u);
  // The digest the generator stored must equal one recomputed from the embedded page, so the page
  // and its security policy cannot drift apart.
  EXPECT_EQ(ScriptHash(), Sha256Base64(scripts[0]));
  // The theme script is the one that may run inline.
  EXPECT_NE(scripts[0].find("quorl-theme"), std::string::npos);
}

TEST(EmbeddedFiles, FindTakesPathsWithOrWithoutSlash) {
  EXPECT_EQ(Find("/index.html"), Find("index.html"));
  EXPECT_EQ(Find(""), nullptr);
  EXPECT_EQ(Find("/"), nullptr);
  EXPECT_EQ(Find("nothing.js"), nullptr);
  EXPECT_EQ(Find("assets"), nullptr);
  EXPECT_EQ(Find("assets/"), nullptr);
  // Passing each table path back to Find must return that very entry, which holds only while the
  // table stays sorted.
  for (const File& f : Files()) EXPECT_EQ(Find(f.path), &f) << f.path;
}

// The real build carries every file the page needs, and index.html refers only
// to files that are embedded.
TEST(EmbeddedFiles, RealBuildHasTheListedFiles) {
  if (IsPlaceholder()) GTEST_SKIP() << "placeholder page embedded (web packages not installed)";
  for (const char* name : {"favicon.svg", "engines/podman.svg", "icons.svg"}) {
    EXPECT_NE(Find(name), nullptr) << name;
  }
  for (const char* pattern :
       {R"(assets/index-[\w-]+\.js)", R"(assets/index-[\w-]+\.css)",
        R"(assets/main\.0\.en\.compiled-[\w-]+\.js)", R"(assets/main\.0\.fr\.compiled-[\w-]+\.js)",
        R"(assets/helpers\.0\.en\.compiled-[\w-]+\.js)",
        R"(assets/helpers\.0\.fr\.compiled-[\w-]+\.js)"}) {
    std::regex re(pattern);
    auto files = Files();
    bool found = std::any_of(files.begin(), files.end(), [&](const File& f) {
      return std::regex_match(std::string(f.path), re);
    });
    EXPECT_TRUE(found) << pattern;
  }
  std::string index(Find("index.html")->data);
  // Only root-relative references are captured; Find strips their leading slash.
  std::regex ref(R"re((?:src|href)="(/[^"]+)")re");
  for (auto it = std::sregex_iterator(index.begin(), index.end(), ref); it != std::sregex_iterator();
       ++it) {
    EXPECT_NE(Find((*it)[1].str()), nullptr) << (*it)[1].str();
  }
}

size_t gzippedSize(std::string_view data) {
  z_stream z{};
  // Measures at the default level with window 31 (gzip framing) rather than reusing the stored
  // copies, so every file counts, including those stored without one.
  EXPECT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  size_t n = z.total_out;
  deflateEnd(&z);
  return n;
}

// The first load of "/" (the page, its script, the chunks it preloads, its
// stylesheet and the English catalogues) stays under 150 KB gzipped, as the
// daemon serves it.
TEST(EmbeddedFiles, FirstLoadUnder150KBGzipped) {
  if (IsPlaceholder()) GTEST_SKIP() << "placeholder page embedded (web packages not installed)";
  // index.html, what it loads under /assets/, and the English catalogues.
  std::vector<std::string> paths = {"index.html"};
  std::string index(Find("index.html")->data);
  // Only references under /assets/ are counted here; other files the page links, such as the
  // favicon, stay out of the total.
  std::regex ref(R"re((?:src|href)="/(assets/[^"]+)")re");
  for (auto it = std::sregex_iterator(index.begin(), index.end(), ref); it != std::sregex_iterator();
       ++it) {
    paths.push_back((*it)[1].str());
  }
  std::regex english(R"(assets/(main|helpers)\.0\.en\.compiled-[\w-]+\.js)");
  for (const File& f : Files()) {
    // The catalogues are loaded later at run time rather than referenced by index.html, so they
    // are found by name in the table.
    if (std::regex_match(std::string(f.path), english)) paths.emplace_back(f.path);
  }
  // At least the page, its module, its stylesheet and two catalogues; the
  // chunks index.html preloads count as well.
  ASSERT_GE(paths.size(), 5u);
  // Exactly one English main and one English helpers catalogue must match; a second build of
  // either would double count.
  EXPECT_EQ(std::count_if(paths.begin(), paths.end(),
                          [&](const std::string& p) { return std::regex_match(p, english); }),
            2);
  size_t total = 0;
  for (const auto& p : paths) {
    const File* f = Find(p);
    ASSERT_NE(f, nullptr) << p;
    total += gzippedSize(f->data);
  }
  EXPECT_LT(total, 150u * 1024) << "first load is " << total << " bytes gzipped";
}

// Text files carry a compressed copy made at build time that gives back their
// bytes; other files carry none.
TEST(EmbeddedFiles, CompressedCopiesOfTextFiles) {
  EXPECT_FALSE(Find("index.html")->gzip.empty());
  for (const File& f : Files()) {
    if (f.gzip.empty()) continue;
    EXPECT_TRUE(Compressible(f.path)) << f.path;
    // A copy is stored only when it is smaller, so its size must be below the data's.
    EXPECT_LT(f.gzip.size(), f.data.size()) << f.path;
    EXPECT_EQ(http::Gunzip(f.gzip), f.data) << f.path;
  }
}

TEST(Gzip, SameInputSameOutput) {
  std::string text(5000, 'a');
  auto a = Gzip(text), b = Gzip(text);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(http::Gunzip(*a), text);
  EXPECT_EQ(http::Gunzip(*Gzip("")), "");
  // Matching is case-insensitive, so "x.JS" counts.
  for (std::string_view name : {"index.html", "assets/x.JS", "a.css", "m.json", "i.svg", "x.map"}) {
    EXPECT_TRUE(Compressible(name)) << name;
  }
  // Binary types are left out, and so is "html", which lacks the dot of ".html".
  for (std::string_view name : {"a.png", "f.woff2", "html", "x.ico"}) {
    EXPECT_FALSE(Compressible(name)) << name;
  }
}

TEST(ContentTypeFor, ByExtension) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"assets/index-AB12.js", "text/javascript; charset=utf-8"},
      {"assets/index-AB12.CSS", "text/css; charset=utf-8"},
      {"engines/podman.svg", "image/svg+xml"},
      {"a.json", "application/json"},
      {"logo.png", "image/png"},
      {"font.woff2", "font/woff2"},
      {"README", "application/octet-stream"},
      {"dir.d/README", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(ContentTypeFor(c.name), c.type) << c.name;
}

TEST(InlineScripts, SkipsExternalScripts) {
  std::string html =
      "<head><script>one()</script>"
      "<script type=\"module\" crossorigin src=\"/assets/index.js\"></script>"
      "<SCRIPT data-x=1>two()</SCRIPT>"
      "<script data-src=\"x\">three()</script></head>";
  auto got = InlineScripts(html);
  // The second tag holds " src=" after a blank, so it is external; the upper-case tag still
  // matches after lowering; "data-src" has '-' before "src" and stays inline.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "one()");
  EXPECT_EQ(got[1], "two()");
  EXPECT_EQ(got[2], "three()");
}

TEST(ScriptHashOf, NeedsExactlyOneInlineScript) {
  EXPECT_FALSE(ScriptHashOf("<p>no script</p>").has_value());
  EXPECT_FALSE(ScriptHashOf("<script>a</script><script>b</script>").has_value());
  // The empty body counts as one inline script; the src script is not counted.
  auto h = ScriptHashOf("<script></script><script src=\"/x.js\"></script>");
  ASSERT_TRUE(h.has_value());
  // SHA-256 of the empty text.
  EXPECT_EQ(*h, "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
}

TEST(CxxStringLiteral, EscapesEverythingButPlainText) {
  // The eight bytes become \042, \077, \134, \012, \001 and \377 with 'a' and '9' left as they
  // are; the 9 after \377 cannot extend it because the escape already has three digits.
  EXPECT_EQ(CxxStringLiteral(std::string_view("a\"?\\\n\x01\xff" "9", 8)),
            "\"a\\042\\077\\134\\012\\001\\3779\"");
  EXPECT_EQ(CxxStringLiteral(""), "\"\"");
}

}  // namespace
}  // namespace quorl::webui
