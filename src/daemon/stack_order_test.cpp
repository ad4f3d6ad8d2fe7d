/*
 * Tests the reorder handler against real stack directories under a test server's root. One test
 * goes through the registered routes to check the method refusal; the other calls the handler
 * directly with a table of bad and good bodies, then reads the stored state records back. A stack
 * written without a state record shows which stacks the reorder leaves untouched, and the numbers
 * checked afterwards show that each stack's order is its place in the request's list.
 */
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/text.h"
#include "daemon/startup.h"
#include "daemon/test_support.h"
#include "http/mux.h"
#include "http/testing.h"
#include "stack/state.h"

namespace quorl::daemon {
namespace {

// Makes a stack directory with a minimal compose file and, when withState is set, a state record
// with schema version 1. A failed ASSERT here ends only this helper, not the calling test.
void writeStack(const std::string& stacks, const std::string& name, bool withState) {
  ASSERT_TRUE(MakeDirs(stacks + "/" + name));
  ASSERT_TRUE(WriteFileAtomic(stacks + "/" + name + "/compose.yaml", "services: {}\n"));
  if (withState) {
    stack::State s;
    s.schema_version = 1;
    ASSERT_TRUE(WriteFileAtomic(stacks + "/" + name + "/state.json", stack::EncodeState(s)));
  }
}

// Goes through the root mux rather than the handler, so the route must be registered and the
// refusal keeps http::Error's trailing newline.
TEST(StackOrderTest, GetOfTheReorderPathIsNotAllowed) {
  testing::TestServer ts;
  http::Mux api, root;
  registerRoutes(*ts.server, api, root);
  auto req = http::MakeRequest("GET", "/api/stacks/reorder");
  http::ResponseRecorder rec;
  root.Serve(rec, req);
  EXPECT_EQ(rec.code(), 405);
  EXPECT_EQ(rec.body(), "method not allowed\n");
}

// alpha and beta get state records and bare gets none, so the checks at the end can tell stacks
// that were reordered from one that was passed over.
TEST(StackOrderTest, ReorderRoute) {
  testing::TestServer ts;
  std::string stacks = ts.root + "/stacks";
  writeStack(stacks, "alpha", true);
  writeStack(stacks, "beta", true);
  writeStack(stacks, "bare", false);

  struct Case {
    std::string method;
    std::string body;
    int status;
    std::string reply;
  };
  // The "Items"/"Name" case expects keys to match whatever their letter case, and an item without
  // a group to pass. A group given as the number 7 is not text, so the whole body is refused.
  const Case cases[] = {
      {"GET", "", 405, "method not allowed"},
      {"POST", "{", 400, "invalid body"},
      {"POST", R"({"items":"x"})", 400, "invalid body"},
      // Refused before anything is written: the names are the user's input.
      {"POST", R"({"items":[{"name":"beta","group":"x"},{"name":"../etc"}]})", 400,
       R"(invalid stack name: "../etc")"},
      {"POST", R"({"items":[{"name":"beta","group":"x"},{"name":""}]})", 400,
       R"(invalid stack name: "")"},
      {"POST", R"({"items":[{"name":"beta","group":")" + std::string(65, 'g') + R"("}]})", 400,
       "a group name can have at most 64 characters"},
      {"POST", R"({"items":[{"name":"alpha","group":7}]})", 400, "invalid body"},
      {"POST", R"({"Items":[{"Name":"beta","group":" db "},{"name":"bare"},{"name":"alpha"}]})",
       200, R"({"status":"ok"})"},
  };
  for (const auto& c : cases) {
    auto req = http::MakeRequest(c.method, "/api/stacks/reorder", c.body);
    http::ResponseRecorder rec;
    ts.server->handleReorder(rec, req);
    EXPECT_EQ(rec.status(), c.status) << c.method << " " << c.body;
    // Refusals are plain text lines; the acknowledgement has no line end.
    EXPECT_EQ(rec.body(), c.status == 200 ? std::string(c.reply) : std::string(c.reply) + "\n")
        << c.body;
  }
  {
    // 64 characters (here of two bytes each) are fine, and a stack that is
    // gone is passed over.
    std::string longest;
    // "é" is two bytes in UTF-8, so this group is 128 bytes. groupRefusal counts only bytes that
    // do not start with 10 in binary, which gives 64 characters, exactly the limit.
    for (int i = 0; i < 64; ++i) longest += "é";
    auto req = http::MakeRequest(
        "POST", "/api/stacks/reorder",
        R"({"items":[{"name":"alpha","group":")" + longest + R"("},{"name":"gone"}]})");
    http::ResponseRecorder rec;
    ts.server->handleReorder(rec, req);
    EXPECT_EQ(rec.status(), 200) << rec.body();
    // LoadState yields a result holding an optional record, so the value is dereferenced twice.
    EXPECT_EQ((*ts.manager->LoadState("alpha"))->group, longest);
  }
  {
    // The list order is beta, bare, alpha. Order numbers come from the place in the list, starting
    // at 1, so bare takes 2 even though it has no record to write.
    auto req = http::MakeRequest(
        "POST", "/api/stacks/reorder",
        R"({"items":[{"name":"beta","group":" db "},{"name":"bare"},{"name":"alpha"}]})");
    http::ResponseRecorder rec;
    ts.server->handleReorder(rec, req);
    ASSERT_EQ(rec.status(), 200);
  }
  auto beta = ts.manager->LoadState("beta");
  ASSERT_TRUE(beta && *beta);
  EXPECT_EQ((*beta)->order, 1);
  // The group was sent as " db "; the stored value is expected with its spaces trimmed.
  EXPECT_EQ((*beta)->group, "db");
  auto alpha = ts.manager->LoadState("alpha");
  ASSERT_TRUE(alpha && *alpha);
  EXPECT_EQ((*alpha)->order, 3);
  auto bare = ts.manager->LoadState("bare");
  ASSERT_TRUE(bare);
  // The outer result succeeds, but the optional inside is empty: no state record was made for
  // bare.
  EXPECT_FALSE(bare->has_value());  // no record: left alone
}

}  // namespace
}  // namespace quorl::daemon
