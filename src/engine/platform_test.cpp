/*
 * Checks HostFor's choices for FreeBSD and Linux inputs, its reading of network_config_dir from
 * containers.conf text, and that Host() names the system the test was built for.
 */
#include "engine/platform.h"

#include <gtest/gtest.h>

namespace quorl::engine {
namespace {

TEST(HostFor, DecidesBySystem) {
  // The mixed-case "FreeBSD" still selects the FreeBSD branch, because HostFor lower-cases the
  // name before comparing.
  auto bsd = HostFor("FreeBSD", "amd64", "");
  EXPECT_EQ(bsd.Platform(), "freebsd/amd64");
  EXPECT_EQ(bsd.cniConfigDir, "/usr/local/etc/cni/net.d");
  EXPECT_TRUE(bsd.psShowsEnvironment);
  EXPECT_TRUE(bsd.sockstatListeners);

  auto gnu = HostFor("Linux", "x86_64", "");
  EXPECT_EQ(gnu.Platform(), "linux/amd64");
  EXPECT_EQ(gnu.cniConfigDir, "/etc/cni/net.d");
  EXPECT_EQ(gnu.cniLeaseDir, "/var/lib/cni/networks");
  EXPECT_FALSE(gnu.psShowsEnvironment);
  EXPECT_FALSE(gnu.sockstatListeners);

  EXPECT_EQ(HostFor("Linux", "aarch64", "").arch, "arm64");
}

TEST(HostFor, TakesPodmansNetworkFolderFromItsConfiguration) {
  struct Case {
    const char* conf;
    const char* dir;
  } cases[] = {
      {"[network]\nnetwork_config_dir = \"/srv/podman/net\"\n", "/srv/podman/net"},
      {"[engine]\nruntime = \"runc\"\n[network]\n  network_config_dir='/x'\n", "/x"},
      // The key of another section, or commented out, is not podman's folder.
      {"[engine]\nnetwork_config_dir = \"/wrong\"\n", "/etc/cni/net.d"},
      {"[network]\n# network_config_dir = \"/wrong\"\n", "/etc/cni/net.d"},
  };
  // Every case runs as Linux, since only the branch for systems other than FreeBSD reads the
  // configuration.
  for (const auto& c : cases) EXPECT_EQ(HostFor("Linux", "x86_64", c.conf).cniConfigDir, c.dir);
}

TEST(Host, IsTheRunningSystem) {
#if defined(__linux__)
  EXPECT_EQ(Host().os, "linux");
#elif defined(__FreeBSD__)
  EXPECT_EQ(Host().os, "freebsd");
#endif
  EXPECT_EQ(HostPlatform(), Host().Platform());
}

}  // namespace
}  // namespace quorl::engine
