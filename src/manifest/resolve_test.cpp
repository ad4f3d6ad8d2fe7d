/*
 * Tests Manifest::Resolve by parsing small manifests and comparing the Resolved value, or the
 * error text, with what each case expects. oneVar wraps one variable V's fields in a manifest.
 * Table-driven tests pass a user value, or none, with the app name "s" and a base folder, then
 * check Env, EmptyOptional and Dirs. The Datasets test builds a temporary tree with links to check
 * path cleaning, system-folder refusal and where host_permissions apply. The last test checks that
 * results keep variable order and that resolution stops at the first failing variable.
 */
#include "manifest/resolve.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quorl::manifest {
namespace {

namespace fs = std::filesystem;
using Map = std::map<std::string, std::string>;

// One variable V described by its YAML fields (a flow mapping's inside).
Manifest oneVar(const std::string& fields, const std::string& extra = "") {
  // The extra text goes under x-quorl with two-space indentation, before variables; for fields
  // "type: int" and no extra the text is "x-quorl:\n  variables:\n    - {name: V, type: int}\n".
  auto m = Parse("x-quorl:\n" + extra + "  variables:\n    - {name: V, " + fields + "}\n");
  EXPECT_TRUE(m) << fields << ": " << m.error().message();
  // On a parse failure a default Manifest lets the caller go on; the EXPECT above has already
  // marked the test failed.
  return m ? *m : Manifest();
}

// Each case resolves a single variable V. The int cases show that the stored value is normalised
// ("007" becomes "7", "+5" becomes "5"), while path values are kept as given ("/srv/../etc"
// stays). An empty bool takes its off value.
TEST(Resolve, Types) {
  struct Case {
    std::string fields;
    std::string value;  // what the user gave ("" for nothing)
    std::string want;   // the stored value, or the error
    bool fails = false;
    // Whether V must be the only entry of EmptyOptional; when false, EmptyOptional must be empty.
    bool emptyOptional = false;
  };
  // The optional public_url case expects an empty value that is still not listed in EmptyOptional,
  // unlike the optional int, path, choice and port cases.
  std::vector<Case> cases = {
      // int
      {"type: int", "007", "7"},
      {"type: int", "+5", "5"},
      {"type: int", "-12", "-12"},
      {"type: int", "5.0", "V must be a whole number, got \"5.0\"", true},
      {"type: int", "12abc", "V must be a whole number, got \"12abc\"", true},
      {"type: int", "99999999999999999999",
       "V must be a whole number, got \"99999999999999999999\"", true},
      {"type: int, min: 1", "0", "V must be at least 1, got 0", true},
      {"type: int, max: 10", "11", "V must be at most 10, got 11", true},
      {"type: int, min: 1, max: 10", "10", "10"},
      {"type: int", "", "required value \"V\" is empty", true},
      {"type: int, optional: true", "", "", false, true},
      {"type: int, default: \"42\"", "", "42"},
      // bool
      {"type: bool", "", "false"},
      {"type: bool, on: \"yes\", off: \"no\"", "", "no"},
      {"type: bool, on: \"yes\", off: \"no\"", "TRUE", "yes"},
      {"type: bool, on: \"yes\", off: \"no\"", "No", "no"},
      {"type: bool, on: \"yes\", off: \"no\"", "false", "no"},
      {"type: bool, on: \"yes\", off: \"no\"", "maybe",
       "V must be \"yes\" or \"no\", got \"maybe\"", true},
      {"default: \"True\"", "", "true"},
      // path
      {"type: path", "/srv/media", "/srv/media"},
      {"type: path", "/srv/../etc", "/srv/../etc"},
      {"type: path", "media", "path \"V\" must be absolute, got \"media\"", true},
      {"type: path", "", "required path \"V\" is empty", true},
      {"type: path, optional: true", "", "", false, true},
      // size
      {"type: size", "50g", "50g"},
      {"type: size", "512M", "512M"},
      {"type: size", "2TB", "2TB"},
      {"type: size", "0g", "V must be a size like 50g or 512m, got \"0g\"", true},
      {"type: size", "1.5g", "V must be a size like 50g or 512m, got \"1.5g\"", true},
      {"type: size", "10", "V must be a size like 50g or 512m, got \"10\"", true},
      {"type: size", "", "required value \"V\" is empty", true},
      // choice
      {"type: choice, options: [a, {value: b}]", "b", "b"},
      {"type: choice, options: [a, {value: b}]", "c", "V must be one of a, b, got \"c\"", true},
      {"type: choice", "anything", "anything"},
      {"type: choice, optional: true", "", "", false, true},
      // public_url
      {"type: public_url", "https://example.org", "https://example.org"},
      {"type: public_url", "HTTP://user:pw@host:8080/x?y", "HTTP://user:pw@host:8080/x?y"},
      {"type: public_url", "http://[::1]:80", "http://[::1]:80"},
      {"type: public_url", "ftp://example.org",
       "V must be an address like http://host:port, got \"ftp://example.org\"", true},
      {"type: public_url", "https://",
       "V must be an address like http://host:port, got \"https://\"", true},
      {"type: public_url", "example.org:8080",
       "V must be an address like http://host:port, got \"example.org:8080\"", true},
      {"type: public_url", "http://host:port",
       "V must be an address like http://host:port, got \"http://host:port\"", true},
      {"type: public_url", "", "required value \"V\" is empty", true},
      {"type: public_url, optional: true", "", "", false, false},
      // strings, secrets and types the daemon does not know
      {"type: string", "x", "x"},
      {"type: image_tag", "", "required value \"V\" is empty", true},
      {"type: port, optional: true", "", "", false, true},
      {"default: \"${TZ:-UTC}\"", "", "UTC"},
      {"default: \"${OTHER}\"", "", "required value \"V\" is empty", true},
      {"default: \"${OTHER}\", optional: true", "", "", false, true},
      {"generate: false, default: d, optional: true", "", "", false, true},
      {"generate: false, default: d", "mine", "mine"},
      {"generate: false, default: d", "",
       "V is empty: it is yours to enter (quorl does not make it up)", true},
      {"type: secret", "", "required value \"V\" is empty", true},
  };
  for (const auto& c : cases) {
    Manifest m = oneVar(c.fields);
    Map values;
    // An empty value leaves V out of the map entirely, so the "" cases test an unset variable
    // rather than one set to the empty text.
    if (!c.value.empty()) values["V"] = c.value;
    // None of these types asks for a folder, so Dirs must stay empty whatever the base "/b" is.
    auto r = m.Resolve(values, "s", "/b");
    std::string label = c.fields + " / " + c.value;
    if (c.fails) {
      ASSERT_FALSE(r) << label;
      EXPECT_EQ(r.error().message(), c.want) << label;
      continue;
    }
    ASSERT_TRUE(r) << label << ": " << r.error().message();
    // at() throws if V is missing, so this also checks that empty variables still get an Env
    // entry.
    EXPECT_EQ(r->Env.at("V"), c.want) << label;
    EXPECT_EQ(r->EmptyOptional,
              c.emptyOptional ? std::vector<std::string>{"V"} : std::vector<std::string>{})
        << label;
    EXPECT_TRUE(r->Dirs.empty()) << label;
  }
}

// A required secret that a provides.names entry refers to resolves to empty without failing and is
// not listed as an empty optional. The fill cases expect a value beginning with ${ and the name to
// count, even unclosed or quoted, and a bare name or text before ${ not to count.
TEST(Resolve, NameProviderVariablesAreLeftToTheDaemon) {
  Manifest m = oneVar("type: secret", "  provides:\n    names:\n      key: ${V}\n");
  auto r = m.Resolve({}, "s", "/b");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Env.at("V"), "");
  EXPECT_TRUE(r->EmptyOptional.empty());

