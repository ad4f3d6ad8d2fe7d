/*
 * These tests exercise the stack routes through a server built with one scripted fake podman
 * backend. A dispatch table checks which route pattern each method and path reaches and which
 * requests the router refuses before any handler. The StackRoutes fixture saves a fresh stack per
 * test and calls the API router. It then inspects the recorded response, the stack's state file,
 * the process-wide action output buffers and the stack locks. The backend's scripts, afterFirst
 * hook and recorded arguments show what the handlers asked of the engine, and when.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "base/io.h"
#include "daemon/fake_backend.h"
#include "daemon/server.h"
#include "daemon/stack_routes.h"
#include "daemon/test_support.h"
#include "daemon/test_writer.h"
#include "http/mux.h"
#include "http/request.h"
#include "ops/output_buffers.h"
#include "ops/stack_locks.h"

namespace quorl::daemon {
namespace {

using testing::RecordingWriter;
using testing::ScriptedBackend;
using testing::TestServer;

// Which route serves each method and path under /api/stacks/; "" is the
// pattern that answers everything else (stackRouteMiss).
TEST(StackDispatch, Table) {
  TestServer ts;
  http::Mux api;
  ts.server->routes(api);
  struct Case {
    std::string method, rest;
    std::string pattern;  // "" for the miss route
  };
  // "post" in lower case misses because method matching is case-sensitive. "web/up" misses for GET
  // because up is registered only for POST. "reorder" is an ordinary stack name and still reaches
  // {name}.
  const std::vector<Case> cases = {
      {"GET", "web", "GET /api/stacks/{name}"},
      {"DELETE", "web", "DELETE /api/stacks/{name}"},
      {"PUT", "web", ""},
      {"GET", "web/logs", "GET /api/stacks/{name}/logs"},
      {"GET", "web/output", "GET /api/stacks/{name}/output"},
      {"GET", "web/exec", "GET /api/stacks/{name}/exec"},
      {"GET", "web/delete-preview", "GET /api/stacks/{name}/delete-preview"},
      {"GET", "web/up", ""},
      {"GET", "web/", ""},
      {"GET", "web/logs/x", ""},
      {"POST", "web/rename", "POST /api/stacks/{name}/rename"},
      {"POST", "web/dismiss-failure", "POST /api/stacks/{name}/dismiss-failure"},
      {"POST", "web/restart-policy", "POST /api/stacks/{name}/restart-policy"},
      {"POST", "web/up", "POST /api/stacks/{name}/up"},
      {"POST", "web/frobnicate", ""},
      {"POST", "web/logs", ""},
      {"post", "web/up", ""},
      {"GET", "a_b-C9", "GET /api/stacks/{name}"},
      {"POST", "reorder/up", "POST /api/stacks/{name}/up"},
  };
  for (const Case& c : cases) {
    // Match returns the registered pattern, or "/api/stacks/" when only the catch-all miss route
    // answers.
    EXPECT_EQ(api.Match(c.method, "/api/stacks/" + c.rest),
              c.pattern.empty() ? "/api/stacks/" : c.pattern)
        << c.method << " " << c.rest;
  }
  // Refusals by the router, before any handler: a bad name whatever the
  // method and depth, and everything the table does not name.
  struct Refusal {
    std::string method, rest;
    int status;
    std::string body;
  };
  const std::string badName = "invalid stack name: use letters, digits, '_' or '-'\n";
  for (const Refusal& c : std::vector<Refusal>{
           {"GET", "my.app", 400, badName},
           {"POST", "my.app/up", 400, badName},
           {"PUT", "my.app/a/b", 400, badName},
           {"GET", "", 400, badName},
           {"PUT", "web", 404, "404 page not found\n"},
           {"GET", "web/up", 404, "404 page not found\n"},
           {"POST", "web/frobnicate", 404, "404 page not found\n"},
           {"post", "web/up", 404, "404 page not found\n"},
       }) {
    http::Request r(c.method, "/api/stacks/" + c.rest);
    RecordingWriter w;
    api.Serve(w, r);
    EXPECT_EQ(w.status(), c.status) << c.method << " " << c.rest;
    EXPECT_EQ(w.body, c.body) << c.method << " " << c.rest;
  }
}

class StackRoutes : public ::testing::Test {
 protected:
  // backend is declared before ts, so it already exists when ts is built with a descriptor that
  // holds it; reordering the members would pass an empty pointer.
  StackRoutes()
      : backend(std::make_shared<ScriptedBackend>()),
        ts({testing::fakeDescriptor("podman", true, backend)}) {}

  void SetUp() override {
    // The name mixes the process id and the test name, with non-alphanumerics stripped so it
    // passes the stack-name check. Keeping names distinct per test stops the process-wide output
    // buffers and locks from carrying over between tests.
    name = "web" + std::to_string(::getpid()) +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    name.erase(std::remove_if(name.begin(), name.end(), [](char c) { return !std::isalnum(c); }),
               name.end());
    // Two services and a DB_PASSWORD give the list test a service without a container and a secret
    // to redact.
    addStack(name, "services:\n  app:\n    image: busybox\n  db:\n    image: busybox\n",
             "DB_PASSWORD=hunter2\nPORT=80\n");
  }

  void addStack(const std::string& n, const std::string& compose, const std::string& env = "") {
    stack::Stack st;
    st.name = n;
    st.compose = compose;
    st.env = env;
    ASSERT_TRUE(ts.manager->Save(st));
    stack::State state;
    // "podman" names the single descriptor this fixture registers, so the stack's operations reach
    // the scripted backend.
    state.engine = "podman";
    state.desired_state = "stopped";
    ASSERT_TRUE(ts.manager->SaveState(n, state));
  }

  // Sends the request through the API router.
  RecordingWriter call(const std::string& method, const std::string& target,
                       const std::string& body = "") {
    http::Request r(method, target);
    r.SetBody(std::make_unique<StringReader>(body), static_cast<std::int64_t>(body.size()));
    RecordingWriter w;
    api().Serve(w, r);
    return w;
  }
  http::Mux& api() {
    // The router is built on first use and then reused for every call in the test.
    if (!api_) {
      api_ = std::make_unique<http::Mux>();
      ts.server->routes(*api_);
    }
    return *api_;
  }
  // value() throws when the state cannot be loaded or is absent, so a test using this needs the
  // state file to exist.
  stack::State state() { return ts.manager->LoadState(name).value().value(); }

  std::shared_ptr<ScriptedBackend> backend;
  TestServer ts;
  std::string name;
  std::unique_ptr<http::Mux> api_;
};

TEST_F(StackRoutes, BadNameAndUnknownPaths) {
  auto w = call("GET", "/api/stacks/my.app");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body, "invalid stack name: use letters, digits, '_' or '-'\n");
  w = call("GET", "/api/stacks/" + name + "/");
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body, "404 page not found\n");
  w = call("GET", "/api/stacks/nosuch");
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body, "Stack not found\n");
}

TEST_F(StackRoutes, UpStreamsRecordsAndWritesTheDesiredStateFirst) {
  backend->script["up"] = {"$ podman compose up -d\n", "app started\n", "db started\n"};
  std::string desiredAtFirstByte;
  // afterFirst runs once the first chunk is out. Reading the state file then proves "running" was
  // saved before any output reached the client.
  backend->afterFirst = [&](const std::string&, const ContextPtr&) {
    desiredAtFirstByte = state().desired_state;
  };
  auto w = call("POST", "/api/stacks/" + name + "/up");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.headers().Get("Content-Type").substr(0, 10), "text/plain");
  EXPECT_EQ(w.body, "$ podman compose up -d\napp started\ndb started\n");
  EXPECT_EQ(desiredAtFirstByte, "running");
  auto out = ops::actionOutput().get(name);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->action, "up");
  EXPECT_EQ(out->text, w.body);
  EXPECT_TRUE(out->done);
  // No busy entry remains once the up returns, so its hold on the stack was released.
  EXPECT_EQ(ops::stackOps().loadBusy(name), nullptr);
  EXPECT_FALSE(state().last_failure);
}

// A client that goes away after the first chunk: its writes fail from then
// on and its request's context ends, as the server ends it when the
// connection closes.
class LeavingWriter : public RecordingWriter {
 public:
  explicit LeavingWriter(ContextPtr request) : request_(std::move(request)) {}
  // The first write is recorded. After it the writer counts as gone and the request's context is
  // cancelled, as a closing connection would do.
  Status Write(std::string_view data) override {
    auto s = RecordingWriter::Write(data);
    gone = true;
    request_->Cancel();
    return s;
  }

 private:
  ContextPtr request_;
};

TEST_F(StackRoutes, ClientThatLeavesDoesNotStopTheUp) {
  backend->script["up"] = {"one\n", "two\n", "[error] db failed\n", "three\n"};
  auto client = Context::WithCancel(Context::Background());
  // The engine looks, once the client has gone, whether its own call was
  // ended with it.
  std::atomic<bool> clientGone{false}, engineStopped{false};
  backend->afterFirst = [&](const std::string&, const ContextPtr& ctx) {
    // This waits up to 10 seconds for the client's context to end, then checks whether the
    // engine's own context ended too.
    clientGone = client->WaitFor(std::chrono::seconds(10));
    engineStopped = ctx->Done();
  };
  http::Request r("POST", "/api/stacks/" + name + "/up");
  r.SetContext(client);
  LeavingWriter w(client);
  api().Serve(w, r);
  EXPECT_EQ(w.body, "one\n");
  ASSERT_TRUE(clientGone);
  EXPECT_FALSE(engineStopped) << "the engine's call ended with the client";
  auto out = ops::actionOutput().get(name);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->text, "one\ntwo\n[error] db failed\nthree\n");
  EXPECT_TRUE(out->done);
  EXPECT_TRUE(ops::stackOps().lockStack(name)) << "the lock is released";
  EXPECT_EQ(state().desired_state, "running");
  ASSERT_TRUE(state().last_failure);
  EXPECT_EQ(state().last_failure->message, "db failed");
}

TEST_F(StackRoutes, UnknownActionTouchesNothing) {
  // A previous operation's output and a subscribed event hub are set up first. They show that an
  // unknown action keeps that output, publishes no event and leaves the lock free.
  ops::actionOutput().start(name, "up")->Write("the last operation\n");
  ops::actionOutput().finish(name);
  ops::EventHub hub;
  ops::setProcessEventHub(&hub);
  auto q = hub.subscribe();
  auto w = call("POST", "/api/stacks/" + name + "/frobnicate");
  // The hub is uninstalled before the asserts because it is a local that ends with the test.
  ops::setProcessEventHub(nullptr);
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body, "404 page not found\n");
  EXPECT_EQ(ops::actionOutput().get(name)->text, "the last operation\n");
  std::string msg;
  EXPECT_NE(q->Next(msg, std::chrono::milliseconds(0)), ops::EventQueue::Wait::kMessage) << msg;
  EXPECT_TRUE(ops::stackOps().lockStack(name));
}

TEST_F(StackRoutes, BusyStackAnswers409WithTheBusyText) {
  ops::StackHold other = ops::stackOps().lockStackAs(name, "up");
  auto w = call("POST", "/api/stacks/" + name + "/down");
  EXPECT_EQ(w.status(), 409);
  // A hold taken as "up" is described as "starting", with its elapsed time. The empty ops list
  // shows the down never reached the engine.
  EXPECT_EQ(w.body, name + " is starting (for 0s); wait for it to finish, or watch it in Output\n");
  EXPECT_TRUE(backend->ops.empty());
}

class Refusing : public ops::AddressPlan {
 public:
  std::vector<std::string> Preflight(const ContextPtr&, const stack::Stack&) override {
    // Both problems are expected in the answer, each on its own indented line under "pre-flight
    // failed:".
    return {"port 80 is taken by other", "/srv/x is not a folder"};
  }
};

TEST_F(StackRoutes, PreflightRefusalIsAnsweredAndKeptInTheOutput) {
  ts.server->setAddresses(std::make_shared<Refusing>());
  backend->script["up"] = {"never\n"};
  auto w = call("POST", "/api/stacks/" + name + "/up");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body, "pre-flight failed:\n  port 80 is taken by other\n  /srv/x is not a folder\n");
  // A refused preflight leaves the desired state at "stopped" and runs nothing, yet still leaves
  // an "[error]" line in the output.
  EXPECT_EQ(state().desired_state, "stopped");
  EXPECT_TRUE(backend->ops.empty());
  auto out = ops::actionOutput().get(name);
  EXPECT_NE(out->text.find("[error] pre-flight failed:"), std::string::npos) << out->text;
  EXPECT_TRUE(ops::stackOps().lockStack(name));
}

TEST_F(StackRoutes, UpdateServices) {
  backend->script["update"] = {"updated\n"};
  struct Case {
    std::string body;
    int status;
    std::vector<std::string> services;
    std::string error;
  };
  // An empty body, an empty object and an empty list all reach the backend with an empty service
  // list. "{bad" is checked by prefix only, since the parser's message follows.
  const std::vector<Case> cases = {
      {"", 200, {}, ""},
      {"{}", 200, {}, ""},
      {R"({"services":[]})", 200, {}, ""},
      {R"({"services":["db"]})", 200, {"db"}, ""},
      {R"({"services":["nope"]})", 400, {}, name + " has no service \"nope\"\n"},
      {"{bad", 400, {}, "invalid JSON payload: "},
  };
  for (const Case& c : cases) {
    // The sentinel shows whether update reached the backend. For the 400 cases it is not checked.
    backend->updated = {"<untouched>"};
    auto w = call("POST", "/api/stacks/" + name + "/update", c.body);
    EXPECT_EQ(w.status(), c.status) << c.body << ": " << w.body;
    if (c.status == 200) {
      EXPECT_EQ(backend->updated, c.services) << c.body;
    } else {
      EXPECT_TRUE(w.body.starts_with(c.error)) << w.body;
    }
    EXPECT_TRUE(ops::stackOps().lockStack(name)) << c.body;
  }
  // The update runs, but the desired state written by addStack is kept.
  EXPECT_EQ(state().desired_state, "stopped") << "an update leaves the desired state";
}

TEST_F(StackRoutes, EngineThatDoesNotStartAnswers500) {
  // The backend's refusal of restart comes back as 500 prefixed with "engine unavailable:", and
  // the lock is still released.
  auto w = call("POST", "/api/stacks/" + name + "/restart");
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body, "engine unavailable: restart refused\n");
  EXPECT_TRUE(ops::stackOps().lockStack(name));
}

TEST_F(StackRoutes, ListShowsStatusViewsBusyAndRedactedEnv) {
  {
    std::lock_guard lk(backend->mu);
    backend->status.state = "running";
    engine::ContainerStatus app;
    app.name = name + "_app_1";
    app.state = "running";
    app.address = "10.88.0.5";
    backend->status.containers = std::vector<engine::ContainerStatus>{app};
  }
  // The hold shows in the list as "busy":"restart". It is released before the detail call, which
  // then has no busy key.
  ops::StackHold busy = ops::stackOps().lockStackAs(name, "restart");
  auto w = call("GET", "/api/stacks");
  ASSERT_EQ(w.status(), 200) << w.body;
  auto list = nlohmann::json::parse(w.body);
  ASSERT_EQ(list.size(), 1u);
  const auto& s = list[0];
  EXPECT_EQ(s["name"], name);
  // In the list, DB_PASSWORD's value is emptied while PORT=80 stays; the detail below keeps both.
  EXPECT_EQ(s["env"], "DB_PASSWORD=\nPORT=80\n");
  EXPECT_EQ(s["status"]["state"], "running");
  EXPECT_EQ(s["busy"], "restart");
  EXPECT_FALSE(s.contains("composeHash"));
  ASSERT_EQ(s["services"].size(), 2u);
  EXPECT_EQ(s["services"][0]["name"], "app");
  EXPECT_EQ(s["services"][0]["container"], name + "_app_1");
  EXPECT_EQ(s["services"][0]["address"], "10.88.0.5");
  EXPECT_FALSE(s["services"][1].contains("container"));
  EXPECT_TRUE(s.contains("restart"));
  EXPECT_TRUE(s.contains("recovery"));

  busy.release();
  w = call("GET", "/api/stacks/" + name);
  auto d = nlohmann::json::parse(w.body);
  EXPECT_EQ(d["env"], "DB_PASSWORD=hunter2\nPORT=80\n");
  // The compose hash appears only in the detail, and is 16 characters long.
  EXPECT_EQ(d["composeHash"].get<std::string>().size(), 16u);
  EXPECT_FALSE(d.contains("busy"));
  EXPECT_FALSE(d.contains("composeError"));
}

TEST_F(StackRoutes, DetailTellsWhyTheComposeDoesNotParse) {
  addStack(name + "bad", "services:\n  app:\n    image: busybox\n   ports: [80]\n");
  auto w = call("GET", "/api/stacks/" + name + "bad");
  ASSERT_EQ(w.status(), 200) << w.body;
  auto d = nlohmann::json::parse(w.body);
  EXPECT_TRUE(d["composeError"].get<std::string>().starts_with("parse compose: line 4"))
      << d["composeError"];
  EXPECT_FALSE(d.contains("services"));
}

TEST(StackList, NoStacksIsAnEmptyList) {
  TestServer ts;
  http::Request r("GET", "/api/stacks");
  RecordingWriter w;
  // The handler is called directly, without a router, to show that no stacks gives "[]".
  ts.server->handleStacksList(w, r);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body, "[]\n");
}

TEST_F(StackRoutes, RenameTable) {
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {R"({"newName":"Media "})", 200, R"({"displayName":"Media ","status":"renamed"})"},
      {R"({"newName":" Media"})", 400,
       "invalid name: letters, digits, spaces, '.', '_' and '-' only (max 64)"},
      {R"({"newName":")" + std::string(65, 'a') + R"("})", 400,
       "invalid name: letters, digits, spaces, '.', '_' and '-' only (max 64)"},
      {"", 400, "invalid JSON payload"},
      {"[1]", 400, "invalid JSON payload"},
  };
  for (const Case& c : cases) {
    auto w = call("POST", "/api/stacks/" + name + "/rename", c.body);
    EXPECT_EQ(w.status(), c.status) << c.body;
    EXPECT_EQ(w.body, c.answer + "\n") << c.body;
  }
  EXPECT_EQ(state().display_name, "Media");
  auto w = call("POST", "/api/stacks/nosuch/rename", R"({"newName":"x"})");
  EXPECT_EQ(w.status(), 404);
}

TEST_F(StackRoutes, LogsPassTheQueryOn) {
  backend->script["logs"] = {"app | hello\n"};
  // tail=abc falls back to "200" and follow=1 gives "follow". Repeated container values keep their
  // order. tail=0 is kept as "0", and follow=true gives "once".
  auto w = call("GET", "/api/stacks/" + name + "/logs?tail=abc&follow=1&container=a&container=b");
  EXPECT_EQ(w.body, "app | hello\n");
  EXPECT_EQ(backend->logArgs, (std::vector<std::string>{"200", "follow", "a", "b"}));
  call("GET", "/api/stacks/" + name + "/logs?tail=0&follow=true");
  EXPECT_EQ(backend->logArgs, (std::vector<std::string>{"0", "once"}));
}

TEST_F(StackRoutes, DismissFailure) {
  const std::string file = ts.root + "/stacks/" + name + "/state.json";
  auto readFile = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Written by hand, in a layout the store never writes: any rewrite, even
  // of the same values, shows in the bytes.
  const std::string byHand =
      "{ \"schema_version\": 1,\n  \"desired_state\": \"stopped\",   \"engine\": \"podman\" }\n";
  { std::ofstream(file, std::ios::binary | std::ios::trunc) << byHand; }
  ASSERT_EQ(state().desired_state, "stopped");
  auto w = call("POST", "/api/stacks/" + name + "/dismiss-failure");
  // A 204 with unchanged bytes shows the route writes nothing when there is no failure to dismiss.
  EXPECT_EQ(w.status(), 204);
  EXPECT_EQ(readFile(file), byHand) << "nothing to dismiss, nothing written";

  // A stack without a state file gets none.
  addStack("bare", "services:\n  app:\n    image: busybox\n");
  // With the state file removed, dismissing still answers 204 and does not create one.
  std::filesystem::remove(ts.root + "/stacks/bare/state.json");
  EXPECT_EQ(call("POST", "/api/stacks/bare/dismiss-failure").status(), 204);
  EXPECT_FALSE(std::filesystem::exists(ts.root + "/stacks/bare/state.json"));

  // A failure goes, and only the failure.
  stack::State s = state();
  // After the dismiss, the reloaded state must equal the saved one with only last_failure cleared.
  s.last_failure = stack::Failure{"up", {}, "boom"};
  ASSERT_TRUE(ts.manager->SaveState(name, s));
  w = call("POST", "/api/stacks/" + name + "/dismiss-failure");
  EXPECT_EQ(w.status(), 204);
  stack::State want = s;
  want.last_failure.reset();
  EXPECT_EQ(state(), want);
  EXPECT_EQ(call("POST", "/api/stacks/nosuch/dismiss-failure").status(), 404);
}

}  // namespace
}  // namespace quorl::daemon
