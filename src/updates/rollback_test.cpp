/*
 * Tests the rollback helpers, and the stack image and service-name helpers, on fixed stacks and
 * running images. The four rollback cases differ in the state record (no failure, failed update,
 * succeeded update) and in which services are named.
 */
#include "updates/rollback.h"

#include <gtest/gtest.h>

#include "updates/services.h"
#include "updates/stack_images.h"

namespace quorl::updates {
namespace {

using stack::RollbackImage;

TEST(RollbackTest, Targets) {
  // The last two entries lack a digest or a reference, so neither may get a target.
  const std::vector<engine::RunningImage> running = {
      {"web", "id1", "localhost/app:1.0", "sha256:web", {}},
      {"db", "id2", "db:5", "sha256:db", {}},
      {"nodigest", "id3", "x:1", "", {}},
      {"noref", "id4", "", "sha256:y", {}},
  };
  // Only web has compose text, so db's entries carry an empty compose field.
  const std::map<std::string, std::string> composeImages = {{"web", "app:${TAG}"}};
  RollbackImage old{"app:0.9", "app:0.9", "sha256:old", "then"};

  stack::State fresh;
  stack::State failed;
  failed.rollback["web"] = old;
  failed.last_failure = stack::Failure{"update", {}, ""};
  // A copy of failed with the failure cleared, so the failure alone decides whether web's entry is
  // replaced.
  stack::State succeeded = failed;
  succeeded.last_failure.reset();

  struct Case {
    std::string name;
    std::optional<stack::State> state;
    std::vector<std::string> services;
    std::map<std::string, RollbackImage> want;
  };
  const Case cases[] = {
      {"all services, no digest or no reference gives none",
       fresh,
       {},
       {{"web", {"app:${TAG}", "localhost/app:1.0", "sha256:web", "now"}},
        {"db", {"", "db:5", "sha256:db", "now"}}}},
      {"only the named", fresh, {"db"}, {{"db", {"", "db:5", "sha256:db", "now"}}}},
      {"after a failed update the entry stays",
       failed,
       {},
       {{"web", old}, {"db", {"", "db:5", "sha256:db", "now"}}}},
      {"after a good update it is replaced",
       succeeded,
       {"web"},
       {{"web", {"app:${TAG}", "localhost/app:1.0", "sha256:web", "now"}}}},
  };
  for (const auto& c : cases) {
    auto got = WithRollbackTargets(c.state, running, composeImages, c.services, "now");
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->rollback, c.want) << c.name;
  }
  // Without a record there is nothing to write.
  EXPECT_FALSE(WithRollbackTargets(std::nullopt, running, composeImages, {}, "now"));
}

TEST(RollbackTest, TargetAndUnpin) {
  // A digest already in the ref is replaced, not appended to.
  EXPECT_EQ(RollbackTarget({"", "app:1.0@sha256:a", "sha256:b", ""}), "app:1.0@sha256:b");
  EXPECT_EQ(RollbackTarget({"", "app:1.0", "sha256:b", ""}), "app:1.0@sha256:b");

  RollbackImage entry{"app:${TAG}", "app:1.0", "sha256:b", ""};
  EXPECT_EQ(UnpinReplacement("app:1.0", &entry, {{"TAG", "1.0"}}), "app:${TAG}");
  // With TAG at 1.1, the recorded text expands to app:1.1 rather than the base, so the base is
  // kept.
  EXPECT_EQ(UnpinReplacement("app:1.0", &entry, {{"TAG", "1.1"}}), "app:1.0");
  EXPECT_EQ(UnpinReplacement("app:1.0", nullptr, {}), "app:1.0");
}

TEST(StackImagesTest, ServiceImageAndSet) {
  NoDirector director;
  stack::Stack st;
  st.name = "s";
  st.compose = "services:\n  web:\n    image: app:1.0\n  side:\n    build: .\n";
  EXPECT_EQ(ServiceImage(director, st, "web"), "app:1.0");
  // side is built rather than pulled, and NoDirector knows no director services, so side has no
  // image.
  EXPECT_EQ(ServiceImage(director, st, "side"), "");

  ASSERT_TRUE(SetServiceImage(director, st, "web", "app:1.0@sha256:aa"));
  // Only web's image line changes.
  EXPECT_EQ(st.compose, "services:\n  web:\n    image: app:1.0@sha256:aa\n  side:\n    build: .\n");
  auto missing = SetServiceImage(director, st, "side", "x:1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no service \"side\"");

  // A director text cannot be edited without the AppJail engine.
  st.director = "services:\n  jail:\n    name: j\n";
  // Once director text is present, a service missing from compose goes to NoDirector, which
  // refuses with kUnsupported.
  auto refused = SetServiceImage(director, st, "jail", "x:1");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrorKind::kUnsupported));
}

TEST(StackImagesTest, KnownServices) {
  stack::Stack st;
  st.name = "s";
  st.compose = "services:\n  web:\n    image: app:1.0\n";
  int asked = 0;
  auto engine = [&] {
    ++asked;
    return std::vector<std::string>{"jail"};
  };
  EXPECT_TRUE(KnownServices(st, {"web"}, engine));
  // Every name is a compose service with an image, so the engine is never asked.
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(KnownServices(st, {"web", "jail"}, engine));
  auto bad = KnownServices(st, {"jail", "db", "x"}, engine);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "s has no service \"db\"");
  // One call for each KnownServices run that needed it; the third run stops at db before it
  // reaches x.
  EXPECT_EQ(asked, 2);
}

}  // namespace
}  // namespace quorl::updates
