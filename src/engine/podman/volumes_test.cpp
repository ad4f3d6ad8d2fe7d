// Volumes of the podman engine against a scripted libpod.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "engine/errors.h"
#include "engine/podman/backend.h"
#include "engine/podman/fake_libpod_test.h"
#include "engine/podman/fake_pod_test.h"

namespace quorl::podman {
namespace {

using nlohmann::json;

// A libpod that answers volume requests with what the test sets and keeps
// every request with its body.
class VolumeLibpod {
 public:
  struct Seen {
    std::string method, path, query, body;
  };
  // server_ is declared after mu_, status_, body_ and seen_, so those are already constructed when
  // the server starts calling serve through this handler, and the server is destroyed before them.
  VolumeLibpod() : server_([this](http::ResponseWriter& w, http::Request& r) { serve(w, r); }) {}
  const std::string& socket() const { return server_.socket(); }
  // The status and body answer every following request until the next call; before any call they
  // are 200 and "[]".
  void answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  // Returns a copy taken under the lock, so the caller's vector does not change while requests
  // keep arriving.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void serve(http::ResponseWriter& w, http::Request& r) {
    // The body is read before the lock is taken, up to 1 << 20 = 1048576 bytes; a failed read is
    // recorded as "".
    auto body = r.ReadBody(1 << 20);
    std::lock_guard lock(mu_);
    // The versioned prefix is cut off, so "/v4.0.0/libpod/volumes/create" is kept as
    // "volumes/create".
    std::string path = r.path().substr(std::string_view("/v4.0.0/libpod/").size());
    seen_.push_back({r.method(), path, r.rawQuery(), body ? *body : ""});
    w.WriteHeader(status_);
    (void)w.Write(body_);
  }
  mutable std::mutex mu_;  // guards the fields below
  int status_ = 200;
  std::string body_ = "[]";
  std::vector<Seen> seen_;
  FakeLibpod server_;
};

// Each test gets a fresh temporary directory for nsmb.conf, a fresh fake libpod and a fake runner,
// so requests and stored passwords never carry over between tests.
class VolumesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, which is why the template is a writable array
    // and not a literal.
    char tmpl[] = "/tmp/podvol-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Every call builds a new Backend on the same fake libpod; the hostNames stub also fails the
  // test when it is asked about any account but uid and gid 1000.
  std::unique_ptr<Backend> backend(std::pair<std::string, std::string> names = {"", ""}) {
    HostDeps d;
    d.runner = &runner_;
    d.probes = quietProbes();
    d.nsmbConf = dir_ + "/nsmb.conf";
    // The scramble stub only prefixes "$$1", so a stored "pw" can be recognised as "$$1pw" in
    // nsmb.conf.
    d.scramble = [](const std::string& pw) -> Result<std::string> { return "$$1" + pw; };
    d.hostNames = [names](unsigned uid, unsigned gid) {
      EXPECT_EQ(uid, 1000u);
      EXPECT_EQ(gid, 1000u);
      return names;
    };
    return std::make_unique<Backend>(pod_.socket(), d);
  }
  // Parses the body of the most recent request; a null json stands for no request at all.
  json lastBody() {
    auto s = pod_.seen();
    return s.empty() ? json() : json::parse(s.back().body);
  }
  std::string dir_;
  VolumeLibpod pod_;
  hostexec::FakeRunner runner_;
};

// Kinds come from the "type" option: "nfs" gives nfs, "cifs" and "smbfs" give smb, while "NFS" and
// a null Options give local, so the match is case-sensitive. Of the two 64-character names, the
// lower-case one is anonymous and the upper-case one is not.
TEST_F(VolumesTest, ListConvertsKindsAndAnonymousNames) {
  std::string anon(64, 'a');
  std::string upper(64, 'A');
  pod_.answer(200, json::array({
                                   {{"Name", "data"},
                                    {"Driver", "local"},
                                    {"Mountpoint", "/m/data"},
                                    {"Options", nullptr},
                                    {"CreatedAt", "2026-12-12T08:00:00Z"}},
                                   {{"Name", anon}, {"Options", {{"type", "nfs"}}}},
                                   {{"Name", upper}, {"Options", {{"type", "cifs"}}}},
                                   {{"Name", "s"}, {"Options", {{"type", "smbfs"}}}},
                                   {{"Name", "x"}, {"Options", {{"type", "NFS"}}}, {"Labels", {}}},
                               })
                       .dump());
  auto list = backend()->Volumes(Context::Background());
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 5u);
  EXPECT_EQ((*list)[0].name, "data");
  EXPECT_EQ((*list)[0].mountpoint, "/m/data");
  EXPECT_EQ((*list)[0].createdAt, "2026-12-12T08:00:00Z");
  // The pairs are compared all at once, so a single failure shows the whole list.
  std::vector<std::pair<std::string, bool>> kinds;
  for (const auto& v : *list) kinds.emplace_back(v.kind, v.anonymous);
  EXPECT_EQ(
      kinds,
      (std::vector<std::pair<std::string, bool>>{
          {"local", false}, {"nfs", true}, {"smb", false}, {"smb", false}, {"local", false}}));
}

