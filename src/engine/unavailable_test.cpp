/*
 * Checks the placeholder backend for a named and an unnamed engine. Every working operation must
 * fail with one message and kind, and every descriptive query must answer with nothing. It must
 * also implement none of the optional interfaces that callers probe for with dynamic_cast. The
 * last test checks that the shared engine errors keep their kind when wrapped.
 */
#include "engine/unavailable.h"

#include <gtest/gtest.h>

#include "engine/errors.h"
#include "stack/manager.h"

namespace quorl::engine {
namespace {

const char* kNamed = "engine unavailable: engine \"podman\" is not available on this host";

// Every operation that could do work fails with the placeholder's error; the
// descriptive ones answer nothing.
TEST(Unavailable, EveryOperationFailsNamingTheEngine) {
  // The empty name exercises the second message wording.
  for (std::string name : {"podman", ""}) {
    SCOPED_TRACE(name);
    BackendPtr b = Unavailable(name);
    auto ctx = Context::Background();
    stack::Stack st;
    std::string want = name.empty()
                           ? "engine unavailable: no container engine is available on this host"
                           : kNamed;
    std::vector<Error> errs;
    // Generic, so both Result<T> and Status returns pass through it; the errors are collected so
    // they can all be compared after the calls.
    auto add = [&](const auto& r) {
      ASSERT_FALSE(r.has_value());
      errs.push_back(r.error());
    };
    add(b->CreateNetwork(ctx, {}));
    add(b->CreateVolume(ctx, {}));
    add(b->DiskUsage(ctx));
    add(b->Down(ctx, st));
    add(b->Exec(ctx, {}));
    add(b->ImageRepoDigests(ctx, "x"));
    add(b->Logs(ctx, st, 10, true, {}));
    add(b->NetworkParents(ctx));
    add(b->Networks(ctx));
    add(b->Prune(ctx, {}));
    add(b->RemoveNetwork(ctx, "n", false));
    add(b->RemoveVolume(ctx, "v", true));
    add(b->Restart(ctx, st));
    add(b->RunningImages(ctx, st));
    add(b->Status(ctx, st));
    add(b->StoreSMBCredentials("s", "u", "p"));
    add(b->Up(ctx, st));
    add(b->Update(ctx, st, {"web"}));
    add(b->UsedPorts(ctx));
    add(b->Volumes(ctx));
    // Twenty is the number of calls above; a call that returned a value would push nothing and
    // lower the count.
    EXPECT_EQ(errs.size(), 20u);
    for (const auto& e : errs) {
      EXPECT_EQ(e.message(), want);
      EXPECT_TRUE(IsUnavailable(e));
      EXPECT_FALSE(IsInUse(e));
    }
    // Descriptive queries must not fail, so they are checked for empty values rather than for
    // errors.
    EXPECT_EQ(b->Capabilities().restartPolicies.size(), 0u);
    EXPECT_FALSE(b->Capabilities().remoteVolumes);
    EXPECT_TRUE(b->NetworkKinds().empty());
    EXPECT_EQ(b->PruneCapabilities(), PruneCapabilities{});
  }
}

TEST(Unavailable, QuotesOddNames) {
  // The embedded quote, backslash and newline come back escaped inside the quoted name.
  EXPECT_EQ(UnavailableError("a\"b\\c\n").message(),
            "engine unavailable: engine \"a\\\"b\\\\c\\n\" is not available on this host");
}

TEST(Unavailable, HasNoOptionalCapability) {
  BackendPtr b = Unavailable("podman");
  // A null result for each optional interface means callers probing for extra abilities treat the
  // placeholder as offering none.
  EXPECT_EQ(dynamic_cast<Recreator*>(b.get()), nullptr);
  EXPECT_EQ(dynamic_cast<InstallWatcher*>(b.get()), nullptr);
  EXPECT_EQ(dynamic_cast<Adopter*>(b.get()), nullptr);
  EXPECT_EQ(dynamic_cast<AdoptableNamer*>(b.get()), nullptr);
  EXPECT_EQ(dynamic_cast<MountLister*>(b.get()), nullptr);
  EXPECT_EQ(dynamic_cast<ImageExposer*>(b.get()), nullptr);
  EXPECT_EQ(dynamic_cast<SegmentProber*>(b.get()), nullptr);
  EXPECT_EQ(dynamic_cast<NetworkSetupper*>(b.get()), nullptr);
  EXPECT_EQ(dynamic_cast<BootSettler*>(b.get()), nullptr);
  EXPECT_EQ(dynamic_cast<JailOwner*>(b.get()), nullptr);
  EXPECT_EQ(dynamic_cast<SpecMountEditor*>(b.get()), nullptr);
}

TEST(EngineErrors, SharedErrorsAreRecognisedWhenWrapped) {
  // Wrap prefixes its text and a colon, and the kind checks still see the wrapped error's kind.
  Error e = Error::Wrap("remove network lan", ErrInUse());
  EXPECT_EQ(e.message(), "remove network lan: resource in use");
  EXPECT_TRUE(IsInUse(e));
  EXPECT_FALSE(IsNotSupported(e));
  EXPECT_TRUE(IsNotSupported(Error::Wrap("wire check", ErrNotSupported())));
  EXPECT_EQ(ErrNotSupported().message(), "not supported on this host");
  EXPECT_EQ(ErrUnavailable().message(), "engine unavailable");
}

}  // namespace
}  // namespace quorl::engine
