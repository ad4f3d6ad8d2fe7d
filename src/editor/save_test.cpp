/*
 * Drives Save through a FakeHost over a real stack::Manager in a temporary folder, comparing each
 * reply's status, text, token and warnings with what ends up on disk. SaveTest::put seeds a stack
 * with a state record, save decodes a JSON body and calls Save, and get and hashOf read the result
 * back. FakeHost's public fields choose the engines, networks, taken addresses, secrets and
 * containers a save sees, and record the private networks it ensures or drops and the services it
 * marks pending. RecordingEdits replaces the director edits so their order can be checked, while
 * the default DirectorEdits makes every director edit fail.
 */
#include "editor/save.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "compose/networks.h"
#include "editor/compose_hash.h"
#include "install/private_network.h"
#include "install/secrets_file.h"
#include "stack/test_support.h"

namespace quorl::editor {
namespace {

using stack::testing::IdOf;
using stack::testing::ReadText;
using stack::testing::TempDir;
using stack::testing::WriteText;

// Director edits that succeed and say which ran.
class RecordingEdits : public appjail::DirectorEdits {
 public:
  // Names of the edits in the order they ran; NetworkRulesOfComposeAndDirector compares this with
  // each case's directorCalls.
  std::vector<std::string> calls;
  Result<std::string> DisableDirectorNetworks(std::string_view d) override {
    return did("disable", d);
  }
  // Ignores the director text and always answers web mapped to host, which is why the whole-stack
  // host case then expects "modes web=host".
  Result<std::map<std::string, std::string>> AllHost(std::string_view) override {
    calls.push_back("allHost");
    return std::map<std::string, std::string>{{"web", "host"}};
  }
  Result<std::string> SetDirectorModes(std::string_view d,
                                       const std::map<std::string, std::string>& modes) override {
    std::string what = "modes";
    // Modes are appended in map key order, so {web: host} gives "modes web=host".
    for (const auto& [s, m] : modes) what += " " + s + "=" + m;
    return did(what, d);
  }
  Result<std::string> ClearDirectorNetworks(std::string_view d) override { return did("clear", d); }
  Result<std::string> SetDirectorNetworks(const ContextPtr&, std::string_view d, std::string_view,
                                          const std::vector<compose::Attachment>& atts) override {
    // Only the first attachment's network is recorded, so each case names a single network.
    return did("networks " + atts.front().Network, d);
  }
  Result<std::string> SetDirectorResolv(const ContextPtr&, std::string_view d,
                                        std::string_view) override {
    return did("resolv", d);
  }
  // Writes nothing; only the call is recorded.
  Status EnsureNetTemplates(std::string_view, std::string_view) override {
    calls.push_back("templates");
    return Ok();
  }

 private:
  // Records the edit and returns the director text with a "# <what>" line appended, so the saved
  // director shows which edits reached it, as the "# resolv" check relies on.
  Result<std::string> did(const std::string& what, std::string_view d) {
    calls.push_back(what);
    return std::string(d) + "# " + what + "\n";
  }
};

// A Host whose answers come from the public fields below, so each test sets up the world the save
// sees.
class FakeHost : public Host {
 public:
  explicit FakeHost(stack::Manager& store) : store_(store) {}

