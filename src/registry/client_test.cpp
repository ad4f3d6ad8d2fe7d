// The registry client against the loopback test registry.
#include "registry/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "http/request.h"
#include "http/response.h"
#include "registry/fake_registry.h"

namespace quorl::registry {
namespace {

// Each test builds its own FakeRegistry, FakeClock and Client, so pushed images, hooks, request
// counts and both caches start empty. The Client trusts only the fake's self-signed root and ages
// its caches on clock_.
class ClientTest : public ::testing::Test {
 protected:
  ClientTest() : client_({.http = reg_.clientOptions(), .clock = &clock_}) {}
  ContextPtr ctx() { return Context::Background(); }

  // Declared before client_ so both are constructed before the initializer reads
  // reg_.clientOptions() and takes &clock_; ClientOptions requires the clock to outlive the
  // Client.
  FakeRegistry reg_;
  FakeClock clock_;
  Client client_;
};

// Covers all four pairs of token-required and HEAD-refused, so the plain HEAD, the GET fallback
// after the fake's 405, and the 401-then-token retry must each give the digest PushImage returned.
TEST_F(ClientTest, DigestWithAndWithoutTokenAndHeadRefused) {
  auto d = reg_.PushImage("team/app", "1.0", "freebsd", "amd64");
  for (bool token : {false, true}) {
    for (bool refuseHead : {false, true}) {
      reg_.RequireToken(token);
      reg_.RefuseHead(refuseHead);
      auto got = client_.Digest(ctx(), reg_.Ref("team/app:1.0"));
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, d);
    }
  }
  // A digest in the reference wins over the tag.
  auto other = reg_.PushImage("team/app", "2.0", "freebsd", "amd64");
  auto got = client_.Digest(ctx(), reg_.Ref("team/app:1.0@" + other));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, other);
}

