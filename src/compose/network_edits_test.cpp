// Network edits: the mover through its callers, injection, pins, modes,
// detaching and the ports set aside meanwhile.
#include "compose/network_edits.h"

#include <gtest/gtest.h>

#include "compose/services.h"
#include "compose/testutil.h"
#include "yaml/parser.h"

namespace quorl::compose {
namespace {

using testutil::At;
using testutil::HasLine;
using testutil::Items;
using testutil::Keys;
using testutil::TextAt;
using V = std::vector<std::string>;

// Builds an Attachment from positional strings. An empty service makes an all-services request,
// and an empty ip, mac or ip6 means no pin of that kind, which is how the rows below say "no pin".
Attachment on(std::string network, std::string service = "", std::string ip = "",
              std::string mac = "", std::string ip6 = "") {
  Attachment a;
  a.Network = std::move(network);
  a.Service = std::move(service);
  a.IP = std::move(ip);
  a.MAC = std::move(mac);
  a.IP6 = std::move(ip6);
  return a;
}

// Unwraps a Result. A failure is recorded as a non-fatal expectation carrying the error's message,
// and an empty string comes back so the test keeps running and fails again on its later checks
// instead of crashing.
std::string must(Result<std::string> r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : std::string();
}

// Only web publishes a port, so web is the one service that can take an unscoped pin. The leading
// "# two services" and the trailing "# public" let tests check that comments survive an edit.
constexpr std::string_view kTwo = R"(# two services
services:
  web:
    image: nginx
    ports:
      - 8080:80 # public
  db:
    image: postgres
)";

// One unscoped attachment with an IPv4 pin. The pin goes to web because it publishes ports, db
// joins lan0 without a pin, lan0 is declared external, and web's ports are set aside with their
// comment.
TEST(InjectNetworks, PinsGoToThePublishingService) {
  std::string out = must(InjectNetworks(kTwo, {on("lan0", "", "192.168.1.50")}));
  EXPECT_EQ(Keys(out, {"services", "web", "networks"}), (V{"lan0"}));
  EXPECT_EQ(TextAt(out, {"services", "web", "networks", "lan0", "ipv4_address"}), "192.168.1.50");
  EXPECT_EQ(Items(out, {"services", "db", "networks"}), (V{"lan0"}));
  EXPECT_EQ(TextAt(out, {"networks", "lan0", "external"}), "true");
  // TextAt would read "true" from a quoted or flow value too; HasLine checks that the literal line
  // "external: true" is in the text.
  EXPECT_TRUE(HasLine(out, "external: true")) << out;
  // The ports key is removed outright rather than left as an empty list.
  EXPECT_FALSE(At(out, {"services", "web", "ports"}));
  EXPECT_EQ(Items(out, {"services", "web", "x-quorl-published"}), (V{"8080:80"}));
  EXPECT_TRUE(HasLine(out, "- 8080:80 # public")) << out;
  EXPECT_EQ(TextAt(out, {"services", "web", "hostname"}), "web");
  // The service's own name mapped to 0.0.0.0. A later test shows this entry is not added when
  // extra_hosts already has entries, and that it is removed when the service returns to the
  // default network.
  EXPECT_EQ(Items(out, {"services", "web", "extra_hosts"}), (V{"web:0.0.0.0"}));
  EXPECT_TRUE(HasLine(out, "# two services"));
  // The ports are still known to the services model, as set aside.
  auto services = ParseServices(out);
  ASSERT_EQ(services.size(), 2u);
  EXPECT_TRUE(services[0].Ports.empty());
  EXPECT_EQ(services[0].Stashed, (std::vector<PortMap>{{8080, 80, "tcp"}}));
}

// Every row must fail with exactly the given message. The "bad MAC before parse" row pairs a bad
// MAC with text that is not valid YAML, so getting the MAC message proves pins are checked before
// any parsing. The "two publishers" row shows an unscoped pin is refused when two services both
// publish.
TEST(InjectNetworks, Rows) {
  struct Case {
    std::string name, compose;
    std::vector<Attachment> request;
    std::string err;
  } cases[] = {
      {"empty", std::string(kTwo), {}, "at least one network is required"},
      {"no name", std::string(kTwo), {on("")}, "network name is required"},
      {"twice", std::string(kTwo), {on("lan0"), on("lan0")}, "network \"lan0\" is listed twice"},
      {"twice scoped",
       std::string(kTwo),
       {on("lan0", "web"), on("lan0", "web")},
       "web is on network \"lan0\" twice"},
      {"twice scoped through an all-services entry",
       std::string(kTwo),
       {on("lan0", "web"), on("lan0")},
       "web is on network \"lan0\" twice"},
      {"bad MAC before parse",
       "not: [yaml",
       {on("lan0", "", "", "02:1a:2b:3c:4d")},
       "invalid MAC address \"02:1a:2b:3c:4d\": want six hex pairs like 02:1a:2b:3c:4d:5e"},
      {"bad IPv4",
       std::string(kTwo),
       {on("lan0", "", "192.168.1.300")},
       "invalid IPv4 address \"192.168.1.300\": want four numbers like 192.168.1.50"},
      {"IPv4 with a port",
       std::string(kTwo),
       {on("lan0", "", "10.0.0.1:80")},
       "invalid IPv4 address \"10.0.0.1:80\": want four numbers like 192.168.1.50"},
      {"bad IPv6",
       std::string(kTwo),
       {on("lan0", "", "", "", "fd00::zz")},
       "invalid IPv6 address \"fd00::zz\": want an address like fd00::50"},
      {"two publishers",
       "services:\n  a: {ports: [\"80:80\"]}\n  b: {ports: [\"81:81\"]}\n",
       {on("lan0", "", "10.0.0.2")},
       "this stack has 2 services and 2 of them publish ports, so there is no single service to "
       "pin an address or MAC to -- attach without pinning either, or set "
       "ipv4_address/ipv6_address/mac_address yourself"},
      {"no services", "services: {}\n", {on("lan0")}, "compose has no services"},
      {"not a mapping", "[]\n", {on("lan0")}, "compose is not a YAML mapping"},
      {"service not a mapping",
       "services:\n  a: x\n",
       {on("lan0")},
       "service \"a\" is not a mapping"},
      {"shared mode",
       "services:\n  a: {image: x}\n  b: {network_mode: \"service:a\"}\n",
       {on("lan0")},
       "service \"b\" uses network_mode: service:a, which quorl does not know how to move onto a "
       "network"},
  };
  // ASSERT ends the test at the first row that unexpectedly succeeds, so error() is never called
  // on a Result that holds a value.
  for (const auto& c : cases) {
    auto out = InjectNetworks(c.compose, c.request);
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_EQ(out.error().message(), c.err) << c.name;
  }
}

TEST(InjectNetworks, AcceptedPins) {
  // One service takes the pins whether it publishes or not; a dashed MAC in
  // capitals is accepted; all-digit pairs are quoted so YAML 1.1 reads a string.
  std::string one = must(InjectNetworks("services:\n  db:\n    image: pg\n",
                                        {on("lan0", "", "10.0.0.5", "02-1A-2B-3C-4D-5E")}));
  // The MAC is kept as written, with dashes and capitals, not rewritten into colon form.
  EXPECT_EQ(TextAt(one, {"services", "db", "networks", "lan0", "mac_address"}),
            "02-1A-2B-3C-4D-5E");
  // Every pair here is digits only.
  std::string digits = must(InjectNetworks("services:\n  db:\n    image: pg\n",
                                           {on("lan0", "", "", "12:34:56:17:22:33")}));
  // The bare, unquoted line must be absent, which means the value was written quoted.
  EXPECT_FALSE(HasLine(digits, "mac_address: 12:34:56:17:22:33")) << digits;
  // Read back through the parser, the quoted value is the same text.
  EXPECT_EQ(TextAt(digits, {"services", "db", "networks", "lan0", "mac_address"}),
            "12:34:56:17:22:33");
  // A scoped request may pin IPv6 on web, and the pin lands under ipv6_address.
  std::string v6 = must(InjectNetworks(kTwo, {on("lan0", "web", "", "", "fd00::50")}));
  EXPECT_EQ(TextAt(v6, {"services", "web", "networks", "lan0", "ipv6_address"}), "fd00::50");
}

// "bridge" in a request becomes compose's "default" network, declared as "default: {}". Networks
// appear in request order, both on the service and at the top level.
TEST(InjectNetworks, BridgeAndOwnNetworks) {
  std::string out = must(InjectNetworks(kTwo, {on("bridge"), on("lan0")}));
  EXPECT_EQ(Items(out, {"services", "web", "networks"}), (V{"default", "lan0"}));
  EXPECT_TRUE(HasLine(out, "default: {}")) << out;
  EXPECT_EQ(Keys(out, {"networks"}), (V{"default", "lan0"}));

  // Both services are already on a network the document defines itself.
  constexpr std::string_view own = R"(services:
  web:
    networks: [backend]
  db:
    networks: [backend]
networks:
  backend:
    driver: bridge
)";
  // The injected network goes before the service's existing one, while at the top level lan0 is
  // appended after backend and backend's own definition keeps only its driver.
  std::string moved = must(InjectNetworks(own, {on("lan0")}));
  EXPECT_EQ(Items(moved, {"services", "web", "networks"}), (V{"lan0", "backend"}));
  EXPECT_EQ(Keys(moved, {"networks"}), (V{"backend", "lan0"}));
  EXPECT_EQ(Keys(moved, {"networks", "backend"}), (V{"driver"}));
  // Requesting a network the document already defines reuses that definition instead of adding
  // another one.
  std::string again = must(InjectNetworks(own, {on("backend")}));
  EXPECT_EQ(Keys(again, {"networks"}), (V{"backend"}));  // not declared twice
}

