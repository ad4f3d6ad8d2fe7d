/*
 * Tests prepare() and chooseRestart() against FakeHost, which gives prepare a real stack store in
 * a per-process temporary folder, no engine backend and conflict answers the test sets. The first
 * test reads back every file a successful install writes. The others check that a refusal leaves
 * no stack folder, secrets file or reservation behind, and that a second install on the same app
 * folder reuses the first one's secrets. They also check that a stack folder made while conflicts
 * are being checked is left as it was. chooseRestart is checked for where the restart policy ends
 * up: in compose or in the state.
 */
#include "install/install.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "install/compose_edits.h"
#include "install/secrets_file.h"

namespace quorl::install {
namespace {

namespace fs = std::filesystem;

// The daemon as the install sees it: a real store in a temporary folder, no
// engine, and conflicts as the test sets them.
class FakeHost : public Host {
 public:
  // The store lives in root/stacks and the single app-data location is root/apps; both folders are
  // made up front so prepare finds them.
  explicit FakeHost(fs::path root) : root_(root.string()), store_((root / "stacks").string()) {
    fs::create_directories(root / "stacks");
    fs::create_directories(root / "apps");
  }
  const std::string& dataRoot() override { return root_; }
  stack::Manager& store() override { return store_; }
  std::vector<std::string> appDataLocations() override { return {root_ + "/apps"}; }
  // No backend, so nothing is started or probed during these tests.
  engine::BackendPtr backend(const std::string&) override { return nullptr; }
  std::string defaultEngine() override { return "podman"; }
  std::string appImage(std::string_view) override { return ""; }
  // Empty by default; when a test sets it to an existing file, that file is expected back as the
  // stack's icon.png.
  std::string appIconPath(std::string_view) override { return icon; }
  std::map<std::string, std::string> restartDefaults() override { return {}; }
  std::pair<std::string, std::string> instance() override { return {"0123456789ab", "box"}; }
  // whileChecking runs before the texts are returned, so a test can act after the name was
  // reserved but before anything is written.
  std::vector<std::string> conflicts(const ContextPtr&, const stack::Stack& st,
                                     std::string_view) override {
    if (whileChecking) whileChecking(st);
    return conflictTexts;
  }
  Result<std::string> ensurePrivateNetwork(const ContextPtr&, const std::string&,
                                           const std::string& s) override {
    // The private network name is the given name with "_priv" appended.
    return s + "_priv";
  }
  void dropPrivateNetwork(const engine::BackendPtr&, const std::string&) override {}
  std::string networkUnusable(const ContextPtr&, const std::string&, const std::string&) override {
    return "";
  }
  std::string attachmentsUnusable(const ContextPtr&, const std::string&,
                                  const std::vector<compose::Attachment>&) override {
    return "";
  }
  std::set<std::string> hostOnlyNetworks(const ContextPtr&, const std::string&,
                                         const std::string& extra) override {
    return {extra};
  }
  // Variables with empty values are skipped and lines follow std::map key order; for example
  // {B:"2", A:"1", C:""} gives "A=1\nB=2\n".
  Result<std::string> buildEnv(const std::map<std::string, std::string>& values) override {
    std::string out;
    for (const auto& [k, v] : values) {
      if (!v.empty()) out += k + "=" + v + "\n";
    }
    return out;
  }
  ContextPtr background() override { return Context::Background(); }

  // Any text here makes prepare refuse with 409, as the "conflicts" case expects.
  std::vector<std::string> conflictTexts;
  std::function<void(const stack::Stack&)> whileChecking;  // runs inside conflicts
  std::string icon;

