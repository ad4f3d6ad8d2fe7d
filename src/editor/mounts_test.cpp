/*
 * Tests the mounts editor. They cover listing and editing through ComposeMounts on a compose with
 * one bind mount and one named volume, the director path with a fake engine editor, the
 * blank-director rule, the offered options, and a mutation fuzz over JSON bodies. Each table case
 * applies its setter to a fresh request for service web. It then either matches the refusal text
 * or re-parses the answered text and compares the options of the mount at the case's dest.
 */
#include "editor/mounts.h"

#include <gtest/gtest.h>

#include <random>

namespace quorl::editor {
// The fuzz check, declared here so the fuzz test below can call it on each mutated body.
void CheckEditorBody(std::string_view input);
namespace {

// The list test checks these two mounts by index: a read-only bind of /srv/site first, then the
// named volume data.
constexpr std::string_view kCompose = R"(services:
  web:
    image: nginx
    volumes:
      - /srv/site:/usr/share/nginx/html:ro
      - data:/data
volumes:
  data: {}
)";

// Every case starts from kCompose and service web; only op is set here.
MountsRequest request(std::string op) {
  MountsRequest r;
  r.compose = kCompose;
  r.op = std::move(op);
  r.service = "web";
  return r;
}

TEST(ComposeMountsTest, ListWithoutOpAndWithList) {
  for (std::string op : {"", "list"}) {
    auto got = ComposeMounts(request(op));
    ASSERT_TRUE(got) << op;
    ASSERT_TRUE(got->mounts);
    // Both ops answer both mounts, with the ro suffix read back as ReadOnly.
    ASSERT_EQ(got->mounts->size(), 2u);
    EXPECT_EQ((*got->mounts)[0].Source, "/srv/site");
    EXPECT_TRUE((*got->mounts)[0].ReadOnly);
    EXPECT_EQ((*got->mounts)[1].Kind, "volume");
  }
  // A service with no volumes key lists as an empty vector, not as an unset one.
  MountsRequest none = request("");
  none.compose = "services:\n  web:\n    image: nginx\n";
  auto got = ComposeMounts(none);
  ASSERT_TRUE(got && got->mounts);
  EXPECT_TRUE(got->mounts->empty());
}

TEST(ComposeMountsTest, EditsAndRefusals) {
  struct Case {
    std::string what;
    std::function<void(MountsRequest&)> set;
    std::string error;                                // "" for success
    std::string dest;                                 // the mount to look at afterwards
    // nullopt means no mount at dest may remain in the answered text, which is how removal is
    // checked.
    std::optional<std::vector<std::string>> options;  // its options; nullopt: not mounted
  };
  const std::vector<Case> cases = {
      {"bind with readOnly and ro gives one ro",
       [](MountsRequest& r) {
         // The comma operator chains the assignments into one statement.
         r.op = "add", r.source = "/srv/media", r.dest = "/media", r.readOnly = true;
         r.options = {"ro"};
       },
       "", "/media", std::vector<std::string>{"ro"}},
      {"a named volume",
       [](MountsRequest& r) {
         r.op = "add", r.kind = "volume", r.source = "cache", r.dest = "/cache";
       },
       "", "/cache", std::vector<std::string>{}},
      {"overlay refused",
       [](MountsRequest& r) {
         // O is refused by the option check before any edit is tried.
         r.op = "add", r.source = "/srv/x", r.dest = "/x", r.options = {"O"};
       },
       "the overlay option O is not supported on FreeBSD", "", std::nullopt},
      {"overlay refused when changing options too",
       [](MountsRequest& r) { r.op = "options", r.dest = "/data", r.options = {"O"}; },
       "the overlay option O is not supported on FreeBSD", "", std::nullopt},
      {"relative host path",
       [](MountsRequest& r) { r.op = "add", r.source = "srv", r.dest = "/x"; },
       "both host and container paths must be absolute", "", std::nullopt},
      {"options changed",
       [](MountsRequest& r) { r.op = "options", r.dest = "/data", r.readOnly = true; }, "", "/data",
       std::vector<std::string>{"ro"}},
      {"removed", [](MountsRequest& r) { r.op = "remove", r.dest = "/data"; }, "", "/data",
       std::nullopt},
      {"unknown op", [](MountsRequest& r) { r.op = "rename"; }, "unknown op: rename", "",
       std::nullopt},
  };
  for (const auto& c : cases) {
    MountsRequest r = request("");
    c.set(r);
    auto got = ComposeMounts(r);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().message(), c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(got) << c.what << ": " << got.error().message();
    // An edit answers text only; mounts must stay unset.
    EXPECT_FALSE(got->mounts) << c.what;
    std::optional<std::vector<std::string>> options;
    // Re-parsed with no environment; if several mounts share dest, the last one is compared.
    for (const auto& m : compose::Mounts(got->text, {})) {
      if (m.Dest == c.dest) options = m.Options;
    }
    EXPECT_EQ(options, c.options) << c.what << "\n" << got->text;
  }
}

TEST(DirectorMountsTest, VolumesRefusedEditsGoThroughTheEngineOrAppjail) {
  class Editor : public engine::SpecMountEditor {
   public:
    Result<std::string> AttachSpecBindMount(const std::string& spec, const std::string& service,
                                            const std::string& host, const std::string& dest,
                                            const std::vector<std::string>& options) override {
      // The fake echoes its inputs, so the expected answer "d\nweb /srv:/data:ro" shows that
      // service, paths and the derived ro reached the engine.
      return spec + service + " " + host + ":" + dest + ":" + (options.empty() ? "" : options[0]);
    }
    Result<std::string> RemoveSpecMount(const std::string& spec, const std::string&,
                                        const std::string&) override {
      return spec + "-";
    }
    Result<std::string> SetSpecMountOptions(const std::string& spec, const std::string&,
                                            const std::string&,
                                            const std::vector<std::string>&) override {
      return spec + "~";
    }
  } editor;
  appjail::DirectorEdits builtin;
  MountsRequest r;
  r.director = "d\n";
  r.service = "web";
  // op is empty, so this is a list, and a list answers nullopt even with an engine present.
  EXPECT_EQ(DirectorMounts(r, &editor, builtin).value(), std::nullopt);

  r.op = "add";
  r.kind = "volume";
  // The volume is refused before the editor is reached.
  auto refused = DirectorMounts(r, &editor, builtin);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "an AppJail stack mounts host folders; named volumes are podman's");

