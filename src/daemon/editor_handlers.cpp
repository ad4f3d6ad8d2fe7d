// The stack editor's routes: POST /api/stacks/{name}/save, the mounts
// editor (/api/compose/mounts, /api/mount-options) and the pass-through of
// environment variables (/api/compose/pass-env). The work is the editor
// module's; these handlers decode, hand it the server's parts and answer.
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "compose/env.h"
#include "daemon/replies.h"
#include "daemon/server.h"
#include "daemon/service_views.h"
#include "editor/mounts.h"
#include "editor/requests.h"
#include "editor/save.h"
#include "http/error.h"
#include "http/request.h"
#include "http/response.h"
#include "install/conflicts.h"
#include "install/install.h"
#include "install/secret_changes.h"
#include "manifest/manifest.h"

namespace quorl::daemon {

namespace {

// 8 << 20 is 8 MiB, the body limit shared by the save, mounts and pass-env routes.
constexpr std::size_t kEditorBodyLimit = 8 << 20;
// The longest hasContainers waits on the live status before it uses what it has.
constexpr auto kStatusWait = std::chrono::seconds(2);

// A compose edit's answer: the new text and the service views of a stack
// holding nothing but it and the environment.
nlohmann::ordered_json transformed(const std::string& text, const std::string& env) {
  // Only compose and env are set, so the views come from the edited text and not from any stored
  // stack.
  stack::Stack st;
  st.compose = text;
  st.env = env;
  nlohmann::ordered_json out;
  out["compose"] = text;
  out["services"] = toJson(composeServiceViews(st));
  return out;
}

// A mounts listing's answer: {"mounts": [...]}.
nlohmann::ordered_json mountsList(const std::vector<compose::Mount>& mounts) {
  nlohmann::ordered_json out;
  // compose::Mount converts to nlohmann::json; the result is wrapped as ordered_json so it fits
  // the ordered reply.
  out["mounts"] = nlohmann::ordered_json(nlohmann::json(mounts));
  return out;
}

// The other stacks with the status the live cache last stored for them:
// the clash check neither waits for an engine nor starts a query per stack
// (the event loop keeps the cache fresh).
std::vector<install::Neighbour> othersWithLastStatus(Server& s, std::string_view skip) {
  std::vector<install::Neighbour> others = otherStacks(s, skip);
  for (auto& n : others) {
    n.status = s.live().last(n.stack.name);
    // A cached status with no containers list counts as unknown, so the clash check sees it as no
    // status at all rather than as a stack with no containers.
    if (n.status && !n.status->containers) n.status.reset();
  }
  return others;
}

// What a save asks of the daemon; the network parts are the install's.
class ServerEditorHost final : public editor::Host {
 public:
  // One install host is built for each editor host, and the network methods below forward to it.
  explicit ServerEditorHost(Server& s) : s_(s), install_(installHost(s)) {}

  stack::Manager& store() override { return s_.manager(); }
  bool hasBackend(const std::string& engine) override { return s_.backend(engine).has_value(); }
  std::string defaultEngine() override { return s_.defaultEngine(); }
  appjail::DirectorEdits& directorEdits() override { return s_.directorEdits(); }
  std::string networkUnusable(const ContextPtr& ctx, const std::string& engine,
                              const std::string& network) override {
    return install_->networkUnusable(ctx, engine, network);
  }
  std::string attachmentsUnusable(const ContextPtr& ctx, const std::string& engine,
                                  const std::vector<compose::Attachment>& atts) override {
    return install_->attachmentsUnusable(ctx, engine, atts);
  }
  std::set<std::string> hostOnlyNetworks(const ContextPtr& ctx, const std::string& engine,
                                         const std::string& extra) override {
    return install_->hostOnlyNetworks(ctx, engine, extra);
  }
  Result<std::string> ensurePrivateNetwork(const ContextPtr& ctx, const std::string& engine,
                                           const std::string& stack) override {
    return install_->ensurePrivateNetwork(ctx, engine, stack);
  }
  void dropPrivateNetwork(const std::string& engine, const std::string& stack) override {
    // An empty engine means the server's default; when no backend is found, nothing is dropped.
    if (engine::BackendPtr b = install_->backend(engine.empty() ? s_.defaultEngine() : engine)) {
      install_->dropPrivateNetwork(b, stack);
    }
  }
  install::TakenAddresses takenAddresses(const ContextPtr&, const std::string& skip) override {
    // ctx goes unused: the addresses come from the status cache, so a save never waits on an
    // engine here.
    return install::takenAddresses(othersWithLastStatus(s_, skip), skip);
  }
  std::map<std::string, std::string> appHostnames(const ContextPtr& ctx,
                                                  const stack::Stack& st) override {
    auto text = manifestOf(ctx, st);
    if (!text) return {};
    auto m = manifest::Parse(*text);
    // A missing or unparsable manifest gives no hostnames rather than an error.
    return m ? m->Hostnames : std::map<std::string, std::string>{};
  }
  std::set<std::string> secretVars(const ContextPtr& ctx, const stack::Stack& st) override {
    auto text = manifestOf(ctx, st);
    if (!text) return {};
    // st.state is dereferenced only after manifestOf has returned text, which it does only when
    // the state is set.
    return install::secretVarsOf(*text, st.state->choices, st.EnvMap());
  }
  void recordPending(const std::string& stack, const std::vector<std::string>& services) override {
    s_.recordPending(stack, services);
  }
  bool hasContainers(const stack::Stack& st) override {
    engine::StackStatus status = s_.live().get(s_.backendFor(st), st, kStatusWait);
    // A status with no containers list and one with an empty list both count as no containers.
    return status.containers && !status.containers->empty();
  }

