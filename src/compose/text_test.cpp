// Table tests of the compose module's pure text functions: variable
// expansion, restart policy texts, port entries, image references and mount
// options.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "compose/env.h"
#include "compose/images.h"
#include "compose/mount_entry.h"
#include "compose/mount_options.h"
#include "compose/mounts.h"
#include "compose/ports.h"
#include "compose/restart.h"

namespace quorl::compose {
namespace {

// Env sets B to the empty string and leaves C unset, which separates ":-" (default when unset or
// empty) from "-" (default only when unset): ${B:-x} gives "x" but ${B-x} gives "".
TEST(ExpandEnv, Forms) {
  const Env env = {{"A", "1"}, {"B", ""}, {"A_b", "ab"}, {"1", "one"}};
  struct Case {
    std::string in, want;
  } cases[] = {
      {"$A", "1"},
      {"${A}", "1"},
      {"${A:-x}", "1"},
      {"${B:-x}", "x"},
      {"${B-x}", ""},
      {"${C-x}", "x"},
      {"${C:-x}", "x"},
      {"${C}", ""},
      {"${A-x}", "1"},
      {"${A:+y}", ""},  // no meaning of its own: looked up whole
      {"${A+y}", ""},
      {"${C:?must be set}", ""},
      {"$A/b", "1/b"},
      {"$A_b", "ab"},
      {"$1", "one"},
      {"${1}", "one"},
      {"$$", ""},
      {"a$$b", "ab"},
      {"${A:-${B}}", "1}"},
      {"${C:-${B}}", "${B}"},
      {"${C:-$A}", "$A"},  // defaults are not expanded again
      {"Price: $ 5", "Price: $ 5"},
      {"end$", "end$"},
      {"x${}y", "xy"},
      {"${unterminated", "unterminated"},
      {"a$.b", "a$.b"},
      {"caf\xc3\xa9 $\xc3\xa9", "caf\xc3\xa9 $\xc3\xa9"},
      {"no refs at all", "no refs at all"},
      {"${-}", ""},
      {"$A$A", "11"},
  };
  // Other rows pin edge cases. "$$" yields nothing rather than "$". A default ends at the first
  // "}", so ${A:-${B}} gives "1}", and defaults are never expanded again. A "$" followed by
  // neither a name nor a brace is kept as written.
  for (const auto& c : cases) {
    EXPECT_EQ(ExpandEnv(c.in, env), c.want) << c.in;
  }
}

// referencesAny is true only when some reference to a listed name has no fallback. The "-", "?"
// and ":?" forms count, ":-" and ":+" do not, and "$XY" names XY rather than X. "${X:-d}:$X" is
// true because its second reference has no fallback.
TEST(ReferencesAny, CountsOnlyReferencesWithoutFallback) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"$X", true},
      {"${X}", true},
      {"${X-d}", true},
      {"${X:?e}", true},
      {"${X?e}", true},
      {"${X:-d}", false},
      {"${X:+w}", false},
      {"$XY", false},
      {"prefix-${X}/a", true},
      {"${Y}:${X:-d}", false},
      {"${X:-d}:$X", true},
      {"plain", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(referencesAny(c.text, {"X"}), c.want) << c.text;
  }
}

