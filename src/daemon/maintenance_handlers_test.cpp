// The host clean-up routes over fake engines and a temporary data root.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "daemon/fake_backend.h"
#include "daemon/server.h"
#include "daemon/test_support.h"
#include "http/testing.h"

namespace quorl::daemon {
namespace {

using testing::fakeDescriptor;
using testing::TestServer;
using Json = nlohmann::json;
using Handler = void (Server::*)(http::ResponseWriter&, http::Request&);

// The status and body one handler call wrote, as captured by the recorder.
struct Reply {
  int code;
  std::string body;
};

// Invokes the member handler directly, not through the route table, so the request's method
// matters only to handlers that look at it.
Reply call(Server& s, Handler h, const std::string& method, const std::string& target,
           const std::string& body = "") {
  auto r = http::MakeRequest(method, target, body);
  http::ResponseRecorder w;
  (s.*h)(w, r);
  return {w.code(), w.body()};
}

// An engine whose disk rows and prune are the test's; it cannot list mounts.
class CleanEngine : public testing::FakeBackend {
 public:
  // The status callback always fails because these tests never ask for stack status. label_ shows
  // which engine answered.
  explicit CleanEngine(std::string label)
      : FakeBackend([](const ContextPtr&, const stack::Stack&) -> Result<engine::StackStatus> {
          return Fail("not asked");
        }),
        label_(std::move(label)) {}
  // When error is set, both disk usage and prune fail with that text, which lets the tests reach
  // the handlers' 500 replies.
  Result<std::vector<engine::DiskRow>> DiskUsage(const ContextPtr&) override {
    if (!error.empty()) return Fail(error);
    engine::DiskRow row;
    row.type = label_;
    return std::vector<engine::DiskRow>{row};
  }
  // Only images is reported, so the test can check that every other capability comes out false.
  engine::PruneCapabilities PruneCapabilities() override { return {.images = true}; }
  Result<engine::PruneReport> Prune(const ContextPtr& ctx,
                                    const engine::PruneOptions& opts) override {
    if (!error.empty()) return Fail(error);
    asked = opts;
    // Records whether the handler attached a deadline, which shows that kPruneLimit was applied.
    hadDeadline = ctx->Deadline().has_value();
    return engine::PruneReport{"1MB", "$ prune " + label_ + "\n"};
  }
  std::string error;
  engine::PruneOptions asked;
  bool hadDeadline = false;

