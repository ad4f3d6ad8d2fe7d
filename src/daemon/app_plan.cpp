// GET /api/apps/<id>/plan: the install plan the wizard starts from. The
// plan itself is the install module's; this handler reads the request, the
// catalog and the server's settings.
#include "base/text.h"
#include "daemon/server.h"
#include "http/error.h"
#include "http/request.h"
#include "http/response.h"
#include "install/plan.h"
#include "manifest/manifest.h"
#include "storage/locations.h"

namespace quorl::daemon {

// Cuts what follows /api/apps/ at its first slash and serves only id/plan: wiki/plan passes, while
// wiki, wiki/ and wiki/plan/x, whose remainder is plan/x, get 404.
void Server::handleAppRoutes(http::ResponseWriter& w, http::Request& r) {
  std::string_view rest = r.path();
  // min keeps remove_prefix in range for a path shorter than the prefix.
  rest.remove_prefix(std::min(rest.size(), std::string_view("/api/apps/").size()));
  auto [id, what, _] = Cut(rest, "/");
  if (id.empty() || what != "plan") {
    http::Error(w, "404 page not found", 404);
    return;
  }
  if (r.method() != "GET") {
    http::Error(w, "method not allowed", 405);
    return;
  }
  handleAppPlan(w, r, std::string(id));
}

void Server::handleAppPlan(http::ResponseWriter& w, http::Request& r, const std::string& appID) {
  // A named engine that is not available gives 400 before the catalog is read.
  if (std::string missing = namedEngineMissing(r); !missing.empty()) {
    http::Error(w, missing, 400);
    return;
  }
  const http::Query& q = r.query();
  auto found = cat().AppEntry(r.ctx(), TrimSpace(q.Get("catalog")), appID);
  if (!found) {
    http::Error(w, fmt::format("{}", found.error()), 404);
    return;
  }
  auto m = manifest::Parse(found->manifest);
  if (!m) {
    http::Error(w, fmt::format("manifest: {}", m.error()), 400);
    return;
  }
  install::PlanFor p;
  p.appID = appID;
  p.name = std::string(TrimSpace(q.Get("name")));
  // The stack name steps past taken names, e.g. wiki becomes wiki-2 when a stack wiki exists.
  p.stackName = manager().NextName(p.name, appID);
  p.engine = std::string(TrimSpace(q.Get("engine")));
  if (p.engine.empty()) p.engine = defaultEngine();
  p.locations = appDataLocations();
  // A choice not among the offered locations falls back to the first one.
  p.appData = storage::ChooseAppData(q.Get("appData"), p.locations);
  // The manifest text is moved into the plan, so found is not read after this.
  std::string body = install::EncodePlan(install::MakePlan(*m, std::move(found->manifest), p));
  w.headers().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(body);
}

}  // namespace quorl::daemon
