/*
 * Tests the secrets file against a temporary data root holding one data folder. It checks file
 * contents and modes, the fallback to the older file, the refusal of a linked older file, the
 * cases where nothing is written, and the secret sums. It also checks secretsNote, the install
 * message built from the reused and made-up secret names.
 */
#include "install/secrets_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/file.h"
#include "install/compose_edits.h"

namespace quorl::install {
namespace {

namespace fs = std::filesystem;

manifest::Manifest parse(std::string_view text) {
  auto m = manifest::Parse(text);
  EXPECT_TRUE(m) << m.error().message();
  return std::move(*m);
}

constexpr std::string_view kApp = R"(services:
  db:
    image: postgres
x-quorl:
  variables:
    - {name: DB_PASSWORD, type: secret}
    - {name: API_KEY, type: secret}
    - {name: TITLE, type: string}
  choices:
    - id: cache
      default: none
      options:
        - id: none
        - id: redis
          secrets: [REDIS_PASSWORD]
)";

class SecretsFile : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes apart, and remove_all clears what an earlier
    // run left.
    root_ = fs::temp_directory_path() / ("secrets-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    data_ = root_ / "apps" / "wiki";
    fs::create_directories(data_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_, data_;
};

TEST(SecretSum, Sha256Hex) {
  // The expected value is the 64-digit lower-case hex SHA-256 of "abc".
  EXPECT_EQ(secretSum("abc"), "ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212");
}

TEST_F(SecretsFile, SavedThenReusedWithoutReplacingTypedValues) {
  manifest::Manifest m = parse(kApp);
  ASSERT_TRUE(saveSecrets(root_.string(), data_.string(), m,
                          {{"DB_PASSWORD", "old-db"}, {"API_KEY", "k1"}, {"TITLE", "t"}}));
  std::string path = SecretsPath(root_.string(), data_.string());
  // TITLE is not a secret and is left out; the lines are sorted by name.
  EXPECT_EQ(*ReadFile(path), "API_KEY=k1\nDB_PASSWORD=old-db\n");
  struct stat sb {};
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root_ / "secrets").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);

  std::map<std::string, std::string> values = {{"DB_PASSWORD", "typed"}};
  // DB_PASSWORD already has a typed value, so only API_KEY is filled from the file.
  EXPECT_EQ(reuseSecrets(root_.string(), data_.string(), m, values),
            (std::vector<std::string>{"API_KEY"}));
  EXPECT_EQ(values["DB_PASSWORD"], "typed");
  EXPECT_EQ(values["API_KEY"], "k1");
}

TEST_F(SecretsFile, OlderFileReadUnlessALinkAndRemovedAfterASave) {
  manifest::Manifest m = parse(kApp);
  // No kept file exists yet, so reuseSecrets falls back to this older file.
  WriteFileAtomic((data_ / ".quorl-secrets").string(),
                  "REDIS_PASSWORD=r\nTITLE=not-a-secret\nAPI_KEY=\n", 0600);
  std::map<std::string, std::string> values;
  // REDIS_PASSWORD counts because an option declares it, although no option was picked; TITLE is
  // not a secret and API_KEY is empty.
  EXPECT_EQ(reuseSecrets(root_.string(), data_.string(), m, values),
            (std::vector<std::string>{"REDIS_PASSWORD"}));
  EXPECT_FALSE(values.contains("TITLE"));

  ASSERT_TRUE(saveSecrets(root_.string(), data_.string(), m, {{"API_KEY", "k"}}));
  EXPECT_FALSE(fs::exists(data_ / ".quorl-secrets"));

  // Removing the kept file makes reuseSecrets try the older path again, which is now a link and is
  // refused.
  fs::remove(SecretsPath(root_.string(), data_.string()));
  WriteFileAtomic((root_ / "elsewhere").string(), "API_KEY=stolen\n", 0600);
  fs::create_symlink(root_ / "elsewhere", data_ / ".quorl-secrets");
  values.clear();
  EXPECT_TRUE(reuseSecrets(root_.string(), data_.string(), m, values).empty());
}

TEST_F(SecretsFile, NothingWrittenWithoutSecretsOrDataFolder) {
  manifest::Manifest m = parse(kApp);
  // No secret has a value, so there is nothing to write.
  ASSERT_TRUE(saveSecrets(root_.string(), data_.string(), m, {{"TITLE", "t"}}));
  // The data folder does not exist, so nothing is written either.
  ASSERT_TRUE(saveSecrets(root_.string(), (root_ / "missing").string(), m, {{"API_KEY", "k"}}));
  EXPECT_FALSE(fs::exists(root_ / "secrets"));
}

TEST(InstallSecretSums, OnlySecretsWithValues) {
  manifest::Manifest m = parse(kApp);
  // API_KEY is empty and TITLE is not a secret, so only DB_PASSWORD gets a sum, the same digest as
  // in the SHA-256 test.
  auto sums = installSecretSums(m, {{"DB_PASSWORD", "abc"}, {"API_KEY", ""}, {"TITLE", "x"}});
  EXPECT_EQ(sums, (std::map<std::string, std::string>{
                      {"DB_PASSWORD",
                       "ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212"}}));
}

TEST(SecretsNote, Rows) {
  manifest::Manifest plain = parse(kApp);
  // NAMES_KEY is both a secret and the key of what this manifest provides, which changes how the
  // note reports it.
  manifest::Manifest provider = parse(R"(services:
  idp:
    image: x
x-quorl:
  variables:
    - {name: NAMES_KEY, type: secret}
    - {name: ADMIN, type: secret}
  provides:
    names:
      port: 443
      key: ${NAMES_KEY}
      client_id: ${CLIENT_ID}
)");
  struct Case {
    std::string what;
    const manifest::Manifest* m;
    std::vector<std::string> reused, made;
    std::string want;
  };
  // Reused names give the kept-passwords line naming the data folder, and made names give the
  // made-up line. In the provider cases NAMES_KEY is left out of the made-up list and a pairing
  // line follows instead. With no names at all, the note is empty.
  std::vector<Case> cases = {
      {"nothing", &plain, {}, {}, ""},
      {"reused and made", &plain, {"API_KEY", "DB_PASSWORD"}, {"REDIS_PASSWORD"},
       "[quorl] Existing data in /d/wiki: kept the passwords it was set up with (API_KEY, "
       "DB_PASSWORD).\n[quorl] Made up REDIS_PASSWORD (see the stack's .env).\n"},
      {"made only", &plain, {}, {"API_KEY", "DB_PASSWORD"},
       "[quorl] Made up API_KEY, DB_PASSWORD (see the stack's .env).\n"},
      {"provider", &provider, {}, {"ADMIN", "NAMES_KEY"},
       "[quorl] Made up ADMIN (see the stack's .env).\n[quorl] Paired with quorl. Next: Finish "
       "setup, on its page, and your apps get names.\n"},
      {"provider, only its own", &provider, {}, {"NAMES_KEY"},
       "[quorl] Paired with quorl. Next: Finish setup, on its page, and your apps get names.\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(secretsNote(*c.m, "/d/wiki", c.reused, c.made), c.want) << c.what;
  }
}

}  // namespace
}  // namespace quorl::install