// Policies are case-sensitive and trimmed of surrounding spaces. Only on-failure takes a ":N"
// count, which must be a non-negative number, and a count of 0 prints without the suffix.
TEST(Restart, ParseAndPrint) {
  struct Case {
    std::string in;
    bool ok;
    std::string policy;
    int64_t retries;
    std::string text;
  } cases[] = {
      {"no", true, "no", 0, "no"},
      {"always", true, "always", 0, "always"},
      {" unless-stopped ", true, "unless-stopped", 0, "unless-stopped"},
      {"on-failure", true, "on-failure", 0, "on-failure"},
      {"on-failure:3", true, "on-failure", 3, "on-failure:3"},
      {"on-failure:0", true, "on-failure", 0, "on-failure"},
      {"on-failure:-1", false, "", 0, ""},
      {"on-failure:", false, "", 0, ""},
      {"on-failure:x", false, "", 0, ""},
      {"always:2", false, "", 0, ""},
      {"no:0", false, "", 0, ""},
      {"Always", false, "", 0, ""},
      {"", false, "", 0, ""},
      {"sometimes", false, "", 0, ""},
  };
  for (const auto& c : cases) {
    auto r = ParseRestart(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (!r) continue;
    EXPECT_EQ(r->Policy, c.policy) << c.in;
    EXPECT_EQ(r->Retries, c.retries) << c.in;
    EXPECT_EQ(r->String(), c.text) << c.in;
    // Each accepted policy must parse back from its printed text to an equal value.
    EXPECT_EQ(ParseRestart(r->String()), r) << "round trip of " << c.in;
  }
}

// Object keys come out sorted, as nlohmann::json's default object keeps them. "mixed" is written
// only once Mixed is true, and an empty policy still writes "policy":"".
TEST(Restart, Json) {
  nlohmann::json j = Restart{"on-failure", 2};
  EXPECT_EQ(j.dump(), R"({"policy":"on-failure","retries":2})");
  StackRestart s;
  s.Policy = {"always", 0};
  s.Services = {{"a", "always"}};
  EXPECT_EQ(nlohmann::json(s).dump(), R"({"policy":"always","services":{"a":"always"}})");
  s.Mixed = true;
  s.Policy = {};
  EXPECT_EQ(nlohmann::json(s).dump(), R"({"mixed":true,"policy":"","services":{"a":"always"}})");
  EXPECT_EQ(nlohmann::json::parse(R"({"policy":"on-failure","retries":4})").get<Restart>(),
            (Restart{"on-failure", 4}));
}

// A lone port maps to itself and the protocol defaults to tcp. A leading IPv4 or bracketed IPv6
// host address is dropped. A host port of 0, a range, an empty or non-numeric host port, or one
// above 65535 is refused, while a container port of 0 is accepted.
TEST(Ports, Parse) {
  struct Case {
    std::string in;
    bool ok;
    int64_t host, container;
    std::string proto;
  } cases[] = {
      {"80", true, 80, 80, "tcp"},
      {"8080:80", true, 8080, 80, "tcp"},
      {"127.0.0.1:8080:80/udp", true, 8080, 80, "udp"},
      {"[::1]:8443:443", true, 8443, 443, "tcp"},
      {"53:53/udp", true, 53, 53, "udp"},
      {"0:80", false, 0, 0, ""},
      {"8000-8010:8000-8010", false, 0, 0, ""},
      {":80", false, 0, 0, ""},
      {"http:80", false, 0, 0, ""},
      {"", false, 0, 0, ""},
      {"65535:80", true, 65535, 80, "tcp"},
      {"65536:80", false, 0, 0, ""},
      {"99999999:80", false, 0, 0, ""},
      {"8080:0", true, 8080, 0, "tcp"},
  };
  for (const auto& c : cases) {
    auto p = parsePort(c.in);
    ASSERT_EQ(p.has_value(), c.ok) << c.in;
    if (!p) continue;
    EXPECT_EQ(*p, (PortMap{c.host, c.container, c.proto})) << c.in;
  }
  // SplitPortSpec returns the host and container port texts, skipping the address even when it
  // holds colons inside brackets.
  EXPECT_EQ(SplitPortSpec("1.2.3.4:80:81"), (std::pair<std::string, std::string>{"80", "81"}));
  EXPECT_EQ(SplitPortSpec("[fe80::1]:80:81"), (std::pair<std::string, std::string>{"80", "81"}));
}

// A colon in a registry host such as "host:5000" is not a tag, and a digest after "@" is dropped
// from both tag and repo. ImageTagVar names the variable only when the tag is exactly one
// reference, with or without a default, so "v${TAG}" and "${}" give none.
TEST(Images, References) {
  struct Case {
    std::string image, tag, repo;
    std::optional<std::string> tagVar;
  } cases[] = {
      {"host:5000/app", "", "host:5000/app", std::nullopt},
      {"host:5000/app:1.2@sha256:abc", "1.2", "host:5000/app", std::nullopt},
      {"app", "", "app", std::nullopt},
      {"app@sha256:abc", "", "app", std::nullopt},
      {"host:5000/app:1.2", "1.2", "host:5000/app", std::nullopt},
      {"app:${TAG}", "${TAG}", "app", "TAG"},
      {"app:${TAG:-1.2}", "${TAG:-1.2}", "app", "TAG"},
      {"app:${TAG-1.2}", "${TAG-1.2}", "app", "TAG"},
      {"app:${TAG:?required}", "${TAG:?required}", "app", "TAG"},
      {"app:v${TAG}", "v${TAG}", "app", std::nullopt},
      {"${REG}/app", "", "${REG}/app", std::nullopt},
      {"app:${}", "${}", "app", std::nullopt},
      // One variable with a default: taken apart inside the braces.
      {"${IMAGE-docker.io/netbox:latest}", "latest", "${IMAGE-docker.io/netbox}", std::nullopt},
      {"${IMG:-app:1@sha256:abc}", "1", "${IMG:-app}", std::nullopt},
      {"${IMG:-host:5000/app}", "", "${IMG:-host:5000/app}", std::nullopt},
      {"${APP_IMAGE}", "", "${APP_IMAGE}", std::nullopt},
      {"${REG:-docker.io}/app:1", "1", "${REG:-docker.io}/app", std::nullopt},
  };
  // When the whole image is one variable with a default, tag and repo come from the default.
  // "${IMG:-app:1@sha256:abc}" gives tag "1" and repo "${IMG:-app}", while "${IMG:-host:5000/app}"
  // has no tag because its only colon belongs to the host.
  for (const auto& c : cases) {
    EXPECT_EQ(ImageTag(c.image), c.tag) << c.image;
    EXPECT_EQ(imageRepo(c.image), c.repo) << c.image;
    EXPECT_EQ(ImageTagVar(c.image), c.tagVar) << c.image;
  }
  EXPECT_TRUE(CorvantineImage("ghcr.io/corvantine/app:1"));
  EXPECT_FALSE(CorvantineImage("docker.io/library/app:1"));
}

TEST(MountOptions, Split) {
  // Options split on commas with spaces trimmed. Empty items and repeats are dropped, and
  // first-seen order is kept.
  EXPECT_EQ(MountOptions("ro, z,,ro"), (std::vector<std::string>{"ro", "z"}));
  EXPECT_EQ(MountOptions(""), std::vector<std::string>{});
  EXPECT_EQ(MountOptions(" , "), std::vector<std::string>{});
}

// Options are checked in order and the first failure is reported, which is why {"O","bogus"} and
// {"bogus","O"} give different errors. Names are case-sensitive, O is refused only when os is
// "freebsd", and a repeated option passes. Only a bare rw conflicts with ro, not "rw=true".
TEST(MountOptions, Check) {
  struct Case {
    std::vector<std::string> opts;
    std::string os;
    std::string err;  // empty: accepted
  } cases[] = {
      {{"ro", "z", "nosuid"}, "freebsd", ""},
      {{"U"}, "freebsd", ""},
      {{}, "freebsd", ""},
      {{"ro", "ro"}, "freebsd", ""},
      {{"O"}, "freebsd", "the overlay option O is not supported on FreeBSD"},
      {{"O=upperdir"}, "freebsd", "the overlay option O is not supported on FreeBSD"},
      {{"O"}, "linux", ""},
      {{"O", "bogus"}, "freebsd", "the overlay option O is not supported on FreeBSD"},
      {{"bogus", "O"}, "freebsd", "podman has no mount option \"bogus\""},
      {{"idmap=uids=0-1000"}, "freebsd", ""},
      {{"rw=true", "ro"}, "freebsd", ""},
      {{"ro", "rw"}, "freebsd", "a mount cannot be both ro and rw"},
      {{"z", "Z"}, "freebsd", "a mount is labelled z (shared) or Z (private), not both"},
      {{"RO"}, "freebsd", "podman has no mount option \"RO\""},
      {{""}, "freebsd", "podman has no mount option \"\""},
      // A value with ":" or "," would be re-split on the next read.
      {{"idmap=uids=0-1:2"},
       "freebsd",
       "mount option \"idmap=uids=0-1:2\" cannot hold \":\" or \",\": a short volume entry "
       "would split it"},
      {{"idmap=a,b"},
       "freebsd",
       "mount option \"idmap=a,b\" cannot hold \":\" or \",\": a short volume entry would split "
       "it"},
  };
  for (const auto& c : cases) {
    auto st = CheckMountOptions(c.opts, c.os);
    if (c.err.empty()) {
      EXPECT_TRUE(st.has_value()) << testing::PrintToString(c.opts) << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value()) << testing::PrintToString(c.opts);
      EXPECT_EQ(st.error().message(), c.err);
    }
  }
}