// A non-2xx status is reported with its status text. A JSON object where an array is expected, and
// a Name of the wrong type, both fail decoding, and only the prefix is checked because the rest is
// the json library's message.
TEST_F(VolumesTest, ListFailures) {
  struct Case {
    int status;
    std::string body, want;
  } cases[] = {
      {500, "{}", "libpod volumes/json: unexpected status 500 Internal Server Error"},
      {200, "{\"Name\":1}", "decode libpod volumes: "},
      {200, "[{\"Name\":5}]", "decode libpod volumes: "},
  };
  for (const auto& c : cases) {
    pod_.answer(c.status, c.body);
    auto list = backend()->Volumes(Context::Background());
    ASSERT_FALSE(list) << c.body;
    EXPECT_TRUE(list.error().message().starts_with(c.want)) << list.error().message();
  }
}

// A create request; the other members stay empty.
engine::VolumeSpec volSpec(std::string kind, std::string server = "", std::string path = "",
                           bool readOnly = false) {
  engine::VolumeSpec s;
  s.name = "v";
  s.kind = std::move(kind);
  s.server = std::move(server);
  s.path = std::move(path);
  s.readOnly = readOnly;
  return s;
}

TEST_F(VolumesTest, CreateSendsTheOptionsOfEachKind) {
  engine::VolumeSpec withDriver = volSpec("");
  withDriver.driver = "zfs";
  engine::VolumeSpec withOptions = volSpec("smb", "nas");
  withOptions.user = "bob";
  withOptions.options = {{"o", "x"}};
  struct Case {
    std::string name;
    engine::VolumeSpec spec;
    std::pair<std::string, std::string> hostNames;
    json wantOptions;
    std::string wantDriver;
  } cases[] = {
      {"local", volSpec("local"), {}, nullptr, "local"},
      {"empty kind with a driver", withDriver, {}, nullptr, "zfs"},
      {"nfs path without a slash",
       volSpec("nfs", "10.0.0.5", "export"),
       {},
       {{"type", "nfs"}, {"device", "10.0.0.5:/export"}, {"o", "rw"}},
       "local"},
      {"nfs read-only, empty path",
       volSpec("nfs", "n", "", true),
       {},
       {{"type", "nfs"}, {"device", "n:/"}, {"o", "ro"}},
       "local"},
      {"smb guest without user 1000",
       volSpec("smb", "nas", "/media/"),
       {},
       {{"type", "smbfs"}, {"device", "//guest@nas/media"}, {"o", "-N,-I=nas,-f=0666,-d=0777,rw"}},
       "local"},
      {"smb guest with user and group 1000",
       volSpec("smb", "nas", "media"),
       {"alice", "staff"},
       {{"type", "smbfs"},
        {"device", "//guest@nas/media"},
        {"o", "-N,-I=nas,-u=alice,-f=0664,-d=0775,-g=staff,rw"}},
       "local"},
      {"smb read-only, user without a group",
       volSpec("smb", "nas", "media", true),
       {"alice", ""},
       {{"type", "smbfs"},
        {"device", "//guest@nas/media"},
        {"o", "-N,-I=nas,-u=alice,-f=0664,-d=0775,ro"}},
       "local"},
      {"given options are sent as they are, credentials unchecked",
       withOptions,
       {},
       {{"o", "x"}},
       "local"},
  };
  for (const auto& c : cases) {
    // The returned volume's name comes from this answer, not from the spec.
    pod_.answer(201, json{{"Name", "v"}, {"Driver", c.wantDriver}}.dump());
    auto v = backend(c.hostNames)->CreateVolume(Context::Background(), c.spec);
    ASSERT_TRUE(v) << c.name << ": " << v.error().message();
    EXPECT_EQ(v->name, "v");
    auto s = pod_.seen().back();
    EXPECT_EQ(s.method + " " + s.path, "POST volumes/create") << c.name;
    // Name, Driver and Options are compared as a whole body; a null Options means the request
    // carried none.
    EXPECT_EQ(lastBody(),
              (json{{"Name", "v"}, {"Driver", c.wantDriver}, {"Options", c.wantOptions}}))
        << c.name;
  }
  // This is checked after every case, so neither guest volumes nor the given-options case wrote a
  // password file.
  EXPECT_FALSE(PathExists(dir_ + "/nsmb.conf")) << "a guest volume stores nothing";
}

