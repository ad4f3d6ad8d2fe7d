// Helpers for the compose module's tests: reading back an edited document.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/text.h"
#include "yaml/node.h"
#include "yaml/parser.h"

namespace quorl::compose::testutil {

// The text of a fixture under src/compose/testdata.
inline std::string Fixture(std::string_view name) {
  auto text = ReadFile(std::string(COMPOSE_TESTDATA) + "/" + std::string(name));
  EXPECT_TRUE(text.has_value()) << name;
  return text ? *text : std::string();
}

// True when some line of text, white space trimmed, equals line.
inline bool HasLine(std::string_view text, std::string_view line) {
  for (const auto& l : Split(text, "\n")) {
    if (TrimSpace(l) == line) return true;
  }
  return false;
}

// The top mapping of a text that must parse.
inline yaml::NodePtr Top(std::string_view text) {
  auto doc = yaml::Parse(text);
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().message()) << "\n" << text;
  if (!doc || (*doc)->content.empty()) return nullptr;
  return (*doc)->content.front();
}

// The node at a path of mapping keys and sequence indexes ("services",
// "web", "ports", "0"), aliases and merges followed; nullptr when absent.
inline yaml::NodePtr At(const yaml::NodePtr& root, const std::vector<std::string>& path) {
  yaml::NodePtr n = yaml::Deref(root);
  for (const auto& step : path) {
    if (!n) return nullptr;
    if (n->IsSequence()) {
      size_t i = std::stoul(step);
      if (i >= n->content.size()) return nullptr;
      n = yaml::Deref(n->content[i]);
    } else {
      n = yaml::MapGet(n, step);
    }
  }
  return n;
}

inline yaml::NodePtr At(std::string_view text, const std::vector<std::string>& path) {
  return At(Top(text), path);
}

// The scalar texts of a sequence at path; empty when it is not one.
inline std::vector<std::string> Items(std::string_view text, const std::vector<std::string>& path) {
  std::vector<std::string> out;
  auto n = At(text, path);
  if (!n || !n->IsSequence()) return out;
  for (const auto& item : n->content) out.emplace_back(yaml::Text(item));
  return out;
}

// The keys of a mapping at path, in order.
inline std::vector<std::string> Keys(std::string_view text, const std::vector<std::string>& path) {
  std::vector<std::string> out;
  auto n = At(text, path);
  if (!n || !n->IsMapping()) return out;
  for (const auto& [k, v] : yaml::Pairs(n)) out.emplace_back(yaml::Text(k));
  return out;
}

// The scalar text at path, "" when absent.
inline std::string TextAt(std::string_view text, const std::vector<std::string>& path) {
  return std::string(yaml::Text(At(text, path)));
}

}  // namespace quorl::compose::testutil
