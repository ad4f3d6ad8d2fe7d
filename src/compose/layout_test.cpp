// Compose files keep their authors' layout through edits: a write with no
// edit gives back the same bytes, and an edit of one service changes only the
// lines of what it writes. Checked over small texts, one per way of writing
// YAML that a re-encoding would lose, and over real compose files of other
// projects when they sit next to the clone (../shared/corpus/compose).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "compose/env.h"
#include "compose/images.h"
#include "compose/mounts.h"
#include "compose/network_edits.h"
#include "compose/restart.h"
#include "compose/testutil.h"
#include "compose/tree.h"
#include "yaml/emitter.h"

namespace quorl::compose {
namespace {

// The lines of a text without their line breaks (a final line break or its
// absence is for the write with no edit to check).
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The lines of before (1-based) that a line diff to after removes or changes.
std::set<int> changedLines(std::string_view before, std::string_view after) {
  auto a = lines(before);
  auto b = lines(after);
  std::size_t pre = 0;
  while (pre < a.size() && pre < b.size() && a[pre] == b[pre]) ++pre;
  std::size_t suf = 0;
  while (suf < a.size() - pre && suf < b.size() - pre &&
         a[a.size() - 1 - suf] == b[b.size() - 1 - suf]) {
    ++suf;
  }
  std::size_t n = a.size() - pre - suf;
  std::size_t m = b.size() - pre - suf;
  // Longest common subsequence of what is left.
  std::vector<std::vector<int>> lcs(n + 1, std::vector<int>(m + 1, 0));
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      lcs[i][j] = a[pre + i] == b[pre + j] ? lcs[i + 1][j + 1] + 1
                                           : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    }
  }
  std::set<int> out;
  std::size_t i = 0, j = 0;
  while (i < n) {
    if (j < m && a[pre + i] == b[pre + j]) {
      ++i, ++j;
    } else if (j < m && lcs[i][j + 1] >= lcs[i + 1][j]) {
      ++j;
    } else {
      out.insert(static_cast<int>(pre + i + 1));
      ++i;
    }
  }
  return out;
}

// Lines from..to of the text that a top-level key's or a service's pair
// covers: from its key to the line before the next key of the same mapping.
struct Range {
  int from = 0, to = 0;
  bool Has(int line) const { return line >= from && line <= to; }
};

Range pairRange(const yaml::NodePtr& mapping, std::size_t keyIndex, int lastLine) {
  Range r;
  r.from = mapping->content[keyIndex]->line;
  r.to = lastLine;
  if (keyIndex + 2 < mapping->content.size()) r.to = mapping->content[keyIndex + 2]->line - 1;
  return r;
}

// What an edit of the first service may change: the service's own lines, the
// lines of aliases into it (they become copies), and for some edits the
// top-level networks or every restart line.
struct Allowed {
  Range service;
  Range networks;
  std::set<int> extra;
};

void collectAliasLines(const yaml::NodePtr& n, const Range& into, std::set<int>* out, int depth) {
  if (!n || depth > 200) return;
  if (n->IsAlias()) {
    auto t = n->Target();
    if (t && into.Has(t->line)) out->insert(n->line);
    return;
  }
  for (const auto& c : n->content) collectAliasLines(c, into, out, depth + 1);
}

std::optional<Allowed> allowedFor(std::string_view text, std::string* first) {
  auto d = readCompose(text);
  if (!d) return std::nullopt;
  auto services = servicesOf(*d);
  if (!services || services->content.size() < 2) return std::nullopt;
  int last = static_cast<int>(lines(text).size());
  Allowed a;
  int topEnd = last;
  for (std::size_t i = 0; i + 1 < d->top->content.size(); i += 2) {
    Range r = pairRange(d->top, i, last);
    if (yaml::Text(d->top->content[i]) == "services") topEnd = r.to;
    if (yaml::Text(d->top->content[i]) == "networks") a.networks = r;
  }
  a.service = pairRange(services, 0, topEnd);
  *first = std::string(yaml::Text(services->content[0]));
  collectAliasLines(d->top, a.service, &a.extra, 0);
  return a;
}

