// The host storage routes: volumes, remote folders, SMB credentials, app-data
// locations, folder sets and the folder browser.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "daemon/server.h"
#include "daemon/settings.h"
#include "daemon/test_support.h"
#include "doctor/fake_doctor.h"
#include "http/testing.h"
#include "storage/fake_volumes_test.h"

namespace quorl::daemon {
namespace {

using storage::testing::FakeVolumes;
using testing::fakeDescriptor;
using testing::TestServer;
using Json = nlohmann::json;

using Handler = void (Server::*)(http::ResponseWriter&, http::Request&);

// The status code and body of one handler call.
struct Reply {
  int code;
  std::string body;
};

// Builds a request and calls the member handler directly on a recorder. This skips routing and the
// mutation guard.
Reply call(Server& s, Handler h, const std::string& method, const std::string& target,
           const std::string& body = "") {
  auto r = http::MakeRequest(method, target, body);
  http::ResponseRecorder w;
  (s.*h)(w, r);
  return {w.code(), w.body()};
}

// A server whose default engine "podman" keeps volumes in memory.
struct VolumeServer {
  // The fake volumes are handed to the "podman" descriptor, so a test can seed them and inspect
  // what the handlers did to them.
  VolumeServer() : ts({fakeDescriptor("podman", true, vols)}) {}
  Reply operator()(Handler h, const std::string& method, const std::string& target,
                   const std::string& body = "") {
    return call(*ts.server, h, method, target, body);
  }
  // Writes a stack's compose.yaml under the test data root, where the stack manager reads stacks
  // from.
  void writeStack(const std::string& name, const std::string& compose) {
    std::filesystem::create_directories(ts.root + "/stacks/" + name);
    std::ofstream(ts.root + "/stacks/" + name + "/compose.yaml") << compose;
  }
  // Declared before ts, because members are built in declaration order and the constructor passes
  // vols into ts.
  std::shared_ptr<FakeVolumes> vols = std::make_shared<FakeVolumes>();
  TestServer ts;
};

// Stack "Media" declares the volume "data". The test expects both "data" and "media_data" to list
// Media as a user, while "lonely" has no usedBy. The engine's order is kept in the reply.
TEST(Volumes, ListWithUsers) {
  VolumeServer s;
  EXPECT_EQ(s(&Server::handleVolumes, "GET", "/api/volumes").body, "[]\n");
  s.writeStack("Media", "services:\n  a:\n    image: x\nvolumes:\n  data:\n");
  for (const char* n : {"data", "media_data", "lonely"}) {
    engine::Volume v;
    v.name = n;
    v.driver = "local";
    v.kind = "local";
    s.vols->add(v);
  }
  auto got = s(&Server::handleVolumes, "GET", "/api/volumes");
  ASSERT_EQ(got.code, 200);
  auto list = Json::parse(got.body);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["usedBy"], Json::array({"Media"}));
  EXPECT_EQ(list[1]["usedBy"], Json::array({"Media"}));
  EXPECT_FALSE(list[2].contains("usedBy"));
  EXPECT_EQ(list[2]["name"], "lonely");
  // When the engine cannot list volumes, the route answers 500.
  s.vols->failList(Error("podman is down"));
  EXPECT_EQ(s(&Server::handleVolumes, "GET", "/api/volumes").code, 500);
}

// Covers an unparsable body, a missing name, a wrong-typed name, and the nfs and smb field checks.
// It also checks that options replace those checks and that keys match without regard to case
// ("Name", "KIND"). Only "a", "b" and "c" succeed, so created() holds exactly those, in that
// order.
TEST(Volumes, CreateChecks) {
  VolumeServer s;
  struct Case {
    std::string body;
    int code;
    std::string reply;
  } cases[] = {
      {"nope", 400, "name required\n"},
      {R"({"kind":"local"})", 400, "name required\n"},
      {R"({"name":5})", 400, "name required\n"},
      {R"({"name":"n","kind":"nfs","server":"s"})", 400, "nfs volume requires server and path\n"},
      {R"({"name":"n","kind":"nfs","path":"/e"})", 400, "nfs volume requires server and path\n"},
      {R"({"name":"n","kind":"smb","server":"s","path":"///"})", 400,
       "smb volume requires server and share\n"},
      {R"({"name":"n","kind":"smb","path":"share"})", 400,
       "smb volume requires server and share\n"},
      {R"({"name":"a","kind":"nfs","server":"s","options":{"o":"x"}})", 200, ""},
      {R"({"Name":"b","KIND":"smb","server":"s","path":"/share/","password":"p","readOnly":true})",
       200, ""},
      {R"({"name":"c"})", 200, ""},
  };
  for (const auto& c : cases) {
    auto got = s(&Server::handleVolumes, "POST", "/api/volumes", c.body);
    EXPECT_EQ(got.code, c.code) << c.body << ": " << got.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(got.body, c.reply) << c.body;
    }
  }
  // "b" was sent as "Name" and "KIND". Its password and readOnly flag still reach the spec.
  auto made = s.vols->created();
  ASSERT_EQ(made.size(), 3u);
  EXPECT_EQ(made[1].name, "b");
  EXPECT_EQ(made[1].password, "p");
  EXPECT_TRUE(made[1].readOnly);
  // The engine's error text passes through unchanged, with status 502.
  s.vols->failCreate(Error("libpod volumes/create: 500 Internal Server Error: boom"));
  auto failed = s(&Server::handleVolumes, "POST", "/api/volumes", R"({"name":"d"})");
  EXPECT_EQ(failed.code, 502);
  EXPECT_EQ(failed.body, "libpod volumes/create: 500 Internal Server Error: boom\n");
  EXPECT_EQ(s(&Server::handleVolumes, "PUT", "/api/volumes").code, 405);
}

