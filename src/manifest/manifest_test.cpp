/*
 * Tests for Parse and the Manifest record: error texts for malformed or wrongly typed sections,
 * how the compose text is cut out of the document, how variables, choices and options decode, bool
 * inference, the variable-name pattern, WebContainerPort's reading of port lines, the YAML limits
 * on hostile input, and a mutation loop that feeds CheckManifestInput. Each test builds manifest
 * text inline, parses it and checks fields of the result. Table-driven tests loop over cases and
 * tag each failure with the case's name or text, so one bad case does not hide the others.
 */
#include "manifest/manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compose/services.h"

namespace quorl::manifest {
namespace {

// Returns "" when the text parses, so a test can tell success apart from any failure without also
// checking the result.
std::string errorOf(std::string_view text) {
  auto m = Parse(text);
  return m ? "" : m.error().message();
}

TEST(Parse, Errors) {
  struct Case {
    std::string name, text, want;
  };
  std::vector<Case> cases = {
      {"empty text", "", "manifest is not a YAML mapping"},
      {"only a comment", "# nothing\n", "manifest is not a YAML mapping"},
      {"a list", "- a\n- b\n", "manifest is not a YAML mapping"},
      {"a scalar", "hello\n", "manifest is not a YAML mapping"},
      {"syntax", "services: [a\n", "parse manifest: "},
      {"no section", "services:\n  web:\n    image: nginx\n", "manifest has no x-quorl section"},
      {"section is a list", "x-quorl: [1]\n",
       "decode x-quorl: line 1: x-quorl: cannot read a list"},
      {"text for an integer", "x-quorl:\n  variables:\n    - name: N\n      min: ten\n",
       "decode x-quorl: line 4: variables[0].min: cannot read \"ten\" as an integer"},
      {"quoted integer", "x-quorl:\n  provides:\n    names:\n      port: \"443\"\n",
       "decode x-quorl: line 4: provides.names.port: cannot read \"443\" as an integer"},
      {"float uid", "x-quorl:\n  variables:\n    - name: D\n      host_permissions: {uid: 1.5}\n",
       "decode x-quorl: line 4: variables[0].host_permissions.uid: cannot read \"1.5\""},
      {"word for a bool", "x-quorl:\n  info:\n    web_https: maybe\n",
       "decode x-quorl: line 3: info.web_https: cannot read \"maybe\" as true or false"},
      {"mapping for a text", "x-quorl:\n  info:\n    class: {a: 1}\n",
       "decode x-quorl: line 3: info.class: cannot read a mapping as text"},
      {"text for a list", "x-quorl:\n  variables: none\n",
       "decode x-quorl: line 2: variables: cannot read \"none\" as a list"},
      {"list in a text map", "x-quorl:\n  hostnames:\n    web: [A]\n",
       "decode x-quorl: line 3: hostnames.web: cannot read a list as text"},
      {"name_env digit", "x-quorl:\n  info:\n    name_env:\n      1ABC: \"{name}\"\n",
       "info.name_env: \"1ABC\" is not a variable name"},
      {"name_env dash", "x-quorl:\n  info:\n    name_env:\n      MY-VAR: x\n",
       "info.name_env: \"MY-VAR\" is not a variable name"},
  };
  // starts_with rather than equality lets a case name just the stable front of a message.
  for (const auto& c : cases) {
    std::string got = errorOf(c.text);
    EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
  }
}

// The two texts differ only in where the x-base anchor is defined; only the second parses.
TEST(Parse, ComposeLeavesOutTheSectionNameAndContainerNames) {
  auto m = Parse(R"(# App
name: demo
services:
  web:
    image: nginx
    container_name: web1
    ports:
      - "8080:80"
  db:
    <<: *base
    image: postgres
x-base: &base
  container_name: db1
  restart: always
x-quorl:
  info:
    class: web
volumes:
  data: {}
)");
  // The merge above refers to an anchor defined later: not valid YAML.
  EXPECT_FALSE(m);

  // The anchor now comes before its use, and a trailing comment rides on a container_name line so
  // that its removal can be seen.
  m = Parse(R"(# App

x-base: &base
  container_name: db1
  restart: always
name: demo
services:
  web:
    image: nginx
    container_name: web1 # gone
    ports:
      - "8080:80"
  db:
    <<: *base
    image: postgres
x-quorl:
  info:
    class: web
volumes:
  data: {}
)");
  ASSERT_TRUE(m) << m.error().message();
  // The name line, the x-quorl block and both container_name lines are gone, and the trailing
  // comment goes with its line. The merge under db is written out in place without its
  // container_name, while the anchor's own definition in x-base keeps it. The blank line after the
  // heading comment and the key order survive.
  EXPECT_EQ(m->Compose(), R"(# App

x-base: &base
  container_name: db1
  restart: always
services:
  web:
    image: nginx
    ports:
      - "8080:80"
  db:
    restart: always
    image: postgres
volumes:
  data: {}
)");
  // Reading Compose back through compose::ParseServices shows the cut text is still a usable
  // compose file with both services in document order.
  EXPECT_EQ(m->Class, "web");
  auto services = compose::ParseServices(m->Compose());
  ASSERT_EQ(services.size(), 2u);
  EXPECT_EQ(services[0].Name, "web");
  EXPECT_EQ(services[1].Name, "db");
}

// An x-quorl key with no value counts as an empty section, not a missing one. Every optional part
// is absent, Picked is empty because ApplyChoices has not run, and Compose is the document minus
// that one line.
TEST(Parse, EmptySection) {
  auto m = Parse("services:\n  web:\n    image: nginx\nx-quorl:\n");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_TRUE(m->Variables.empty());
  EXPECT_TRUE(m->Choices.empty());
  EXPECT_FALSE(m->Login);
  EXPECT_FALSE(m->Names);
  EXPECT_FALSE(m->Appjail());
  EXPECT_TRUE(m->Picked().empty());
  EXPECT_EQ(m->Compose(), "services:\n  web:\n    image: nginx\n");
}

// Uses most keys of the section at once, including YAML forms that must decode: yes as true, a hex
// integer, an alias used as host_permissions, and both scalar and mapping option items.
TEST(Parse, FullSection) {
  auto m = Parse(R"(services:
  app:
    image: example/app
x-defaults: &perm
  uid: 1001
  gid: 1002
  mode: "0750"
x-quorl:
  info:
    class: media
    web_port: ${WEB_PORT}
    web_https: yes
    own_origin: true
    name_env:
      PUBLIC_NAME: "https://{name}"
  variables:
    - name: WEB_PORT
      type: port
      default: 8096
    - name: DATA
      type: zfs_dataset
      host_permissions: *perm
    - name: ADMIN_PASSWORD
      type: secret
      generate: false
      label: Admin password
    - name: LEVEL
      type: int
      min: -3
      max: 0x10
      optional: true
    - name: FLAVOUR
      type: choice
      options:
        - plain
        - value: spicy
        - {value: mild, label: Mild taste}
    - name: DEBUG
      on: "yes"
      off: "no"
  appjail:
    director: "services: {}"
    env_defaults: |
      A=1
      B=2
    extras:
      extra.conf: x
  networking:
    "*": bridge
  hostnames:
    app: APP_HOST
  login:
    user: admin
    password: ${ADMIN_PASSWORD}
  provides:
    names:
      port: 8443
      key: ${NAMES_KEY}
      client_url: https://x
  choices:
    - id: db
      label: Database
      default: sqlite
      options:
        - id: sqlite
          label: SQLite
          appjail:
            files: {a: b}
        - id: pg
          label: PostgreSQL
          env: {DB: pg}
          defaults: {DB_USER: app}
          secrets: [DB_PASS]
          services: |
            pg:
              image: postgres
          depends_on:
            app: [pg]
          drop: [cache]
          hostnames: {pg: PG_HOST}
          appjail:
            director: "x: 1"
            hostnames: {pg: PG_HOST}
          ask:
            - name: DB_NAME
              label: Database name
              default: app
              values: {app: The app}
)");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->WebPort, "${WEB_PORT}");
  EXPECT_TRUE(m->WebHTTPS);
  EXPECT_TRUE(m->OwnOrigin);
  EXPECT_EQ(m->NameEnv.at("PUBLIC_NAME"), "https://{name}");
  ASSERT_EQ(m->Variables.size(), 6u);
  // A default written as a YAML integer is kept as the text "8096".
  EXPECT_EQ(m->Variables[0].Default, "8096");
  const Var& data = m->Variables[1];
  EXPECT_EQ(data.Uid, 1001);
  EXPECT_EQ(data.Gid, 1002);
  EXPECT_EQ(data.Mode, "0750");
  // generate: false marks the secret as the user's alone, so MadeUp is false even though it is a
  // required secret.
  EXPECT_TRUE(m->Variables[2].Given);
  EXPECT_FALSE(m->Variables[2].MadeUp());
  const Var& level = m->Variables[3];
  EXPECT_EQ(level.Min, -3);
  // max: 0x10 is read as hexadecimal and gives 16.
  EXPECT_EQ(level.Max, 16);
  EXPECT_TRUE(level.Optional);
  // A bare item and a mapping without a label both use the value as their label.
  std::vector<VarOption> opts = {{"plain", "plain"}, {"spicy", "spicy"}, {"mild", "Mild taste"}};
  EXPECT_EQ(m->Variables[4].Options, opts);
  EXPECT_EQ(m->Variables[5].BoolValues(), (std::pair<std::string, std::string>{"yes", "no"}));
  ASSERT_TRUE(m->Appjail());
  EXPECT_EQ(m->Appjail()->EnvDefaults, "A=1\nB=2\n");
  EXPECT_EQ(m->Appjail()->Extras.at("extra.conf"), "x");
  EXPECT_EQ(m->Networking.at("*"), "bridge");
  EXPECT_EQ(m->Hostnames.at("app"), "APP_HOST");
  ASSERT_TRUE(m->Login);
  EXPECT_EQ(m->Login->Password, "${ADMIN_PASSWORD}");
  ASSERT_TRUE(m->Names);
  EXPECT_EQ(m->Names->Port, 8443);
  EXPECT_EQ(m->Names->Key, "${NAMES_KEY}");
  ASSERT_EQ(m->Choices.size(), 1u);
  const Choice& c = m->Choices[0];
  EXPECT_EQ(c.Default, "sqlite");
  ASSERT_EQ(c.Options.size(), 2u);
  EXPECT_FALSE(c.Options[0].Appjail) << "files without a director are no form";
  const Option& pg = c.Options[1];
  EXPECT_EQ(pg.Env.at("DB"), "pg");
  EXPECT_EQ(pg.Defaults.at("DB_USER"), "app");
  EXPECT_EQ(pg.Secrets, std::vector<std::string>{"DB_PASS"});
  // The block scalar keeps its final newline.
  EXPECT_EQ(pg.Services, "pg:\n  image: postgres\n");
  EXPECT_EQ(pg.DependsOn.at("app"), std::vector<std::string>{"pg"});
  EXPECT_EQ(pg.Drop, std::vector<std::string>{"cache"});
  ASSERT_TRUE(pg.Appjail);
  EXPECT_EQ(pg.Appjail->Hostnames.at("pg"), "PG_HOST");
  ASSERT_EQ(pg.Asks.size(), 1u);
  EXPECT_EQ(pg.Asks[0].Values.at("app"), "The app");
  // An ask without a type keeps "" as written; it is only read as "string".
  EXPECT_EQ(pg.Asks[0].Type, "");
}

// Only a default equal to true or false in any letter case makes a bool, and only with no type or
// type string; in that last case Type itself becomes "bool". yes does not count here, although
// web_https accepts it. generate: no marks Given just as generate: false does.
TEST(Parse, BoolInferenceAndGenerate) {
  struct Case {
    std::string fields;
    std::string wantType;
    bool isBool, given;
  };
  std::vector<Case> cases = {
      {"default: \"False\"", "bool", true, false},
      {"default: TRUE", "bool", true, false},
      {"type: string\n      default: true", "bool", true, false},
      {"type: int\n      default: \"true\"", "int", false, false},
      {"type: secret\n      default: false", "secret", false, false},
      {"default: yes", "", false, false},
      {"type: bool", "bool", true, false},
      {"generate: false", "", false, true},
      {"generate: true", "", false, false},
      {"generate: no", "", false, true},
  };
  for (const auto& c : cases) {
    auto m = Parse("x-quorl:\n  variables:\n    - name: V\n      " + c.fields + "\n");
    ASSERT_TRUE(m) << c.fields << ": " << m.error().message();
    const Var& v = m->Variables.at(0);
    EXPECT_EQ(v.Type, c.wantType) << c.fields;
    EXPECT_EQ(v.IsBool(), c.isBool) << c.fields;
    EXPECT_EQ(v.Given, c.given) << c.fields;
  }
  // IsBool also reads a default that changed after parsing.
  Var v;
  v.Default = "FaLsE";
  EXPECT_TRUE(v.IsBool());
  v.Type = "path";
  EXPECT_FALSE(v.IsBool());
  // With On and Off both empty, BoolValues falls back to "true" and "false".
  EXPECT_EQ(v.BoolValues(), (std::pair<std::string, std::string>{"true", "false"}));
}

// Scalar items, numbers included, give value and label alike; an empty label falls back to the
// value. A list item is an error.
TEST(Parse, VarOptionForms) {
  struct Case {
    std::string item;
    VarOption want;
  };
  std::vector<Case> cases = {
      {"small", {"small", "small"}},
      {"8080", {"8080", "8080"}},
      {"{value: big}", {"big", "big"}},
      {"{value: big, label: Big one}", {"big", "Big one"}},
      {"{value: big, label: \"\"}", {"big", "big"}},
  };
  for (const auto& c : cases) {
    auto m =
        Parse("x-quorl:\n  variables:\n    - name: V\n      options:\n        - " + c.item + "\n");
    ASSERT_TRUE(m) << c.item << ": " << m.error().message();
    ASSERT_EQ(m->Variables.at(0).Options.size(), 1u);
    EXPECT_EQ(m->Variables[0].Options[0], c.want) << c.item;
  }
  EXPECT_NE(errorOf("x-quorl:\n  variables:\n    - name: V\n      options:\n        - [a]\n"), "");
}

TEST(EnvName, Pattern) {
  for (std::string_view ok : {"A", "_", "a_1", "DB_PASSWORD"}) EXPECT_TRUE(EnvName(ok)) << ok;
  // "é" is two bytes outside the ASCII letters, so it fails like the other cases.
  for (std::string_view bad : {"", "1A", "A-B", "A B", "${A}", "é"}) {
    EXPECT_FALSE(EnvName(bad)) << bad;
  }
}

// The port line counts only when it is exactly WebPort, a colon and a container port of two to
// five digits, optionally quoted and optionally ending in /tcp. A host address in front, /udp, one
// digit or six digits all miss, so the result falls back to the variable's default, 9000. A
// literal WebPort is matched against the lines the same way, so "8.80" cannot match "8080" through
// its dot. A WebPort that is neither a reference nor digits gives "".
TEST(Manifest, WebContainerPort) {
  struct Case {
    std::string name, webPort, ports, varDefault, want;
  };
  std::vector<Case> cases = {
      {"reference", "${WEB_PORT}", "      - \"${WEB_PORT}:8096\"", "9000", "8096"},
      {"reference with tcp", "${WEB_PORT}", "      - ${WEB_PORT}:8096/tcp", "9000", "8096"},
      {"single quotes", "${WEB_PORT}", "      - '${WEB_PORT}:8096'  ", "9000", "8096"},
      {"host address in front", "${WEB_PORT}", "      - \"0.0.0.0:${WEB_PORT}:8096\"", "9000",
       "9000"},
      {"udp", "${WEB_PORT}", "      - \"${WEB_PORT}:8096/udp\"", "9000", "9000"},
      {"one digit", "${WEB_PORT}", "      - \"${WEB_PORT}:8\"", "9000", "9000"},
      {"six digits", "${WEB_PORT}", "      - \"${WEB_PORT}:123456\"", "9000", "9000"},
      {"no line, default not a port", "${WEB_PORT}", "      - \"1:2\"", "abc", ""},
      {"literal", "8080", "      - \"8080:80\"", "", "80"},
      {"literal without line", "8080", "      - \"9090:80\"", "", "8080"},
      {"letter in the port", "80a", "      - \"9090:80\"", "", ""},
      {"metacharacters escaped", "8.80", "      - \"8080:81\"", "", ""},
      {"no port text", "", "      - \"8080:80\"", "", ""},
  };
  for (const auto& c : cases) {
    // web_port and the default are single-quoted so that each stays text, whatever the case puts
    // in them.
    std::string text = "services:\n  web:\n    image: x\n    ports:\n" + c.ports +
                       "\nx-quorl:\n  info:\n    web_port: '" + c.webPort +
                       "'\n  variables:\n    - name: WEB_PORT\n      default: '" + c.varDefault +
                       "'\n";
    auto m = Parse(text);
    ASSERT_TRUE(m) << c.name << ": " << m.error().message();
    EXPECT_EQ(m->WebContainerPort(), c.want) << c.name;
  }
}

// A short manifest can alias one long text a million times; every copy the
// writer or the section reader made of it would be real memory.
TEST(Parse, HostileAliasesFailInsteadOfExpanding) {
  // One MiB of text: aliased 200 times, it would cost about 200 MiB if copied.
  std::string big(1 << 20, 'x');
  std::string aliases;
  for (int i = 0; i < 200; ++i) aliases += "      - *big\n";
  // The first text defines its anchor inside the section, which is left out of the compose text,
  // and uses it from the compose part. The second repeats it inside the section's own option list.
  std::vector<std::string> texts = {
      // the anchor lives in the section, which is left out of the compose text
      "x-quorl:\n  info:\n    class: &big " + big +
          "\nservices:\n  web:\n    image: x\n    environment:\n" + aliases,
      // the section's own lists
      "x-quorl:\n  info:\n    class: &big " + big + "\n  choices:\n    - id: c\n      options:\n" +
          [&] {
            std::string s;
            for (int i = 0; i < 200; ++i) s += "        - services: *big\n";
            return s;
          }(),
  };
  for (const auto& t : texts) EXPECT_EQ(errorOf(t), "parse manifest: compose is too complex");

  // 2000 nested flow lists go past the nesting limit and fail with the same message as the
  // aliases.
  std::string deep;
  for (int i = 0; i < 2000; ++i) deep += "[";
  for (int i = 0; i < 2000; ++i) deep += "]";
  EXPECT_EQ(errorOf("x-quorl: " + deep), "parse manifest: compose is too complex");
}

}  // namespace
}  // namespace quorl::manifest