struct Change {
  std::string name;
  std::function<Result<std::string>(std::string_view text, const std::string& first)> run;
  // Lines beyond the first service's that this change may touch.
  std::function<bool(int line, std::string_view text, const Allowed& a)> alsoAllowed;
};

bool nothingElse(int, std::string_view, const Allowed&) { return false; }

std::vector<Change> changes() {
  Attachment net;
  net.Network = "quorl-test";
  return {
      {"image tag",
       [](std::string_view t, const std::string& s) { return SetServiceTag(t, s, "9.9.9"); },
       nothingElse},
      {"environment variable",
       [](std::string_view t, const std::string& s) { return PassEnv(t, s, {"QUORL_TEST"}); },
       nothingElse},
      {"bind mount",
       [](std::string_view t, const std::string& s) {
         return AttachBindMount(t, s, "/srv/quorl-test", "/quorl-test", {});
       },
       nothingElse},
      {"restart policy",
       [](std::string_view t, const std::string&) { return SetRestart(t, Restart{"always", 0}); },
       // Every service gets the policy, and so every service is unshared:
       // merges inlined, anchors dropped, aliases into services copied.
       [](int line, std::string_view text, const Allowed&) {
         auto ls = lines(text);
         if (line > static_cast<int>(ls.size())) return false;
         std::string_view l = ls[static_cast<std::size_t>(line - 1)];
         return l.find("restart") != std::string_view::npos ||
                l.find_first_of("<&*") != std::string_view::npos;
       }},
      {"network attachment",
       [net](std::string_view t, const std::string& s) {
         Attachment a = net;
         a.Service = s;
         return InjectNetworks(t, {a});
       },
       [](int line, std::string_view, const Allowed& a) { return a.networks.Has(line); }},
  };
}

// Checks a text: byte-identical without an edit, and each change touching
// only what it may.
void checkText(std::string_view text, const std::string& what) {
  SCOPED_TRACE(what);
  auto doc = yaml::Parse(text);
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  auto same = yaml::Encode(*doc);
  ASSERT_TRUE(same.has_value()) << same.error().message();
  EXPECT_TRUE(*same == text) << "a write with no edit changed the text:\n" << *same;

  std::string first;
  auto allowed = allowedFor(text, &first);
  ASSERT_TRUE(allowed.has_value());
  for (const Change& c : changes()) {
    SCOPED_TRACE(c.name);
    auto out = c.run(text, first);
    if (!out) {
      // Refusals name their reason; they never leave a broken text.
      EXPECT_FALSE(out.error().message().empty());
      continue;
    }
    EXPECT_TRUE(yaml::Parse(*out).has_value()) << *out;
    for (int line : changedLines(text, *out)) {
      bool ok = allowed->service.Has(line) || allowed->extra.contains(line) ||
                c.alsoAllowed(line, text, *allowed);
      EXPECT_TRUE(ok) << "line " << line << " changed: " << lines(text)[line - 1] << "\n" << *out;
    }
  }
}

