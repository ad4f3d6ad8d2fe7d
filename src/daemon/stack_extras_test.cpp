// The login hint, icons, group and delete routes of a stack.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "daemon/stack_icons.h"
#include "daemon/stack_login.h"
#include "daemon/startup.h"
#include "daemon/test_support.h"
#include "http/mux.h"
#include "http/testing.h"
#include "names/pins.h"
#include "ops/output_buffers.h"
#include "ops/stack_locks.h"
#include "stack/state.h"

namespace quorl::daemon {
namespace {

namespace fs = std::filesystem;

// Each row resolves a user, password and note against the env map. A password written literally,
// not through a variable, adds "default":true. A user reference that resolves to nothing is
// dropped. An empty password is left out. A password reference to a missing variable gives no hint
// at all, as in the third row.
TEST(ResolveLogin, Rows) {
  const std::map<std::string, std::string> env = {{"ADMIN_PASSWORD", "s3cret"},
                                                  {"ADMIN_USER", "root"}};
  struct Case {
    std::string user, password, note;
    std::optional<std::string> want;  // the hint's JSON; none when no hint
  };
  // The last row shows that three empty fields still give a hint: an empty object, not nullopt.
  const Case cases[] = {
      {"admin", "${ADMIN_PASSWORD}", "", R"({"user":"admin","password":"s3cret"})"},
      {"${ADMIN_USER}", "changeme", "change it at once",
       R"({"user":"root","password":"changeme","default":true,"note":"change it at once"})"},
      {"admin", "${MISSING}", "", std::nullopt},
      {"${", "pw", "", R"({"user":"${","password":"pw","default":true})"},
      // "${}" names the empty variable; a text without its closing brace is
      // no reference.
      {"${}", "${ADMIN_PASSWORD", "", R"({"password":"${ADMIN_PASSWORD","default":true})"},
      {"${NOBODY}", "", "see the docs", R"({"note":"see the docs"})"},
      {"", "", "", "{}"},
  };
  for (const auto& c : cases) {
    auto got = resolveLogin(c.user, c.password, c.note, env);
    // Presence is asserted first, so the dereference of c.want below only runs when a hint is
    // expected.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.user << " " << c.password;
    if (got) {
      EXPECT_EQ(toJson(*got).dump(), *c.want) << c.user << " " << c.password;
    }
  }
}

// A test server with the API router, a stack "web" and a catalog "main"
// holding the app "wiki" with a manifest and an icon.
class StackExtras : public ::testing::Test {
 protected:
  // The fixture writes the catalog's manifest and icon straight under root/catalog/main, so the
  // routes find them on disk. The manifest's login takes its password from ${PASS}, which is
  // declared as a secret variable.
  StackExtras() : ts_({}, {catalog::Source{"main", "main", "http://127.0.0.1:1/", false}}) {
    registerRoutes(*ts_.server, api_, root_);
    stacks_ = ts_.root + "/stacks";
    EXPECT_TRUE(MakeDirs(ts_.root + "/catalog/main/manifests"));
    EXPECT_TRUE(WriteFileAtomic(ts_.root + "/catalog/main/manifests/wiki.yaml",
                                "services:\n  web: {image: x}\nx-quorl:\n  variables:\n"
                                "    - {name: PASS, type: secret}\n"
                                "  login: {user: admin, password: \"${PASS}\", note: first}\n"));
    EXPECT_TRUE(MakeDirs(ts_.root + "/catalog/main/icons"));
    // The upper-case extension is what the icon test later expects to find lower-cased in the
    // stack's copy.
    EXPECT_TRUE(WriteFileAtomic(ts_.root + "/catalog/main/icons/wiki.SVG", "<svg/>"));
  }

  // An appID of "-" saves only the stack, with no state record. An empty appID saves a state whose
  // origin is "adopted". Any other value marks the stack as a catalog app with that id. Every
  // state saved here has desired state "stopped".
  void addStack(const std::string& name, const std::string& appID, const std::string& env = "") {
    stack::Stack st;
    st.name = name;
    st.compose = "services:\n  web:\n    image: busybox\n";
    st.env = env;
    ASSERT_TRUE(ts_.manager->Save(st));
    if (appID == "-") return;
    stack::State s;
    s.origin.type = appID.empty() ? "adopted" : "catalog";
    s.origin.app_id = appID;
    s.desired_state = "stopped";
    ASSERT_TRUE(ts_.manager->SaveState(name, s));
  }

  // Requests go through root_, so the full target, /api prefix included, is matched. The extra
  // headers are set last and can override the Content-Type chosen for non-GET methods.
  http::ResponseRecorder serve(const std::string& method, const std::string& target,
                               const std::string& body = "",
                               std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto r = http::MakeRequest(method, target, body);
    if (method != "GET") r.headers().Set("Content-Type", "application/json");
    for (auto& [k, v] : headers) r.headers().Set(k, v);
    http::ResponseRecorder w;
    root_.Serve(w, r);
    return w;
  }

  testing::TestServer ts_;
  http::Mux api_, root_;
  std::string stacks_;
};

TEST_F(StackExtras, LoginRoute) {
  // "bare" has no app id, so it has no manifest and no login. "nopass" is the wiki app with no
  // PASS in its env, so its password variable resolves to nothing.
  addStack("wiki", "wiki", "PASS=hunter2\n");
  addStack("bare", "");
  addStack("nopass", "wiki");
  auto w = serve("GET", "/api/stacks/wiki/login");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
  // PASS from the stack's env replaces ${PASS}. Because the password came through a variable, the
  // hint has no "default" flag.
  EXPECT_EQ(w.body(), "{\"user\":\"admin\",\"password\":\"hunter2\",\"note\":\"first\"}\n");
  EXPECT_EQ(serve("GET", "/api/stacks/bare/login").code(), 204);
  auto none = serve("GET", "/api/stacks/nopass/login");
  EXPECT_EQ(none.code(), 204) << "the password's variable is empty";
  EXPECT_EQ(none.body(), "");
  // An unknown stack gets the handler's not-found text, not the router's generic 404.
  EXPECT_EQ(serve("GET", "/api/stacks/ghost/login").body(), "Stack not found\n");
}

TEST_F(StackExtras, IconsAreCopiedWithALowerCaseExtensionAndServedSandboxed) {
  addStack("wiki", "wiki");
  addStack("adopted", "");
  addStack("nostate", "-");
  // Only "wiki" has a catalog app id. "adopted" has an empty id, and "nostate" has no state record
  // and so no origin, so neither gets an icon.
  backfillStackIcons(*ts_.manager, *ts_.cat);
  EXPECT_EQ(*ReadFile(stacks_ + "/wiki/icon.svg"), "<svg/>");
  EXPECT_FALSE(fs::exists(stacks_ + "/adopted/icon.svg")) << "no app id, no icon";
  EXPECT_FALSE(fs::exists(stacks_ + "/nostate/icon.svg"));

  auto w = serve("GET", "/api/stacks/wiki/icon");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(), "<svg/>");
  EXPECT_EQ(w.headers().Get("Content-Security-Policy"), "sandbox");
  EXPECT_EQ(w.headers().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.headers().Get("Cache-Control"), "public, max-age=86400");
  EXPECT_EQ(w.headers().Get("Content-Type"), "image/svg+xml");
  // The Last-Modified value from the first answer, sent back as If-Modified-Since, makes the
  // second request a 304.
  auto again = serve("GET", "/api/stacks/wiki/icon", "",
                     {{"If-Modified-Since", w.headers().Get("Last-Modified")}});
  EXPECT_EQ(again.code(), 304);
  auto missing = serve("GET", "/api/stacks/adopted/icon");
  EXPECT_EQ(missing.code(), 404);
  // A stack without an icon falls through to the generic 404 text rather than "Stack not found".
  EXPECT_EQ(missing.body(), "404 page not found\n");

  ASSERT_TRUE(WriteFileAtomic(ts_.root + "/plain", "x"));
  // A source with no extension is copied to a file named plain "icon". A missing source and an
  // empty path both copy nothing, which the absence of icon.png below shows.
  copyStackIcon(stacks_ + "/adopted", ts_.root + "/plain");
  EXPECT_TRUE(fs::exists(stacks_ + "/adopted/icon"));
  copyStackIcon(stacks_ + "/adopted", ts_.root + "/does-not-exist.png");
  copyStackIcon(stacks_ + "/adopted", "");
  EXPECT_FALSE(fs::exists(stacks_ + "/adopted/icon.png"));
}

TEST_F(StackExtras, GroupRoute) {
  // "-" leaves the stack without a state record, so the group route must create one (checked
  // below).
  addStack("wiki", "-");
  // The key "Group" with a capital letter is accepted, and the spaces around the value are trimmed
  // before saving.
  auto w = serve("POST", "/api/stacks/wiki/group", R"({"Group":"  media  "})");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(), R"({"status":"ok"})");
  EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
  auto s = ts_.manager->LoadState("wiki");
  ASSERT_TRUE(s && *s) << "a record is made";
  EXPECT_EQ((*s)->group, "media");
  // An empty group is accepted and clears the saved group.
  EXPECT_EQ(serve("POST", "/api/stacks/wiki/group", R"({"group":""})").code(), 200);
  EXPECT_EQ((*ts_.manager->LoadState("wiki"))->group, "");
  EXPECT_EQ(serve("POST", "/api/stacks/wiki/group", "[1]").body(), "invalid body\n");
  // A non-string group is refused with 400, and a body that is not an object is refused with
  // "invalid body".
  EXPECT_EQ(serve("POST", "/api/stacks/wiki/group", R"({"group":7})").code(), 400);
  EXPECT_EQ(serve("POST", "/api/stacks/wiki/group", R"({"group":")" + std::string(65, 'g') + "\"}")
                .body(),
            "a group name can have at most 64 characters\n");
}

TEST_F(StackExtras, DeleteRouteAndPreview) {
  addStack("wiki", "-");
  // No engine is registered: the stack's engine has no backend, so nothing
  // of it can run and the delete goes on without a stop.
  ASSERT_TRUE(MakeDirs(ts_.root + "/secrets"));
  // The pin file lives outside the stack's folder, under root/secrets; the delete below must
  // remove it as well.
  ASSERT_TRUE(WriteFileAtomic(names::PinPath(ts_.root, "wiki"), R"({"trustName":"x"})"));

  auto preview = serve("GET", "/api/stacks/wiki/delete-preview");
  EXPECT_EQ(preview.code(), 200);
  // With no backend, containers is null and there is no app data or kept paths; only the stack's
  // own folder would go.
  EXPECT_EQ(preview.body(), "{\"containers\":null,\"stackDir\":\"" + stacks_ +
                                "/wiki\",\"appData\":[],\"keeps\":[]}\n");
  EXPECT_EQ(serve("GET", "/api/stacks/ghost/delete-preview").body(), "Stack not found\n");

  {
    // The hold lasts only to the end of this block, so the next delete finds the stack free.
    ops::StackHold held = ops::stackOps().lockStackAs("wiki", "up");
    auto busy = serve("DELETE", "/api/stacks/wiki?data=1");
    EXPECT_EQ(busy.code(), 409);
    EXPECT_EQ(busy.body(), ops::stackOps().anotherOperation("wiki") + "\n");
  }
  auto w = serve("DELETE", "/api/stacks/wiki?data=1");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(), R"({"status":"deleted"})");
  EXPECT_FALSE(fs::exists(stacks_ + "/wiki"));
  EXPECT_FALSE(fs::exists(names::PinPath(ts_.root, "wiki")));
  // Once the folder is gone the stack no longer exists, so the same route answers 404.
  auto gone = serve("DELETE", "/api/stacks/wiki");
  EXPECT_EQ(gone.code(), 404);
  EXPECT_EQ(gone.body(), "Stack not found\n");
  // The refusal is the output of the delete the lock started.
  auto output = ops::actionOutput().get("wiki");
  ASSERT_TRUE(output);
  EXPECT_EQ(output->action, "deleting");
  EXPECT_EQ(output->text, "[error] Stack not found\n");
}

}  // namespace
}  // namespace quorl::daemon
