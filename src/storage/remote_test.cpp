// Remote-folder texts and the volumes made for them.
#include "storage/remote.h"

#include <gtest/gtest.h>

#include "storage/fake_volumes_test.h"

namespace quorl::storage {
namespace {

using testing::FakeVolumes;

TEST(ParseRemote, Grammar) {
  struct Case {
    std::string text;
    std::optional<RemoteFolder> want;
  } cases[] = {
      {"nfs://10.0.0.5:2049/export/media/",
       RemoteFolder{"nfs", "10.0.0.5", "/export/media", "", "2049"}},
      {"  smb://alice@nas/media  ", RemoteFolder{"smb", "nas", "media", "alice", ""}},
      {"smb://alice:secret@nas:445/media/tv/",
       RemoteFolder{"smb", "nas", "media/tv", "alice", "445"}},
      {"smb://nas/my%20share", RemoteFolder{"smb", "nas", "my share", "", ""}},
      {"nfs://[fd00::5]:2050/e", RemoteFolder{"nfs", "fd00::5", "/e", "", "2050"}},
      {"smb://d%5Cbob@nas/s?x=1#frag", RemoteFolder{"smb", "nas", "s", "d\\bob", ""}},
      {"nfs://10.0.0.5", std::nullopt},
      {"nfs://10.0.0.5/", std::nullopt},
      {"nfs://10.0.0.5///", std::nullopt},
      {"smb://10.0.0.5/", std::nullopt},
      {"NFS://10.0.0.5/x", std::nullopt},
      {"/srv/media", std::nullopt},
      {"smb:///share", std::nullopt},
      {"smb://user@/share", std::nullopt},
      {"nfs://host:port/x", std::nullopt},
      {"nfs://ho st/x", std::nullopt},
      {"nfs://[fd00::5/x", std::nullopt},
      {"nfs://host/%zz", std::nullopt},
      {"smb://nas/a\nb", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseRemote(c.text), c.want) << c.text;
}

engine::Volume existing(std::string name, std::string type, std::string device,
                        std::string o = "rw") {
  engine::Volume v;
  v.name = std::move(name);
  v.kind = type == "nfs" ? "nfs" : "smb";
  v.options = {{"type", type}, {"device", std::move(device)}, {"o", std::move(o)}};
  return v;
}

TEST(EnsureRemoteVolume, NamesFromServerAndPathAndReuse) {
  FakeVolumes b;
  auto nfs =
      EnsureRemoteVolume(Context::Background(), b, *ParseRemote("nfs://10.0.0.5/export/media"));
  ASSERT_TRUE(nfs) << nfs.error().message();
  EXPECT_EQ(*nfs, "quorl-nfs-10-0-0-5-export-media");
  for (const char* text : {"smb://10.0.0.5/media", "smb://10.0.0.5:445/media/"}) {
    auto smb = EnsureRemoteVolume(Context::Background(), b, *ParseRemote(text));
    ASSERT_TRUE(smb) << smb.error().message();
    EXPECT_EQ(*smb, "quorl-smb-10-0-0-5-media") << text;
  }
  ASSERT_EQ(b.created().size(), 2u) << "the second smb text reuses the first volume";
  auto spec = b.created()[1];
  EXPECT_EQ(spec.kind + " " + spec.server + " " + spec.path + " " + spec.user,
            "smb 10.0.0.5 media ");
  EXPECT_TRUE(spec.password.empty());
  EXPECT_FALSE(spec.readOnly);
  EXPECT_TRUE(spec.options.empty());
}

// Faults of reuse by name alone: another user's share, another NFS port.
TEST(EnsureRemoteVolume, AnotherUsersVolumeOfTheSameNameIsNotReused) {
  FakeVolumes b;
  b.add(existing("quorl-smb-nas-media", "smbfs", "//alice@nas/media"));
  auto alice = EnsureRemoteVolume(Context::Background(), b, *ParseRemote("smb://alice@nas/media"));
  ASSERT_TRUE(alice);
  EXPECT_EQ(*alice, "quorl-smb-nas-media");
  auto bob = EnsureRemoteVolume(Context::Background(), b, *ParseRemote("smb://bob@nas/media"));
  ASSERT_TRUE(bob);
  EXPECT_EQ(*bob, "quorl-smb-nas-media-bob");
  auto guest = EnsureRemoteVolume(Context::Background(), b, *ParseRemote("smb://nas/media"));
  ASSERT_TRUE(guest);
  EXPECT_EQ(*guest, "quorl-smb-nas-media-guest");
  auto bobAgain =
      EnsureRemoteVolume(Context::Background(), b, *ParseRemote("smb://bob@nas/media/"));
  ASSERT_TRUE(bobAgain);
  EXPECT_EQ(*bobAgain, "quorl-smb-nas-media-bob");
  ASSERT_EQ(b.created().size(), 2u);
  EXPECT_EQ(b.created()[0].user, "bob");
}

TEST(EnsureRemoteVolume, ANonDefaultNfsPortIsKeptInTheOptions) {
  FakeVolumes b;
  b.add(existing("quorl-nfs-nas-e", "nfs", "nas:/e"));
  auto same = EnsureRemoteVolume(Context::Background(), b, *ParseRemote("nfs://nas:2049/e"));
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, "quorl-nfs-nas-e") << "the default port is the same mount";
  auto other = EnsureRemoteVolume(Context::Background(), b, *ParseRemote("nfs://nas:3049/e"));
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, "quorl-nfs-nas-e-port-3049");
  ASSERT_EQ(b.created().size(), 1u);
  EXPECT_EQ(b.created()[0].options,
            (std::map<std::string, std::string>{
                {"type", "nfs"}, {"device", "nas:/e"}, {"o", "rw,port=3049"}}));
  auto again = EnsureRemoteVolume(Context::Background(), b, *ParseRemote("nfs://nas:3049/e/"));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "quorl-nfs-nas-e-port-3049");
  EXPECT_EQ(b.created().size(), 1u);
}

