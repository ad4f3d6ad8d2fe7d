// The adoption routes: thin handlers over the adopt module, with what it
// needs of the server (engines, catalog, icons, detached starts).
#include <nlohmann/json.hpp>

#include "adopt/adopt.h"
#include "daemon/json_body.h"
#include "daemon/server.h"
#include "daemon/stack_icons.h"
#include "engine/backend.h"
#include "hostexec/runner.h"
#include "http/error.h"
#include "http/request.h"
#include "http/response.h"
#include "manifest/manifest.h"

namespace quorl::daemon {
namespace {

// Gives the adopt module what it needs of the server for one request; it holds only a reference,
// so it must not outlive the server.
class ServerAdoptHost final : public adopt::Host {
 public:
  explicit ServerAdoptHost(Server& s) : s_(s) {}

  stack::Manager& store() override { return s_.manager(); }
  // Only engines whose backend resolves are returned, in descriptor order, each paired with its
  // descriptor name.
  std::vector<std::pair<std::string, engine::BackendPtr>> engines() override {
    std::vector<std::pair<std::string, engine::BackendPtr>> out;
    for (const auto& d : s_.descriptors()) {
      if (auto b = s_.backend(d.name)) out.emplace_back(d.name, *b);
    }
    return out;
  }
  engine::BackendPtr backend(const std::string& engine) override {
    auto b = s_.backend(engine);
    // An engine without a backend yields null rather than an error.
    return b ? *b : nullptr;
  }
  std::string defaultEngine() override { return s_.defaultEngine(); }
  // From the catalog app of the service's name and the images' exposed ports.
  std::optional<adopt::WebPortHint> webHint(const ContextPtr& ctx,
                                            const engine::BackendPtr& backend,
                                            const std::string& service, const std::string& compose,
                                            const std::string& env) override {
    // With no catalog manifest for the service, or one that fails to parse, the hint goes on with
    // an empty compose and port and no TLS.
    std::string appCompose, containerPort;
    bool tls = false;
    if (auto text = s_.cat().ManifestAny(ctx, service)) {
      if (auto m = manifest::Parse(*text)) {
        appCompose = m->Compose();
        containerPort = m->WebContainerPort();
        tls = m->WebHTTPS;
      }
    }
    adopt::ExposedPorts exposed;
    // Image ports are looked up only through a backend that can report them; the lambda keeps the
    // raw pointer, so it is valid only while backend is held.
    if (auto* ex = dynamic_cast<engine::ImageExposer*>(backend.get())) {
      exposed = [ctx, ex](const std::string& image) {
        auto ports = ex->ImageExposedPorts(ctx, image);
        // A failed lookup counts as no exposed ports.
        return ports ? *ports : std::vector<std::string>{};
      };
    }
    return adopt::WebHint(compose, env, appCompose, containerPort, tls, exposed);
  }
  void copyAppIcon(const std::string& stackDir, const std::string& appID) override {
    copyStackIcon(stackDir, s_.cat().AppIconPath(appID));
  }
  void startDetached(const std::string& stack) override { s_.upDetached(stack, "start"); }
  hostexec::Runner& runner() override { return hostexec::Default(); }
  Clock& clock() override { return s_.clock(); }

 private:
  Server& s_;
};

}  // namespace

void Server::handleAdopt(http::ResponseWriter& w, http::Request& r) {
  ServerAdoptHost host(*this);
  // Any other method that reaches this handler is decoded as an adoption request.
  if (r.method() == "GET") {
    writeJSON(w, adopt::List(host, r.ctx()));
    return;
  }
  adopt::Request req;
  auto body = readJSONObject(r);
  auto text = [&](const char* key) { return body ? jsonText(*body, key) : std::nullopt; };
  auto container = text("container"), eng = text("engine"), name = text("name");
  auto replace = body ? jsonBool(*body, "replace") : std::nullopt;
  // A missing key still yields a value, since a body with only container is accepted, while a
  // field of the wrong type yields none; that, a non-object body or an empty container all give
  // this 400.
  if (!container || !eng || !name || !replace || container->empty()) {
    http::Error(w, "container required", 400);
    return;
  }
  req.container = *container;
  req.engine = *eng;
  req.name = *name;
  req.replace = *replace;
  auto answer = adopt::Adopt(host, r.ctx(), req);
  if (!answer) {
    // The adopt module's error carries its own status, such as 404 for an unknown container or 409
    // for a run line it cannot read.
    http::Error(w, answer.error().text, answer.error().status);
    return;
  }
  writeJSON(w, adopt::AnswerJSON(*answer));
}

void Server::handleAdoptable(http::ResponseWriter& w, http::Request& r) {
  ServerAdoptHost host(*this);
  nlohmann::ordered_json out;
  out["names"] = adopt::Names(host, r.ctx());
  writeJSON(w, out);
}

}  // namespace quorl::daemon