  struct Case {
    std::string block, name;
    bool want;
  };
  std::vector<Case> fills = {
      {"client_url: ${URL}", "URL", true},
      {"client_id: ${ID", "ID", true},
      {"setup_token: \"${TOKEN}\"", "TOKEN", true},
      {"client_name: NAME", "NAME", false},
      {"key: x${KEY}", "KEY", false},
  };
  for (const auto& c : fills) {
    auto p = Parse("x-quorl:\n  provides:\n    names:\n      " + c.block + "\n");
    ASSERT_TRUE(p) << c.block;
    EXPECT_EQ(p->quorlFills(c.name), c.want) << c.block;
  }
  // With no provides block, nothing is filled.
  EXPECT_FALSE(oneVar("type: string").quorlFills("V"));
}

// The tree's name includes the process id, so concurrent runs do not share it. "to-etc" links to
// /etc, and "apps/out" links from inside the base to a folder outside it.
TEST(Resolve, Datasets) {
  fs::path tmp = fs::temp_directory_path() / ("resolve-" + std::to_string(::getpid()));
  // Clears anything left by an earlier run that had the same process id.
  fs::remove_all(tmp);
  fs::create_directories(tmp / "apps");
  fs::create_directories(tmp / "elsewhere");
  fs::create_symlink("/etc", tmp / "to-etc");
  fs::create_symlink(tmp / "elsewhere", tmp / "apps" / "out");
  std::string base = (tmp / "apps").string();
  std::string outside = (tmp / "elsewhere").string();

  struct Case {
    std::string fields, value;
    std::string wantPath;  // or the error
    // The owner and mode expected when host_permissions is absent, invalid or not applied.
    std::int64_t uid = 1000, gid = 1000;
    std::uint32_t mode = 0755;
    bool fails = false;
  };
  // An empty value uses the variable's name ("" becomes base/s/V). A plain name goes below base/s.
  // Absolute paths are cleaned ("//x/./y" becomes "/x/y"), and ".." is refused. A uid:gid of 0:0
  // still yields 1000:1000, while 0:5 is kept. Modes "rwx" and "999" fall back to 0755. Outside
  // the base, even through base/out or for base itself, the defaults apply. /etc/app is accepted
  // while /etc is refused.
  std::vector<Case> cases = {
      {"type: zfs_dataset", "", base + "/s/V"},
      {"type: zfs_dataset", "media", base + "/s/media"},
      {"type: zfs_dataset, default: config", "", base + "/s/config"},
      {"type: zfs_dataset", "a/b",
       "dataset \"V\" must be a plain folder name or an absolute path, got \"a/b\"", 0, 0, 0, true},
      {"type: zfs_dataset", "media/",
       "dataset \"V\" must be a plain folder name or an absolute path, got \"media/\"", 0, 0, 0,
       true},
      {"type: zfs_dataset", ".",
       "dataset \"V\" must be a plain folder name or an absolute path, got \".\"", 0, 0, 0, true},
      {"type: zfs_dataset", "..",
       "dataset \"V\" must be a plain folder name or an absolute path, got \"..\"", 0, 0, 0, true},
      {"type: zfs_dataset", "a\\b",
       "dataset \"V\" must be a plain folder name or an absolute path, got \"a\\\\b\"", 0, 0, 0,
       true},
      {"type: zfs_dataset", base + "/x/", base + "/x"},
      {"type: zfs_dataset", base + "//x/./y", base + "/x/y"},
      {"type: zfs_dataset", base + "/x/../y",
       "V must not climb out with .., got \"" + base + "/x/../y\"", 0, 0, 0, true},
      {"type: zfs_dataset", base + "/..", "V must not climb out with .., got \"" + base + "/..\"",
       0, 0, 0, true},
      // the manifest's owner and mode apply inside the app-data location
      {"type: zfs_dataset, host_permissions: {uid: 0, gid: 0}", "", base + "/s/V"},
      {"type: zfs_dataset, host_permissions: {uid: 0, gid: 5}", "", base + "/s/V", 0, 5},
      {"type: zfs_dataset, host_permissions: {uid: 7, gid: 8, mode: \"750\"}", "", base + "/s/V", 7,
       8, 0750},
      {"type: zfs_dataset, host_permissions: {mode: \"0700\"}", base + "/own", base + "/own", 1000,
       1000, 0700},
      {"type: zfs_dataset, host_permissions: {mode: rwx}", "", base + "/s/V"},
      {"type: zfs_dataset, host_permissions: {mode: \"999\"}", "", base + "/s/V"},
      // ... and nowhere else, not even through a link inside it
      {"type: zfs_dataset, host_permissions: {uid: 0, gid: 0, mode: \"777\"}", outside + "/d",
       outside + "/d"},
      {"type: zfs_dataset, host_permissions: {uid: 0, gid: 5, mode: \"777\"}", base + "/out/d",
       base + "/out/d"},
      {"type: zfs_dataset, host_permissions: {uid: 0, gid: 5, mode: \"777\"}", base, base},
      // system folders are nobody's data folder
      {"type: zfs_dataset", "/etc", "V must not be a system folder, got \"/etc\"", 0, 0, 0, true},
      {"type: zfs_dataset", "/var/db/", "V must not be a system folder, got \"/var/db/\"", 0, 0, 0,
       true},
      {"type: zfs_dataset", "/", "V must not be a system folder, got \"/\"", 0, 0, 0, true},
      {"type: zfs_dataset", (tmp / "to-etc").string() + "/",
       "V must not be a system folder, got \"" + (tmp / "to-etc").string() + "/\" (a link to /etc)",
       0, 0, 0, true},
      {"type: zfs_dataset, default: /usr/local", "",
       "V must not be a system folder, got \"/usr/local\"", 0, 0, 0, true},
      {"type: zfs_dataset", "/etc/app", "/etc/app"},
  };
  for (const auto& c : cases) {
    Manifest m = oneVar(c.fields);
    Map values;
    if (!c.value.empty()) values["V"] = c.value;
    // The base passed here is tmp/apps, so plain names land below tmp/apps/s.
    auto r = m.Resolve(values, "s", base);
    std::string label = c.fields + " / " + c.value;
    if (c.fails) {
      ASSERT_FALSE(r) << label;
      EXPECT_EQ(r.error().message(), c.wantPath) << label;
      continue;
    }
    ASSERT_TRUE(r) << label << ": " << r.error().message();
    EXPECT_EQ(r->Env.at("V"), c.wantPath) << label;
    ASSERT_EQ(r->Dirs.size(), 1u) << label;
    // Exactly one folder, matching the stored path, owner and mode.
    EXPECT_EQ(r->Dirs[0], (ProvisionDir{c.wantPath, c.uid, c.gid, c.mode})) << label;
  }
  fs::remove_all(tmp);
}

// Dirs must follow variable order (B before A), not name order. The second call sets D to "x",
// which the int check would refuse, but A comes first in the variable list and its error is the
// one reported.
TEST(Resolve, StopsAtTheFirstFailureAndKeepsVariableOrder) {
  auto m = Parse(R"(x-quorl:
  variables:
    - {name: B, type: zfs_dataset}
    - {name: A, type: zfs_dataset, default: data}
    - {name: C, optional: true}
    - {name: D, type: int, optional: true}
)");
  ASSERT_TRUE(m);
  auto r = m->Resolve({}, "app", "/pool");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->Dirs.size(), 2u);
  EXPECT_EQ(r->Dirs[0].Path, "/pool/app/B");
  EXPECT_EQ(r->Dirs[1].Path, "/pool/app/data");
  EXPECT_EQ(r->EmptyOptional, (std::vector<std::string>{"C", "D"}));
  EXPECT_EQ(r->Env.size(), 4u);

  // Both values are wrong; only A's error is expected because A precedes D.
  auto bad = m->Resolve({{"D", "x"}, {"A", "a/b"}}, "app", "/pool");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "dataset \"A\" must be a plain folder name or an absolute path, got \"a/b\"");
}

}  // namespace
}  // namespace quorl::manifest
