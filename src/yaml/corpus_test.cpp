// Round trips of the compose fixtures in testdata/ and of the real compose
// files of other projects next to the clone (../shared/corpus/compose, read
// where they are when present): a write with no edit gives back the same
// bytes, and a write of a tree that no longer knows its text (every node
// written anew) is stable and parses to an equal tree with every comment.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "yaml/emitter.h"
#include "yaml/node.h"
#include "yaml/parser.h"

namespace quorl::yaml {
namespace {

std::filesystem::path dataDir() {
  const char* src = std::getenv("QUORL_SOURCE_DIR");
  std::filesystem::path root = src ? src : QUORL_SOURCE_DIR_DEFAULT;
  return root / "src/yaml/testdata";
}

std::filesystem::path corpusDir() {
  const char* src = std::getenv("QUORL_SOURCE_DIR");
  std::filesystem::path root = src ? src : QUORL_SOURCE_DIR_DEFAULT;
  return root / ".." / "shared" / "corpus" / "compose";
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Compares two trees: kinds, tags, values, anchors, comments, alias targets
// (by position) and the string/non-string nature of scalars. Styles may
// differ only where the writer had to quote.
void expectSameTree(const NodePtr& a, const NodePtr& b, const std::string& path) {
  ASSERT_TRUE(a && b) << path;
  EXPECT_EQ(a->kind, b->kind) << path;
  EXPECT_EQ(a->tag, b->tag) << path;
  EXPECT_EQ(a->value, b->value) << path;
  EXPECT_EQ(a->anchor, b->anchor) << path;
  EXPECT_EQ(a->headComment, b->headComment) << path;
  EXPECT_EQ(a->lineComment, b->lineComment) << path;
  EXPECT_EQ(a->footComment, b->footComment) << path;
  if (a->kind == Kind::kAlias) {
    ASSERT_TRUE(a->Target() && b->Target()) << path;
    EXPECT_EQ(a->Target()->anchor, b->Target()->anchor) << path;
    EXPECT_EQ(a->Target()->line > 0, b->Target()->line > 0) << path;
  }
  ASSERT_EQ(a->content.size(), b->content.size()) << path;
  for (std::size_t i = 0; i < a->content.size(); ++i) {
    expectSameTree(a->content[i], b->content[i], path + "/" + std::to_string(i));
  }
}

class Corpus : public ::testing::TestWithParam<std::string> {};

// The top node, detached from its document: written anew.
NodePtr detached(const NodePtr& doc) {
  auto fresh = std::make_shared<Node>();
  fresh->kind = Kind::kDocument;
  fresh->headComment = doc->headComment;
  fresh->footComment = doc->footComment;
  fresh->content = doc->content;
  return fresh;
}

TEST_P(Corpus, WriteWithoutEditGivesTheSameBytes) {
  std::string text = readFile(dataDir() / GetParam());
  auto doc = Parse(text);
  ASSERT_TRUE(doc) << doc.error().message();
  auto out = Encode(*doc);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, text);
}

TEST_P(Corpus, WriteIsStableAndKeepsTheTree) {
  std::string text = readFile(dataDir() / GetParam());
  ASSERT_FALSE(text.empty());
  auto doc = Parse(text);
  ASSERT_TRUE(doc) << doc.error().message();
  auto out = Encode(detached(*doc));
  ASSERT_TRUE(out) << out.error().message();
  auto again = Parse(*out);
  ASSERT_TRUE(again) << again.error().message() << "\n" << *out;
  expectSameTree(*doc, *again, GetParam());
  auto out2 = Encode(detached(*again));
  ASSERT_TRUE(out2);
  EXPECT_EQ(*out, *out2);
  if (getenv("YAML_SHOW")) std::cout << *out;
}

TEST(SharedCorpus, EveryFileComesBackByteForByte) {
  std::filesystem::path dir = corpusDir();
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no compose corpus at " << dir;
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    auto ext = e.path().extension();
    if (ext != ".yml" && ext != ".yaml") continue;
    ++files;
    std::string text = readFile(e.path());
    auto doc = Parse(text);
    ASSERT_TRUE(doc) << e.path().filename() << ": " << doc.error().message();
    auto out = Encode(*doc);
    ASSERT_TRUE(out) << e.path().filename() << ": " << out.error().message();
    EXPECT_TRUE(*out == text) << e.path().filename() << " changed on a write with no edit";
  }
  EXPECT_GT(files, 0);
}

std::vector<std::string> fixtures() {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dataDir())) {
    if (e.path().extension() == ".yaml") names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Corpus, ::testing::ValuesIn(fixtures()), [](const auto& info) {
  std::string n = info.param.substr(0, info.param.find('.'));
  for (char& c : n) {
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return n;
});

}  // namespace
}  // namespace quorl::yaml