 private:
  std::string label_;
};

// Registers two engines, podman first. The fallback assertions expect podman to answer when no
// engine or an unknown one is named.
struct CleanServer {
  CleanServer()
      : ts({fakeDescriptor("podman", true, podman), fakeDescriptor("other", true, other)}) {}
  Reply operator()(Handler h, const std::string& method, const std::string& target,
                   const std::string& body = "") {
    return call(*ts.server, h, method, target, body);
  }
  std::shared_ptr<CleanEngine> podman = std::make_shared<CleanEngine>("podman rows");
  std::shared_ptr<CleanEngine> other = std::make_shared<CleanEngine>("other rows");
  TestServer ts;
};

TEST(Maintenance, DiskUsagePicksTheEngine) {
  CleanServer s;
  auto got = s(&Server::handleDiskUsage, "GET", "/api/maintenance/df?engine=other");
  ASSERT_EQ(got.code, 200) << got.body;
  auto j = Json::parse(got.body);
  EXPECT_EQ(j["engine"], "other");
  EXPECT_EQ(j["rows"][0]["type"], "other rows");
  EXPECT_EQ(j["capabilities"]["images"], true);
  EXPECT_EQ(j["capabilities"]["volumes"], false);
  // Key order is checked by position in the raw body, because parsed JSON would not show it.
  EXPECT_LT(got.body.find("capabilities"), got.body.find("engine"));
  EXPECT_LT(got.body.find("engine"), got.body.find("rows"));

  // Both the POST method and the unknown engine are accepted: the handler ignores the method and
  // falls back to podman.
  got = s(&Server::handleDiskUsage, "POST", "/api/maintenance/df?engine=nowhere");
  j = Json::parse(got.body);
  EXPECT_EQ(j["engine"], "podman");
  EXPECT_EQ(j["rows"][0]["type"], "podman rows");

  s.podman->error = "podman images: exit status 125";
  got = s(&Server::handleDiskUsage, "GET", "/api/maintenance/df");
  EXPECT_EQ(got.code, 500);
  EXPECT_NE(got.body.find("podman images: exit status 125"), std::string::npos) << got.body;
}

TEST(Maintenance, PrunePassesTheFlagsAsSent) {
  CleanServer s;
  auto got = s(&Server::handlePrune, "POST", "/api/maintenance/prune",
               R"({"engine":"other","volumes":true,"build":true})");
  ASSERT_EQ(got.code, 200) << got.body;
  EXPECT_EQ(Json::parse(got.body), Json::parse(R"({"reclaimed":"1MB","output":"$ prune other rows\n"})"));
  EXPECT_EQ(s.other->asked, (engine::PruneOptions{.volumes = true, .build = true}));
  EXPECT_TRUE(s.other->hadDeadline);

  // Each input fails a different decode step: empty text, an array, a wrongly typed flag and a
  // numeric engine. All of them must give the same 400.
  for (const char* bad : {"", "[1]", "{\"images\":\"yes\"}", "{\"engine\":3}"}) {
    got = s(&Server::handlePrune, "POST", "/api/maintenance/prune", bad);
    EXPECT_EQ(got.code, 400) << bad;
    EXPECT_NE(got.body.find("invalid JSON payload"), std::string::npos) << bad;
  }
  s.podman->error = "prune went wrong";
  // "{}" names no engine, so podman answers, and its error comes back as a 500.
  got = s(&Server::handlePrune, "POST", "/api/maintenance/prune", "{}");
  EXPECT_EQ(got.code, 500);
  EXPECT_NE(got.body.find("prune went wrong"), std::string::npos);
}

TEST(Maintenance, LeftoversListAndRemove) {
  CleanServer s;
  const std::string vols = s.ts.root + "/volumes";
  // old has no stack of its name and holds 5 bytes. web matches the stack saved below, so it
  // counts as in use.
  std::filesystem::create_directories(vols + "/old");
  std::ofstream(vols + "/old/f") << "12345";
  std::filesystem::create_directories(vols + "/web");
  std::filesystem::create_directories(s.ts.root + "/stacks/web");
  std::ofstream(s.ts.root + "/stacks/web/compose.yaml") << "services:\n  a:\n    image: x\n";

  auto got = s(&Server::handleLeftovers, "GET", "/api/maintenance/leftovers");
  ASSERT_EQ(got.code, 200) << got.body;
  // Both engines are listed as unchecked, so only the saved stacks decide that web is in use and
  // old is not.
  EXPECT_EQ(Json::parse(got.body),
            Json::parse(R"({"folders":[{"path":")" + vols +
                        R"(/old","bytes":5}],"unchecked":["other","podman"]})"));

  got = s(&Server::handleLeftovers, "POST", "/api/maintenance/leftovers", R"({"path":""})");
  EXPECT_EQ(got.code, 400);
  EXPECT_NE(got.body.find("path required"), std::string::npos);
  got = s(&Server::handleLeftovers, "POST", "/api/maintenance/leftovers",
          R"({"path":")" + vols + R"(/web"})");
  // Removing a folder still in use is refused with 409, and the folder stays on disk.
  EXPECT_EQ(got.code, 409);
  EXPECT_TRUE(std::filesystem::exists(vols + "/web"));
  // The trailing slash still names old, which is removed and answered 204 with an empty body.
  got = s(&Server::handleLeftovers, "POST", "/api/maintenance/leftovers",
          R"({"path":")" + vols + R"(/old/"})");
  EXPECT_EQ(got.code, 204) << got.body;
  EXPECT_EQ(got.body, "");
  EXPECT_FALSE(std::filesystem::exists(vols + "/old"));
}

}  // namespace
}  // namespace quorl::daemon