// A scoped request changes only the named service: db keeps nothing but its image, with no
// networks, hostname or extra_hosts added.
TEST(InjectNetworks, ScopedLeavesOthersUntouched) {
  std::string out = must(InjectNetworks(kTwo, {on("lan0", "web", "10.0.0.7")}));
  EXPECT_EQ(TextAt(out, {"services", "web", "networks", "lan0", "ipv4_address"}), "10.0.0.7");
  EXPECT_EQ(Keys(out, {"services", "db"}), (V{"image"}));
}

// Full round trip. Injection sets web's aliases on the default network aside under the "bridge"
// key of x-quorl-networks, sets aside both ports in order and leaves the existing extra_hosts
// alone. Detaching then restores all of it.
TEST(Mover, RoundTripKeepsPortsAndAliases) {
  constexpr std::string_view text = R"(services:
  web:
    image: nginx
    networks:
      default:
        aliases: [site, www]
    ports:
      - "53:53/udp"
      - 8080:80
    extra_hosts: [other:10.0.0.1]
)";
  std::string onLan = must(InjectNetworks(text, {on("lan0")}));
  EXPECT_EQ(Items(onLan, {"services", "web", "networks"}), (V{"lan0"}));
  EXPECT_EQ(Items(onLan, {"services", "web", "x-quorl-networks", "bridge", "aliases"}),
            (V{"site", "www"}));
  EXPECT_EQ(Items(onLan, {"services", "web", "x-quorl-published"}), (V{"53:53/udp", "8080:80"}));
  EXPECT_EQ(Items(onLan, {"services", "web", "extra_hosts"}),
            (V{"other:10.0.0.1"}));  // no self entry added

  // Detaching puts the aliases back on "default" from the bridge entry and keeps lan0 in
  // x-quorl-networks for a later move.
  std::string back = must(DetachNetworks(onLan));
  EXPECT_EQ(Items(back, {"services", "web", "networks", "default", "aliases"}), (V{"site", "www"}));
  // The bridge entry is used up; lan0 is remembered for a later move.
  EXPECT_EQ(Keys(back, {"services", "web", "x-quorl-networks"}), (V{"lan0"}));
  EXPECT_FALSE(At(back, {"services", "web", "x-quorl-published"}));
  EXPECT_EQ(Items(back, {"services", "web", "ports"}), (V{"53:53/udp", "8080:80"}));
  // The quoting of "53:53/udp" survives the trip out and back.
  EXPECT_TRUE(HasLine(back, "- \"53:53/udp\"")) << back;
  // The hostname added on the way out is kept after returning.
  EXPECT_EQ(TextAt(back, {"services", "web", "hostname"}), "web");
  // A top-level "default: {}" declaration is there after detaching.
  EXPECT_EQ(Keys(back, {"networks"}), (V{"default"}));
  EXPECT_TRUE(HasLine(back, "default: {}")) << back;
}

