// Run line to compose text: the argument rows, the written document byte for
// byte, and hostile values that must stay values.
#include "compose/adopt.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "yaml/node.h"
#include "yaml/parser.h"

namespace quorl::compose {
namespace {

using Args = std::vector<std::string>;
using Notes = std::vector<std::string>;

// Reads compose text back into JSON through the project's YAML parser, using non-fatal EXPECTs so
// the calling test keeps going; it returns null JSON when parsing fails, and whatever Decode
// produced when decoding fails.
nlohmann::json decode(const std::string& text) {
  auto doc = yaml::Parse(text);
  EXPECT_TRUE(doc) << text;
  // Without this return a failed parse would dereference an empty result.
  if (!doc) return {};
  nlohmann::json j;
  auto st = yaml::Decode(*doc, &j);
  EXPECT_TRUE(st) << text;
  return j;
}

// As compose files are written, with one addition: a named volume is declared
// with its name too, since podman-compose 1.0.3 would otherwise put the
// project's name in front of it and mount a new, empty volume.
TEST(FromRunArgs, WritesTheDocumentAsComposeFilesAreWritten) {
  // There is no --restart, so "unless-stopped" is written. The "-d" flag adds no note, and the
  // service name "httpd" is the image's last path element with the tag cut off. TZ moves into the
  // environment text, and the document refers to it as ${TZ}.
  auto got = FromRunArgs({"podman", "run", "-d", "--name", "web", "-p", "8080:80", "-e",
                          "TZ=Europe/Paris", "-v", "data:/data", "example/httpd:2.4"});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Service, "httpd");
  EXPECT_TRUE(got->Notes.empty());
  EXPECT_EQ(got->Env, "TZ=Europe/Paris\n");
  // The whole document is compared exactly, so any change in key order, indentation or quoting
  // fails here.
  EXPECT_EQ(got->Compose,
            "services:\n"
            "  httpd:\n"
            "    image: example/httpd:2.4\n"
            "    container_name: web\n"
            "    restart: unless-stopped\n"
            "    environment:\n"
            "      - TZ=${TZ}\n"
            "    volumes:\n"
            "      - \"data:/data\"\n"
            "    ports:\n"
            "      - \"8080:80\"\n"
            "\n"
            "volumes:\n"
            "  data:\n"
            "    external: true\n"
            "    name: data\n");
}

// The list starts with options and has no podman prefix. Everything after the image ("run", "-x")
// becomes the command.
TEST(FromRunArgs, EveryRowOfTheWritingOrder) {
  auto got = FromRunArgs({"--name",
                          "box",
                          "-h",
                          "host",
                          "--restart",
                          "always",
                          "-u",
                          "1000:1000",
                          "--privileged",
                          "--mac-address",
                          "02:00:00:00:00:01",
                          "-e",
                          "A=1",
                          "-e",
                          "PUID=7",
                          "-v",
                          "/srv:/srv",
                          "-p",
                          "53:53/udp",
                          "--device",
                          "/dev/dri",
                          "--cap-add",
                          "NET_ADMIN",
                          "--dns",
                          "1.1.1.1",
                          "--annotation",
                          "z=2",
                          "--annotation",
                          "a",
                          "-l",
                          "k=v",
                          "--network",
                          "lan",
                          "--ip",
                          "10.1.2.3",
                          "img",
                          "run",
                          "-x"});
  ASSERT_TRUE(got) << got.error().message();
  // The well-known PUID is listed before "A=1", which was given first. Annotations come out sorted
  // (a before z), and "a" without "=" gets an empty value. "--ip" attaches to the named network,
  // which is also declared external at the top level.
  EXPECT_EQ(got->Compose,
            "services:\n"
            "  img:\n"
            "    image: img\n"
            "    container_name: box\n"
            "    hostname: host\n"
            "    restart: always\n"
            "    user: \"1000:1000\"\n"
            "    privileged: true\n"
            "    mac_address: 02:00:00:00:00:01\n"
            "    command: [\"run\", \"-x\"]\n"
            "    environment:\n"
            "      - PUID=${PUID}\n"
            "      - \"A=1\"\n"
            "    volumes:\n"
            "      - \"/srv:/srv\"\n"
            "    ports:\n"
            "      - \"53:53/udp\"\n"
            "    devices:\n"
            "      - \"/dev/dri\"\n"
            "    cap_add:\n"
            "      - NET_ADMIN\n"
            "    dns:\n"
            "      - 1.1.1.1\n"
            "    annotations:\n"
            "      a: \"\"\n"
            "      z: \"2\"\n"
            "    labels:\n"
            "      k: \"v\"\n"
            "    networks:\n"
            "      lan:\n"
            "        ipv4_address: 10.1.2.3\n"
            "\n"
            "networks:\n"
            "  lan:\n"
            "    external: true\n");
  // Only the well-known PUID reaches the environment text; "A=1" stays literal in the document. No
  // TZ line is added here.
  EXPECT_EQ(got->Env, "PUID=7\n");
}

// An empty service marks a row that must fail with "no image in run arguments"; the rest of the
// row is then unused.
struct Row {
  const char* what;
  Args args;
  std::string service;
  Notes notes;
  std::string env;                 // "" = "TZ=UTC\n"
  std::vector<std::string> has;    // lines the compose text holds
  std::vector<std::string> lacks;  // texts it does not hold
};

TEST(FromRunArgs, ArgumentRows) {
  // A few traces. "-it alpine sh": the unknown flag takes the next argument as its value, so "sh"
  // is the image. "-it --name x": a following option is not taken, so the note is just "dropped
  // -it". "--rootfs" takes no value, so "/srv/root" is the image and the service is "root".
  // "-p=8080:80" is not split at "=", so it eats "alpine" and no image remains. "TZ=A" then "TZ=B"
  // leaves B, and PGID's line comes before TZ's although TZ was given first.
  const Row rows[] = {
      {"container create",
       {"podman", "container", "create", "--name", "x", "alpine"},
       "alpine",
       {},
       "",
       {"    container_name: x\n"},
       {}},
      {"full path to podman", {"/usr/local/bin/podman", "run", "alpine"}, "alpine", {}, "", {}, {}},
      {"options first", {"--name", "x", "alpine"}, "alpine", {}, "", {"container_name: x"}, {}},
      {"unlisted flag eats the image",
       {"-it", "alpine", "sh"},
       "sh",
       {"dropped -it alpine"},
       "",
       {"    image: sh\n"},
       {"command"}},
      {"unlisted flag before an option",
       {"-it", "--name", "x", "alpine"},
       "alpine",
       {"dropped -it"},
       "",
       {"    image: alpine\n"},
       {}},
      {"attached unlisted value",
       {"--pull=always", "alpine"},
       "alpine",
       {"dropped --pull=always"},
       "",
       {},
       {}},
      {"unlisted value apart",
       {"--pull", "always", "alpine"},
       "alpine",
       {"dropped --pull always"},
       "",
       {},
       {}},
      {"dropped flag keeps the next",
       {"--rootfs", "/srv/root", "alpine"},
       "root",
       {"dropped --rootfs"},
       "",
       {"    image: /srv/root\n", "    command: [\"alpine\"]\n"},
       {}},
      {"all after the image is command",
       {"alpine", "-e", "X=1"},
       "alpine",
       {},
       "",
       {"    command: [\"-e\", \"X=1\"]\n"},
       {"environment"}},
      {"name last: no image", {"--name", "a", "--name"}, "", {}, "", {}, {}},
      {"TZ without value",
       {"-e", "TZ", "alpine"},
       "alpine",
       {},
       "TZ=\n",
       {"      - TZ=${TZ}\n"},
       {}},
      {"other variable without value",
       {"-e", "FOO", "alpine"},
       "alpine",
       {},
       "",
       {"      - \"FOO\"\n"},
       {}},
      {"restart no",
       {"--restart", "no", "alpine"},
       "alpine",
       {},
       "",
       {"    restart: \"no\"\n"},
       {}},
      {"named network with address",
       {"--network", "mynet", "--ip", "10.1.2.3", "alpine"},
       "alpine",
       {},
       "",
       {"    networks:\n      mynet:\n        ipv4_address: 10.1.2.3\n",
        "\nnetworks:\n  mynet:\n    external: true\n"},
       {}},
      {"named network alone",
       {"--net=mynet", "alpine"},
       "alpine",
       {},
       "",
       {"    networks:\n      mynet:\n\nnetworks:\n"},
       {"ipv4_address"}},
      {"bridge drops the address",
       {"--network", "bridge", "--ip", "10.1.2.3", "alpine"},
       "alpine",
       {},
       "",
       {},
       {"networks", "10.1.2.3", "network_mode"}},
      {"host mode",
       {"--network=host", "alpine"},
       "alpine",
       {},
       "",
       {"    network_mode: host\n"},
       {"networks"}},
      {"container mode",
       {"--network", "container:db", "alpine"},
       "alpine",
       {},
       "",
       {"    network_mode: container:db\n"},
       {}},
      {"no named volumes",
       {"-v", "./data:/data", "-v", "~/data:/data", "-v", "${X}:/data", "-v", "/srv:/srv", "-v",
        "/anon", "alpine"},
       "alpine",
       {},
       "",
       {},
       {"\nvolumes:"}},
      {"named volume once",
       {"-v", "data:/data:ro", "-v", "data:/other", "alpine"},
       "alpine",
       {},
       "",
       {"\nvolumes:\n  data:\n    external: true\n    name: data\n"},
       {}},
      {"empty tag name", {"repo/:tag"}, "app", {}, "", {}, {}},
      {"digest and tag", {"ghcr.io/x/web-ui:2.1@sha256:ab"}, "web-ui", {}, "", {}, {}},
      {"ignored and dropped flags",
       {"-d", "--rm", "-P", "--read-only", "alpine"},
       "alpine",
       {"dropped -P", "dropped --read-only"},
       "",
       {},
       {}},
      {"single-dash never split",
       {"-p=8080:80", "alpine"},
       "",
       {"dropped -p=8080:80 alpine"},
       "",
       {},
       {}},
      {"later well-known wins",
       {"-e", "TZ=A", "-e", "TZ=B", "-e", "PGID=5", "alpine"},
       "alpine",
       {},
       "PGID=5\nTZ=B\n",
       {"      - PGID=${PGID}\n      - TZ=${TZ}\n"},
       {}},
      {"empty argument is no image", {"", "alpine"}, "alpine", {}, "", {"image: alpine"}, {}},
  };
  // SCOPED_TRACE puts the row's description on any failure inside this iteration.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto got = FromRunArgs(row.args);
    // ASSERT_FALSE inside the loop ends the whole test at the first row that fails, not just that
    // row.
    if (row.service.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "no image in run arguments");
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Service, row.service);
    EXPECT_EQ(got->Notes, row.notes);
    // Rows with no well-known variable expect "TZ=UTC\n"; "TZ" given without a value gives "TZ=\n"
    // instead.
    EXPECT_EQ(got->Env, row.env.empty() ? "TZ=UTC\n" : row.env);
    // These are substring checks, so a row pins only the lines it names, not the whole document.
    for (const auto& h : row.has)
      EXPECT_NE(got->Compose.find(h), std::string::npos) << h << "\n" << got->Compose;
    for (const auto& l : row.lacks)
      EXPECT_EQ(got->Compose.find(l), std::string::npos) << l << "\n" << got->Compose;
    // Every output must also parse back as YAML; decode reports a failure itself.
    decode(got->Compose);
  }
}

