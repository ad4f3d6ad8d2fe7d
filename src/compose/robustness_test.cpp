// Every reader and edit on awkward documents: recursive aliases, merge lists,
// services written as aliases, wrong kinds everywhere. Readers must not fail,
// edits must either fail cleanly or return text that parses again.
#include <gtest/gtest.h>

#include <filesystem>

#include "compose/drops.h"
#include "compose/images.h"
#include "compose/mount_options.h"
#include "compose/mounts.h"
#include "compose/network_edits.h"
#include "compose/networks.h"
#include "compose/paths.h"
#include "compose/restart.h"
#include "compose/service_set.h"
#include "compose/services.h"
#include "compose/testutil.h"
#include "yaml/parser.h"

namespace quorl::compose {
namespace {

// Documents meant to trip readers: empty text, a services key that is null, a list or a scalar,
// self-referencing anchors, merge lists, lists where mappings belong, and empty or "<<" service
// names.
std::vector<std::string> awkwardDocuments() {
  std::vector<std::string> docs = {
      "",
      "# nothing\n",
      "services:\n",
      "services: []\n",
      "services: x\n",
      "services:\n  a:\n  b: 1\n  c: []\n",
      "services:\n  a: &a\n    image: x\n    self: *a\n  b: *a\n",
      "x: &m\n  k: &v [1, 2]\nservices:\n  a:\n    <<: [*m, {image: y}]\n    volumes: *v\n"
      "    networks: *v\n    ports: *v\n    environment: *v\n",
      "services:\n  a:\n    networks:\n      - {lan0: 1}\n      - 7\n    ports: {a: 1}\n"
      "    volumes: [[a], {b: c}, 1]\n    depends_on: 3\n    x-quorl-published: 8\n"
      "    x-quorl-networks: [a]\n    extra_hosts: x\n    annotations: [a]\n",
      "networks: [a]\nvolumes: x\nservices:\n  a: {networks: {lan0: [x]}, restart: {a: 1}}\n",
      "services:\n  \"\": {image: x}\n  \"<<\": {image: y}\n",
  };
  // The YAML module's corpus, when the source tree is at hand.
  std::filesystem::path corpus = std::filesystem::path(COMPOSE_TESTDATA) / "../../yaml/testdata";
  // The error_code overload turns a missing corpus directory into an empty loop rather than an
  // exception, so the test still runs on the inline documents alone.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(corpus, ec)) {
    if (entry.path().extension() == ".yaml") {
      // Fixture takes a path relative to COMPOSE_TESTDATA, hence relative() on the corpus entry.
      docs.push_back(
          testutil::Fixture(std::filesystem::relative(entry.path(), COMPOSE_TESTDATA).string()));
    }
  }
  return docs;
}

// Only a successful result is examined; a failure's message is not checked.
void expectParses(const Result<std::string>& r, const std::string& what, const std::string& doc) {
  if (!r) return;  // a clean refusal is fine
  EXPECT_TRUE(yaml::Parse(*r).has_value()) << what << " produced text that does not parse:\n"
                                           << *r << "\nfrom:\n"
                                           << doc;
}

TEST(Robustness, ReadersAndEditsOnAwkwardDocuments) {
  // A=1 gives the expanding readers something to substitute; lan names lan0, the network that the
  // awkward documents and PinAddress use.
  Env env = {{"A", "1"}};
  Attachment lan;
  lan.Network = "lan0";
  for (const auto& doc : awkwardDocuments()) {
    // The reader results are discarded: each call only has to return, on every document.
    ParseServices(doc, env);
    WithDependents(doc, {"a"});
    ServiceAttachments(doc);
    AttachedNetworks(doc);
    StashedNetworks(doc);
    NetworkMode(doc);
    NoNamedNetworks(doc);
    OwnNetworks(doc);
    RestartOf(doc);
    Mounts(doc, env);
    BindMounts(doc, env);
    NamedVolumes(doc);
    MountTargetOf(doc, "A");
    (void)ServiceImageList(doc);
    DropTopLevelKey(doc, "x");
    // The document is compared with itself under the same environment.
    ChangedServices(doc, env, doc, {});

    // Each edit must either fail or produce text the YAML parser accepts; several get an empty
    // service argument.
    expectParses(PassEnv(doc, "", {"B"}), "PassEnv", doc);
    expectParses(SetRestart(doc, {"always", 0}), "SetRestart", doc);
    expectParses(AttachVolume(doc, "", "v", "/v", {}), "AttachVolume", doc);
    expectParses(AttachBindMount(doc, "", "/h", "/b", {}), "AttachBindMount", doc);
    expectParses(RemoveMount(doc, "", "/v"), "RemoveMount", doc);
    expectParses(SetMountOptions(doc, "", "/v", {"ro"}), "SetMountOptions", doc);
    expectParses(ExpandFolderMountsNamed(doc, "A", {{"/t", "t"}}, true), "Expand", doc);
    expectParses(AddServices(doc, "n:\n  image: z\n"), "AddServices", doc);
    expectParses(DropServices(doc, {"a", "b"}), "DropServices", doc);
    expectParses(AddDependsOn(doc, "", {"a"}), "AddDependsOn", doc);
    expectParses(DropVolumesReferencing(doc, {"A"}), "DropVolumes", doc);
    expectParses(DropPortsReferencing(doc, {"A"}), "DropPorts", doc);
    expectParses(DropEnvReferencing(doc, {"A"}), "DropEnv", doc);
    expectParses(AbsolutePaths(doc, "/p"), "AbsolutePaths", doc);
    expectParses(InjectNetworks(doc, {lan}), "InjectNetworks", doc);
    expectParses(PinAddress(doc, "a", "lan0", "10.0.0.2"), "PinAddress", doc);
    expectParses(HostNetwork(doc), "HostNetwork", doc);
    expectParses(DisableNetwork(doc), "DisableNetwork", doc);
    expectParses(SetServiceModes(doc, {{"a", "bridge"}}), "SetServiceModes", doc);
    expectParses(DetachNetworks(doc), "DetachNetworks", doc);
    expectParses(SeedPublished(doc, "a", "80"), "SeedPublished", doc);
    expectParses(RepublishPorts(doc, {"a"}), "RepublishPorts", doc);
    expectParses(SetServiceImage(doc, "a", "img:1"), "SetServiceImage", doc);
    expectParses(SetRepoTag(doc, "", "2"), "SetRepoTag", doc);
    // The look-up always returns the same digest, so only the text edit is exercised.
    expectParses(
        PinImageDigests(
            doc, [](std::string_view) -> Result<std::string> { return std::string("sha256:0"); }),
        "PinImageDigests", doc);
  }
}

}  // namespace
}  // namespace quorl::compose