// Mode "bridge" brings web back. Its ports are restored, the networks key and the self entry in
// extra_hosts are removed, and the hostname stays.
TEST(Mover, PortsBackWithoutSelfEntry) {
  std::string onLan = must(InjectNetworks(kTwo, {on("lan0", "web")}));
  std::string back = must(SetServiceModes(onLan, {{"web", "bridge"}}));
  EXPECT_EQ(Items(back, {"services", "web", "ports"}), (V{"8080:80"}));
  EXPECT_FALSE(At(back, {"services", "web", "networks"}));
  EXPECT_FALSE(At(back, {"services", "web", "extra_hosts"}));
  EXPECT_EQ(TextAt(back, {"services", "web", "hostname"}), "web");

  // The same port is both set aside and published, and the service is in host mode.
  constexpr std::string_view dup = R"(services:
  web:
    x-quorl-published: [8080:80]
    ports: [8080:80, 9090:90]
    network_mode: host
)";
  std::string merged = must(SetServiceModes(dup, {{"web", ""}}));
  // Mode "" acts like "bridge". Merging the two lists yields the shared port once, not twice.
  EXPECT_EQ(Items(merged, {"services", "web", "ports"}), (V{"8080:80", "9090:90"}));
}

// Host mode covers every service: networks and ports are removed and ports set aside. Web's IPv4
// pin and its service-level mac_address both end up under lan0 in x-quorl-networks, and the
// top-level lan0 definition is kept.
TEST(Mover, HostModeStashesPins) {
  constexpr std::string_view text = R"(services:
  web:
    image: nginx
    networks:
      lan0:
        ipv4_address: 192.168.1.50
    mac_address: 02:1a:2b:3c:4d:5e
    ports: [8080:80]
  db:
    image: pg
    ports: [5432:5432]
networks:
  lan0:
    external: true
)";
  std::string out = must(HostNetwork(text));
  for (std::string s : {"web", "db"}) {
    EXPECT_EQ(TextAt(out, {"services", s, "network_mode"}), "host") << s;
    EXPECT_FALSE(At(out, {"services", s, "networks"})) << s;
    EXPECT_FALSE(At(out, {"services", s, "ports"})) << s;
    // Each service sets aside exactly its one port.
    EXPECT_EQ(Items(out, {"services", s, "x-quorl-published"}).size(), 1u) << s;
  }
  // The service-level MAC does not stay on the service once it is in host mode.
  EXPECT_FALSE(At(out, {"services", "web", "mac_address"}));
  EXPECT_EQ(TextAt(out, {"services", "web", "x-quorl-networks", "lan0", "ipv4_address"}),
            "192.168.1.50");
  EXPECT_EQ(TextAt(out, {"services", "web", "x-quorl-networks", "lan0", "mac_address"}),
            "02:1a:2b:3c:4d:5e");
  // db was only on the default network with nothing to keep, so no x-quorl-networks key is
  // written.
  EXPECT_FALSE(At(out, {"services", "db", "x-quorl-networks"}));  // plain default: nothing kept
  EXPECT_EQ(Keys(out, {"networks"}), (V{"lan0"}));

  // And back onto lan0 from the stash with its pins.
  std::string back = must(SetServiceModes(out, {{"web", "bridge"}}));
  // Only web was named, so db stays in host mode.
  EXPECT_EQ(Items(back, {"services", "web", "ports"}), (V{"8080:80"}));
  EXPECT_EQ(TextAt(back, {"services", "db", "network_mode"}), "host");
}