namespace quorl::manifest {
// Defined in manifest_fuzz.cpp; declared here so the test can run it without a header.
void CheckManifestInput(std::string_view input);

namespace {

// Mutates a manifest (byte flips, insertions, cuts) with a fixed seed and
// feeds every variant to the fuzz check.
TEST(ManifestFuzzTest, MutatedManifestsKeepInvariants) {
  // The seed holds a merge, an anchor, container_name, flow mappings, each variable form, a login
  // and a choice with most option keys, so small edits reach many branches of the reader and of
  // ApplyChoices.
  const std::string seed = R"(# app
x-common: &common
  restart: always
name: demo
services:
  web:
    <<: *common
    image: nginx
    container_name: web
    ports:
      - "${WEB_PORT}:80"
x-quorl:
  info: {web_port: "${WEB_PORT}", name_env: {N: "{name}"}}
  variables:
    - {name: WEB_PORT, type: int, default: "8080", min: 1}
    - {name: DATA, type: zfs_dataset, host_permissions: {uid: 1, mode: "750"}}
    - {name: PASS, type: secret}
    - {name: ON, default: "true", options: [a, {value: b}]}
  login: {user: admin, password: "${PASS}"}
  choices:
    - id: db
      default: pg
      options:
        - id: pg
          env: {A: b}
          secrets: [S]
          ask: [{name: Q, default: x}]
          services: "db:\n  image: postgres\n"
          depends_on: {web: [db]}
          drop: [cache]
)";
  // YAML indicator characters, whitespace, a letter, a digit and $. sizeof counts the closing NUL,
  // which the "- 1" below leaves out.
  const char alphabet[] = " :-{}[]\"'&*<>|#\n\tax0$";
  // A fixed starting state makes every run produce the same 1500 variants, so a failure repeats
  // exactly.
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  // An xorshift step: three shift-and-xor operations on a state that never becomes zero once it is
  // nonzero.
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int round = 0; round < 1500; round++) {
    std::string s = seed;
    // One to four edits per variant.
    int edits = 1 + static_cast<int>(next() % 4);
    for (int e = 0; e < edits; e++) {
      char c = alphabet[next() % (sizeof alphabet - 1)];
      // A round cuts at most 12 characters from a seed far longer than that, so s is never empty
      // and the modulo never divides by zero.
      std::size_t at = next() % s.size();
      // The three edit kinds: replace the character at `at`, insert before it, or erase one to
      // three characters (erase stops at the end of the string).
      switch (next() % 3) {
        case 0:
          s[at] = c;
          break;
        case 1:
          s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), c);
          break;
        default:
          s.erase(at, 1 + next() % 3);
          break;
      }
    }
    CheckManifestInput(s);
  }
}

}  // namespace
}  // namespace quorl::manifest
