// Network attachment readers: naming, order and pin rules, own networks.
#include "compose/networks.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quorl::compose {
namespace {

// Service, IP6 and Iface stay empty, so == against read attachments also checks that the readers
// left them empty.
Attachment att(std::string network, std::string ip = "", std::string mac = "", bool own = false) {
  Attachment a;
  a.Network = std::move(network);
  a.IP = std::move(ip);
  a.MAC = std::move(mac);
  a.Own = own;
  return a;
}

// web's default becomes bridge; db is missing because it has no networks; api's lan0 is external
// so not own, while its null backend entry is own and unpinned.
TEST(ServiceAttachments, ShortAndLongForms) {
  constexpr std::string_view good = R"(services:
  web:
    networks: [default, lan0]
  api:
    networks:
      lan0:
        ipv4_address: 192.168.1.50
        ipv6_address: fd00::50
        mac_address: 02:1a:2b:3c:4d:5e
      backend:
  db:
    image: x
networks:
  backend: {}
  lan0:
    external: true
)";
  auto got = ServiceAttachments(good);
  ASSERT_EQ(got.size(), 2u);
  ASSERT_EQ(got["web"].size(), 2u);
  EXPECT_EQ(got["web"][0].Network, "bridge");
  EXPECT_EQ(got["web"][1].Network, "lan0");
  EXPECT_EQ(got["web"][1].Service, "web");
  ASSERT_EQ(got["api"].size(), 2u);
  EXPECT_EQ(got["api"][0].IP, "192.168.1.50");
  EXPECT_EQ(got["api"][0].IP6, "fd00::50");
  EXPECT_EQ(got["api"][0].MAC, "02:1a:2b:3c:4d:5e");
  EXPECT_FALSE(got["api"][0].Own);
  EXPECT_EQ(got["api"][1].Network, "backend");
  EXPECT_TRUE(got["api"][1].Own);
  EXPECT_FALSE(got["api"][1].Pinned());
}

TEST(AttachedNetworks, OrderAndPinRules) {
  struct Case {
    std::string name;
    std::string compose;
    std::optional<std::vector<Attachment>> want;
  } cases[] = {
      {"one service pinned with service-level MAC",
       "services:\n  web:\n    networks: {lan0: {ipv4_address: 192.168.1.50}}\n    mac_address: "
       "02:1a:2b:3c:4d:5e\n",
       std::vector<Attachment>{att("lan0", "192.168.1.50", "02:1a:2b:3c:4d:5e")}},
      {"order matters", "services:\n  a: {networks: [lan0, lan1]}\n  b: {networks: [lan1, lan0]}\n",
       std::nullopt},
      {"same names, no pins, own marked",
       "services:\n  a: {networks: [lan0, back]}\n  b: {networks: [lan0, back]}\nnetworks:\n  "
       "back: {}\n  lan0: {external: true}\n",
       std::vector<Attachment>{att("lan0"), att("back", "", "", true)}},
      {"two pinned services give names only",
       "services:\n  a: {networks: {lan0: {ipv4_address: 10.0.0.2}}}\n  b: {networks: {lan0: "
       "{ipv4_address: 10.0.0.3}}}\nnetworks:\n  lan0: {external: false}\n",
       std::vector<Attachment>{att("lan0")}},
      {"one of two pinned",
       "services:\n  a: {networks: [lan0]}\n  b: {networks: {lan0: {ipv4_address: 10.0.0.3}}}\n",
       std::vector<Attachment>{att("lan0", "10.0.0.3")}},
      {"network_mode makes it absent",
       "services:\n  a: {networks: [lan0]}\n  b: {network_mode: host}\n", std::nullopt},
      {"alias service makes it absent", "services:\n  a: &a {networks: [lan0]}\n  b: *a\n",
       std::nullopt},
      {"no networks", "services:\n  a: {image: x}\n", std::nullopt},
      {"default is bridge", "services:\n  a: {networks: [default]}\n",
       std::vector<Attachment>{att("bridge")}},
      {"not yaml", "services: [", std::nullopt},
  };
  for (const auto& c : cases) {
    // The case name is printed on a failure, to show which row failed.
    EXPECT_EQ(AttachedNetworks(c.compose), c.want) << c.name;
  }
  // One pinned service: its first network and IPv4 address.
  EXPECT_EQ(AttachedNetwork("services:\n  a: {networks: {lan0: {ipv4_address: 10.0.0.3}}}\n"),
            (std::pair<std::string, std::string>{"lan0", "10.0.0.3"}));
  EXPECT_EQ(AttachedNetwork("services: {}\n"), (std::pair<std::string, std::string>{"", ""}));
}