// Something is already set aside under "bridge", and the service-level MAC must still move.
TEST(Mover, ServiceMacKeptWhenSomethingIsAlreadySetAside) {
  constexpr std::string_view text = R"(services:
  web:
    networks: [lan0]
    mac_address: 02:1a:2b:3c:4d:5e
    x-quorl-networks:
      bridge:
        aliases: [www]
)";
  std::string out = must(HostNetwork(text));
  // The MAC goes into the lan0 entry and the existing bridge entry is left as it was.
  EXPECT_FALSE(At(out, {"services", "web", "mac_address"}));
  EXPECT_EQ(TextAt(out, {"services", "web", "x-quorl-networks", "lan0", "mac_address"}),
            "02:1a:2b:3c:4d:5e");
  EXPECT_EQ(Items(out, {"services", "web", "x-quorl-networks", "bridge", "aliases"}), (V{"www"}));
}

// Web has no annotations and db has one of its own.
TEST(Mover, NoneModeAnnotation) {
  constexpr std::string_view text = R"(services:
  web:
    image: nginx
    ports: [8080:80]
  db:
    image: pg
    annotations:
      team: data
)";
  std::string none = must(DisableNetwork(text));
  // None mode marks each service with the org.freebsd.jail.vnet annotation set to "new".
  EXPECT_EQ(TextAt(none, {"services", "web", "annotations", "org.freebsd.jail.vnet"}), "new");
  // The annotation is appended after db's existing key, so the existing one is kept.
  EXPECT_EQ(Keys(none, {"services", "db", "annotations"}), (V{"team", "org.freebsd.jail.vnet"}));
  // Returning web removes the annotation, and with it the annotations map it alone filled, then
  // removes network_mode and restores the port.
  std::string back = must(SetServiceModes(none, {{"web", "bridge"}}));
  EXPECT_FALSE(At(back, {"services", "web", "annotations"}));
  EXPECT_FALSE(At(back, {"services", "web", "network_mode"}));
  EXPECT_EQ(Items(back, {"services", "web", "ports"}), (V{"8080:80"}));
  EXPECT_EQ(TextAt(back, {"services", "db", "network_mode"}), "none");
  std::string dbBack = must(SetServiceModes(back, {{"db", ""}}));
  // For db only the added annotation goes; its own "team" key stays.
  EXPECT_EQ(Keys(dbBack, {"services", "db", "annotations"}), (V{"team"}));
}

