// POST /api/apps/install: decodes the request, lets the install module
// build and save the stack, then starts it under the stack operation
// contract and relays the engine's stream with the install's notes.
#include <fmt/format.h>

#include <chrono>

#include "base/log.h"
#include "base/text.h"
#include "daemon/instance_identity.h"
#include "daemon/replies.h"
#include "daemon/server.h"
#include "daemon/settings.h"
#include "http/error.h"
#include "http/request.h"
#include "http/response.h"
#include "install/compose_edits.h"
#include "install/conflicts.h"
#include "install/install.h"
#include "install/private_network.h"
#include "install/request.h"
#include "ops/op_stream.h"
#include "ops/runner.h"

namespace quorl::daemon {

namespace {

// 1200 s, that is 20 minutes, bounds the whole install operation, measured from the daemon's own
// context.
constexpr auto kInstallLimit = std::chrono::seconds(1200);
// 8 << 20 is 8,388,608 bytes (8 MiB). A body that fails to read within it gets the same 400 as bad
// JSON.
constexpr std::size_t kInstallBodyLimit = 8 << 20;
// Set before the runner starts, so every answer from that point carries the new stack's name,
// including refusals.
constexpr std::string_view kStackIdHeader = "X-Quorl-Stack-Id";

// What the install asks of the daemon, answered by the server's own parts.
class ServerInstallHost final : public install::Host {
 public:
  // Keeps a reference to the server, so it must not outlive it; handleInstall builds one on its
  // stack for each request.
  explicit ServerInstallHost(Server& s) : s_(s) {}

  const std::string& dataRoot() override { return s_.quorlRoot(); }
  stack::Manager& store() override { return s_.manager(); }
  std::vector<std::string> appDataLocations() override { return s_.appDataLocations(); }
  engine::BackendPtr backend(const std::string& engine) override {
    auto b = s_.backend(engine);
    return b ? *b : nullptr;
  }
  std::string defaultEngine() override { return s_.defaultEngine(); }
  std::string appImage(std::string_view appID) override { return s_.cat().AppImage(appID); }
  // An empty app id gives an empty path without asking the catalog.
  std::string appIconPath(std::string_view appID) override {
    return appID.empty() ? "" : s_.cat().AppIconPath(appID);
  }
  std::map<std::string, std::string> restartDefaults() override {
    // Reads the settings from the data root again on each call.
    return loadSettings(s_.quorlRoot()).defaultRestartFor;
  }
  std::pair<std::string, std::string> instance() override {
    Instance i = ensureInstance(s_.quorlRoot());
    return {i.id, i.name};
  }
  std::vector<std::string> conflicts(const ContextPtr& ctx, const stack::Stack& st,
                                     std::string_view hint) override {
    return stackConflicts(s_, ctx, st, hint);
  }
  Result<std::string> ensurePrivateNetwork(const ContextPtr& ctx, const std::string& engine,
                                           const std::string& stack) override {
    // An empty engine name falls back to the default engine. The error quotes the name as given,
    // even when that name is empty.
    engine::BackendPtr b = backend(engine.empty() ? s_.defaultEngine() : engine);
    if (!b) return Failf("engine {} is not available", Quote(engine));
    std::string name = install::PrivateNetworkName(stack);
    // An existing network with the private name is reused. If listing fails, the code goes on to
    // try to create the network.
    if (auto nets = b->Networks(ctx)) {
      for (const auto& n : *nets) {
        if (n.name == name) return name;
      }
    }
    engine::NetworkSpec spec;
    spec.name = name;
    spec.kind = "nat";
    if (auto made = b->CreateNetwork(ctx, spec); !made) return Fail(made.error());
    return name;
  }
  void dropPrivateNetwork(const engine::BackendPtr& b, const std::string& stack) override {
    std::string name = install::PrivateNetworkName(stack);
    // Uses its own 30 s context from the background, so the cleanup does not depend on any
    // request.
    ContextPtr ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(30));
    auto nets = b->Networks(ctx);
    // If listing fails or the network is absent, there is nothing to remove and nothing is logged.
    if (!nets || std::none_of(nets->begin(), nets->end(),
                              [&](const engine::Network& n) { return n.name == name; })) {
      return;
    }
    // A network still in use is kept and logged, not treated as an error. Any other failure is
    // only logged as well.
    if (auto s = b->RemoveNetwork(ctx, name, false); !s) {
      if (s.error().kind() == ErrorKind::kInUse) {
        Logf("delete {}: kept its private network {}, still in use", stack, name);
      } else {
        Logf("delete {}: could not remove its private network {}: {}", stack, name, s.error());
      }
    } else {
      Logf("delete {}: removed its private network {}", stack, name);
    }
  }
  std::string networkUnusable(const ContextPtr& ctx, const std::string& engine,
                               const std::string& network) override {
    // The built-in names are accepted without asking the engine.
    if (network == "bridge" || network == "host" || network == "none") return "";
    std::string eng = engine.empty() ? s_.defaultEngine() : engine;
    engine::BackendPtr b = backend(eng);
    std::vector<std::string> names;
    if (b) {
      if (auto nets = b->Networks(ctx)) {
        for (const auto& n : *nets) {
          if (n.name == network) return "";
          names.push_back(n.name);
        }
      }
    }
    // For example, network lan0 missing on podman, which has networks a and b, gives "podman has
    // no network <quoted lan0>; it can use: a, b". If there is no backend or listing fails, the
    // list reads "bridge".
    return fmt::format("{} has no network {}; it can use: {}", eng, Quote(network),
                       names.empty() ? "bridge" : Join(names, ", "));
  }
  std::string attachmentsUnusable(const ContextPtr&, const std::string&,
                                  const std::vector<compose::Attachment>&) override {
    // Address checks belong to LAN networks, which this system has not yet.
    return "";
  }
  std::set<std::string> hostOnlyNetworks(const ContextPtr& ctx, const std::string& engine,
                                         const std::string& extra) override {
    // extra is always in the set, together with every network whose driver is "bridge".
    std::set<std::string> out{extra};
    if (engine::BackendPtr b = backend(engine.empty() ? s_.defaultEngine() : engine)) {
      if (auto nets = b->Networks(ctx)) {
        for (const auto& n : *nets) {
          if (n.driver == "bridge") out.insert(n.name);
        }
      }
    }
    return out;
  }
  Result<std::string> buildEnv(const std::map<std::string, std::string>& values) override {
    return daemon::buildEnv(values);
  }
  ContextPtr background() override { return Context::Background(); }