// A "podman" prefix with any subcommand other than run or create is refused, and the message
// repeats the arguments joined by spaces. "podman run -d" passes the prefix check but has no
// image. An empty list reaches the image check.
TEST(FromRunArgs, RefusesWhatIsNoRunLine) {
  const std::pair<Args, std::string> rows[] = {
      {{"podman", "exec", "x", "sh"}, "not a podman run or create line: podman exec x sh"},
      {{"podman"}, "not a podman run or create line: podman"},
      {{"podman", "container"}, "not a podman run or create line: podman container"},
      {{"podman", "run", "-d"}, "no image in run arguments"},
      {{}, "no image in run arguments"},
  };
  for (const auto& [args, msg] : rows) {
    auto got = FromRunArgs(args);
    ASSERT_FALSE(got) << msg;
    EXPECT_EQ(got.error().message(), msg);
  }
}

// Values that look like YAML structure, compose variables or flow syntax stay
// exactly the values given once the text is read back.
TEST(FromRunArgs, HostileValuesStayValues) {
  // Each value imitates YAML structure, a comment, an anchor or alias, a flow collection, a
  // compose variable or a shell substitution. The image "img:1$x" still names the service "img"
  // because the tag is cut off.
  auto got = FromRunArgs({"--name",
                          "web\nprivileged: true",
                          "-h",
                          "h: x #c",
                          "-u",
                          "a\"b\\",
                          "-l",
                          "x: y=v: w",
                          "-l",
                          "p#q=[1]",
                          "--annotation",
                          "{a}=b\nc",
                          "-e",
                          "PASS=a$b${HOME}",
                          "-e",
                          "TZ=UTC\nEVIL=1",
                          "-v",
                          "data: x:/d",
                          "-p",
                          "80:80\n    privileged: true",
                          "--cap-add",
                          "- ALL",
                          "--dns",
                          "&anchor",
                          "--mac-address",
                          "*alias",
                          "--network",
                          "net: {x}",
                          "--ip",
                          "1.2.3.4 # c",
                          "--restart",
                          "always\nprivileged: true",
                          "img:1$x",
                          "[a]",
                          "b, c",
                          "{d}",
                          "$(id)"});
  ASSERT_TRUE(got) << got.error().message();
  auto j = decode(got->Compose);
  ASSERT_TRUE(j.contains("services")) << got->Compose;
  ASSERT_EQ(j["services"].size(), 1u);
  const auto& s = j["services"]["img"];
  // None of the injected "privileged: true" lines may turn into a key.
  EXPECT_FALSE(s.contains("privileged")) << got->Compose;
  EXPECT_EQ(s["container_name"], "web\nprivileged: true");
  EXPECT_EQ(s["hostname"], "h: x #c");
  EXPECT_EQ(s["user"], "a\"b\\");
  EXPECT_EQ(s["restart"], "always\nprivileged: true");
  // The raw value holds "$$" because "$" is doubled in everything written, command arguments
  // included.
  EXPECT_EQ(s["image"], "img:1$$x");
  EXPECT_EQ(s["labels"]["x: y"], "v: w");
  EXPECT_EQ(s["labels"]["p#q"], "[1]");
  EXPECT_EQ(s["annotations"]["{a}"], "b\nc");
  // PASS is not well-known, so it stays literal with its dollars doubled. TZ with a line break
  // also stays in the list rather than moving to the environment text. Entries keep argument
  // order.
  EXPECT_EQ(s["environment"], nlohmann::json::array({"PASS=a$$b$${HOME}", "TZ=UTC\nEVIL=1"}));
  EXPECT_EQ(s["volumes"], nlohmann::json::array({"data: x:/d"}));
  EXPECT_EQ(s["ports"], nlohmann::json::array({"80:80\n    privileged: true"}));
  EXPECT_EQ(s["cap_add"], nlohmann::json::array({"- ALL"}));
  EXPECT_EQ(s["dns"], nlohmann::json::array({"&anchor"}));
  EXPECT_EQ(s["mac_address"], "*alias");
  EXPECT_EQ(s["networks"]["net: {x}"]["ipv4_address"], "1.2.3.4 # c");
  EXPECT_EQ(s["command"], nlohmann::json::array({"[a]", "b, c", "{d}", "$$(id)"}));
  // The network name is read back as a top-level external network too.
  EXPECT_TRUE(j["networks"]["net: {x}"]["external"].get<bool>());
  // A line break in a well-known value would add a line to the environment text.
  EXPECT_EQ(got->Env, "TZ=UTC\n");
}