 private:
  std::string root_;
  stack::Manager store_;
};

// Manifest used by every Install test: WEB_PORT defaults to 8080, SITE is a required path, MEDIA
// an optional path, and ADMIN_PASSWORD and API_TOKEN are secrets. The expected compose.yaml in the
// first test shows that variables and login are dropped from x-quorl.
constexpr std::string_view kManifest = R"(services:
  web:
    image: localhost/busybox:test
    command: ["httpd", "-f", "-p", "8080", "-h", "/www"]
    ports:
      - "127.0.0.1:${WEB_PORT}:8080"
    volumes:
      - ${SITE}:/www
  worker:
    image: localhost/busybox:test
    depends_on: [web]
    environment:
      - ADMIN_PASSWORD=${ADMIN_PASSWORD}
x-quorl:
  info:
    web_port: ${WEB_PORT}
    name_env:
      PUBLIC_URL: "https://{name}"
  variables:
    - {name: WEB_PORT, type: port, default: 8080}
    - {name: SITE, type: path}
    - {name: MEDIA, type: path, optional: true}
    - {name: ADMIN_PASSWORD, type: secret}
    - {name: API_TOKEN, type: secret}
  login:
    user: admin
    password: ${ADMIN_PASSWORD}
)";

class Install : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent test processes apart, and remove_all clears anything a
    // previous run left under the same name.
    root_ = fs::temp_directory_path() / ("install-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    host_ = std::make_unique<FakeHost>(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  Request request() {
    Request r;
    // The trailing space is expected trimmed: the display name becomes "Demo" and the stack name
    // "demo".
    r.name = "Demo ";
    r.app_id = "demo";
    r.manifest = std::string(kManifest);
    // ADMIN_PASSWORD is not given, so prepare must generate it. WEB_PORT is not given either, so
    // it falls back to its default of 8080.
    r.values = {{"SITE", "{{appdata}}/{{stack}}/site"}, {"API_TOKEN", "typed-token"}};
    return r;
  }
  fs::path root_;
  std::unique_ptr<FakeHost> host_;
};

TEST_F(Install, WritesTheStackFilesStateAndSecrets) {
  host_->icon = (root_ / "demo.png").string();
  ASSERT_TRUE(WriteFileAtomic(host_->icon, "PNG"));
  auto p = prepare(*host_, Context::Background(), request(), "http://box:3567");
  ASSERT_TRUE(p) << p.error().text;
  EXPECT_EQ(p->stack.name, "demo");
  // Only the generated secret is listed; API_TOKEN was typed in the request.
  EXPECT_EQ(p->made, (std::vector<std::string>{"ADMIN_PASSWORD"}));
  const std::string dir = (root_ / "stacks" / "demo").string();
  const std::string apps = (root_ / "apps").string();
  // The services section is kept byte for byte; x-quorl is rewritten with web_port quoted and a
  // comment above it.
  EXPECT_EQ(*ReadFile(dir + "/compose.yaml"), R"(services:
  web:
    image: localhost/busybox:test
    command: ["httpd", "-f", "-p", "8080", "-h", "/www"]
    ports:
      - "127.0.0.1:${WEB_PORT}:8080"
    volumes:
      - ${SITE}:/www
  worker:
    image: localhost/busybox:test
    depends_on: [web]
    environment:
      - ADMIN_PASSWORD=${ADMIN_PASSWORD}

# x-quorl is quorl's own: web_port is where the page is published at this
# host's address. On its own address the app answers on its container port.
x-quorl:
  web_port: "${WEB_PORT}"
  name_env:
    PUBLIC_URL: "https://{name}"
)");
  std::map<std::string, std::string> env = stack::ParseEnv(*ReadFile(dir + "/.env"));
  // {{appdata}} and {{stack}} in SITE expanded to root/apps and "demo".
  EXPECT_EQ(env.at("SITE"), apps + "/demo/site");
  EXPECT_EQ(env.at("WEB_PORT"), "8080");
  EXPECT_EQ(env.at("API_TOKEN"), "typed-token");
  // The generated password is expected to be 20 characters long.
  EXPECT_EQ(env.at("ADMIN_PASSWORD").size(), 20u);
  // SITE lies inside the app-data location, so its folder is created.
  EXPECT_TRUE(fs::is_directory(apps + "/demo/site"));
  EXPECT_EQ(*ReadFile(dir + "/icon.png"), "PNG");

  auto state = nlohmann::json::parse(*ReadFile(dir + "/state.json"));
  EXPECT_EQ(state["origin"], (nlohmann::json{{"type", "catalog"}, {"app_id", "demo"}}));
  EXPECT_EQ(state["desired_state"], "running");
  EXPECT_EQ(state["engine"], "podman");
  EXPECT_EQ(state["display_name"], "Demo");
  // state.json holds secretSum of each secret, not the secret itself.
  EXPECT_EQ(state["secret_sums"]["API_TOKEN"], secretSum("typed-token"));
  EXPECT_EQ(state["secret_sums"]["ADMIN_PASSWORD"], secretSum(env.at("ADMIN_PASSWORD")));
  // On a fresh install both timestamps are the same value.
  EXPECT_EQ(state["installed_at"], state["updated_at"]);
  // The secrets file is found by the data root and the app folder, and lists secrets one per line
  // in name order.
  EXPECT_EQ(*ReadFile(SecretsPath(root_.string(), apps + "/demo")),
            "ADMIN_PASSWORD=" + env.at("ADMIN_PASSWORD") + "\nAPI_TOKEN=typed-token\n");
}

