/*
 * Tests the settings file against a fresh temporary data root per test. They cover reading a
 * missing file, the exact encoded text and file mode, migration of legacy keys, moving a damaged
 * file aside before a write, shape checks in decoding, and concurrent updates. The fixture
 * captures every log line, so tests can check what loading and saving reported.
 */
#include "daemon/settings.h"

#include <sys/stat.h>

#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/log.h"

namespace quorl::daemon {
namespace {

namespace fs = std::filesystem;

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name joins the process id and the test name, so tests in parallel processes
    // never share a root. remove_all first clears anything left by an earlier aborted run.
    root_ = fs::temp_directory_path() /
            ("settings-test-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    // TearDown resets the sink to an empty function, so this lambda, which captures this, is not
    // called after the fixture is gone.
    SetLogSink([this](std::string_view line) { logs_.emplace_back(line); });
  }
  void TearDown() override {
    SetLogSink({});
    fs::remove_all(root_);
  }
  void writeFile(const std::string& text) {
    // Writes raw text without encodeSettings, so tests can plant legacy, damaged or hand-written
    // files.
    ASSERT_TRUE(WriteFileAtomic(settingsPath(root()), text, 0600));
  }
  // A missing file gives "<missing>", so an expectation fails with a readable value instead of
  // value() throwing.
  std::string fileText() { return ReadFile(settingsPath(root())).value_or("<missing>"); }
  std::string root() const { return root_.string(); }