TEST_F(ClientTest, Failures) {
  reg_.PushImage("app", "1.0", "linux", "amd64");
  // No tag "9" exists, so the fake answers 404 MANIFEST_UNKNOWN, and the Digest error must carry
  // the status text.
  auto missing = client_.Digest(ctx(), reg_.Ref("app:9"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("404 Not Found"), std::string::npos)
      << missing.error().message();

  // An unknown blob digest must give this exact message, not the status text that Digest reports.
  auto blob = client_.Blob(ctx(), reg_.Ref("app"), "sha256:00", 100);
  ASSERT_FALSE(blob);
  EXPECT_EQ(blob.error().message(), "not found in registry");

  // A registry that answers without a digest header.
  reg_.SetHook([](http::ResponseWriter& w, http::Request& r) {
    // Only manifest requests are answered here, with 200 and no Docker-Content-Digest for both
    // HEAD and GET; returning false sends every other path on to the normal routes.
    if (r.path().find("/manifests/") == std::string::npos) return false;
    w.WriteHeader(200);
    return true;
  });
  auto none = client_.Digest(ctx(), reg_.Ref("app:1.0"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "registry returned no digest for " + reg_.Ref("app:1.0"));

  // A token service without a realm.
  reg_.SetHook([](http::ResponseWriter& w, http::Request&) {
    // Every request, the token path included, gets this challenge, so the client can never find a
    // token service to ask.
    w.headers().Set("WWW-Authenticate", R"(Bearer service="x")");
    w.WriteHeader(401);
    return true;
  });
  auto realm = client_.Digest(ctx(), reg_.Ref("app:1.0"));
  ASSERT_FALSE(realm);
  EXPECT_EQ(realm.error().message(), "registry gave no token realm");
}

TEST_F(ClientTest, TokenAnswerThatIsNotJsonSendsNoAuthorization) {
  reg_.PushImage("app", "1.0", "linux", "amd64");
  reg_.RequireToken(true);
  // Atomic because the hook runs on the fake's connection threads, not on the test thread.
  std::atomic<int> withAuth = 0;
  // The token answer is not JSON, so the client must give up with the original 401 and never retry
  // with any Authorization header.
  reg_.SetHook([&](http::ResponseWriter& w, http::Request& r) {
    if (r.headers().Has("Authorization")) ++withAuth;
    if (r.path() != "/token") return false;
    (void)w.Write("not json");
    return true;
  });
  auto got = client_.Digest(ctx(), reg_.Ref("app:1.0"));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("401 Unauthorized"), std::string::npos);
  EXPECT_EQ(withAuth, 0);
}

TEST_F(ClientTest, TagsFollowRelativeNextLinks) {
  for (auto t : {"1.0", "1.1", "1.2", "latest", "1.3"}) reg_.PushImage("app", t, "linux", "amd64");
  // With five tags and pages of two, the fake answers [1.0, 1.1], [1.2, latest], [1.3], each with
  // a relative "</v2/app/tags/list?n=2&last=...>" link. The result keeps push order, not sorted
  // order.
  reg_.SetPageSize(2);
  reg_.RequireToken(true);
  auto tags = client_.Tags(ctx(), reg_.Ref("app"));
  ASSERT_TRUE(tags) << tags.error().message();
  EXPECT_EQ(*tags, (std::vector<std::string>{"1.0", "1.1", "1.2", "latest", "1.3"}));
  EXPECT_EQ(reg_.Count("/tags/list"), 6);  // three pages, each asked twice (401, then token)
}

TEST_F(ClientTest, TagsStopAfterAHundredPages) {
  // Every page returns one tag and a next link, so the listing never ends; the client must stop
  // after 100 pages and still succeed, with 100 copies of "x".
  reg_.SetHook([](http::ResponseWriter& w, http::Request& r) {
    if (!r.path().ends_with("/tags/list")) return false;
    w.headers().Set("Link", R"(</v2/app/tags/list?last=x>; rel="next")");
    (void)w.Write(R"({"tags":["x"]})");
    return true;
  });
  auto tags = client_.Tags(ctx(), reg_.Ref("app"));
  ASSERT_TRUE(tags);
  EXPECT_EQ(tags->size(), 100u);
}

TEST_F(ClientTest, PlatformsAndPlatformDigest) {
  // An empty tag stores the image by digest only, so it is reachable through the indexes but not
  // listed.
  auto bsd = reg_.PushImage("app", "", "freebsd", "amd64");
  auto linux = reg_.PushImage("app", "", "linux", "amd64");
  auto arm = reg_.PushImage("app", "", "linux", "arm64");
  // The attestation entry points at a digest the fake does not hold; Platforms must drop it
  // without trying to fetch it.
  reg_.PushIndex("app", "multi",
                 {{arm, "linux/arm64"},
                  {linux, "linux/amd64"},
                  {bsd, "freebsd/amd64"},
                  {"sha256:att", "unknown/unknown"}});
  reg_.PushIndex("app", "linux", {{arm, "linux/arm64"}, {linux, "linux/amd64"}});
  reg_.PushIndex("app", "arm", {{arm, "linux/arm64"}});
  reg_.PushImage("app", "single", "linux", "arm64");

  auto p = client_.Platforms(ctx(), reg_.Ref("app"), "multi");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*p, (std::vector<std::string>{"freebsd/amd64", "linux/amd64", "linux/arm64"}));
  // "single" is a plain image manifest with no platform field, so its platform can only come from
  // the config blob's os and architecture.
  p = client_.Platforms(ctx(), reg_.Ref("app"), "single");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (std::vector<std::string>{"linux/arm64"}));

  struct Case {
    std::string ref, want;
  };
  // The expected digests say which entry fits the host: freebsd/amd64 is taken over linux/amd64
  // when both are listed, linux/amd64 fits when it is the only amd64 entry, an arm64-only index
  // gives "", and a non-index gives "".
  const Case cases[] = {{"multi", bsd}, {"linux", linux}, {"arm", ""}, {"single", ""}};
  for (const auto& c : cases) {
    auto d = client_.PlatformDigest(ctx(), reg_.Ref("app"), c.ref);
    ASSERT_TRUE(d) << c.ref << ": " << d.error().message();
    EXPECT_EQ(*d, c.want) << c.ref;
  }
}

