/*
 * Tests the current and older network name schemes, and StackPrivateNetwork's choice between them
 * against a real stack store in a temporary folder. Also tests SecretsPath's escaping of an app
 * folder.
 */
#include "install/private_network.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "install/secrets_file.h"
#include "stack/manager.h"

namespace quorl::install {
namespace {

TEST(PrivateNetworkName, CurrentAndOlderNames) {
  struct Case {
    std::string stack, current, legacy;
  };
  // Cases cover a short name, a long hashed name, a name that sanitises to nothing, a long name
  // whose prefix loses separators, a run of other characters turned into one "-", and exactly 10
  // characters kept whole.
  const Case cases[] = {
      {"web", "web_priv", "web_priv"},
      {"photo-library", "photo-65ed_priv", "photo-libr_priv"},
      {"-_-", "stack_priv", "stack_priv"},
      {"ab-_-cdefghijk", "ab-1366_priv", "ab-_-cdefg_priv"},
      {"my app!!x", "my-app-x_priv", "my-app-x_priv"},
      {"abcdefghij", "abcdefghij_priv", "abcdefghij_priv"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PrivateNetworkName(c.stack), c.current) << c.stack;
    // The current name must fit within 15 characters whatever the input.
    EXPECT_LE(PrivateNetworkName(c.stack).size(), 15u) << c.stack;
    EXPECT_EQ(LegacyPrivateNetworkName(c.stack), c.legacy) << c.stack;
  }
  EXPECT_EQ(PrivateNetworkNames("web"), std::vector<std::string>{"web_priv"});
  EXPECT_EQ(PrivateNetworkNames("photo-library"),
            (std::vector<std::string>{"photo-65ed_priv", "photo-libr_priv"}));
}

TEST(StackPrivateNetwork, OlderNameOnlyWhileTheFilesNameIt) {
  // The folder is named after the process ID and cleared first, so leftovers from an earlier run
  // do not count.
  auto dir = std::filesystem::temp_directory_path() / ("privnet-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  stack::Manager store(dir.string());
  stack::Stack st;
  st.name = "photo-library";
  // The compose text names only the older network, so that name is kept.
  st.compose = "services: {a: {image: x, networks: [photo-libr_priv]}}\n";
  ASSERT_TRUE(store.Save(st));
  EXPECT_EQ(StackPrivateNetwork(&store, "photo-library"), "photo-libr_priv");
  ASSERT_TRUE(store.Update("photo-library", [](stack::Stack& s) {
    // Mentioning the current name, even in a comment, is enough to switch to it.
    s.compose += "# photo-65ed_priv\n";
    return Status{};
  }));
  EXPECT_EQ(StackPrivateNetwork(&store, "photo-library"), "photo-65ed_priv");
  // A stack that does not load, or no store at all, gets the current name.
  EXPECT_EQ(StackPrivateNetwork(&store, "missing-stack-name"), "missi-ceb2_priv");
  EXPECT_EQ(StackPrivateNetwork(nullptr, "photo-library"), "photo-65ed_priv");
  std::filesystem::remove_all(dir);
}

TEST(SecretsPath, EscapesTheCleanedFolder) {
  EXPECT_EQ(SecretsPath("/var/db/quorl", "/tank/apps/wiki"),
            "/var/db/quorl/secrets/%2Ftank%2Fapps%2Fwiki.env");
  // The folder is cleaned first: the doubled slash, "." and trailing slash go. Then slashes and
  // spaces are percent-escaped.
  EXPECT_EQ(SecretsPath("/d", "/tank//apps/./my wiki/"),
            "/d/secrets/%2Ftank%2Fapps%2Fmy%20wiki.env");
}

}  // namespace
}  // namespace quorl::install
