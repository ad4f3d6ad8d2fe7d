#include "catalog/cache.h"

#include <gtest/gtest.h>

namespace quorl::catalog {
namespace {

TEST(ValidSourceURL, Table) {
  struct Case {
    std::string url;
    bool ok;
  };
  std::vector<Case> cases = {
      {"https://apps.example.com", true},
      {"HTTPS://apps.example.com/x", true},
      {"http://localhost:8080", true},
      {"http://nas.local", true},
      {"http://box.lan/catalog", true},
      {"http://app.localhost", true},
      {"http://127.0.0.1:9", true},
      {"http://10.1.2.3", true},
      {"http://172.16.0.1", true},
      {"http://172.32.0.1", false},
      {"http://192.168.1.1", true},
      {"http://169.254.1.1", true},
      {"http://[::1]:80", true},
      {"http://[fd00::1]", true},
      {"http://[fe80::1]", true},
      {"http://[2001:db8::1]", false},
      {"http://example.com", false},
      {"ftp://example.com", false},
      {"https://", false},
      {"example.com", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidSourceURL(c.url).has_value(), c.ok) << c.url;
  }
}

TEST(SafeID, Table) {
  struct Case {
    std::string id, safe;
  };
  for (const auto& c : std::vector<Case>{{"abc", "abc"},
                                         {"a/b", "b"},
                                         {"../../etc", "etc"},
                                         {"", "/"},
                                         {"..", "/"},
                                         {"./x/.", "x"}}) {
    EXPECT_EQ(SafeID(c.id), c.safe) << c.id;
  }
}

}  // namespace
}  // namespace quorl::catalog