// A service sharing another service's network keeps its mode and ports under host, none and detach
// alike, whereas InjectNetworks rejects such a service. The loop works because the three functions
// share one signature.
TEST(Mover, SharedModeUntouched) {
  constexpr std::string_view text = R"(services:
  db:
    image: pg
  app:
    network_mode: service:db
    ports: [80:80]
)";
  for (auto edit : {HostNetwork, DisableNetwork, DetachNetworks}) {
    std::string out = must(edit(text));
    EXPECT_EQ(TextAt(out, {"services", "app", "network_mode"}), "service:db");
    EXPECT_EQ(Items(out, {"services", "app", "ports"}), (V{"80:80"}));
  }
}

// Detaching keeps a network the document defines itself on the service and sets the external one
// aside. lan0's top-level definition goes because it was external and no service uses it any more.
TEST(Mover, OwnNetworkKeptOnTheWayBack) {
  constexpr std::string_view text = R"(services:
  web:
    networks: [backend, lan0]
networks:
  backend: {}
  lan0:
    external: true
)";
  std::string out = must(DetachNetworks(text));
  EXPECT_EQ(Items(out, {"services", "web", "networks"}), (V{"backend"}));
  EXPECT_EQ(Keys(out, {"services", "web", "x-quorl-networks"}), (V{"lan0"}));
  EXPECT_EQ(Keys(out, {"networks"}), (V{"backend"}));
}

// Each row puts web on lan0 with a published port and swaps in a different top-level networks
// block. An empty wantKeys means the whole networks key must be gone, and "external" written as a
// mapping with a name still counts as external.
TEST(DetachNetworks, TopLevelDefinitions) {
  struct Case {
    std::string name, networks;
    V wantKeys;  // empty: the key is gone
  } cases[] = {
      {"external removed, key gone", "  lan0:\n    external: true\n", {}},
      {"empty default removed", "  default: {}\n  lan0:\n    external: true\n", {}},
      {"default with settings stays",
       "  default:\n    driver: bridge\n  lan0: {external: true}\n",
       {"default"}},
      {"external false is own and stays", "  lan0:\n    external: false\n", {"lan0"}},
      {"named external removed", "  lan0:\n    external:\n      name: real\n", {}},
  };
  for (const auto& c : cases) {
    std::string text =
        "services:\n  web:\n    networks: [lan0]\n    ports: [\"80:80\"]\nnetworks:\n" + c.networks;
    std::string out = must(DetachNetworks(text));
    EXPECT_EQ(Keys(out, {"networks"}), c.wantKeys) << c.name << "\n" << out;
    if (c.wantKeys.empty()) {
      EXPECT_FALSE(At(out, {"networks"})) << c.name;
    }
    // Whatever was removed, the output must still parse.
    ASSERT_TRUE(yaml::Parse(out).has_value()) << out;
  }
  // An own network (external: false) keeps its services: the document stays valid.
  std::string own = must(DetachNetworks(
      "services:\n  web:\n    networks: [lan0]\nnetworks:\n  lan0:\n    external: false\n"));
  // An own network stays on the service and keeps its top-level definition.
  EXPECT_EQ(Items(own, {"services", "web", "networks"}), (V{"lan0"}));
  EXPECT_EQ(Keys(own, {"networks"}), (V{"lan0"}));
}