// With the flag set, a bare rw is replaced by ro in its place; otherwise ro is appended, never
// duplicated, and an rw after an existing ro is dropped. With the flag clear the options come back
// unchanged, an existing ro included.
TEST(MountOptions, WithReadOnly) {
  using V = std::vector<std::string>;
  struct Case {
    V in;
    bool flag;
    V want;
  } cases[] = {
      {{"z"}, true, {"z", "ro"}},
      {{"ro"}, true, {"ro"}},
      {{"ro"}, false, {"ro"}},
      {{}, true, {"ro"}},
      {{}, false, {}},
      {{"rw", "z"}, true, {"ro", "z"}},  // never "rw,ro", which podman refuses
      {{"rw"}, false, {"rw"}},
      {{"ro", "rw"}, true, {"ro"}},
      {{"rw=true"}, true, {"rw=true", "ro"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WithReadOnly(c.in, c.flag), c.want) << testing::PrintToString(c.in);
  }
}

// mountEntry joins source, destination and comma-joined options with ":". It refuses any part
// holding ":" and any option holding ",", since the entry could not be split back. mountDest gives
// the second field, or "" when there is none.
TEST(MountEntry, RefusesTextThatWouldResplit) {
  EXPECT_EQ(mountEntry("data", "/data", {}).value(), "data:/data");
  EXPECT_EQ(mountEntry("media", "/srv/media", {"ro", "z"}).value(), "media:/srv/media:ro,z");
  EXPECT_FALSE(mountEntry("/srv/a:b", "/data", {}).has_value());
  EXPECT_FALSE(mountEntry("/srv/a", "/data:ro", {}).has_value());
  EXPECT_FALSE(mountEntry("/srv/a", "/data", {"ro,z"}).has_value());
  EXPECT_EQ(mountDest("a:/b:ro"), "/b");
  EXPECT_EQ(mountDest("a:/b"), "/b");
  EXPECT_EQ(mountDest("a"), "");
}

// SubfolderName keeps the last path component, lowercased, with other characters than letters,
// digits, "_" and "-" turned into "-". For example, "/mnt/Photos 2024/" gives "photos-2024", and
// the ending after "caf" gives a single "-". A trailing slash is ignored, and "/" or "" give "".
TEST(SubfolderName, Rows) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/srv/My Photos/", "my-photos"},
      {"/mnt/Photos 2024/", "photos-2024"},
      {"", ""},
      {"/", ""},
      {"plain_name-1", "plain_name-1"},
      {"/a/caf\xc3\xa9", "caf-"},
      {"/a/b.c", "b-c"},
  };
  for (const auto& c : cases) EXPECT_EQ(SubfolderName(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace quorl::compose