  stack::Manager& store() override { return store_; }
  bool hasBackend(const std::string& engine) override { return backends.contains(engine); }
  // The engine a new stack gets when the request names none;
  // NewStackRecordsEngineDisplayNameAndStoppedState expects it in the state record.
  std::string defaultEngine() override { return "podman"; }
  appjail::DirectorEdits& directorEdits() override { return *edits; }
  std::string networkUnusable(const ContextPtr&, const std::string&,
                              const std::string& network) override {
    // Built-in networks and those listed in networks pass; any other name is refused with a
    // message naming it.
    if (compose::BuiltIn(network) || networks.contains(network)) return "";
    return "podman has no network \"" + network + "\"";
  }
  std::string attachmentsUnusable(const ContextPtr&, const std::string&,
                                  const std::vector<compose::Attachment>&) override {
    return "";
  }
  std::set<std::string> hostOnlyNetworks(const ContextPtr&, const std::string&,
                                         const std::string& extra) override {
    // Reports only extra as host-only, with no engine networks of its own.
    return {extra};
  }
  Result<std::string> ensurePrivateNetwork(const ContextPtr&, const std::string&,
                                           const std::string& stack) override {
    // Records the call and adds the private network to networks, so networkUnusable accepts it
    // from then on until a test erases it.
    ensured.push_back(stack);
    networks.insert(install::PrivateNetworkName(stack));
    return install::PrivateNetworkName(stack);
  }
  void dropPrivateNetwork(const std::string&, const std::string& stack) override {
    // Only records the name; the network stays in networks.
    dropped.push_back(stack);
  }
  install::TakenAddresses takenAddresses(const ContextPtr&, const std::string&) override {
    // Runs the hook first; this call comes after Save has loaded the stack and before it writes,
    // so a test can change the disk in between.
    if (beforeClashCheck) beforeClashCheck();
    return taken;
  }
  std::map<std::string, std::string> appHostnames(const ContextPtr&,
                                                  const stack::Stack&) override {
    return hostnames;
  }
  std::set<std::string> secretVars(const ContextPtr&, const stack::Stack&) override {
    return secrets;
  }
  void recordPending(const std::string& stack, const std::vector<std::string>& services) override {
    // A later save of the same stack replaces the earlier entry.
    pending[stack] = services;
  }
  bool hasContainers(const stack::Stack&) override { return containers; }

  std::set<std::string> backends{"podman"};
  // The base DirectorEdits, whose every edit fails with ErrNoAppjail, until a test puts a
  // RecordingEdits here.
  std::shared_ptr<appjail::DirectorEdits> edits = std::make_shared<appjail::DirectorEdits>();
  std::set<std::string> networks{"lan0"};
  std::vector<std::string> ensured, dropped;
  install::TakenAddresses taken;
  std::function<void()> beforeClashCheck;  // runs between the load and the write
  std::map<std::string, std::string> hostnames;
  std::set<std::string> secrets;
  bool containers = false;
  std::map<std::string, std::vector<std::string>> pending;

 private:
  stack::Manager& store_;
};

// Two services, web with a published port and db without; sent back unchanged in most saves so
// only env or network choices differ.
constexpr std::string_view kTwo = R"(services:
  web:
    image: nginx
    ports:
      - "8080:80"
  db:
    image: postgres
)";

class SaveTest : public ::testing::Test {
 protected:
  // Decodes the body as the page would send it and saves under name with a background context.
  SaveReply save(const std::string& name, const std::string& body) {
    auto req = DecodeSaveRequest(body);
    EXPECT_TRUE(req) << body;
    return Save(host, Context::Background(), name, *req);
  }
  // A stack on disk with a state record.
  void put(const std::string& name, std::string_view compose, std::string_view env = "",
           std::string_view director = "") {
    stack::Stack st;
    st.name = name;
    st.compose = compose;
    st.env = env;
    st.director = director;
    // Writes the stack's files straight through the store, not through Save, and then gives it the
    // state record an existing stack has.
    ASSERT_TRUE(store.Save(st));
    ASSERT_TRUE(store.EnsureState(name));
  }
  stack::Stack get(const std::string& name) {
    auto st = store.Get(name);
    EXPECT_TRUE(st) << name;
    // An empty Stack on a failed read lets the test go on after the expectation has failed.
    return st ? *st : stack::Stack{};
  }
  // The token the page would be given if it opened the stack now.
  std::string hashOf(const std::string& name) { return ComposeHash(get(name)); }
  // A text as a JSON string.
  static std::string json(const std::string& s) { return nlohmann::json(s).dump(); }

