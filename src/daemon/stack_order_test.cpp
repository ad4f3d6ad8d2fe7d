#include <gtest/gtest.h>

#include "base/file.h"
#include "base/text.h"
#include "daemon/test_support.h"
#include "http/testing.h"
#include "stack/state.h"

namespace quorl::daemon {
namespace {

void writeStack(const std::string& stacks, const std::string& name, bool withState) {
  ASSERT_TRUE(MakeDirs(stacks + "/" + name));
  ASSERT_TRUE(WriteFileAtomic(stacks + "/" + name + "/compose.yaml", "services: {}\n"));
  if (withState) {
    stack::State s;
    s.schema_version = 1;
    ASSERT_TRUE(WriteFileAtomic(stacks + "/" + name + "/state.json", stack::EncodeState(s)));
  }
}

TEST(StackOrderTest, ReorderRoute) {
  testing::TestServer ts;
  std::string stacks = ts.root + "/stacks";
  writeStack(stacks, "alpha", true);
  writeStack(stacks, "beta", true);
  writeStack(stacks, "bare", false);

  struct Case {
    const char* method;
    const char* body;
    int status;
    const char* reply;
  };
  const Case cases[] = {
      {"GET", "", 405, "method not allowed"},
      {"POST", "{", 400, "invalid body"},
      {"POST", R"({"items":"x"})", 400, "invalid body"},
      {"POST", R"({"items":[{"name":"beta","group":" db "},{"name":"bare"},{"name":"alpha"}]})",
       200, R"({"status":"ok"})"},
  };
  for (const auto& c : cases) {
    auto req = http::MakeRequest(c.method, "/api/stacks/reorder", c.body);
    http::ResponseRecorder rec;
    ts.server->handleReorder(rec, req);
    EXPECT_EQ(rec.status(), c.status) << c.method << " " << c.body;
    EXPECT_EQ(TrimSpace(rec.body()), c.reply) << c.body;
  }
  auto beta = ts.manager->LoadState("beta");
  ASSERT_TRUE(beta && *beta);
  EXPECT_EQ((*beta)->order, 1);
  EXPECT_EQ((*beta)->group, "db");
  auto alpha = ts.manager->LoadState("alpha");
  ASSERT_TRUE(alpha && *alpha);
  EXPECT_EQ((*alpha)->order, 3);
  auto bare = ts.manager->LoadState("bare");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->has_value());  // no record: left alone
}

}  // namespace
}  // namespace quorl::daemon