// Each case either changes the request or, when change is null, sets conflict texts. It checks the
// status and a prefix of the text, and that nothing stays on disk or reserved.
TEST_F(Install, RefusalsLeaveNothingBehind) {
  struct Case {
    std::string what;
    std::function<void(Request&)> change;
    Refusal want;
  };
  std::vector<Case> cases = {
      {"manifest", [](Request& r) { r.manifest = "services: [1"; }, {400, ""}},
      {"remote folders only",
       [](Request& r) {
         r.values.erase("SITE");
         // The list holds one remote URL and one blank entry, so no host folder is left for SITE.
         r.paths["SITE"] = {"nfs://nas/export/site", " "};
       },
       {400, "SITE needs at least one host folder; remote folders mount alongside it"}},
      {"another stack's folder",
       [](Request& r) { r.values["SITE"] = "{{appdata}}/other/site"; },
       {409, "/apps/other/site is inside Other's folder (/apps/other) -- give this install a "
             "folder of its own"}},
      {"variable type", [](Request& r) { r.values["SITE"] = "site"; }, {400, "invalid input: "}},
      {"conflicts", nullptr, {409, "not installed: port 8080/tcp is taken; 10.0.0.5 clashes"}},
  };
  // A stored stack "other" displayed as "Other" gives the "another stack's folder" case an owner
  // for /apps/other.
  stack::Stack other;
  other.name = "other";
  other.compose = "services: {}\n";
  ASSERT_TRUE(host_->store().Save(other));
  stack::State st;
  st.display_name = "Other";
  ASSERT_TRUE(host_->store().SaveState("other", st));
  for (const auto& c : cases) {
    Request r = request();
    if (c.change) c.change(r);
    // Cleared on every pass so the conflict texts only apply to the case without a change.
    host_->conflictTexts.clear();
    if (!c.change) host_->conflictTexts = {"port 8080/tcp is taken", "10.0.0.5 clashes"};
    auto p = prepare(*host_, Context::Background(), r, "");
    ASSERT_FALSE(p) << c.what;
    EXPECT_EQ(p.error().status, c.want.status) << c.what;
    std::string text = p.error().text;
    std::string prefix = root_.string();
    // Every copy of the temporary root is removed from the text, so expected messages read like
    // "/apps/other/site".
    if (text.find(prefix) != std::string::npos) {
      for (auto at = text.find(prefix); at != std::string::npos; at = text.find(prefix)) {
        text.erase(at, prefix.size());
      }
    }
    EXPECT_TRUE(text.starts_with(c.want.text)) << c.what << ": " << p.error().text;
    EXPECT_FALSE(fs::exists(root_ / "stacks" / "demo")) << c.what;
    EXPECT_FALSE(fs::exists(root_ / "secrets")) << c.what;
    // The name is free again.
    EXPECT_EQ(host_->store().NextName("Demo", "demo"), "demo") << c.what;
  }
}