// default is never own; `external: false`, the quoted "false" and a null value are own; true and a
// name mapping are external. The order is the document's.
TEST(OwnNetworks, ExternalVariants) {
  constexpr std::string_view text = R"(services:
  a: {image: x}
networks:
  default: {}
  mine: {}
  notext: {external: false}
  ext: {external: true}
  named: {external: {name: x}}
  bare:
  quoted: {external: "false"}
)";
  EXPECT_EQ(OwnNetworks(text), (std::vector<std::string>{"mine", "notext", "bare", "quoted"}));
  // Unreadable text gives an empty list, not an error.
  EXPECT_TRUE(OwnNetworks("nope: [").empty());
}

// Expected text: keys keep their quoting, so "8080" stays a string; db's list is untouched; the
// anchored base and its alias copy are both written out in full, with the anchors gone.
TEST(NetworksAsNames, MappingsBecomeNameLists) {
  constexpr std::string_view text = R"(# head
services:
  app:
    image: x
    networks:
      editnet:
        ipv4_address: 172.31.1.10
        aliases: [web]
      "8080": {}
  db:
    image: y
    networks: [editnet]
  base: &base
    image: z
    networks: &nets
      editnet: {ipv4_address: 172.31.1.11}
  copy: *base
networks:
  editnet: {external: true}
  "8080":
)";
  // Services sharing an anchor are each written out.
  EXPECT_EQ(NetworksAsNames(text), R"(# head
services:
  app:
    image: x
    networks:
      - editnet
      - "8080"
  db:
    image: y
    networks: [editnet]
  base:
    image: z
    networks:
      - editnet
  copy:
    image: z
    networks:
      - editnet
networks:
  editnet: {external: true}
  "8080":
)");
  // Nothing to change, or nothing to read.
  EXPECT_EQ(NetworksAsNames("services:\n  a:\n    networks: [x]\n"), std::nullopt);
  EXPECT_EQ(NetworksAsNames("services: {}\n"), std::nullopt);
  EXPECT_EQ(NetworksAsNames("nope: ["), std::nullopt);
}

// a's stash has only a bare bridge and the own network back, so its list is empty and b's lan0
// with its pin is returned.
TEST(StashedNetworks, SkipsBareBridgeAndOwn) {
  constexpr std::string_view text = R"(services:
  a:
    network_mode: host
    x-quorl-networks:
      bridge:
        aliases: [a]
      back: {}
  b:
    network_mode: host
    x-quorl-networks:
      bridge:
        aliases: [b]
      lan0:
        ipv4_address: 10.0.0.9
networks:
  back: {}
)";
  auto got = StashedNetworks(text);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::vector<Attachment>{att("lan0", "10.0.0.9")}));
  // No stash anywhere gives nullopt.
  EXPECT_FALSE(StashedNetworks("services:\n  a: {image: x}\n").has_value());
}

TEST(NetworkMode, AllOrNothing) {
  struct Case {
    std::string compose;
    std::string mode;
    // noNamed is true only for host mode with more than one service.
    bool noNamed;
  } cases[] = {
      {"services:\n  a: {network_mode: host}\n", "host", false},
      {"services:\n  a: {network_mode: host}\n  b: {network_mode: host}\n", "host", true},
      {"services:\n  a: {network_mode: none}\n  b: {network_mode: none}\n", "none", false},
      {"services:\n  a: {network_mode: host}\n  b: {network_mode: none}\n", "", false},
      {"services:\n  a: {network_mode: host}\n  b: {image: x}\n", "", false},
      {"services:\n  a: {network_mode: 'service:b'}\n", "", false},
      {"services: {}\n", "", false},
      {"[", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NetworkMode(c.compose), c.mode) << c.compose;
    EXPECT_EQ(NoNamedNetworks(c.compose), c.noNamed) << c.compose;
  }
}

TEST(Attachment, JsonAndBuiltIn) {
  Attachment a = att("lan0", "10.0.0.2");
  a.Service = "web";
  // Sorted keys, empty fields absent; parsing fills MAC and Own; "default" is not built in,
  // because BuiltIn takes system naming.
  EXPECT_EQ(nlohmann::json(a).dump(), R"({"ip":"10.0.0.2","network":"lan0","service":"web"})");
  EXPECT_EQ(nlohmann::json(att("bridge")).dump(), R"({"network":"bridge"})");
  EXPECT_EQ(nlohmann::json::parse(R"({"network":"lan0","mac":"02:00:00:00:00:01","own":true})")
                .get<Attachment>(),
            att("lan0", "", "02:00:00:00:00:01", true));
  for (std::string n : {"", "bridge", "none", "host"}) EXPECT_TRUE(BuiltIn(n)) << n;
  EXPECT_FALSE(BuiltIn("lan0"));
  EXPECT_FALSE(BuiltIn("default"));
}

}  // namespace
}  // namespace quorl::compose