std::string crlf(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

struct Fixture {
  std::string name;
  std::string text;
};

// One small text per way of writing that a re-encoding would change.
std::vector<Fixture> fixtures() {
  std::vector<Fixture> f = {
      {"four-space indentation, indentless sequences",
       "services:\n"
       "    web:\n"
       "        image: nginx:1.25\n"
       "        ports:\n"
       "        - 80:80\n"
       "        environment:\n"
       "        - A=1\n"
       "    db:\n"
       "        image: postgres\n"},
      {"one-space indentation",
       "services:\n"
       " web:\n"
       "  image: nginx:1.25\n"
       "  volumes:\n"
       "   - ./a:/a\n"
       " db:\n"
       "  image: postgres\n"},
      {"offset sequences",
       "services:\n"
       "  web:\n"
       "    image: nginx\n"
       "    volumes:\n"
       "        - ./a:/a\n"
       "    environment:\n"
       "        A: 1\n"},
      {"document markers", "---\nservices:\n  web:\n    image: nginx\n  db:\n    image: pg\n...\n"},
      {"no final line break", "services:\n  web:\n    image: nginx\n  db:\n    image: pg"},
      {"blank lines with spaces at the end",
       "services:\n  web:\n    image: nginx\n  db:\n    image: pg\n  \n   \n"},
      {"folded and indicated block scalars",
       "services:\n"
       "  web:\n"
       "    image: nginx\n"
       "    command: >\n"
       "      run this\n"
       "      and that\n"
       "\n"
       "        more indented\n"
       "    entrypoint: >-\n"
       "      one\n"
       "      two\n"
       "    healthcheck:\n"
       "      test: |2\n"
       "          indented by the indicator\n"
       "  db:\n"
       "    image: pg\n"},
      {"flow collections",
       "services:\n"
       "  web:\n"
       "    image: nginx\n"
       "    command: [\n"
       "      \"run\",   # the verb\n"
       "      \"--fast\"\n"
       "    ]\n"
       "    dns:\n"
       "      [1.1.1.1, 8.8.8.8]\n"
       "    labels: { a: b,  c: d }\n"
       "  db:\n"
       "    image: pg\n"},
      {"comments: aligned, hints after a sequence, indented",
       "services:\n"
       "  web:\n"
       "    image: nginx       # the server\n"
       "    restart: always    # keep it up\n"
       "    ports:\n"
       "      - 80:80\n"
       "      # - 443:443   (enable with TLS)\n"
       "        # deeper note\n"
       "    # environment:\n"
       "    #   A: 1\n"
       "  db:\n"
       "    image: pg\n"},
      {"multi-line scalars and escapes",
       "services:\n"
       "  web:\n"
       "    image: nginx\n"
       "    hostname: a very\n"
       "      long plain name\n"
       "    domainname: \"two\n"
       "      lines\"\n"
       "    user: \"caf\\u00e9\\ \"\n"
       "  db:\n"
       "    image: pg\n"},
      {"key spacing, anchors on their own line, explicit keys, tabs",
       "x-base:\n"
       "  &base\n"
       "  restart: always\n"
       "services:\n"
       "  web :\n"
       "    image:\tnginx\n"
       "    labels:   \n"
       "      ? explicit\n"
       "      : value\n"
       "  db:\n"
       "    <<: *base\n"
       "    image: pg\n"},
      {"byte order mark", "\xEF\xBB\xBFservices:\n  web:\n    image: nginx\n  db:\n    image: pg\n"},
      {"merge with commented source",
       "x-common: &common\n"
       "  # shared settings\n"
       "  restart: unless-stopped\n"
       "  logging: {driver: json-file}\n"
       "services:\n"
       "  web:\n"
       "    <<: *common\n"
       "    image: nginx   # pinned later\n"
       "  db:\n"
       "    <<: *common\n"
       "    image: pg\n"},
      {"quoted image with a comment",
       "services:\n"
       "  web:\n"
       "    image: 'nginx:1.25'   # keep me\n"
       "  db:\n"
       "    image: \"postgres:16\"\n"},
  };
  f.push_back({"CRLF line endings", crlf(f[0].text)});
  f.push_back({"CRLF, merges and comments", crlf(f[12].text)});
  return f;
}

TEST(Layout, FixturesKeepTheirBytesAndEditsTouchOnlyTheirLines) {
  for (const Fixture& f : fixtures()) checkText(f.text, f.name);
}

// Real compose files of other projects, read where they are.
std::filesystem::path corpusDir() {
  const char* src = std::getenv("QUORL_SOURCE_DIR");
  std::filesystem::path root = src ? src : COMPOSE_SOURCE_DIR;
  return root / ".." / "shared" / "corpus" / "compose";
}

TEST(Layout, SharedCorpus) {
  std::filesystem::path dir = corpusDir();
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no compose corpus at " << dir;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    auto ext = e.path().extension();
    if (ext == ".yml" || ext == ".yaml") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  for (const auto& p : files) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    std::string first;
    if (!allowedFor(text, &first)) {
      // Not a compose document with services (a fragment of one): only the
      // bytes are checked.
      auto doc = yaml::Parse(text);
      ASSERT_TRUE(doc.has_value()) << p.filename() << ": " << doc.error().message();
      EXPECT_TRUE(*yaml::Encode(*doc) == text) << p.filename();
      continue;
    }
    checkText(text, p.filename().string());
  }
}

}  // namespace
}  // namespace quorl::compose