// Keys holding a line break or tab are refused with kInvalid, even though the same characters in
// values are written quoted (see the test above). This covers label and annotation keys and
// network names.
TEST(FromRunArgs, RefusesKeysWithControlCharacters) {
  const Args rows[] = {
      {"-l", "a\nprivileged=true", "img"},
      {"--annotation", "a\tb=c", "img"},
      {"--network", "n\nx", "img"},
  };
  for (const auto& args : rows) {
    auto got = FromRunArgs(args);
    // args[1] is the argument holding the bad key.
    ASSERT_FALSE(got) << args[1];
    EXPECT_TRUE(got.error().Is(ErrorKind::kInvalid));
    EXPECT_NE(got.error().message().find("control character"), std::string::npos);
  }
}

// The registry port in "localhost:5000/…" is not taken for a tag, since only the last path element
// is looked at. "@sha256:ab" leaves nothing, so it gives "app". An empty image gives "." rather
// than "app", and case is kept.
TEST(ServiceName, Table) {
  const std::pair<const char*, const char*> rows[] = {
      {"nginx", "nginx"},
      {"nginx:1.27", "nginx"},
      {"ghcr.io/acme/web-ui:2.1@sha256:abcd", "web-ui"},
      {"localhost:5000/team/app", "app"},
      {"repo/:tag", "app"},
      {"repo/app/", "app"},
      {"@sha256:ab", "app"},
      {"", "."},
      {"Mixed_Case", "Mixed_Case"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(ServiceName(in), want) << in;
}

// An empty list gives an empty string. Quotes are escaped with a backslash and a line break is
// written as "\n", so the item stays on one line.
TEST(QuoteList, QuotesEachAndJoins) {
  EXPECT_EQ(quoteList({}), "");
  EXPECT_EQ(quoteList({"a"}), "\"a\"");
  EXPECT_EQ(quoteList({"sh", "-c", "echo \"hi\"\n"}), R"("sh", "-c", "echo \"hi\"\n")");
}

// Trace: "data" is kept. "./x", "~/y", "${V}" and "a.b" are refused for their first character
// class. "/srv" holds "/". "anon" has no ":". ":/empty" has an empty name. "data:/other" repeats.
// "cache" is kept.
TEST(NamedVolumes, Table) {
  EXPECT_EQ(namedVolumes({"data:/data:ro", "./x:/x", "~/y:/y", "${V}:/v", "/srv:/srv", "anon",
                          ":/empty", "data:/other", "cache:/c", "a.b:/d"}),
            (std::vector<std::string>{"data", "cache"}));
}

}  // namespace
}  // namespace quorl::compose