  TempDir tmp;
  // A real store in the temporary folder, so tests can check which files and folders exist after a
  // refusal.
  stack::Manager store{tmp / "stacks"};
  FakeHost host{store};
};

TEST(ComposeHashTest, BytesAndSeparators) {
  auto hash = [](std::string compose, std::string director, std::string env) {
    stack::Stack st;
    st.compose = std::move(compose);
    st.director = std::move(director);
    st.env = std::move(env);
    return ComposeHash(st);
  };
  // SHA-256 of "a", 0, 0, "b": the first 8 bytes.
  EXPECT_EQ(hash("a", "", "b"), "2d8dbcddf40617a6");
  // Moving "b" from env to director changes the hash, so the three texts are kept apart rather
  // than simply joined.
  EXPECT_NE(hash("a", "b", ""), hash("a", "", "b"));
  // Moving the boundary between compose and env changes the hash as well.
  EXPECT_NE(hash("ab", "", ""), hash("a", "", "b"));
  stack::Stack st;
  st.compose = "a";
  st.env = "b";
  // makejail is not part of the token: the hash matches the one computed without it.
  st.makejail = "ignored";
  EXPECT_EQ(ComposeHash(st), "2d8dbcddf40617a6");
}

TEST(DecodeSaveRequestTest, NetworksPresentEmptyDiffersFromAbsent) {
  struct Case {
    std::string body;
    bool ok;
    std::optional<std::size_t> networks;  // nullopt: absent
  };
  // Absent and null both leave networks unset while [] is present and empty; "Networks" and
  // "BASEHASH" show keys match regardless of case; a wrong type or a non-object body fails the
  // decode.
  const std::vector<Case> cases = {
      {R"({"compose":"x"})", true, std::nullopt},
      {R"({"networks":null})", true, std::nullopt},
      {R"({"networks":[]})", true, 0},
      {R"({"Networks":[{"network":"lan0","ip":"10.0.0.5"}]})", true, 1},
      {R"({"networks":{}})", false, std::nullopt},
      {R"({"networks":["lan0"]})", false, std::nullopt},
      {R"({"compose":5})", false, std::nullopt},
      {R"([1])", false, std::nullopt},
      {R"(not json)", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = DecodeSaveRequest(c.body);
    ASSERT_EQ(bool(r), c.ok) << c.body;
    // A failed decode has nothing more to check.
    if (!r) continue;
    ASSERT_EQ(r->networks.has_value(), c.networks.has_value()) << c.body;
    if (c.networks) {
      EXPECT_EQ(r->networks->size(), *c.networks) << c.body;
    }
  }
  auto r = DecodeSaveRequest(R"({"BASEHASH":"abc","volumeRO":true,"networkModes":{"web":"host"}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->baseHash, "abc");
  EXPECT_TRUE(r->volumeRO);
  EXPECT_EQ(r->networkModes.at("web"), "host");
}

TEST_F(SaveTest, TokenGivesANewTokenAndTheOldOneConflicts) {
  put("app", kTwo, "A=1\n");
  const std::string body = R"({"compose":)" + json(std::string(kTwo)) +
                           R"(,"env":"A=2\n","baseHash":")" + hashOf("app") + R"("})";
  // The first save carries the current token, succeeds and returns the token of what was written.
  SaveReply first = save("app", body);
  ASSERT_EQ(first.status, 200) << first.text;
  EXPECT_EQ(first.hash, hashOf("app"));
  EXPECT_EQ(get("app").env, "A=2\n");

  // The same body again: its token is now stale, so the save is refused and the env from the first
  // save stays.
  SaveReply again = save("app", body);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.text,
            "app's compose changed on the server since you opened it (a rollback, version change "
            "or another tab). Reload to see it -- copy your edits first, reloading replaces them.");
  EXPECT_EQ(get("app").env, "A=2\n");

  // A token for a stack that does not exist is a conflict too.
  EXPECT_EQ(save("ghost", R"({"compose":"services: {}\n","baseHash":"0011223344556677"})").status,
            409);
  // The refusal creates no folder for the unknown name.
  EXPECT_FALSE(std::filesystem::exists(tmp / "stacks/ghost"));
}

TEST_F(SaveTest, WriteBetweenLoadAndWriteIsAConflictUnderTheFileLock) {
  put("app", kTwo, "A=1\n");
  // The body below carries no baseHash, yet the change made between load and write is still
  // reported as a conflict and the other writer's env is kept.
  host.beforeClashCheck = [&] {
    ASSERT_TRUE(store.Update("app", [](stack::Stack& st) {
      st.env = "A=other\n";
      return Ok();
    }));
  };
  SaveReply r = save("app", R"({"compose":)" + json(std::string(kTwo)) + R"(,"env":"A=mine\n"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_TRUE(r.text.starts_with("app's compose changed on the server")) << r.text;
  EXPECT_EQ(get("app").env, "A=other\n");
}

// A new stack: the compose's top-level name key is removed while its services are kept.
TEST_F(SaveTest, TopLevelNameIsDropped) {
  ASSERT_EQ(
      save("fresh", R"({"compose":"name: other\nservices:\n  web:\n    image: nginx\n"})").status,
      200);
  EXPECT_EQ(get("fresh").compose.find("name:"), std::string::npos) << get("fresh").compose;
  EXPECT_NE(get("fresh").compose.find("image: nginx"), std::string::npos);
}

// The network rules on a stack with a compose document and a director file.
TEST_F(SaveTest, NetworkRulesOfComposeAndDirector) {
  constexpr std::string_view kOnLan = R"(services:
  web:
    image: nginx
    networks:
      - lan0
  db:
    image: postgres
    networks:
      - lan0
networks:
  lan0:
    external: true
)";
  // choices is spliced into the body after compose, check inspects the saved compose, and
  // directorCalls is the expected order of director edits, which in every case ends with resolv
  // then templates.
  struct Case {
    std::string what;
    std::string choices;
    std::function<void(const std::string& compose)> check;
    std::vector<std::string> directorCalls;
  };
  // The network names a service is attached to in a compose text, in attachment order.
  auto attachedTo = [](const std::string& compose, const std::string& svc) {
    std::vector<std::string> nets;
    auto all = compose::ServiceAttachments(compose);
    for (const auto& a : all[svc]) nets.push_back(a.Network);
    return nets;
  };
  const std::vector<Case> cases = {
      {"empty list with a named network detaches",
       R"("networks":[],"network":"lan0")",
       [&](const std::string& c) {
         EXPECT_TRUE(attachedTo(c, "web").empty()) << c;
         EXPECT_TRUE(attachedTo(c, "db").empty()) << c;
       },
       {"clear", "resolv", "templates"}},
      {"none with a list attaches and strips the director",
       R"("network":"none","networks":[{"network":"lan0","service":"web","ip":"10.0.0.9"}])",
       [&](const std::string& c) {
         EXPECT_EQ(compose::NetworkMode(c), "") << c;
         auto web = compose::ServiceAttachments(c)["web"];
         ASSERT_EQ(web.size(), 1u) << c;
         EXPECT_EQ(web[0].IP, "10.0.0.9") << c;
       },
       {"disable", "resolv", "templates"}},
      {"modes only",
       R"("networkModes":{"web":"host"})",
       [&](const std::string& c) {
         EXPECT_NE(c.find("network_mode: host"), std::string::npos) << c;
         EXPECT_EQ(attachedTo(c, "db"), std::vector<std::string>{"lan0"}) << c;
       },
       {"modes web=host", "resolv", "templates"}},
      {"host for the whole stack",
       R"("network":"host")",
       [&](const std::string& c) { EXPECT_EQ(compose::NetworkMode(c), "host") << c; },
       {"allHost", "modes web=host", "resolv", "templates"}},
      {"a named network",
       R"("network":"lan1")",
       [&](const std::string& c) {
         EXPECT_EQ(attachedTo(c, "db"), std::vector<std::string>{"lan1"}) << c;
       },
       {"networks lan1", "resolv", "templates"}},
  };
  // lan1 must be known to the host or the named-network case would be refused.
  host.networks.insert("lan1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new recorder for each case, so its calls start empty.
    auto edits = std::make_shared<RecordingEdits>();
    host.edits = edits;
    // Each case gets its own stack named from its index: net0, net1 and so on.
    const std::string name = "net" + std::to_string(&c - cases.data());
    // kOnLan attaches both services to lan0, and the non-empty director text makes the save ask
    // for director edits.
    put(name, kOnLan, "", "director: file\n");
    SaveReply r = save(name, R"({"compose":)" + json(std::string(kOnLan)) + "," + c.choices + "}");
    ASSERT_EQ(r.status, 200) << r.text;
    c.check(get(name).compose);
    EXPECT_EQ(edits->calls, c.directorCalls);
    // Every case ran SetDirectorResolv, and its marker is in the saved director.
    EXPECT_NE(get(name).director.find("# resolv"), std::string::npos);
  }
}

TEST_F(SaveTest, DirectorStackIsRefusedWithoutAppjailAndNothingChanges) {
  // The default edits fail, so the save answers 400 with the error behind "network attach: " and
  // leaves both the compose file and env as they were.
  put("jailed", kTwo, "A=1\n", "director: file\n");
  // The compose file's identity before the save, to show it was not replaced.
  const auto before = IdOf(tmp / "stacks/jailed/compose.yaml");
  SaveReply r = save("jailed", R"({"compose":"services: {}\n","env":"A=2\n"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.text,
            "network attach: AppJail director files cannot be edited by this build: it has no "
            "AppJail engine");
  EXPECT_EQ(IdOf(tmp / "stacks/jailed/compose.yaml"), before);
  EXPECT_EQ(get("jailed").env, "A=1\n");
}

TEST_F(SaveTest, BeingDeletedIsAConflict) {
  put("going", kTwo);
  // A stack whose desired state is deleting is refused and its compose is kept.
  ASSERT_TRUE(store.SetDesiredState("going", "deleting"));
  SaveReply r = save("going", R"({"compose":"services: {}\n"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.text, "going is being deleted; not saved");
  EXPECT_EQ(get("going").compose, kTwo);
}

TEST_F(SaveTest, NewStackRefusalsWriteNothing) {
  put("Taken", kTwo);
  WriteText(tmp / "stacks/appeared/notes.txt", "mine");
  // Holding this reservation keeps busy in setup for the rest of the test.
  stack::NameReservation installing = store.AllocateName("busy", "");
  host.backends.insert("quiet");
  struct Case {
    std::string name, body;
    int status;
    std::string text;
  };
  // "taken" clashes with the stored "Taken", so the name check ignores case; "appeared" has a
  // folder holding only a stray file.
  const std::vector<Case> cases = {
      {"busy", R"({"compose":"services: {}\n"})", 409,
       "busy is being set up by an install or an adoption; not saved"},
      {"taken", R"({"compose":"services: {}\n"})", 409,
       "a stack named taken already exists; not saved"},
      {"appeared", R"({"compose":"services: {}\n"})", 409,
       "a stack named appeared already exists; not saved"},
      {"fresh", R"({"compose":"services: {}\n","engine":"nosuch"})", 400, "unknown engine nosuch"},
      {"fresh", R"({"compose":"services: {}\n","engine":"appjail","director":"d: 1\n"})", 400,
       "the appjail engine is not available on this host"},
  };
  for (const auto& c : cases) {
    SaveReply r = save(c.name, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << " " << c.body;
    EXPECT_EQ(r.text, c.text) << c.name << " " << c.body;
  }
  EXPECT_FALSE(std::filesystem::exists(tmp / "stacks/busy"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "stacks/fresh"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "stacks/taken"));
  // The stray folder keeps its file and gets no compose.
  EXPECT_EQ(ReadText(tmp / "stacks/appeared/notes.txt"), "mine");
  EXPECT_FALSE(std::filesystem::exists(tmp / "stacks/appeared/compose.yaml"));

  // With AppJail present, a director whose services build from the stack's
  // Makejail is checked by the director edits, which this build refuses.
  host.backends.insert("appjail");
  // Now the engine is known, so the refusal comes from the director edits and carries
  // ErrNoAppjail's message with no prefix.
  SaveReply r = save("fresh", R"({"compose":"","engine":"appjail","director":"d: 1\n"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.text, appjail::ErrNoAppjail().message());
  EXPECT_FALSE(std::filesystem::exists(tmp / "stacks/fresh"));
}

TEST_F(SaveTest, NewStackRecordsEngineDisplayNameAndStoppedState) {
  // The display name is sent with spaces around it; the saved one is trimmed, the engine defaults
  // to podman and the new stack is desired stopped.
  SaveReply r =
      save("fresh", R"({"compose":"services: {}\n","env":"A=1\n","displayName":"  My App "})");
  ASSERT_EQ(r.status, 200) << r.text;
  stack::Stack st = get("fresh");
  EXPECT_EQ(r.hash, ComposeHash(st));
  ASSERT_TRUE(st.state);
  EXPECT_EQ(st.state->engine, "podman");
  EXPECT_EQ(st.state->display_name, "My App");
  EXPECT_EQ(st.state->desired_state, "stopped");
  EXPECT_TRUE(r.warnings.empty());
}

TEST_F(SaveTest, PrivateNetworkIsMadeOnlyOnceTheChecksPass) {
  put("other", kTwo);
  host.taken["lan0|10.0.0.5"] = install::AddrHolder{"other", "db", true};
  const std::string body = R"({"compose":)" + json(std::string(kTwo)) +
                           R"(,"networks":[{"network":"private","service":"db"},)"
                           R"({"network":"lan0","service":"web","ip":"10.0.0.5"}]})";
  // The clash is found before any private network is ensured, and no folder is made.
  SaveReply r = save("fresh", body);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.text,
            "not saved: 10.0.0.5 on lan0 is other's address (db) -- give web another address in "
            "the Services tab");
  EXPECT_TRUE(host.ensured.empty());
  EXPECT_FALSE(std::filesystem::exists(tmp / "stacks/fresh"));

  // A folder of that name appearing after the checks: the network made for
  // the save goes again and the folder is left alone.
  host.taken.clear();
  // The folder appears after the checks: the save gives 409, drops the private network it just
  // ensured and writes no compose into the folder.
  host.beforeClashCheck = [&] { WriteText(tmp / "stacks/fresh/notes.txt", "mine"); };
  r = save("fresh", body);
  EXPECT_EQ(r.status, 409) << r.text;
  EXPECT_EQ(host.ensured, std::vector<std::string>{"fresh"});
  EXPECT_EQ(host.dropped, std::vector<std::string>{"fresh"});
  EXPECT_FALSE(std::filesystem::exists(tmp / "stacks/fresh/compose.yaml"));

  // Clearing the folder, the hook and the network lets the next save ensure the private network
  // afresh.
  std::filesystem::remove_all(tmp / "stacks/fresh");
  host.beforeClashCheck = nullptr;
  host.networks.erase(install::PrivateNetworkName("fresh"));
  r = save("fresh", body);
  ASSERT_EQ(r.status, 200) << r.text;
  // The second ensure belongs to this successful save.
  EXPECT_EQ(host.ensured.size(), 2u);
  // db's "private" attachment is saved under the stack's private network name.
  EXPECT_EQ(compose::ServiceAttachments(get("fresh").compose)["db"].at(0).Network,
            install::PrivateNetworkName("fresh"));
}

TEST_F(SaveTest, ChangedServicesAreMarkedPending) {
  put("app", kTwo, "A=1\n");
  std::string changed(kTwo);
  // Only db's image changes, from postgres to postgres:16, so only db is recorded as pending.
  changed.replace(changed.find("postgres"), 8, "postgres:16");
  ASSERT_EQ(save("app", R"({"compose":)" + json(changed) + R"(,"env":"A=1\n"})").status, 200);
  EXPECT_EQ(host.pending["app"], std::vector<std::string>{"db"});
}

TEST_F(SaveTest, SecretWarningsNeedAnOldEnvironmentAndContainers) {
  host.secrets = {"PW"};
  struct Case {
    std::string oldEnv;
    bool containers;
    std::size_t warnings;
  };
  // A warning needs all three: an old value, a value that differs from the new one and running
  // containers.
  const std::vector<Case> cases = {
      {"PW=old\n", true, 1},
      {"PW=old\n", false, 0},
      {"", true, 0},
      {"PW=new\n", true, 0},
  };
  for (const auto& c : cases) {
    const std::string name = "s" + std::to_string(&c - cases.data());
    put(name, kTwo, c.oldEnv);
    host.containers = c.containers;
    SaveReply r = save(name, R"({"compose":)" + json(std::string(kTwo)) + R"(,"env":"PW=new\n"})");
    ASSERT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(r.warnings.size(), c.warnings) << c.oldEnv << " " << c.containers;
    if (!c.oldEnv.empty()) {
      // The value before the save is the baseline, containers or not.
      const std::string old = c.oldEnv.substr(3, c.oldEnv.size() - 4);
      // The recorded sum is of the value before the save, even when no warning was given.
      EXPECT_EQ(get(name).state->secret_sums.at("PW"), install::secretSum(old));
    }
  }
}

}  // namespace
}  // namespace quorl::editor