TEST_F(ClientTest, CachedPlatformsKeepTenMinutes) {
  reg_.PushImage("app", "1.0", "freebsd", "amd64");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client_.CachedPlatforms(ctx(), reg_.Ref("app"), "1.0"));
  // The config blob is read under /blobs/, so one manifest request means one uncached Platforms
  // call for three CachedPlatforms calls.
  EXPECT_EQ(reg_.Count("/manifests/"), 1);
  // Exactly ten minutes already counts as expired, so the next call refetches.
  clock_.Advance(std::chrono::minutes(10));
  ASSERT_TRUE(client_.CachedPlatforms(ctx(), reg_.Ref("app"), "1.0"));
  EXPECT_EQ(reg_.Count("/manifests/"), 2);
  // Failures are not kept.
  EXPECT_FALSE(client_.CachedPlatforms(ctx(), reg_.Ref("app"), "9"));
  EXPECT_FALSE(client_.CachedPlatforms(ctx(), reg_.Ref("app"), "9"));
  EXPECT_EQ(reg_.Count("/manifests/9"), 2);
}

TEST_F(ClientTest, CachedTrainsShareOneFetch) {
  for (auto t : {"latest", "1.0", "1.1"}) reg_.PushImage("app", t, "linux", "amd64");
  // The listing waits until every caller has arrived.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  reg_.SetHook([&](http::ResponseWriter&, http::Request& r) {
    if (r.path().ends_with("/tags/list")) {
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
    }
    return false;
  });
  auto ended = Context::WithCancel(Context::Background());
  std::vector<std::thread> callers;
  // Preset to failures so a thread that never stores its result makes the ASSERT below fail.
  std::vector<Result<TrainMap>> results(4, Fail("not run"));
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back(
        [&, i] { results[i] = client_.CachedTrains(ctx(), reg_.Ref("app"), nullptr); });
    // Waiting until the first listing reaches the registry makes callers 1 to 3 join that fetch as
    // waiters rather than start their own.
    if (i == 0) {
      while (reg_.Count("/tags/list") == 0) std::this_thread::yield();
    }
  }
  // A waiter whose context ends gets its context's error at once.
  std::thread quitter([&] {
    auto r = client_.CachedTrains(ended, reg_.Ref("app"), nullptr);
    EXPECT_FALSE(r);
  });
  ended->Cancel();
  quitter.join();
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : callers) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->at("latest").size(), 2u);
  }
  EXPECT_EQ(reg_.Count("/tags/list"), 1);
  // Cached for ten minutes; another scheme is another key.
  ASSERT_TRUE(client_.CachedTrains(ctx(), reg_.Ref("app"), nullptr));
  Scheme s{{"latest"}, {}};
  ASSERT_TRUE(client_.CachedTrains(ctx(), reg_.Ref("app"), &s));
  EXPECT_EQ(reg_.Count("/tags/list"), 2);
  // Eleven minutes is past kCacheFor, so the null-scheme entry is fetched again.
  clock_.Advance(std::chrono::minutes(11));
  ASSERT_TRUE(client_.CachedTrains(ctx(), reg_.Ref("app"), nullptr));
  EXPECT_EQ(reg_.Count("/tags/list"), 3);
}

TEST_F(ClientTest, OnlyTrustedCertificates) {
  reg_.PushImage("app", "1.0", "linux", "amd64");
  // A default Client does not carry the fake's self-signed root, so the TLS handshake fails and
  // Digest errors.
  Client untrusted;
  EXPECT_FALSE(untrusted.Digest(ctx(), reg_.Ref("app:1.0")));
}

}  // namespace
}  // namespace quorl::registry