// One backend serves all three calls. Without a password the create is refused; with one, the
// password is stored under an upper-cased "[NAS:BOB]" section; after that an empty password
// succeeds because the stored one is used.
TEST_F(VolumesTest, SmbCreateStoresTheGivenPasswordFirstAndNeedsOneOtherwise) {
  auto b = backend();
  pod_.answer(201, R"({"Name":"v"})");
  engine::VolumeSpec spec = volSpec("smb", "nas", "m");
  spec.user = "bob";
  auto refused = b->CreateVolume(Context::Background(), spec);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "smb: no stored password for bob@nas -- enter one");
  // The fixture is fresh for this test, so an empty log proves the refusal happened before any
  // libpod request.
  EXPECT_TRUE(pod_.seen().empty()) << "nothing reached libpod";
  spec.password = "pw";
  ASSERT_TRUE(b->CreateVolume(Context::Background(), spec));
  EXPECT_EQ(lastBody()["Options"]["device"], "//bob@nas/m");
  auto conf = ReadFile(dir_ + "/nsmb.conf");
  ASSERT_TRUE(conf);
  EXPECT_NE(conf->find("[NAS:BOB]\npassword=$$1pw\n"), std::string::npos) << *conf;
  spec.password = "";
  EXPECT_TRUE(b->CreateVolume(Context::Background(), spec)) << "the stored password serves";
}

// The error body's surrounding blanks and newline are trimmed before it is appended to the status
// text; a 201 answer that is not JSON fails decoding.
TEST_F(VolumesTest, CreateFailures) {
  struct Case {
    int status;
    std::string body, want;
  } cases[] = {
      {500, "  volume with name v already exists \n",
       "libpod volumes/create: 500 Internal Server Error: volume with name v already exists"},
      {201, "not json", "decode created volume: "},
  };
  for (const auto& c : cases) {
    pod_.answer(c.status, c.body);
    auto v = backend()->CreateVolume(Context::Background(), volSpec(""));
    ASSERT_FALSE(v);
    EXPECT_TRUE(v.error().message().starts_with(c.want)) << v.error().message();
  }
}

// A 409 maps to an in-use error naming the quoted volume, while a 404 stays a plain libpod error
// with its body trimmed. The query is empty without force and "force=true" with it.
TEST_F(VolumesTest, RemoveInUseForceAndOtherFailures) {
  auto b = backend();
  pod_.answer(409, "busy");
  auto busy = b->RemoveVolume(Context::Background(), "my vol", false);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(engine::IsInUse(busy.error()));
  EXPECT_EQ(busy.error().message(),
            "resource in use: volume \"my vol\" is mounted by a running container — stop its "
            "stack, or force-remove");
  auto s = pod_.seen().back();
  EXPECT_EQ(s.method + " " + s.path + "?" + s.query, "DELETE volumes/my vol?");
  pod_.answer(204, "");
  EXPECT_TRUE(b->RemoveVolume(Context::Background(), "data", true));
  s = pod_.seen().back();
  EXPECT_EQ(s.path + "?" + s.query, "volumes/data?force=true");
  pod_.answer(404, " no such volume\n");
  auto missing = b->RemoveVolume(Context::Background(), "data", false);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(engine::IsInUse(missing.error()));
  EXPECT_EQ(missing.error().message(), "libpod volumes delete: 404 Not Found: no such volume");
}

TEST_F(VolumesTest, CapabilitiesOfferRemoteVolumes) {
  EXPECT_TRUE(backend()->Capabilities().remoteVolumes);
}

}  // namespace
}  // namespace quorl::podman