// The first document uses the alias before its anchor, so it is only there to show that this order
// fails to parse.
TEST(DetachNetworks, AnchorInRemovedDefinitionStaysUsable) {
  constexpr std::string_view text = R"(services:
  web:
    networks: [lan0]
    labels: *lab
networks:
  lan0:
    external: true
    labels: &lab
      a: b
)";
  // An alias before its anchor is not valid YAML; use a valid order instead.
  ASSERT_FALSE(yaml::Parse(text).has_value());
  constexpr std::string_view valid = R"(networks:
  lan0:
    external: true
    labels: &lab
      a: b
services:
  web:
    networks: [lan0]
    labels: *lab
)";
  // The anchor lives inside the lan0 definition that detaching removes, yet the label value must
  // still resolve in the output through the alias.
  std::string out = must(DetachNetworks(valid));
  ASSERT_TRUE(yaml::Parse(out).has_value()) << out;
  EXPECT_EQ(TextAt(out, {"services", "web", "labels", "a"}), "b");
  EXPECT_FALSE(At(out, {"networks"}));
}

// The list-form networks become a mapping so lan0 can hold the pin. The other item turns into
// "default: {}", and the order is kept.
TEST(PinAddress, WritesOnce) {
  constexpr std::string_view text = "services:\n  web:\n    networks: [lan0, default]\n";
  std::string out = must(PinAddress(text, "web", "lan0", "192.168.1.50"));
  EXPECT_EQ(TextAt(out, {"services", "web", "networks", "lan0", "ipv4_address"}), "192.168.1.50");
  EXPECT_EQ(Keys(out, {"services", "web", "networks"}), (V{"lan0", "default"}));
  EXPECT_TRUE(HasLine(out, "default: {}")) << out;
  // A second pin onto an already pinned network is ignored, and the text comes back byte for byte.
  std::string again = must(PinAddress(out, "web", "lan0", "192.168.1.51"));
  EXPECT_EQ(again, out);
  // PinMAC names the default network as "default", as compose does.
  std::string mac = must(PinMAC(out, "web", "default", "02:00:00:00:00:01"));
  EXPECT_EQ(TextAt(mac, {"services", "web", "networks", "default", "mac_address"}),
            "02:00:00:00:00:01");
  // A network entry with a null value is accepted and filled with the pin.
  std::string nullEntry = must(
      PinAddress("services:\n  web:\n    networks:\n      lan0:\n", "web", "lan0", "10.0.0.2"));
  EXPECT_EQ(TextAt(nullEntry, {"services", "web", "networks", "lan0", "ipv4_address"}), "10.0.0.2");
}