  r.kind = "";
  r.source = "/srv";
  r.dest = "/data";
  // EffectiveOptions turns readOnly into "ro", which is why the fake sees options[0] equal to
  // "ro".
  r.readOnly = true;
  EXPECT_EQ(DirectorMounts(r, &editor, builtin).value(), "d\nweb /srv:/data:ro");
  // With no engine editor the built-in DirectorEdits runs, and here it fails with ErrNoAppjail's
  // message.
  auto noEngine = DirectorMounts(r, nullptr, builtin);
  ASSERT_FALSE(noEngine);
  EXPECT_EQ(noEngine.error().message(), appjail::ErrNoAppjail().message());

  r.op = "rename";
  // The op check comes first, so an unknown op is refused whatever else the request holds.
  EXPECT_EQ(DirectorMounts(r, &editor, builtin).error().message(), "unknown op: rename");
}

TEST(MountsRequestTest, BlankDirectorTakesTheComposePath) {
  MountsRequest r;
  // Spaces, a newline and a tab still count as blank.
  r.director = " \n\t";
  EXPECT_FALSE(OnDirector(r));
  r.director = "services: {}\n";
  EXPECT_TRUE(OnDirector(r));
}

TEST(MountOptionsTest, ReadOnlyThenOwned) {
  const auto& o = OfferedMountOptions();
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o[0].name, "ro");
  EXPECT_EQ(o[0].label, "Read-only");
  EXPECT_EQ(o[1].name, "U");
  EXPECT_EQ(o[1].label, "Owned by the app");
}

// Mutated bodies never crash a decoder or an edit, and refusals stay the
// user's texts.
TEST(EditorBodyFuzz, MutatedBodies) {
  // The second seed carries members that only the save and pass-env decoders read, and a YAML
  // alias inside its own anchor.
  const std::vector<std::string> seeds = {
      R"({"compose":"services:\n  web:\n    image: x\n    volumes:\n      - /a:/b:ro\n",)"
      R"("op":"add","source":"/srv","dest":"/d","readOnly":true,"options":["z"]})",
      R"({"compose":"x: &a [*a]\n","networks":[{"network":"lan0","ip":"10.0.0.1"}],)"
      R"("networkModes":{"web":"host"},"op":"options","dest":"/b","names":["A"]})",
  };
  // A fixed seed gives the same mutants on every run, so a failure reproduces.
  std::mt19937 rng(4107);
  for (const auto& seed : seeds) {
    CheckEditorBody(seed);
    for (int i = 0; i < 2000; ++i) {
      std::string s = seed;
      // One to six mutations for each mutant.
      int edits = 1 + static_cast<int>(rng() % 6);
      // Stops early when deletions empty the string, because the position is taken modulo
      // s.size().
      for (int e = 0; e < edits && !s.empty(); ++e) {
        std::size_t at = rng() % s.size();
        switch (rng() % 3) {
          case 0:
            // Any byte, including ones that are invalid in UTF-8 or JSON.
            s[at] = static_cast<char>(rng() % 256);
            break;
          case 1:
            // Removes one to four bytes; erase clamps the count at the end of the string.
            s.erase(at, 1 + rng() % 4);
            break;
          default:
            // Inserts one of the literal's nine characters: a quote, brackets, braces, a comma, a
            // colon, a backslash or n.
            s.insert(at, 1, "\"{}[],:\\n"[rng() % 9]);
            break;
        }
      }
      CheckEditorBody(s);
    }
  }
}

}  // namespace
}  // namespace quorl::editor