TEST(EnsureRemoteVolume, ACollidingSlugGetsACounter) {
  FakeVolumes b;
  // a.b and a-b slug alike; so do the user names x.y and x-y.
  b.add(existing("quorl-smb-a-b-s", "smbfs", "//x.y@a.b/s"));
  b.add(existing("quorl-smb-a-b-s-x-y", "smbfs", "//x.y@a.b/s"));
  auto got = EnsureRemoteVolume(Context::Background(), b, *ParseRemote("smb://x-y@a-b/s"));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "quorl-smb-a-b-s-x-y-2");
}

TEST(EnsureRemoteVolume, Failures) {
  FakeVolumes b;
  b.failList(Error("engine down"));
  auto listed = EnsureRemoteVolume(Context::Background(), b, *ParseRemote("nfs://n/e"));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), "list volumes: engine down");
  b.failList(std::nullopt);
  b.failCreate(Error("named volumes are not supported on the appjail engine"));
  for (auto [text, want] : std::vector<std::pair<std::string, std::string>>{
           {"nfs://n/e",
            "create volume for nfs://n/e: named volumes are not supported on the "
            "appjail engine"},
           {"smb://u@n/s/t",
            "create volume for smb://n/s/t: named volumes are not supported on "
            "the appjail engine"}}) {
    auto made = EnsureRemoteVolume(Context::Background(), b, *ParseRemote(text));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), want);
  }
}

}  // namespace
}  // namespace quorl::storage

namespace quorl::storage {
void CheckStorageInput(std::string_view input);

namespace {

// Mutates a few seeds (byte flips, insertions, cuts) with a fixed seed and
// feeds every variant to the fuzz check.
TEST(StorageFuzzTest, MutatedInputsKeepInvariants) {
  const char* seeds[] = {
      "nfs://10.0.0.5:2049/export/media/",
      "smb://d%5Cbob:pw@[fd00::1]:445/share/sub",
      "smb://nas//x//",
      R"({"id":"m","label":"M","backings":[{"host":"/m"}],"folders":[]})",
      R"({"name":"TV","folders":["/tv",null],"match":"TV"})",
  };
  const char alphabet[] = "nfsmb:/@[]%5C?#.09 {}\",:[]\x01\xff";
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (const char* seed : seeds) {
    for (int round = 0; round < 400; ++round) {
      std::string s = seed;
      for (int k = 0, n = 1 + static_cast<int>(next() % 4); k < n && !s.empty(); ++k) {
        std::size_t at = next() % s.size();
        switch (next() % 3) {
          case 0:
            s[at] = alphabet[next() % (sizeof alphabet - 1)];
            break;
          case 1:
            s.insert(at, 1, alphabet[next() % (sizeof alphabet - 1)]);
            break;
          default:
            s.erase(at, 1 + next() % 3);
            break;
        }
      }
      CheckStorageInput(s);
    }
  }
}

}  // namespace
}  // namespace quorl::storage
