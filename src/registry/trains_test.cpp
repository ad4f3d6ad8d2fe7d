/*
 * Table tests pin DiscoverTrains, FilterArchTags, NaturalLess and Scheme::Key to exact outputs. A
 * seeded mutation loop then drives the fuzz check over thousands of variants, so its aborts
 * surface as test crashes in every build.
 */
#include "registry/trains.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace quorl::registry {

// Defined in trains_fuzz.cpp.
void CheckTrainsInput(std::string_view input);

namespace {

// Trains written as "name: version (tag), ...; name2: ..." for compact tables.
std::string show(const TrainMap& trains) {
  std::vector<std::string> parts;
  for (const auto& [name, versions] : trains) {
    std::vector<std::string> vs;
    for (const auto& v : versions) {
      // A version equal to its tag prints alone; otherwise the tag follows in parentheses, as
      // "1.4.2 (1.4.2-3.19)".
      vs.push_back(v.version == v.tag ? v.tag : v.version + " (" + v.tag + ")");
    }
    // An empty train prints as "name:", which keeps trains without versions visible in the
    // expected text.
    parts.push_back(name + ":" + (vs.empty() ? "" : " " + Join(vs, ", ")));
  }
  return Join(parts, "; ");
}

TEST(TrainsTest, Grouping) {
  Scheme stableIsLatest{{"stable"}, {{"stable", "latest"}}};
  Scheme betaIsEdge{{"stable", "edge", "beta"}, {{"beta", "edge"}}};
  Scheme sixteen{{"16"}, {}};
  struct Case {
    std::vector<std::string> tags;
    const Scheme* scheme;
    std::string want;
  };
  // Each case runs through FilterArchTags first. In the first case "1.26.0-arm64" and
  // "arm64v8-1.26.0" are foreign and vanish, while "1.27.0-amd64" has no plain twin and lands in
  // latest.
  const Case cases[] = {
      {{"latest", "1.25", "1.25.3", "1.26.0", "alpine", "1.25-alpine", "1.26.0-alpine",
        "sha256-0a1b.sig", "sha256-0a1b.att", "1.26.0-arm64", "arm64v8-1.26.0", "1.27.0-amd64"},
       nullptr,
       "alpine: 1.26.0 (1.26.0-alpine), 1.25 (1.25-alpine); "
       "latest: 1.27.0 (1.27.0-amd64), 1.26.0, 1.25.3, 1.25"},
      {{"stable", "edge", "2.0.1", "2.1.0"}, nullptr, "edge: 2.1.0, 2.0.1; stable:"},
      {{"latest", "stable", "1.0", "1.1"}, &stableIsLatest, "latest: 1.1, 1.0; stable: 1.1, 1.0"},
      {{"2.0.1", "2.1.0", "stable", "edge", "beta"},
       &betaIsEdge,
       "beta: 2.1.0, 2.0.1; edge:; stable:"},
      {{"3.19", "3.20", "1.4.2-3.19", "1.4.3-3.20", "latest"},
       nullptr,
       "3.19: 1.4.2 (1.4.2-3.19); 3.20: 1.4.3 (1.4.3-3.20); latest:"},
      {{"16", "16.2", "16-alpine", "16.2-alpine", "latest", "alpine"},
       &sixteen,
       "16:; 16-alpine:; alpine: 16.2 (16.2-alpine); latest: 16.2"},
      {{"1.0", "1.1", "1.10", "1.9"}, nullptr, ""},
      {{"latest", "5.1", "5.1-ls12", "5.1-ls13", "version-5.1", "nightly", "nightly-5.2"},
       nullptr,
       "5.1:; 5.1-ls12:; 5.1-ls13:; latest:; nightly:; nightly-5.2:; version-5.1:"},
      {{"v1.2.3"}, nullptr, "v1.2.3:"},
      {{"latest", "1.2.3", "1.2.3-x86_64"}, nullptr, "latest: 1.2.3"},
      {{"latest", "1.2.3-x86_64"}, nullptr, "latest: 1.2.3 (1.2.3-x86_64)"},
      // A channel the registry lacks is no train, nor is its alias made.
      {{"latest", "1.0"}, &stableIsLatest, "latest: 1.0"},
  };
  for (const auto& c : cases) {
    // With only digit tags, as in {"1.0","1.1","1.10","1.9"}, no train exists and the result is
    // empty.
    EXPECT_EQ(show(DiscoverTrains(FilterArchTags(c.tags), c.scheme)), c.want) << Join(c.tags, ",");
  }
}

TEST(TrainsTest, FilterArchTags) {
  // Only "1.2", "amd64-1.3" and "1.4-amd64" stay: "1.2-amd64" has a plain twin, and the rest are
  // foreign.
  EXPECT_EQ(FilterArchTags({"1.2", "1.2-amd64", "1.2-arm64", "arm64v8-1.2", "i386-1.2",
                            "1.2-aarch64", "amd64-1.3", "1.4-amd64"}),
            (std::vector<std::string>{"1.2", "amd64-1.3", "1.4-amd64"}));
}

TEST(TrainsTest, NaturalLess) {
  struct Case {
    std::string a, b;
    bool less;
  };
  // "01" and "1" are equal, so neither is less; the twenty-digit pair checks numeric comparison
  // without overflow.
  const Case cases[] = {
      {"1.9", "1.10", true},      {"1.10", "1.9", false},
      {"1.2", "1.2.1", true},     {"1.2.3", "1.2.3-r1", true},
      {"1.9", "1.10-beta", true}, {"01", "1", false},
      {"1", "01", false},         {"99999999999999999999", "100000000000000000000", true},
  };
  for (const auto& c : cases) EXPECT_EQ(NaturalLess(c.a, c.b), c.less) << c.a << " < " << c.b;
}

TEST(TrainsTest, SchemeKey) {
  // Unsorted channels and aliases check that the key sorts both.
  Scheme s{{"b", "a"}, {{"y", "b"}, {"x", "a"}}};
  EXPECT_EQ(s.Key(), "a,b|x=a,y=b");
}

// Mutates a few tag lists (byte changes, insertions, cuts) with a fixed seed
// and feeds every variant to the fuzz check.
TEST(TrainsFuzzTest, MutatedTagListsKeepInvariants) {
  // The first line of each seed is read as channels and the rest as tags, including duplicates,
  // arch-marked tags and ".sig" tags.
  const char* seeds[] = {
      "stable,latest\nlatest\n1.25\n1.25.3\nalpine\n1.25-alpine\n1.26.0-arm64\n1.27.0-amd64",
      "16\n16\n16.2\n16-alpine\n16.2-alpine\nlatest\nalpine",
      "\n3.19\n3.20\n1.4.2-3.19\nsha256-0a1b.sig\nv1.2.3\n1.10\n01.9",
      "beta,edge\n2.0.1\n2.1.0\nstable\nedge\nbeta\namd64-1.3\n1.2.3-x86_64",
  };
  const char alphabet[] = "0123456789.-,\nalpinestbv_x";
  // Xorshift with a fixed seed makes every run test the same 8000 variants (4 seeds × 2000
  // rounds).
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (const char* seed : seeds) {
    for (int round = 0; round < 2000; round++) {
      std::string s = seed;
      int edits = 1 + static_cast<int>(next() % 4);
      for (int e = 0; e < edits; e++) {
        // The alphabet's terminating NUL is excluded; its letters and separators build text that
        // resembles tags.
        char c = alphabet[next() % (sizeof alphabet - 1)];
        std::size_t at = s.empty() ? 0 : next() % s.size();
        // Each edit replaces a byte, inserts one, or erases one to three; an erase that runs past
        // the end only cuts up to it.
        switch (next() % 3) {
          case 0:
            if (!s.empty()) s[at] = c;
            break;
          case 1:
            s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), c);
            break;
          default:
            s.erase(at, 1 + next() % 3);
        }
      }
      CheckTrainsInput(s);
    }
  }
}

}  // namespace
}  // namespace quorl::registry