 private:
  Server& s_;
};

void refuseText(http::ResponseWriter& w, const std::string& text, int status) {
  http::Error(w, text, status);
}

}  // namespace

// Gives the install module a host object of its own that still refers to s.
std::unique_ptr<install::Host> installHost(Server& s) {
  return std::make_unique<ServerInstallHost>(s);
}

void Server::handleInstall(http::ResponseWriter& w, http::Request& r) {
  if (r.method() != "POST") {
    refuseText(w, "method not allowed", 405);
    return;
  }
  // A read failure, including a body over the limit, becomes the "no body" failure and so gets the
  // 400 below.
  auto body = r.ReadBody(kInstallBodyLimit);
  auto req = body ? install::decodeRequest(*body) : Result<install::Request>(Fail("no body"));
  if (!req) {
    refuseText(w, "invalid JSON payload", 400);
    return;
  }
  if (auto refusal = install::checkRequest(*req)) {
    refuseText(w, refusal->text, refusal->status);
    return;
  }
  // A non-empty trimmed name adds the naming note after the stream.
  const std::string givenName(TrimSpace(req->givenName));
  const std::string origin = install::requestOrigin(overTLS(r), r.host());
  ServerInstallHost host(*this);
  // prepare builds and saves the stack. req is moved here, so it is not read again after this
  // point.
  auto prepared = install::prepare(host, r.ctx(), std::move(*req), origin);
  if (!prepared) {
    refuseText(w, prepared.error().text, prepared.error().status);
    return;
  }
  const stack::Stack& st = prepared->stack;
  const std::string name = st.name;
  // A refusal from here on leaves a saved stack the user was told was not
  // started: start on boot must not start it either.
  auto leaveStopped = [&] {
    // If persisting fails, this is only logged; the refusal is still sent.
    if (auto s = manager().SetDesiredState(name, "stopped"); !s) {
      Logf("install {}: persist desired_state: {}", name, s.error());
    }
  };

  ops::StackOp op;
  op.stack = name;
  op.action = "installing";
  op.label = "install";
  // Of the daemon, not of the request: a client that leaves ends nothing.
  op.ctx = Context::WithTimeout(Context::Background(), kInstallLimit);
  // The secrets note goes ahead of the engine's output.
  op.front = install::secretsNote(prepared->manifest, prepared->dataFolder, prepared->reused,
                                  prepared->made);
  if (!givenName.empty()) {
    std::string app = st.display_name.empty() ? name : st.display_name;
    // Appends one line once the engine's stream ends, naming the app by display name or, failing
    // that, by stack name.
    op.after = [app](ops::OpStream stream) {
      return ops::thenReader(std::move(stream), [app] {
        return fmt::format(
            "[quorl] {} has no name yet: no name provider is paired. Give it one from the menu "
            "beside Open.\n",
            app);
      });
    };
  }
  // Every answer from the lock on names the new stack, refusals included.
  w.headers().Set(kStackIdHeader, name);
  // The callback relays the stream to w. A successful result means the reply was already streamed,
  // so the handler returns.
  ops::RunResult res =
      runner().Run(op, [&w, &r](const ops::OpStream& stream) { streamOutput(w, stream, r.ctx()); });
  if (res) return;
  // Runs before the refusal reply, so the saved stack is not started on boot.
  leaveStopped();
  // Not found maps to 404, busy or a failed preflight to 409 with the error's message, and
  // anything else to 500 with the formatted error.
  switch (res.refusal) {
    case ops::Refusal::kNotFound:
      refuseText(w, "Stack not found", 404);
      return;
    case ops::Refusal::kBusy:
    case ops::Refusal::kPreflight:
      refuseText(w, res.error.message(), 409);
      return;
    default:
      refuseText(w, fmt::format("{}", res.error), 500);
      return;
  }
}

}  // namespace quorl::daemon