// The secrets file is keyed by the app folder and not by the stack, so it outlives the deleted
// stack and feeds the second install.
TEST_F(Install, SecondInstallOnTheDataReusesItsSecrets) {
  auto first = prepare(*host_, Context::Background(), request(), "");
  ASSERT_TRUE(first) << first.error().text;
  std::string password =
      stack::ParseEnv(*ReadFile((root_ / "stacks/demo/.env").string())).at("ADMIN_PASSWORD");
  // Releasing the reservation and deleting the stack frees the name "demo" for the second prepare.
  first->reservation.Release();
  ASSERT_TRUE(host_->store().Delete("demo"));
  Request again = request();
  // With API_TOKEN removed, the stored value is its only source, so both secrets are expected as
  // reused, in name order.
  again.values.erase("API_TOKEN");
  auto second = prepare(*host_, Context::Background(), again, "");
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(second->reused, (std::vector<std::string>{"ADMIN_PASSWORD", "API_TOKEN"}));
  EXPECT_TRUE(second->made.empty());
  EXPECT_EQ(
      stack::ParseEnv(*ReadFile((root_ / "stacks/demo/.env").string())).at("ADMIN_PASSWORD"),
      password);
}

// onExit marks an engine that restarts containers itself, so the policy goes into compose;
// byDaemon has restartOnExit false, so the policy text goes to the state instead.
TEST(ChooseRestart, ByEngineCapability) {
  engine::Capabilities onExit;
  onExit.restartPolicies = {"no", "always", "unless-stopped", "on-failure"};
  onExit.restartOnExit = true;
  engine::Capabilities byDaemon = onExit;
  byDaemon.restartOnExit = false;
  // A count of 3 renders as "on-failure:3" in both places.
  compose::Restart asked{"on-failure", 3};
  struct Case {
    std::string what;
    std::optional<engine::Capabilities> caps;
    std::optional<compose::Restart> asked;
    std::optional<std::string> inCompose;
    std::string stateText;
  };
  std::vector<Case> cases = {
      {"no engine", std::nullopt, asked, std::nullopt, ""},
      {"no policies", engine::Capabilities{}, asked, std::nullopt, ""},
      {"engine restarts, default", onExit, std::nullopt, "unless-stopped", ""},
      {"engine restarts, asked", onExit, asked, "on-failure:3", ""},
      {"daemon restarts, asked", byDaemon, asked, std::nullopt, "on-failure:3"},
  };
  for (const auto& c : cases) {
    // The empty map means no per-engine restart defaults.
    auto got = chooseRestart(c.caps, {}, "podman", c.asked);
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(got->inCompose ? std::optional(got->inCompose->String()) : std::nullopt,
              c.inCompose)
        << c.what;
    EXPECT_EQ(got->stateText, c.stateText) << c.what;
  }
  // An unknown policy is refused with the engine's policies listed in their given order.
  auto refused = chooseRestart(onExit, {}, "podman", compose::Restart{"sometimes", 0});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "unknown restart policy \"sometimes\" on this engine: no, always, unless-stopped, "
            "on-failure");
  // With nothing asked, the per-engine default for "podman" is used.
  auto settings = chooseRestart(onExit, {{"podman", "always"}}, "podman", std::nullopt);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->inCompose->String(), "always");
}

// The install's name was free when it was reserved; a folder of that name
// made meanwhile (by hand, or by a tool that does not ask the store) is
// somebody's stack and is never written over.
TEST_F(Install, AFolderMadeAfterTheReservationIsNotOverwritten) {
  const std::string dir = (root_ / "stacks" / "demo").string();
  // The folder appears during the conflict check, after "demo" was reserved.
  host_->whileChecking = [&](const stack::Stack& st) {
    ASSERT_EQ(st.name, "demo");
    ASSERT_TRUE(MakeDirs(dir));
    ASSERT_TRUE(WriteFileAtomic(dir + "/compose.yaml", "services: {}\n"));
  };
  auto p = prepare(*host_, Context::Background(), request(), "");
  ASSERT_FALSE(p);
  // Status 500, and no file of the install is written into the existing folder.
  EXPECT_EQ(p.error(), (Refusal{500, "a stack named demo already exists"}));
  EXPECT_EQ(*ReadFile(dir + "/compose.yaml"), "services: {}\n");
  EXPECT_FALSE(PathExists(dir + "/.env"));
  EXPECT_FALSE(PathExists(dir + "/state.json"));
  EXPECT_FALSE(PathExists(SecretsPath(root_.string(), (root_ / "apps" / "demo").string())));
  // The reservation is released on this failure too.
  EXPECT_FALSE(host_->store().IsReserved("demo"));
}

}  // namespace
}  // namespace quorl::install
