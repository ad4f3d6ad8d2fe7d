/*
 * Guesses which published host port serves an adopted stack's web page. WebHint first looks for a
 * service whose image also appears in the catalog app's compose text and maps the app's container
 * port through that service; failing that, it walks the services in order, skips imageless and
 * database services, and takes the first TCP port the image exposes. PublishedFor turns a
 * container port into its host port from the parsed ports lists, falling back to the port text
 * itself. HintBlock renders the result as an extension block appended to the compose text.
 */
#include "adopt/web_hint.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/text.h"
#include "compose/images.h"
#include "compose/services.h"
#include "registry/ref.h"
#include "stack/stack.h"
#include "updates/check.h"

namespace quorl::adopt {
namespace {

// Digits only: "80" passes, while "" and "${PORT}" do not.
bool decimal(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// After Repo drops tag and digest, a leading docker.io/ and then library/ are stripped, so
// "docker.io/library/nginx:1.27" and "nginx" both give "nginx"; other registry hosts and letter
// case are kept.
std::string normalRepo(std::string_view ref) {
  std::string repo = registry::Repo(ref);
  return std::string(TrimPrefix(TrimPrefix(repo, "docker.io/"), "library/"));
}

}  // namespace

bool SameRepo(std::string_view a, std::string_view b) { return normalRepo(a) == normalRepo(b); }

bool IsDatabaseImage(std::string_view image) {
  std::string repo = registry::Repo(image);
  // Images whose data is tied to the major version are matched on the full repository, so
  // postgres:16 counts.
  if (updates::DataTiedToMajor(repo)) return true;
  auto slash = repo.rfind('/');
  // Only the last path element is matched, after lowering: "valkey/valkey" gives "valkey", and
  // "my-redis" matches through the optional prefix, while "redis-commander" does not.
  std::string last = ToLower(slash == std::string::npos ? repo : repo.substr(slash + 1));
  static const RE2 re("^(.*-)?(mysql|mariadb|percona|redis|valkey|memcached)$");
  return RE2::FullMatch(last, re);
}

bool RunsImage(std::string_view appCompose, std::string_view image) {
  auto images = compose::ServiceImages(appCompose);
  // App compose text that cannot be read matches nothing.
  if (!images) return false;
  return std::any_of(images->begin(), images->end(),
                     [&](const std::string& i) { return SameRepo(i, image); });
}

std::string PublishedFor(std::string_view compose, std::string_view env, std::string_view service,
                         std::string_view port) {
  // A non-numeric port such as "${PORT}" comes back exactly as given.
  if (!decimal(port)) return std::string(port);
  auto number = ParseInt(port, 0);
  if (!number) return std::string(port);
  auto services = compose::ParseServices(compose, stack::ParseEnv(env));
  // When no service has that name, every service is searched in order; a service named "nope"
  // still finds service a's 8081.
  bool named = std::any_of(services.begin(), services.end(),
                           [&](const compose::Service& s) { return s.Name == service; });
  for (const auto& s : services) {
    if (named && s.Name != service) continue;
    for (const auto& p : s.Ports) {
      // Only tcp mappings count: "8080:80/udp" is skipped, and "8081:80" gives "8081".
      if (p.Container == *number && p.Proto == "tcp") return std::to_string(p.Host);
    }
  }
  return std::string(port);
}

std::optional<WebPortHint> WebHint(std::string_view compose, std::string_view env,
                                   std::string_view appCompose, std::string_view containerPort,
                                   bool appTLS, const ExposedPorts& exposed) {
  auto services = compose::ParseServices(compose, stack::ParseEnv(env));
  // The catalog path needs a known container port; the first service running the app's image
  // decides, and the app's TLS flag is used unchanged.
  if (!containerPort.empty()) {
    for (const auto& s : services) {
      if (!s.Image.empty() && RunsImage(appCompose, s.Image)) {
        return WebPortHint{PublishedFor(compose, env, s.Name, containerPort), appTLS};
      }
    }
  }
  for (const auto& s : services) {
    if (s.Image.empty() || IsDatabaseImage(s.Image)) continue;
    // A null callback means no exposed ports.
    std::vector<std::string> ports = exposed ? exposed(s.Image) : std::vector<std::string>{};
    for (const auto& e : ports) {
      auto slash = e.find('/');
      // An entry without a slash, such as "443", is treated as TCP.
      std::string_view num = std::string_view(e).substr(0, slash);
      std::string_view proto =
          slash == std::string::npos ? "" : std::string_view(e).substr(slash + 1);
      if (!proto.empty() && proto != "tcp") continue;
      // Returns at the first TCP port of the first eligible service; TLS is inferred from 443 or
      // 8443, and a port that is not published comes back as its own number.
      return WebPortHint{PublishedFor(compose, env, s.Name, num), num == "443" || num == "8443"};
    }
  }
  return std::nullopt;
}

std::string HintBlock(const WebPortHint& hint) {
  std::string out =
      "\n# x-quorl is quorl's own: web_port is where the page is published at this\n"
      "# host's address. On its own address the app answers on its container port.\n"
      "x-quorl:\n  web_port: " +
      Quote(hint.port) + "\n";
  if (hint.tls) out += "  web_https: true\n";
  return out;
}

}  // namespace quorl::adopt