namespace quorl::compose {
// Declared in the named namespace, outside the anonymous one, so it refers to the function defined
// in adopt_fuzz.cpp.
void CheckRunArgs(std::string_view input);

namespace {

// Mutates a few run lines (byte flips, insertions, cuts) with a fixed seed and
// feeds every variant to the fuzz check.
TEST(RunArgsFuzz, MutatedRunLinesKeepTheirShape) {
  using namespace std::string_literals;
  const std::string seeds[] = {
      "podman\0run\0-d\0--name\0web\0-p\0008080:80\0-e\0TZ=UTC\0-v\0data:/data\0nginx:1\0sh"s,
      "--label\0a: b=c\0-h\0x #y\0--network\0n: {m}\0--ip\0001.2.3.4\0img\0[a]"s,
      "--annotation\0k=v\0-u\0a\"b\0--restart=no\0--cap-add\0- ALL\0img"s,
  };
  // YAML and shell punctuation, whitespace and a few letters, so mutations produce structure-like
  // values.
  const std::string alphabet = "-=: #{}[],&*!|>'\"%@`$\n\tabPv";
  // A fixed seed makes every run try the same variants, so a failure reproduces.
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  // This is xorshift64 with shifts 13, 7 and 17. The state must not be zero, or it would stay
  // zero.
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (const auto& seed : seeds) {
    // 1500 rounds for each of the three seeds give 4500 variants.
    for (int round = 0; round < 1500; round++) {
      std::string s = seed;
      // Each variant gets one to four edits.
      int edits = 1 + static_cast<int>(next() % 4);
      for (int e = 0; e < edits; e++) {
        // A NUL byte separates arguments.
        char c = next() % 8 == 0 ? '\0' : alphabet[next() % alphabet.size()];
        // The position is in [0, size), so an insertion lands before an existing byte.
        std::size_t at = s.empty() ? 0 : next() % s.size();
        switch (next() % 3) {
          case 0:
            if (!s.empty()) s[at] = c;
            break;
          case 1:
            s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), c);
            break;
          default:
            // Cuts of one to three bytes. std::string::erase clamps the count to the bytes left,
            // so a cut near the end does not throw.
            if (!s.empty()) s.erase(at, 1 + next() % 3);
            break;
        }
      }
      // A violated shape calls std::abort, which stops the whole test binary rather than reporting
      // a gtest failure.
      CheckRunArgs(s);
    }
  }
}

}  // namespace
}  // namespace quorl::compose
