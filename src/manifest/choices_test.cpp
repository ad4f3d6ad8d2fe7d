/*
 * Tests the secret generators with a byte source that repeats fixed bytes, then the choice logic
 * of manifests. It covers how ApplyChoices changes values, variables, host names and the compose
 * text, how ChosenServices names services without changing anything, and how MakeUpSecrets fills
 * required secrets. It also checks that comments and anchors survive the compose edits and that an
 * option's aliases cannot blow up the compose.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/text.h"
#include "compose/services.h"
#include "manifest/manifest.h"
#include "manifest/secrets.h"
#include "yaml/node.h"
#include "yaml/parser.h"

namespace quorl::manifest {
namespace {

using Map = std::map<std::string, std::string>;

// Hands out the given bytes in order, starting over at the end.
class FixedBytes : public RandomSource {
 public:
  // The byte list must not be empty, since Fill takes pos_ modulo its size.
  explicit FixedBytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  void Fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) {
      // pos_ keeps counting across calls, so {1, 2, 3} yields 1, 2, 3, 1, 2 and so on, however
      // Fill's calls split the bytes.
      b = bytes_[pos_++ % bytes_.size()];
      ++used_;
    }
  }
  // Counts every byte handed out, so a test can check how many bytes a generator drew.
  std::size_t used() const { return used_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  std::size_t used_ = 0;
};

bool inAlphabet(const std::string& s) {
  // Also true for an empty string; it checks only that each character comes from kSecretAlphabet.
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return kSecretAlphabet.find(c) != std::string_view::npos; });
}

std::vector<std::string> serviceNames(const std::string& compose) {
  std::vector<std::string> out;
  // Names come in the order ParseServices returns them, so tests compare ordered lists.
  for (const auto& s : compose::ParseServices(compose)) out.push_back(s.Name);
  return out;
}

TEST(Secrets, LoginSecretSkipsBytesThatWouldBias) {
  // 224 and 255 would give 'a' and '9' again under a plain modulo.
  FixedBytes rng({224, 0, 255, 57, 223});
  // 224 and 255 are skipped, and 0, 57 and 223 give a, b and 9, so each cycle of five bytes yields
  // ab9. A block of 32 bytes yields only 19 accepted characters, so a second block is drawn for
  // the 20th.
  EXPECT_EQ(loginSecret(rng), "ab9ab9ab9ab9ab9ab9ab");
  EXPECT_EQ(rng.used(), 64u) << "whole blocks of 32 bytes";
}

TEST(Secrets, RandomSecretDrawsEachCharacterEquallyOften) {
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  FixedBytes rng(all);
  // With bytes 0 to 255 once each, every alphabet character is expected exactly 4 times in 224
  // characters. That holds only if bytes from 224 up are skipped and 0 to 223 are spread evenly.
  std::string s = randomSecret(rng, 224);
  ASSERT_EQ(s.size(), 224u);
  for (char c : kSecretAlphabet) EXPECT_EQ(std::count(s.begin(), s.end(), c), 4) << c;

  FixedBytes high({250, 240, 224, 5});
  // 250, 240 and 224 are skipped and 5 is taken, and the source repeats, so all three characters
  // come from byte 5.
  EXPECT_EQ(randomSecret(high, 3), "fff");
}

TEST(Secrets, HexSecretAndTheSystemSource) {
  FixedBytes rng({0x00, 0xab, 0x7f, 0xff});
  // 32 bytes become 64 hex digits, so the four-byte source repeats eight times; the result shows
  // lower case and two digits per byte, leading zero included.
  EXPECT_EQ(hexSecret(rng), std::string("00ab7fff")
                                .append("00ab7fff")
                                .append("00ab7fff")
                                .append("00ab7fff")
                                .append("00ab7fff")
                                .append("00ab7fff")
                                .append("00ab7fff")
                                .append("00ab7fff"));
  std::string a = hexSecret(SystemRandom()), b = hexSecret(SystemRandom());
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  std::string login = loginSecret(SystemRandom());
  EXPECT_EQ(login.size(), 20u);
  EXPECT_TRUE(inAlphabet(login)) << login;
}

// The base manifest ends with an open choices: key, so each case appends its choice items indented
// by four spaces. DB_USER starts optional, and app already has a host-name entry.
const std::string kBase = R"(services:
  app:
    image: example/app
  cache:
    image: redis
x-quorl:
  variables:
    - name: DB_USER
      optional: true
    - name: MODE
      type: choice
  hostnames:
    app: APP_HOST
  choices:
)";

TEST(Manifest, ApplyChoices) {
  struct Case {
    std::string name;
    std::string choices;  // items of the choices list, indented by 4
    // picks go to ApplyChoices; values holds what the user typed before the call.
    Map picks, values;
    // An empty wantErr means the call must succeed; otherwise the message must start with it.
    std::string wantErr;
    Map wantValues;  // a subset of the values after
    std::vector<std::string> wantServices;
  };
  // The pg option uses every kind of edit: env, defaults, an option secret, an added service and a
  // depends_on.
  const std::string dbChoice = R"(    - id: db
      label: Database
      default: sqlite
      options:
        - id: sqlite
          label: SQLite
        - id: pg
          label: PostgreSQL
          env: {MODE: pg}
          defaults: {DB_USER: app, DB_PORT: "5432"}
          secrets: [DB_PASS]
          services: |
            db:
              image: postgres
          depends_on:
            app: [db]
)";
  // A choice with no default and no pick reports the empty id. Drops run before additions, so
  // cache is dropped and then added back. When two options add extra, the error names the second
  // option. A broken services text is reported by the compose edit, and only the start of that
  // message is checked because the parser's detail follows.
  std::vector<Case> cases = {
      {"default option", dbChoice, {}, {}, "", {}, {"app", "cache"}},
      {"env replaces a typed value, defaults do not",
       dbChoice,
       {{"db", "pg"}},
       {{"MODE", "typed"}, {"DB_USER", "me"}},
       "",
       {{"MODE", "pg"}, {"DB_USER", "me"}, {"DB_PORT", "5432"}},
       {"app", "cache", "db"}},
      {"option secret kept",
       dbChoice,
       {{"db", "pg"}},
       {{"DB_PASS", "mine"}},
       "",
       {{"DB_PASS", "mine"}},
       {"app", "cache", "db"}},
      {"unknown pick",
       dbChoice,
       {{"db", "mysql"}},
       {},
       "Database: no option \"mysql\" (one of sqlite, pg)",
       {},
       {}},
      {"default names no option",
       "    - id: c\n      label: Flavour\n      options:\n        - id: a\n        - id: b\n",
       {},
       {},
       "Flavour: no option \"\" (one of a, b)",
       {},
       {}},
      {"ask default used",
       R"(    - id: c
      label: Mail
      default: smtp
      options:
        - id: smtp
          label: SMTP
          ask:
            - {name: SMTP_HOST, label: Mail server, default: mail.local}
)",
       {},
       {},
       "",
       {{"SMTP_HOST", "mail.local"}},
       {"app", "cache"}},
      {"ask without default fails",
       R"(    - id: c
      label: Mail
      default: smtp
      options:
        - id: smtp
          label: SMTP
          ask:
            - {name: SMTP_HOST, label: Mail server}
)",
       {},
       {},
       "Mail: SMTP needs Mail server",
       {},
       {}},
      {"ask without label names the variable",
       "    - id: c\n      label: Mail\n      default: smtp\n      options:\n        - id: smtp\n"
       "          label: SMTP\n          ask:\n            - {name: SMTP_HOST}\n",
       {},
       {},
       "Mail: SMTP needs SMTP_HOST",
       {},
       {}},
      {"ask answered by the user",
       "    - id: c\n      label: Mail\n      default: smtp\n      options:\n        - id: smtp\n"
       "          label: SMTP\n          ask:\n            - {name: SMTP_HOST}\n",
       {},
       {{"SMTP_HOST", "mx"}},
       "",
       {{"SMTP_HOST", "mx"}},
       {"app", "cache"}},
      {"drop a base service and add one of that name",
       R"(    - id: cache
      label: Cache
      default: valkey
      options:
        - id: valkey
          label: Valkey
          drop: [cache]
    - id: other
      label: Other
      default: x
      options:
        - id: x
          label: X
          services: |
            cache:
              image: valkey
)",
       {},
       {},
       "",
       {},
       {"app", "cache"}},
      {"two options add the same service",
       R"(    - id: one
      label: First
      default: a
      options:
        - id: a
          label: A
          services: "extra:\n  image: one\n"
    - id: two
      label: Second
      default: b
      options:
        - id: b
          label: B
          services: "extra:\n  image: two\n"
)",
       {},
       {},
       "Second: B: service \"extra\" is already in the compose",
       {},
       {}},
      {"depends_on an unknown service",
       "    - id: c\n      label: Wait\n      default: a\n      options:\n        - id: a\n"
       "          label: A\n          depends_on: {app: [nothing]}\n",
       {},
       {},
       "Wait: A: depends_on \"nothing\": no service named \"nothing\"",
       {},
       {}},
      {"broken services text",
       "    - id: c\n      label: Extra\n      default: a\n      options:\n        - id: a\n"
       "          label: A\n          services: \"x: [\"\n",
       {},
       {},
       "Extra: A: parse services to add: ",
       {},
       {}},
  };
  for (const auto& c : cases) {
    auto m = Parse(kBase + c.choices);
    ASSERT_TRUE(m) << c.name << ": " << m.error().message();
    Map values = c.values;
    // Each case gets a fresh source, so its generated secrets do not depend on earlier cases.
    FixedBytes rng({1, 2, 3});
    auto chosen = m->ApplyChoices(c.picks, values, rng);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(chosen) << c.name;
      EXPECT_TRUE(chosen.error().message().starts_with(c.wantErr))
          << c.name << ": " << chosen.error().message();
      continue;
    }
    ASSERT_TRUE(chosen) << c.name << ": " << chosen.error().message();
    // There is one entry per choice, holding the default's id when nothing was picked.
    EXPECT_EQ(chosen->size(), m->Choices.size()) << c.name;
    for (const auto& [k, v] : c.wantValues) EXPECT_EQ(values[k], v) << c.name << " " << k;
    EXPECT_EQ(serviceNames(m->Compose()), c.wantServices) << c.name;
  }
}

TEST(Manifest, ApplyChoicesWithoutChoicesChangesNothing) {
  // An empty choices list makes the call return at once, so even an unknown pick is not an error.
  auto m = Parse(kBase + "    []\n");
  ASSERT_TRUE(m) << m.error().message();
  std::string before = m->Compose();
  Map values = {{"A", "1"}};
  auto chosen = m->ApplyChoices({{"x", "y"}}, values);
  ASSERT_TRUE(chosen);
  EXPECT_TRUE(chosen->empty());
  EXPECT_EQ(m->Compose(), before);
  EXPECT_EQ(values, (Map{{"A", "1"}}));
}

TEST(Manifest, ApplyChoicesDeclaresAndChangesVariables) {
  auto m = Parse(kBase + R"(    - id: db
      label: Database
      default: pg
      options:
        - id: pg
          label: PostgreSQL
          env: {DB_HOST: db}
          defaults: {DB_USER: app}
          secrets: [DB_PASS]
          hostnames: {db: DB_HOSTNAME, app: OTHER}
          ask:
            - {name: DB_USER, type: secret}
            - {name: DB_NAME, label: Name, type: int, default: "5"}
)");
  ASSERT_TRUE(m) << m.error().message();
  Map values;
  FixedBytes rng({7});
  // Every byte is 7, so each generated character is the alphabet's eighth, as the DB_PASS check
  // below expects.
  auto chosen = m->ApplyChoices({}, values, rng);
  ASSERT_TRUE(chosen) << chosen.error().message();
  EXPECT_EQ(*chosen, (Map{{"db", "pg"}}));
  ASSERT_EQ(m->Picked().size(), 1u);
  EXPECT_EQ(m->Picked()[0]->ID, "pg");

  std::map<std::string, const Var*> vars;
  for (const auto& v : m->Variables) vars[v.Name] = &v;
  // The two base variables come first, then in order DB_HOST from env, DB_PASS from secrets and
  // DB_NAME from the asks; DB_USER is reused, not declared again.
  ASSERT_EQ(m->Variables.size(), 5u);
  EXPECT_EQ(m->Variables[2].Name, "DB_HOST");
  EXPECT_EQ(vars["DB_HOST"]->Type, "string");
  EXPECT_TRUE(vars["DB_HOST"]->Optional);
  // The ask made the optional variable required, and a secret.
  EXPECT_FALSE(vars["DB_USER"]->Optional);
  EXPECT_EQ(vars["DB_USER"]->Type, "secret");
  EXPECT_EQ(vars["DB_PASS"]->Type, "secret");
  EXPECT_TRUE(vars["DB_PASS"]->Optional);
  EXPECT_EQ(vars["DB_NAME"]->Type, "int");
  // The ask's default becomes the variable's default and also fills its empty value.
  EXPECT_EQ(vars["DB_NAME"]->Default, "5");
  EXPECT_FALSE(vars["DB_NAME"]->Optional);
  EXPECT_EQ(values["DB_PASS"], std::string(24, kSecretAlphabet[7]));
  EXPECT_EQ(values["DB_NAME"], "5");
  // Existing host-name entries win.
  EXPECT_EQ(m->Hostnames, (Map{{"app", "APP_HOST"}, {"db", "DB_HOSTNAME"}}));

  // The option secret is optional: MakeUpSecrets leaves it as it is, and
  // fills the required secret the ask made.
  auto filled = m->MakeUpSecrets(values, rng);
  EXPECT_EQ(filled, std::vector<std::string>{});
  EXPECT_EQ(values["DB_USER"], "app") << "the option default counts as a value";
}

TEST(Manifest, ChosenServices) {
  auto m = Parse(kBase + R"(    - id: cache
      label: Cache
      default: none
      options:
        - id: none
          label: None
          drop: [cache]
        - id: redis
          label: Redis
    - id: extra
      label: Extra
      default: yes
      options:
        - id: "yes"
          label: Yes
          services: |
            worker:
              image: w
            app:
              image: again
        - id: broken
          label: Broken
          services: "x: ["
)");
  ASSERT_TRUE(m) << m.error().message();
  struct Case {
    Map picks;
    std::vector<std::string> want;
  };
  // An unknown pick for cache is skipped, so cache is not dropped. The broken option's fragment is
  // skipped too, leaving only app, because the default drops cache. app from the fragment is never
  // listed twice.
  std::vector<Case> cases = {
      {{}, {"app", "worker"}},
      {{{"cache", "redis"}}, {"app", "cache", "worker"}},
      {{{"cache", "nothing"}}, {"app", "cache", "worker"}},
      {{{"extra", "broken"}}, {"app"}},
  };
  std::string before = m->Compose();
  for (const auto& c : cases) {
    EXPECT_EQ(m->ChosenServices(c.picks), c.want) << testing::PrintToString(c.picks);
  }
  EXPECT_EQ(m->Compose(), before);
}

TEST(Manifest, MakeUpSecrets) {
  auto m = Parse(R"(x-quorl:
  login:
    user: admin
    password: ${ADMIN_PASS}
  variables:
    - {name: ZED_KEY, type: secret}
    - {name: ADMIN_PASS, type: secret}
    - {name: API_TOKEN, type: secret}
    - {name: TYPED, type: secret}
    - {name: OPTIONAL_SECRET, type: secret, optional: true}
    - {name: YOURS, type: secret, generate: false}
    - {name: PLAIN}
)");
  ASSERT_TRUE(m) << m.error().message();
  // An empty value counts as missing, so API_TOKEN gets filled while TYPED keeps its value.
  Map values = {{"TYPED", "mine"}, {"API_TOKEN", ""}};
  auto filled = m->MakeUpSecrets(values);
  // The names come sorted. ADMIN_PASS is the login password, so it gets a 20-character login
  // secret; the other required secrets get 64 hex digits.
  EXPECT_EQ(filled, (std::vector<std::string>{"ADMIN_PASS", "API_TOKEN", "ZED_KEY"}));
  EXPECT_EQ(values["ADMIN_PASS"].size(), 20u);
  EXPECT_TRUE(inAlphabet(values["ADMIN_PASS"]));
  for (const char* hex : {"API_TOKEN", "ZED_KEY"}) {
    EXPECT_EQ(values[hex].size(), 64u) << hex;
    EXPECT_EQ(values[hex].find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
  }
  EXPECT_EQ(values["TYPED"], "mine");
  // Optional variables, generate: false ones and non-secret ones are left unset.
  EXPECT_FALSE(values.contains("OPTIONAL_SECRET"));
  EXPECT_FALSE(values.contains("YOURS"));
  EXPECT_FALSE(values.contains("PLAIN"));
  EXPECT_TRUE(m->MakeUpSecrets(values).empty()) << "nothing left to fill";
}

TEST(Manifest, ApplyChoicesKeepsCommentsAndAnchors) {
  auto m = Parse(R"(# The app

x-common: &common
  restart: unless-stopped # always up
services:
  # the web front
  web:
    <<: *common
    image: nginx
  worker:
    <<: *common
    image: worker # background jobs
x-quorl:
  choices:
    - id: db
      label: Database
      default: pg
      options:
        - id: pg
          label: PostgreSQL
          services: |
            # the database
            db:
              image: postgres
          depends_on:
            web: [db]
# the end
)");
  ASSERT_TRUE(m) << m.error().message();
  Map values;
  // The defaults pick pg, which adds db and makes web depend on it.
  ASSERT_TRUE(m->ApplyChoices({}, values));
  const std::string& text = m->Compose();
  for (const char* kept : {"# The app", "# always up", "# the web front", "# background jobs",
                           "# the database", "# the end", "&common", "<<: *common"}) {
    EXPECT_NE(text.find(kept), std::string::npos) << kept << " missing from\n" << text;
  }
  // The compose text leaves out the x-quorl block.
  EXPECT_EQ(text.find("x-quorl"), std::string::npos);

  auto doc = yaml::Parse(text);
  ASSERT_TRUE(doc) << doc.error().message();
  nlohmann::json got;
  // Decoding resolves the merge keys, so both services show the restart setting they share through
  // the anchor.
  ASSERT_TRUE(yaml::Decode(yaml::MapGet((*doc)->content.at(0), "services"), &got));
  EXPECT_EQ(got, nlohmann::json::parse(R"({
    "web": {"restart": "unless-stopped", "image": "nginx", "depends_on": ["db"]},
    "worker": {"restart": "unless-stopped", "image": "worker"},
    "db": {"image": "postgres"}
  })"));
}

// An option's services text is a YAML document of its own: it must not be
// able to alias a long text into the compose a million times.
TEST(Manifest, ApplyChoicesBoundsWhatOptionsAdd) {
  // A 1 MiB string under an anchor, aliased 100 times below, would expand to about 100 MiB.
  std::string fragment = "x-big: &big " + std::string(1 << 20, 'x') + "\nbomb:\n  environment:\n";
  for (int i = 0; i < 100; ++i) fragment += "    - *big\n";
  std::string text = kBase +
                     "    - id: c\n      label: Extra\n      default: a\n      options:\n"
                     "        - id: a\n          label: A\n          services: |\n";
  // Each line is indented by 12 spaces so the fragment sits inside the services block scalar.
  for (const auto& line : Split(fragment, "\n")) text += "            " + line + "\n";
  auto m = Parse(text);
  ASSERT_TRUE(m) << m.error().message();
  Map values;
  auto chosen = m->ApplyChoices({}, values);
  ASSERT_FALSE(chosen);
  // The error carries the labels of the choice and the option.
  EXPECT_EQ(chosen.error().message(), "Extra: A: compose is too complex");
  // ChosenServices skips that option instead of failing, so only the base services are listed.
  EXPECT_EQ(m->ChosenServices({}), (std::vector<std::string>{"app", "cache"}));
}

}  // namespace
}  // namespace quorl::manifest
