// The web port hint of an adopted stack: which published port most likely
// serves the app's page, read from the adopted compose text, the catalog app
// of the same name (when there is one) and the images' exposed ports. Pure
// functions; any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorl::adopt {

// The page's port text and whether it is served over TLS.
struct WebPortHint {
  std::string port;
  bool tls = false;
  bool operator==(const WebPortHint&) const = default;
};

// An image's exposed ports ("80/tcp"); none when unknown.
using ExposedPorts = std::function<std::vector<std::string>(const std::string& image)>;

// The hint for a compose text (variables from its environment text): with
// the catalog app's container web port known, the first service running the
// app's image decides (with the app's TLS flag); otherwise the first TCP port
// exposed by the first service with an image that is not a database (TLS for
// 443 and 8443). nullopt when neither gives a port.
std::optional<WebPortHint> WebHint(std::string_view compose, std::string_view env,
                                   std::string_view appCompose, std::string_view containerPort,
                                   bool appTLS, const ExposedPorts& exposed);

// The host port publishing the TCP container port on the named service (on
// every service when none has that name); the port text itself when none
// does or when it is not a number.
std::string PublishedFor(std::string_view compose, std::string_view env, std::string_view service,
                         std::string_view port);

// Whether any image of the app's compose text is the same repository as image.
bool RunsImage(std::string_view appCompose, std::string_view image);

// Two references name the same repository (tags and digests ignored, and
// "docker.io/" and "library/" in front).
bool SameRepo(std::string_view a, std::string_view b);

// Databases never serve the page: the ones whose data is tied to their major
// version, and mysql, mariadb, percona, redis, valkey and memcached (also
// with a prefix ending in "-").
bool IsDatabaseImage(std::string_view image);

// The block appended to the compose text for a hint.
std::string HintBlock(const WebPortHint& hint);

}  // namespace quorl::adopt