 private:
  // The manifest text of the stack's catalog app; none without one.
  std::optional<std::string> manifestOf(const ContextPtr& ctx, const stack::Stack& st) {
    // A stack that has no state or no catalog app id has no manifest.
    if (!st.state || st.state->origin.app_id.empty()) return std::nullopt;
    auto text = s_.cat().ManifestAny(ctx, st.state->origin.app_id);
    if (!text) return std::nullopt;
    return *text;
  }

  Server& s_;
  std::unique_ptr<install::Host> install_;
};

}  // namespace

void Server::stackSave(http::ResponseWriter& w, http::Request& r) {
  auto body = r.ReadBody(kEditorBodyLimit);
  // A missing body and a body that fails to decode both end in the same 400; the capitalised text
  // is what the save test expects, while the other routes answer in lowercase.
  auto req = body ? editor::DecodeSaveRequest(*body) : Result<editor::SaveRequest>(Fail("no body"));
  if (!req) {
    http::Error(w, "Invalid JSON payload", 400);
    return;
  }
  ServerEditorHost host(*this);
  editor::SaveReply reply = editor::Save(host, r.ctx(), r.PathValue("name"), *req);
  // Any status other than 200 from the editor goes out as it is, with its text as the body; for
  // example, the address clash answers 409.
  if (reply.status != 200) {
    http::Error(w, reply.text, reply.status);
    return;
  }
  // Keys go out in this order, composeHash first; warnings appear only when there are any.
  nlohmann::ordered_json out;
  out["composeHash"] = reply.hash;
  out["status"] = "saved";
  if (!reply.warnings.empty()) out["warnings"] = reply.warnings;
  writeJSON(w, out);
}

void Server::handleComposeMounts(http::ResponseWriter& w, http::Request& r) {
  auto body = r.ReadBody(kEditorBodyLimit);
  auto req =
      body ? editor::DecodeMountsRequest(*body) : Result<editor::MountsRequest>(Fail("no body"));
  if (!req) {
    http::Error(w, "invalid JSON payload", 400);
    return;
  }
  // Director requests take their own path because their mounts live in the director text, not in
  // the compose file.
  if (editor::OnDirector(*req)) {
    handleDirectorMounts(w, *req);
    return;
  }
  auto answer = editor::ComposeMounts(*req);
  if (!answer) {
    http::Error(w, answer.error().message(), 400);
    return;
  }
  // The editor answers either a listing (mounts set) or new compose text, and each has its own
  // reply shape.
  if (answer->mounts) {
    writeJSON(w, mountsList(*answer->mounts));
    return;
  }
  writeJSON(w, transformed(answer->text, req->env));
}

void Server::handleDirectorMounts(http::ResponseWriter& w, const editor::MountsRequest& req) {
  stack::Stack record;
  record.name = req.name;
  record.env = req.env;
  record.director = req.director;
  if (!req.name.empty()) {
    // The stored state is copied so that backendFor picks the stack's own engine; a new or unknown
    // name leaves the state unset.
    if (auto st = manager().Get(req.name)) record.state = st->state;
  }
  engine::BackendPtr backend = backendFor(record);
  // The cast gives null when the backend does not implement SpecMountEditor, and DirectorMounts
  // receives that null as it is.
  auto edited = editor::DirectorMounts(req, dynamic_cast<engine::SpecMountEditor*>(backend.get()),
                                       directorEdits());
  if (!edited) {
    http::Error(w, edited.error().message(), 400);
    return;
  }
  // An empty inner value means the request only listed mounts, so the director text stays as it
  // was sent.
  if (*edited) record.director = **edited;
  std::vector<ServiceView> views = directorServiceViews(record);
  if (!*edited) {
    std::vector<compose::Mount> mounts;
    // Each service's volumes are flattened into Mounts that carry the service name, so the listing
    // matches the compose route's shape.
    for (const auto& v : views) {
      for (const auto& vol : v.volumes) {
        mounts.push_back({vol.source, vol.dest, vol.readOnly, vol.options, vol.kind, v.name});
      }
    }
    writeJSON(w, mountsList(mounts));
    return;
  }
  nlohmann::ordered_json out;
  out["director"] = record.director;
  out["services"] = toJson(views);
  writeJSON(w, out);
}

// The request is never read, so every method gets the same answer.
void Server::handleMountOptions(http::ResponseWriter& w, http::Request&) {
  nlohmann::ordered_json offered = nlohmann::ordered_json::array();
  for (const auto& o : editor::OfferedMountOptions()) {
    offered.push_back({{"name", o.name}, {"label", o.label}, {"help", o.help}});
  }
  writeJSON(w, nlohmann::ordered_json{{"offered", offered}});
}

void Server::handleComposePassEnv(http::ResponseWriter& w, http::Request& r) {
  auto body = r.ReadBody(kEditorBodyLimit);
  auto req =
      body ? editor::DecodePassEnvRequest(*body) : Result<editor::PassEnvRequest>(Fail("no body"));
  if (!req) {
    http::Error(w, "invalid JSON payload", 400);
    return;
  }
  // Failures in PassEnv, such as an environment that is neither a list nor a mapping, answer 400
  // with its message.
  auto text = compose::PassEnv(req->compose, req->service, req->names);
  if (!text) {
    http::Error(w, text.error().message(), 400);
    return;
  }
  writeJSON(w, transformed(*text, req->env));
}

}  // namespace quorl::daemon