// The rows follow the order of the checks: the address is checked first, then the text must be
// non-empty, have services, have the named service, give it named networks and include the
// requested one.
TEST(PinAddress, Errors) {
  struct Case {
    std::string compose, service, network, ip, err;
  } cases[] = {
      {"services:\n  web: {networks: [lan0]}\n", "web", "lan0", "1.2.3",
       "invalid IPv4 address \"1.2.3\": want four numbers like 192.168.1.50"},
      {"", "web", "lan0", "10.0.0.2", "empty compose"},
      {"name: x\n", "web", "lan0", "10.0.0.2", "compose has no services"},
      {"services:\n  web: {}\n", "api", "lan0", "10.0.0.2", "no service \"api\""},
      {"services:\n  web: {}\n", "web", "lan0", "10.0.0.2", "web is on no named network"},
      {"services:\n  web: {networks: [lan1]}\n", "web", "lan0", "10.0.0.2", "web is not on lan0"},
  };
  for (const auto& c : cases) {
    auto out = PinAddress(c.compose, c.service, c.network, c.ip);
    ASSERT_FALSE(out.has_value()) << c.err;
    EXPECT_EQ(out.error().message(), c.err);
  }
  // PinMAC checks its MAC just as PinAddress checks its IPv4.
  EXPECT_EQ(PinMAC("services:\n  web: {networks: [lan0]}\n", "web", "lan0", "zz").error().message(),
            "invalid MAC address \"zz\": want six hex pairs like 02:1a:2b:3c:4d:5e");
  // A parse failure is reported with the prefix "parse compose: " ahead of the parser's own
  // message.
  EXPECT_TRUE(PinAddress("a: [", "web", "lan0", "10.0.0.2")
                  .error()
                  .message()
                  .starts_with("parse compose: "));
}

TEST(Mover, NewStringsStayStringsUnderYaml11) {
  // A service named like a YAML 1.1 boolean or number gets a hostname that
  // podman-compose still reads as text.
  std::string out = must(InjectNetworks(
      "services:\n  \"no\":\n    image: x\n  \"0755\":\n    image: y\n", {on("lan0")}));
  // Either quoting style is accepted, as long as the value is quoted.
  EXPECT_TRUE(HasLine(out, "hostname: \"no\"") || HasLine(out, "hostname: 'no'")) << out;
  EXPECT_TRUE(HasLine(out, "hostname: \"0755\"") || HasLine(out, "hostname: '0755'")) << out;
  // Read back, the quoted hostname is the text "no", not a boolean.
  EXPECT_EQ(TextAt(out, {"services", "no", "hostname"}), "no");
}

// db publishes nothing, so "8080" is seeded as "8080:8080" in x-quorl-published.
TEST(SeedPublished, Rows) {
  std::string out = must(SeedPublished(kTwo, "db", "8080"));
  EXPECT_EQ(Items(out, {"services", "db", "x-quorl-published"}), (V{"8080:8080"}));
  // 53:53 reads as a number in YAML 1.1, so it is written quoted.
  std::string dns = must(SeedPublished(kTwo, "db", "53"));
  EXPECT_TRUE(HasLine(dns, "- \"53:53\"") || HasLine(dns, "- '53:53'")) << dns;
  EXPECT_EQ(Items(dns, {"services", "db", "x-quorl-published"}), (V{"53:53"}));
  // Web already publishes, an unknown service and a service that is not a mapping are not errors,
  // and in each case the text comes back unchanged.
  EXPECT_EQ(must(SeedPublished(kTwo, "web", "8080")), kTwo);
  EXPECT_EQ(must(SeedPublished(kTwo, "ghost", "8080")), kTwo);
  EXPECT_EQ(must(SeedPublished("services:\n  a: x\n", "a", "80")), "services:\n  a: x\n");
  // An empty port, zero, 70000, a host:container pair and a name are all rejected.
  for (std::string bad : {"", "0", "70000", "80:80", "http"}) {
    EXPECT_FALSE(SeedPublished(kTwo, "db", bad).has_value()) << bad;
  }
}

// The spacing and comment on the web line only survive if nothing is rewritten.
TEST(RepublishPorts, Rows) {
  constexpr std::string_view text = R"(services:
  web:   # odd spacing is kept when nothing changes
    network_mode: host
    x-quorl-published: ["8080:80"]
  db:
    image: pg
)";
  // db has nothing set aside, and naming it leaves the text identical.
  EXPECT_EQ(must(RepublishPorts(text, {"db"})), text);
  // An empty list of names also leaves the text identical.
  EXPECT_EQ(must(RepublishPorts(text, {})), text);
  // Web's set-aside port becomes its ports again and the stash key goes, while network_mode host
  // is left as it was.
  std::string out = must(RepublishPorts(text, {"web", "db"}));
  EXPECT_EQ(Items(out, {"services", "web", "ports"}), (V{"8080:80"}));
  EXPECT_FALSE(At(out, {"services", "web", "x-quorl-published"}));
  EXPECT_EQ(TextAt(out, {"services", "web", "network_mode"}), "host");
}

}  // namespace
}  // namespace quorl::compose