  fs::path root_;
  std::vector<std::string> logs_;
};

TEST_F(SettingsTest, MissingFileReadsEmptyWithoutLog) {
  // Unlike an unparseable file, a missing one logs nothing.
  EXPECT_EQ(loadSettings(root()), Settings{});
  EXPECT_TRUE(logs_.empty());
}

TEST_F(SettingsTest, EmptySettingsAreWrittenAsBraces) {
  // A no-op change still writes the file, which creates it here. The mode is masked with 0777 to
  // drop the file-type bits before comparing with 0600.
  ASSERT_TRUE(updateSettings(root(), [](Settings&) {}));
  EXPECT_EQ(fileText(), "{}\n");
  struct stat st{};
  ASSERT_EQ(::stat(settingsPath(root()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The fields are set out of order; the expected text shows the fixed key order. The empty key and
// proxyName and the false disabled flag are left out, yet an empty folders array is still written.
// The final load shows the text reads back equal.
TEST_F(SettingsTest, KeysInFixedOrderAndEmptyOmitted) {
  Settings s;
  s.namesLink = NamesLink{"https://proxy", "", ""};
  s.catalogs = {{"a", "A", "https://a", false}, {"b", "B", "https://b", true}};
  s.setupDone = true;
  s.defaultEngine = "podman";
  s.folderSets = {{"m", "Movies", {}, ""}};
  // saveSettingsLocked needs the lock held; holding it to the end is harmless because loadSettings
  // takes no lock.
  std::lock_guard<std::mutex> lock(settingsLock());
  ASSERT_TRUE(saveSettingsLocked(root(), s));
  EXPECT_EQ(fileText(), R"({
  "catalogs": [
    {
      "id": "a",
      "name": "A",
      "url": "https://a"
    },
    {
      "id": "b",
      "name": "B",
      "url": "https://b",
      "disabled": true
    }
  ],
  "defaultEngine": "podman",
  "folderSets": [
    {
      "id": "m",
      "name": "Movies",
      "folders": []
    }
  ],
  "setupDone": true,
  "namesLink": {
    "url": "https://proxy"
  }
}
)");
  EXPECT_EQ(loadSettings(root()), s);
}

TEST_F(SettingsTest, LegacyKeysMigrate) {
  struct Case {
    const char* name;
    const char* file;
    std::function<void(const Settings&)> check;
  };
  // Each case checks the migrated value and that the legacy field is cleared. A lone catalogURL
  // becomes one source with id and name "default", but is dropped when catalogs exist. storageBase
  // becomes the only appData entry unless appData is set. A set named "Books" becomes "Ebooks"
  // with match "EBOOK|BOOK" unless an Ebooks set already exists.
  std::vector<Case> cases = {
      {"catalogURL alone", R"({"catalogURL":"https://c"})",
       [](const Settings& s) {
         ASSERT_EQ(s.catalogs.size(), 1u);
         EXPECT_EQ(s.catalogs[0], (catalog::Source{"default", "default", "https://c", false}));
         EXPECT_EQ(s.catalogURL, "");
       }},
      {"catalogURL with catalogs",
       R"({"catalogURL":"https://c","catalogs":[{"id":"x","name":"X","url":"https://x"}]})",
       [](const Settings& s) {
         ASSERT_EQ(s.catalogs.size(), 1u);
         EXPECT_EQ(s.catalogs[0].id, "x");
         EXPECT_EQ(s.catalogURL, "");
       }},
      {"storageBase", R"({"storageBase":"/data"})",
       [](const Settings& s) {
         EXPECT_EQ(s.appData, std::vector<std::string>{"/data"});
         EXPECT_EQ(s.storageBase, "");
       }},
      {"storageBase with appData", R"({"storageBase":"/data","appData":["/x"]})",
       [](const Settings& s) { EXPECT_EQ(s.appData, std::vector<std::string>{"/x"}); }},
      {"libraries", R"({"libraries":[{"id":"l","name":"Music","folders":["/m"]}]})",
       [](const Settings& s) {
         ASSERT_EQ(s.folderSets.size(), 1u);
         EXPECT_EQ(s.folderSets[0].name, "Music");
         EXPECT_TRUE(s.libraries.empty());
       }},
      {"libraries in the older label and backings form",
       R"({"libraries":[{"id":"tv","label":"TV","backings":[{"host":"/tv"},{"host":"/tv2"}]}]})",
       [](const Settings& s) {
         ASSERT_EQ(s.folderSets.size(), 1u);
         EXPECT_EQ(s.folderSets[0], (FolderSet{"tv", "TV", {"/tv", "/tv2"}, ""}));
       }},
      {"Books renamed", R"({"folderSets":[{"id":"b","name":"Books","folders":["/b"],"match":"BOOK"}]})",
       [](const Settings& s) {
         ASSERT_EQ(s.folderSets.size(), 1u);
         EXPECT_EQ(s.folderSets[0], (FolderSet{"b", "Ebooks", {"/b"}, "EBOOK|BOOK"}));
       }},
      {"Books kept beside Ebooks",
       R"({"folderSets":[{"id":"b","name":"Books","folders":[],"match":"BOOK"},)"
       R"({"id":"e","name":"Ebooks","folders":[]}]})",
       [](const Settings& s) {
         ASSERT_EQ(s.folderSets.size(), 2u);
         EXPECT_EQ(s.folderSets[0].name, "Books");
         EXPECT_EQ(s.folderSets[0].match, "BOOK");
       }},
  };
  for (const auto& c : cases) {
    // All cases share one test, so the trace labels a failure with its case.
    SCOPED_TRACE(c.name);
    writeFile(c.file);
    c.check(loadSettings(root()));
  }
  // The migration reaches the file with the next save.
  writeFile(R"({"catalogURL":"https://c"})");
  ASSERT_TRUE(updateSettings(root(), [](Settings&) {}));
  EXPECT_EQ(fileText().find("catalogURL"), std::string::npos);
  EXPECT_NE(fileText().find("\"catalogs\""), std::string::npos);
}

// A damaged settings file used to be replaced by empty settings at the next
// save, losing catalog sources, the pairing key and the instance identity.
TEST_F(SettingsTest, UnparseableFileIsKeptAsideBeforeWrite) {
  const std::string damaged = R"({"catalogs":[{"id":"keep")";
  writeFile(damaged);
  // A damaged file loads as empty settings and logs "ignoring unparseable".
  EXPECT_EQ(loadSettings(root()), Settings{});
  ASSERT_FALSE(logs_.empty());
  EXPECT_NE(logs_.back().find("settings: ignoring unparseable"), std::string::npos);

  // The written file holds only this change, because the load that fed it was empty. The damaged
  // bytes must survive in exactly one aside file, and the last log line must name it.
  ASSERT_TRUE(updateSettings(root(), [](Settings& s) { s.setupDone = true; }));
  EXPECT_EQ(fileText(), "{\n  \"setupDone\": true\n}\n");
  int aside = 0;
  for (const auto& e : fs::directory_iterator(root_)) {
    std::string name = e.path().filename().string();
    // rfind at position 0 is a prefix test.
    if (name.rfind("settings.json.bad-", 0) == 0) {
      ++aside;
      EXPECT_EQ(ReadFile(e.path().string()).value(), damaged);
    }
  }
  EXPECT_EQ(aside, 1);
  EXPECT_NE(logs_.back().find("kept it as"), std::string::npos);
}

TEST_F(SettingsTest, WrongTypesCountAsUnparseable) {
  // Each text parses as JSON but has the wrong shape: a top-level array, a string for an array, a
  // string for a boolean, and a number for a folder-set object.
  for (const char* text : {R"([])", R"({"catalogs":"x"})", R"({"setupDone":"yes"})",
                           R"({"folderSets":[1]})"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(decodeSettings(text).has_value());
  }
}

TEST_F(SettingsTest, ConcurrentUpdatesAllLand) {
  // Each of the 20 threads adds its own key. If two read-modify-writes interleaved, one key would
  // be lost, so a final count of 20 shows every update landed.
  constexpr int kWriters = 20;
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([this, i] {
      auto st = updateSettings(root(), [i](Settings& s) {
        s.defaultNetworkFor["engine" + std::to_string(i)] = "net" + std::to_string(i);
      });
      // The message is streamed only when the expectation fails, so error() is read only then.
      EXPECT_TRUE(st) << st.error().message();
    });
  }
  for (auto& t : threads) t.join();
  Settings s = loadSettings(root());
  EXPECT_EQ(s.defaultNetworkFor.size(), static_cast<std::size_t>(kWriters));
}

}  // namespace
}  // namespace quorl::daemon
