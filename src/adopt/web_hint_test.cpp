// The web port hint: which port of an adopted stack serves its page.
#include "adopt/web_hint.h"

#include <gtest/gtest.h>

#include <map>

namespace quorl::adopt {
namespace {

// Builds an ExposedPorts callback from a map; an image missing from the map exposes nothing, as an
// unknown image would.
ExposedPorts exposing(std::map<std::string, std::vector<std::string>> byImage) {
  return [byImage = std::move(byImage)](const std::string& image) {
    auto it = byImage.find(image);
    return it == byImage.end() ? std::vector<std::string>{} : it->second;
  };
}

TEST(WebHint, Table) {
  // db is a database that publishes 3306; web publishes 80 on 8081 and 443 on ${HTTPS_PORT}.
  // Several rows share this text.
  const std::string twoServices =
      "services:\n"
      "  db:\n    image: docker.io/library/mariadb:11\n    ports: [\"3306:3306\"]\n"
      "  web:\n    image: ghcr.io/acme/web:2\n    ports: [\"8081:80\", \"${HTTPS_PORT}:443\"]\n";
  // In "published 443 is TLS", the bare "443" counts as TCP and maps through HTTPS_PORT=9443 to
  // "9443". In "catalog app decides", the app's web image tagged latest is the same repository as
  // web:2, so port 80 maps to 8081 and TLS comes from appTLS. When falling back, the result is
  // false because the port is 80. In "first exposing service only", a has only a udp port and is
  // skipped.
  const struct {
    const char* what;
    std::string compose, env, appCompose, containerPort;
    bool appTLS;
    std::map<std::string, std::vector<std::string>> exposed;
    std::optional<WebPortHint> want;
  } rows[] = {
      {"udp entry skipped",
       "services:\n  dns:\n    image: dns:1\n    ports: [\"8080:80\"]\n",
       "",
       "",
       "",
       false,
       {{"dns:1", {"53/udp", "80/tcp"}}},
       WebPortHint{"8080", false}},
      {"unpublished 8443 is TLS",
       "services:\n  app:\n    image: app:1\n",
       "",
       "",
       "",
       false,
       {{"app:1", {"8443/tcp", "80/tcp"}}},
       WebPortHint{"8443", true}},
      {"published 443 is TLS",
       twoServices,
       "HTTPS_PORT=9443\n",
       "",
       "",
       false,
       {{"ghcr.io/acme/web:2", {"443"}}},
       WebPortHint{"9443", true}},
      {"databases never hinted",
       twoServices,
       "",
       "",
       "",
       false,
       {{"docker.io/library/mariadb:11", {"3306/tcp"}}},
       std::nullopt},
      {"databases tied to their major version",
       "services:\n  pg:\n    image: postgres:16\n",
       "",
       "",
       "",
       false,
       {{"postgres:16", {"5432/tcp"}}},
       std::nullopt},
      {"prefixed database",
       "services:\n  c:\n    image: bitnami/my-redis:7\n",
       "",
       "",
       "",
       false,
       {{"bitnami/my-redis:7", {"6379/tcp"}}},
       std::nullopt},
      {"catalog app decides",
       twoServices,
       "",
       "services:\n  x:\n    image: acme/other:1\n  y:\n    image: ghcr.io/acme/web:latest\n",
       "80",
       true,
       {},
       WebPortHint{"8081", true}},
      {"catalog app not running here falls back",
       twoServices,
       "",
       "services:\n  x:\n    image: other:1\n",
       "80",
       true,
       {{"ghcr.io/acme/web:2", {"80/tcp"}}},
       WebPortHint{"8081", false}},
      {"no port anywhere", twoServices, "", "", "", false, {}, std::nullopt},
      {"first exposing service only",
       "services:\n  a:\n    image: a:1\n  b:\n    image: b:1\n",
       "",
       "",
       "",
       false,
       {{"a:1", {"9000/udp"}}, {"b:1", {"3000/tcp"}}},
       WebPortHint{"3000", false}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(WebHint(row.compose, row.env, row.appCompose, row.containerPort, row.appTLS,
                      exposing(row.exposed)),
              row.want);
  }
}

// Service a maps 80 twice and the udp entry is skipped; b's 9090 is found only when b is named; an
// unknown name searches every service in order and stops at a; the unpublished 3000 and the
// variable come back unchanged.
TEST(PublishedFor, Table) {
  const std::string compose =
      "services:\n  a:\n    image: a\n    ports: [\"8080:80/udp\", \"8081:80\"]\n"
      "  b:\n    image: b\n    ports: [\"9090:80\"]\n";
  EXPECT_EQ(PublishedFor(compose, "", "b", "80"), "9090");
  EXPECT_EQ(PublishedFor(compose, "", "a", "80"), "8081");
  EXPECT_EQ(PublishedFor(compose, "", "nope", "80"), "8081");  // all services
  EXPECT_EQ(PublishedFor(compose, "", "a", "3000"), "3000");
  EXPECT_EQ(PublishedFor(compose, "", "a", "${PORT}"), "${PORT}");
}

// A different registry host keeps repositories apart, a host with a port such as localhost:5000 is
// kept whole, and the comparison is case-sensitive.
TEST(SameRepo, Normalisation) {
  const struct {
    const char *a, *b;
    bool same;
  } rows[] = {
      {"nginx", "docker.io/library/nginx:1.27", true},
      {"library/nginx:1", "nginx@sha256:ab", true},
      {"docker.io/acme/web", "acme/web:2", true},
      {"ghcr.io/acme/web:1", "acme/web:1", false},
      {"localhost:5000/app", "localhost:5000/app:2", true},
      {"localhost:5000/app", "app", false},
      {"Nginx", "nginx", false},
  };
  for (const auto& r : rows) EXPECT_EQ(SameRepo(r.a, r.b), r.same) << r.a << " " << r.b;
}

// postgres, timescaledb-ha and mongo match no name in the pattern, so they count through the
// major-version check. The negatives put a suffix after a database name, or have "percona" only in
// the namespace, where the last element is percona-server.
TEST(IsDatabaseImage, Table) {
  for (const char* db : {"mysql:8", "MariaDB", "percona:8", "redis:7-alpine", "valkey/valkey:8",
                         "memcached", "my-mysql:1", "postgres:16", "timescale/timescaledb-ha:pg16",
                         "docker.io/library/mongo:7"}) {
    EXPECT_TRUE(IsDatabaseImage(db)) << db;
  }
  for (const char* app : {"nginx", "mysqld-exporter", "redis-commander", "percona/percona-server",
                          "ghcr.io/acme/web"}) {
    EXPECT_FALSE(IsDatabaseImage(app)) << app;
  }
}

// The block begins with a blank line so it can be appended to compose text; web_https appears only
// when tls is set.
TEST(HintBlock, Text) {
  EXPECT_EQ(HintBlock({"8080", false}),
            "\n# x-quorl is quorl's own: web_port is where the page is published at this\n"
            "# host's address. On its own address the app answers on its container port.\n"
            "x-quorl:\n  web_port: \"8080\"\n");
  EXPECT_TRUE(HintBlock({"443", true}).ends_with("  web_port: \"443\"\n  web_https: true\n"));
}

}  // namespace
}  // namespace quorl::adopt