// The mounted volume counts as in use, so removal gives 409 unless force is exactly "true".
// Deleting it again after it is gone gives 502, not 409.
TEST(Volumes, Delete) {
  VolumeServer s;
  engine::Volume v;
  v.name = "data";
  s.vols->add(v);
  s.vols->setMounted("data");
  EXPECT_EQ(s(&Server::handleVolumeDelete, "DELETE", "/api/volumes/").body, "name required\n");
  auto busy = s(&Server::handleVolumeDelete, "DELETE", "/api/volumes/data?force=1");
  EXPECT_EQ(busy.code, 409) << "force=1 does not force";
  EXPECT_NE(busy.body.find("mounted by a running container"), std::string::npos);
  auto gone = s(&Server::handleVolumeDelete, "DELETE", "/api/volumes/data?force=true");
  EXPECT_EQ(gone.code, 200);
  EXPECT_EQ(gone.body, R"({"status":"deleted"})");
  EXPECT_EQ(s(&Server::handleVolumeDelete, "DELETE", "/api/volumes/data").code, 502);
  EXPECT_EQ(s(&Server::handleVolumeDelete, "GET", "/api/volumes/data").code, 405);
}

// Refused inputs are a non-object body, a number as source, an upper-case scheme and an nfs URL
// with no export. Two spellings of one smb folder, one with a port and one with a trailing slash,
// give the same volume name.
TEST(Volumes, Ensure) {
  VolumeServer s;
  const std::string notRemote =
      "not a remote folder (expected nfs://server/export or smb://user@server/share)\n";
  struct Case {
    std::string body;
    int code;
    std::string reply;
  } cases[] = {
      {"[]", 400, "invalid JSON payload\n"},
      {R"({"source":1})", 400, "invalid JSON payload\n"},
      {R"({"source":"NFS://10.0.0.5/x"})", 400, notRemote},
      {R"({"source":"nfs://10.0.0.5"})", 400, notRemote},
      {R"({"source":"smb://alice@nas/media"})", 200, "{\"name\":\"quorl-smb-nas-media\"}\n"},
      {R"({"Source":"smb://alice@nas:445/media/"})", 200, "{\"name\":\"quorl-smb-nas-media\"}\n"},
  };
  for (const auto& c : cases) {
    auto got = s(&Server::handleVolumeEnsure, "POST", "/api/volumes/ensure", c.body);
    EXPECT_EQ(got.code, c.code) << c.body;
    EXPECT_EQ(got.body, c.reply) << c.body;
  }
  // The second smb request created nothing new, so only one volume exists.
  EXPECT_EQ(s.vols->created().size(), 1u);
  s.vols->failCreate(Error("named volumes are not supported on the appjail engine"));
  auto failed =
      s(&Server::handleVolumeEnsure, "POST", "/api/volumes/ensure", R"({"source":"nfs://n/e"})");
  EXPECT_EQ(failed.code, 502);
  // The error from EnsureRemoteVolume is prefixed with "create volume for" and the source.
  EXPECT_EQ(failed.body,
            "create volume for nfs://n/e: named volumes are not supported on the appjail engine\n");
}

// The server alone is refused. Text that is not JSON gets 400. An empty password is stored as an
// empty string. After setRemoteVolumes(false), no backend supports SMB and the request gets 400.
TEST(Volumes, SmbCredentials) {
  VolumeServer s;
  auto post = [&](const std::string& body) {
    return s(&Server::handleSMBCredentials, "POST", "/api/volumes/smb-credentials", body);
  };
  EXPECT_EQ(post(R"({"server":"nas"})").body, "server and user required\n");
  EXPECT_EQ(post("x").code, 400);
  auto ok = post(R"({"server":"nas","user":"alice","password":""})");
  EXPECT_EQ(ok.code, 200);
  EXPECT_EQ(ok.body, "{\"status\":\"stored\"}\n");
  ASSERT_EQ(s.vols->stored().size(), 1u);
  EXPECT_EQ(s.vols->stored()[0],
            std::make_tuple(std::string("nas"), std::string("alice"), std::string()));
  s.vols->setRemoteVolumes(false);
  EXPECT_EQ(post(R"({"server":"nas","user":"alice"})").body,
            "no engine on this host supports SMB volumes\n");
}

// The tests below change QUORL_STORAGE_BASE; each restores it.
class StorageEnv : public ::testing::Test {
 protected:
  // Saves any existing value, then unsets the variable, so each test starts from the built-in
  // fallback.
  void SetUp() override {
    if (const char* v = std::getenv("QUORL_STORAGE_BASE")) saved_ = v;
    ::unsetenv("QUORL_STORAGE_BASE");
  }
  void TearDown() override {
    if (saved_) ::setenv("QUORL_STORAGE_BASE", saved_->c_str(), 1);
  }
  // The value found at SetUp; nothing when the variable was unset.
  std::optional<std::string> saved_;
};

// With no variable and no saved locations, the base, the default and the only location are all
// <root>/containers.
TEST_F(StorageEnv, StorageSettings) {
  TestServer ts;
  auto& s = *ts.server;
  std::string fallback = ts.root + "/containers";
  Json want = {{"base", fallback}, {"default", fallback}, {"locations", {fallback}}};
  EXPECT_EQ(call(s, &Server::handleStorageSettings, "GET", "/api/settings/storage").body,
            want.dump() + "\n");
  ::setenv("QUORL_STORAGE_BASE", "/from-env", 1);
  // Once QUORL_STORAGE_BASE is set, storageBase returns it.
  EXPECT_EQ(s.storageBase(), "/from-env");
  auto saved = call(s, &Server::handleStorageSettings, "POST", "/api/settings/storage",
                    R"({"locations":[" /data/ ","/data","", "/apps"]})");
  EXPECT_EQ(saved.code, 200);
  EXPECT_EQ(saved.body, R"({"locations":["/data","/apps"]})"
                        "\n");
  EXPECT_EQ(loadSettings(ts.root).appData, (std::vector<std::string>{"/data", "/apps"}));
  // A single system folder refuses the whole list, and nothing is saved.
  auto refused = call(s, &Server::handleStorageSettings, "POST", "/api/settings/storage",
                      R"({"locations":["/ok","/usr/local/etc"]})");
  EXPECT_EQ(refused.code, 400);
  EXPECT_EQ(refused.body,
            "not an App data location: /usr/local/etc lies inside the system folder /usr. Pick a "
            "folder of its own, like /containers\n");
  EXPECT_EQ(loadSettings(ts.root).appData, (std::vector<std::string>{"/data", "/apps"}))
      << "a refusal saves nothing";
  // A lone "base" saves that one location.
  auto base = call(s, &Server::handleStorageSettings, "POST", "/api/settings/storage",
                   R"({"base":"/older"})");
  EXPECT_EQ(base.body, R"({"locations":["/older"]})"
                       "\n");
  // An empty list clears appData, and the reply then falls back to the variable's folder.
  auto cleared = call(s, &Server::handleStorageSettings, "POST", "/api/settings/storage",
                      R"({"locations":[]})");
  EXPECT_EQ(cleared.body, R"({"locations":["/from-env"]})"
                          "\n");
  EXPECT_TRUE(loadSettings(ts.root).appData.empty());
  EXPECT_EQ(call(s, &Server::handleStorageSettings, "POST", "/api/settings/storage", "[").body,
            "invalid JSON payload\n");
  EXPECT_EQ(call(s, &Server::handleStorageSettings, "DELETE", "/api/settings/storage").code, 405);
}

// With the plugin on, GET shows seven presets and no sets. A PUT normalises the sets: ids come
// from names, repeated folders are trimmed and merged, "tv, show" becomes "TV|SHOW", and the
// label/backings form becomes name and folders.
TEST(FolderSetRoutes, SaveAndReadWithThePluginOnAndOff) {
  TestServer ts;
  auto& s = *ts.server;
  auto get = [&] {
    return Json::parse(call(s, &Server::handleFolderSets, "GET", "/api/folder-sets").body);
  };
  EXPECT_EQ(get()["sets"], Json::array());
  EXPECT_EQ(get()["presets"].size(), 7u);
  auto saved = call(s, &Server::handleFolderSets, "PUT", "/api/folder-sets",
                    R"({"sets":[{"name":"TV Shows","folders":["/tv"," /tv "],"match":"tv, show"},
                                {"label":"Music","backings":[{"host":"/music"}]}]})");
  ASSERT_EQ(saved.code, 200) << saved.body;
  EXPECT_EQ(Json::parse(saved.body)["sets"],
            Json::parse(R"([{"id":"tv-shows","name":"TV Shows","folders":["/tv"],"match":"TV|SHOW"},
                           {"id":"music","name":"Music","folders":["/music"]}])"));
  // With homelab disabled, presets and match are hidden. Posting back that hidden view still keeps
  // the stored match.
  ASSERT_TRUE(updateSettings(ts.root, [](Settings& st) { st.disabledPlugins = {"homelab"}; }));
  auto off = get();
  EXPECT_EQ(off["presets"], Json::array());
  EXPECT_FALSE(off["sets"][0].contains("match"));
  ASSERT_EQ(call(s, &Server::handleFolderSets, "POST", "/api/folder-sets",
                 Json{{"sets", off["sets"]}}.dump())
                .code,
            200);
  EXPECT_EQ(loadSettings(ts.root).folderSets[0].match, "TV|SHOW") << "kept while the plugin is off";

  // Names equal after trimming and case folding give 409, and a system folder gives 400. A
  // non-object element or a "sets" object gives "invalid JSON payload". None of these change the
  // saved sets.
  auto before = loadSettings(ts.root).folderSets;
  struct Case {
    std::string body;
    int code;
    std::string reply;
  } cases[] = {
      {R"({"sets":[{"name":"Movies"},{"name":" movies"}]})", 409,
       "two folder sets are named movies -- give one a different name or merge their folders\n"},
      {R"({"sets":[{"name":"Etc","folders":["/etc/media"]}]})", 400,
       "not a folder for a folder set: /etc/media lies inside the system folder /etc. Pick a "
       "folder of its own, like /data/media\n"},
      {R"({"sets":[1]})", 400, "invalid JSON payload\n"},
      {R"({"sets":{}})", 400, "invalid JSON payload\n"},
  };
  for (const auto& c : cases) {
    auto got = call(s, &Server::handleFolderSets, "POST", "/api/folder-sets", c.body);
    EXPECT_EQ(got.code, c.code) << c.body;
    EXPECT_EQ(got.body, c.reply) << c.body;
  }
  EXPECT_EQ(loadSettings(ts.root).folderSets, before);
  EXPECT_EQ(call(s, &Server::handleFolderSets, "DELETE", "/api/folder-sets").code, 405);
}

// The app-data location "apps" does not exist yet. The folder set holds "media" and a "{{stack}}"
// pattern directly under the temp folder.
TEST_F(StorageEnv, Browse) {
  TestServer ts;
  auto& s = *ts.server;
  std::string apps = ts.tmp.str() + "/apps";
  std::string media = ts.tmp.str() + "/media";
  ASSERT_TRUE(updateSettings(ts.root, [&](Settings& st) {
    st.appData = {apps};
    st.folderSets = {{"m", "Media", {media, ts.tmp.str() + "/{{stack}}"}, ""}};
  }));
  // Listing a path that does not exist reports the temp folder in "path" and echoes the input in
  // "requested". The one folder present there is the only entry.
  auto list = call(s, &Server::handleBrowse, "GET", "/api/browse?path=" + ts.tmp.str() + "/x/y");
  ASSERT_EQ(list.code, 200);
  auto j = Json::parse(list.body);
  EXPECT_EQ(j["path"], ts.tmp.str());
  EXPECT_EQ(j["requested"], ts.tmp.str() + "/x/y");
  EXPECT_EQ(j["entries"], Json::parse(R"([{"name":"quorl","isDir":true}])"));
  EXPECT_EQ(call(s, &Server::handleBrowse, "GET", "/api/browse?path=rel").body,
            "path must be absolute\n");

  // The keys "PATH" and "Name" check that body keys match without regard to case.
  auto mkdir = [&](const std::string& path, const std::string& name) {
    return call(s, &Server::handleBrowse, "POST", "/api/browse",
                Json{{"PATH", path}, {"Name", name}}.dump());
  };
  // The missing app-data location may be created inside its parent.
  auto made = mkdir(ts.tmp.str(), "apps");  // the missing location itself
  EXPECT_EQ(made.code, 200) << made.body;
  EXPECT_EQ(made.body, "{\"path\":\"" + apps + "\"}\n");
  // A name with a slash creates both levels. When the test runs as root, the folders belong to
  // 1000:1000.
  EXPECT_EQ(mkdir(media, "a/b").code, 200);
  EXPECT_TRUE(std::filesystem::is_directory(media + "/a/b"));
  if (::geteuid() == 0) {
    struct stat st {};
    ASSERT_EQ(::stat((media + "/a").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1000u);
    EXPECT_EQ(st.st_gid, 1000u);
  }
  struct Case {
    std::string path, name;
    int code;
    std::string reply;
  } cases[] = {
      {apps, "../x", 400, "invalid directory name\n"},
      {"rel", "x", 400, "path must be absolute\n"},
      {ts.root, "stacks2", 403,
       "quorl only creates folders under its App data locations or folder sets; create " + ts.root +
           "/stacks2 by hand\n"},
      {ts.tmp.str() + "/web", "x", 403,
       "quorl only creates folders under its App data locations or folder sets; create " +
           ts.tmp.str() + "/web/x by hand\n"},
  };
  for (const auto& c : cases) {
    auto got = mkdir(c.path, c.name);
    EXPECT_EQ(got.code, c.code) << c.path << " " << c.name;
    EXPECT_EQ(got.body, c.reply);
  }
  EXPECT_FALSE(std::filesystem::exists(ts.root + "/stacks2")) << "the data root is no root";
  EXPECT_EQ(call(s, &Server::handleBrowse, "POST", "/api/browse", "{").body,
            "invalid JSON payload\n");
  EXPECT_EQ(call(s, &Server::handleBrowse, "PUT", "/api/browse").code, 405);
}

// A jailed doctor makes every method answer 409, even PUT. The about route reports the mode as
// "container".
TEST(Browse, RefusedInsideAJail) {
  TestServer ts;
  ServerConfig config;
  config.dataRoot = ts.root;
  config.stacksDir = ts.root + "/stacks";
  config.doctor = doctor::testing::Jailed();
  Server jailed(config, ts.manager, ts.cat, BackendSet{});
  for (const char* method : {"GET", "POST", "PUT"}) {
    auto got = call(jailed, &Server::handleBrowse, method, "/api/browse?path=/",
                    R"({"path":"/","name":"x"})");
    EXPECT_EQ(got.code, 409) << method;
    EXPECT_EQ(got.body, "file browsing is only available when quorld runs on the host\n");
  }
  EXPECT_EQ(Json::parse(call(jailed, &Server::handleAbout, "GET", "/api/about").body)["mode"],
            "container");
}

}  // namespace
}  // namespace quorl::daemon
