// The version routes of a stack: the update check and the change view (read
// only, no lock), the tag change (a file edit, optionally pinned and
// followed by a detached update), rollback to the recorded images and unpin.
// Edits outside the operation lock are optimistic: the slow registry work
// runs first, and the write checks under the store's file lock that the
// texts are still those that were loaded.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/text.h"
#include "compose/images.h"
#include "compose/retag.h"
#include "compose/services.h"
#include "daemon/replies.h"
#include "daemon/server.h"
#include "daemon/stack_routes.h"
#include "daemon/versions.h"
#include "http/error.h"
#include "http/request.h"
#include "http/response.h"
#include "ops/op_text.h"
#include "ops/output_buffers.h"
#include "ops/stack_locks.h"
#include "registry/ref.h"
#include "updates/check.h"
#include "updates/rollback.h"
#include "updates/services.h"

namespace quorl::daemon {

namespace {

// Every JSON body these routes read is cut off at 1 MiB.
constexpr std::size_t kBodyLimit = 1 << 20;
// A check's registry lookups share 20 seconds, and the change view gets 60 seconds on top of the
// request's own context.
constexpr auto kCheckLimit = std::chrono::seconds(20);
constexpr auto kChangesLimit = std::chrono::seconds(60);
// Each pin digest lookup gets 30 seconds of its own, and a detached update may run for ten
// minutes.
constexpr auto kPinLimit = std::chrono::seconds(30);
constexpr auto kUpdateLimit = std::chrono::seconds(600);

// Cancels its context when the scope ends, early returns included, so timeouts and lookups derived
// from it end with the handler. c must not be null.
struct CancelAtEnd {
  ContextPtr c;
  ~CancelAtEnd() { c->Cancel(); }
};

// The engine as the update check's source of local images.
class EngineImages : public updates::LocalImages {
 public:
  // Holds the backend by reference. In both uses, a local BackendPtr declared earlier keeps the
  // backend alive longer than this adapter.
  explicit EngineImages(engine::Backend& b) : b_(b) {}
  Result<std::vector<std::string>> ImageRepoDigests(const ContextPtr& ctx,
                                                    const std::string& image) override {
    return b_.ImageRepoDigests(ctx, image);
  }

 private:
  engine::Backend& b_;
};

// A member of a JSON object, its key matched without regard to letter case
// (an exact match first); null when absent.
const nlohmann::json* member(const nlohmann::json& obj, std::string_view key) {
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  for (const auto& [k, v] : obj.items()) {
    if (EqualFold(k, key)) return &v;
  }
  return nullptr;
}

// The body as a JSON object; nullopt when it is not one.
std::optional<nlohmann::json> objectBody(http::Request& r) {
  auto body = r.ReadBody(kBodyLimit);
  if (!body) return std::nullopt;
  try {
    auto j = nlohmann::json::parse(*body);
    if (!j.is_object()) return std::nullopt;
    return j;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// An absent or null member is an empty text, not a failure, so callers that need a value must test
// for empty themselves, as stackSetTag does for tag.
Result<std::string> textOf(const nlohmann::json& obj, std::string_view key) {
  const auto* v = member(obj, key);
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return Fail("not a text");
  return v->get<std::string>();
}

// Only a JSON boolean counts: a string "true" fails, and an absent or null member is false.
Result<bool> flagOf(const nlohmann::json& obj, std::string_view key) {
  const auto* v = member(obj, key);
  if (!v || v->is_null()) return false;
  if (!v->is_boolean()) return Fail("not a flag");
  return v->get<bool>();
}

// An absent or null member gives an empty list. A single element that is not a string fails the
// whole list.
Result<std::vector<std::string>> namesOf(const nlohmann::json& obj, std::string_view key) {
  const auto* v = member(obj, key);
  std::vector<std::string> out;
  if (!v || v->is_null()) return out;
  if (!v->is_array()) return Fail("not a list");
  for (const auto& e : *v) {
    if (!e.is_string()) return Fail("not a list of texts");
    out.push_back(e.get<std::string>());
  }
  return out;
}

// The 409 text for an optimistic write whose stored texts no longer match the ones loaded before
// the registry work.
std::string changedWhileLooking(const std::string& name) {
  return name + " was changed while quorl looked up that version; try again";
}

// Only compose, env and director are compared, so a change to any other stack field does not count
// as a conflict.
bool sameTexts(const stack::Stack& a, const stack::Stack& b) {
  return a.compose == b.compose && a.env == b.env && a.director == b.director;
}

// The digest of a reference, asked under its own limit: a pin finishes even
// when the client that asked for it goes away.
compose::DigestLookup pinLookup(registry::Client& client) {
  // Each lookup makes its own context from Background with a 30-second limit, never the request's,
  // so a pin ends only on its own limit. The client is captured by reference and must outlive the
  // lookup.
  return [&client](std::string_view ref) -> Result<std::string> {
    ContextPtr ctx = Context::WithTimeout(Context::Background(), kPinLimit);
    CancelAtEnd cancel{ctx};
    return client.Digest(ctx, ref);
  };
}

// The digest to read the image facts of: the host's entry of an index, else
// the digest itself.
std::string platformOf(registry::Client& client, const ContextPtr& ctx, std::string_view ref,
                       const std::string& digest) {
  // A failed platform lookup and an empty answer both fall back to the digest that was passed in.
  auto platform = client.PlatformDigest(ctx, ref, digest);
  return platform && !platform->empty() ? *platform : digest;
}

}  // namespace

// The check runs on a background context with a 20-second limit, not the request's. Candidates are
// marked and the status is stored under the stack's name before the reply is built, so a client
// that leaves does not stop the stored result.
void Server::stackUpdateCheck(http::ResponseWriter& w, http::Request& r) {
  const std::string name = r.PathValue("name");
  auto st = manager().Get(name);
  if (!st) {
    http::Error(w, "Stack not found", 404);
    return;
  }
  ContextPtr ctx = Context::WithTimeout(Context::Background(), kCheckLimit);
  CancelAtEnd cancel{ctx};
  engine::BackendPtr backend = backendFor(*st);
  auto services = updates::ServicesOf(ctx, *st, *backend, *versions().director);
  EngineImages local(*backend);
  updates::Status status = updates::Check(
      ctx, local, services, [this](std::string_view repo) { return schemeFor(repo); },
      updates::Lookups::From(versions().registry));
  versions().results.MarkCandidates(status);
  versions().results.Put(name, status);

  engine::Capabilities caps = backend->Capabilities();
  nlohmann::ordered_json out = status;
  out["perService"] = caps.updateServices;
  out["pinServices"] = caps.pinServices;
  // For each service, WithDependents gives the service and the others it brings along. A list of
  // one means nothing else restarts. For a result ["db","web"] for db, the reply gets
  // "restartsWith": {"db": ["web"]}.
  if (caps.updateDependents) {
    nlohmann::ordered_json with = nlohmann::ordered_json::object();
    for (const auto& s : status.Services) {
      auto names = compose::WithDependents(st->compose, {s.Service});
      if (names.size() <= 1) continue;
      auto& list = with[s.Service] = nlohmann::ordered_json::array();
      for (const auto& n : names) {
        if (n != s.Service) list.push_back(n);
      }
    }
    if (!with.empty()) out["restartsWith"] = with;
  }
  // A rollback offer is listed only for a service that has a recorded entry and a known running
  // digest that differs from the recorded one.
  if (caps.pinServices) {
    auto state = manager().LoadState(name);
    if (state && *state) {
      nlohmann::ordered_json back = nlohmann::ordered_json::object();
      for (const auto& s : status.Services) {
        auto it = (*state)->rollback.find(s.Service);
        if (it == (*state)->rollback.end() || s.Running.empty()) continue;
        if (it->second.digest == s.Running) continue;
        back[s.Service] = {{"ref", it->second.ref}, {"at", it->second.at}};
      }
      if (!back.empty()) out["rollback"] = back;
    }
  }
  writeJSON(w, out);
}

// Unlike the check, this one builds its 60-second limit on the request's context, so a client that
// leaves ends the lookups.
void Server::stackChanges(http::ResponseWriter& w, http::Request& r) {
  const std::string name = r.PathValue("name");
  auto st = manager().Get(name);
  if (!st) {
    http::Error(w, "Stack not found", 404);
    return;
  }
  std::string wanted = r.query().Get("service");
  ContextPtr ctx = Context::WithTimeout(r.ctx() ? r.ctx() : Context::Background(), kChangesLimit);
  CancelAtEnd cancel{ctx};
  engine::BackendPtr backend = backendFor(*st);
  auto services = updates::ServicesOf(ctx, *st, *backend, *versions().director);
  auto svc = std::find_if(services.begin(), services.end(),
                          [&](const updates::Service& s) { return s.Name == wanted; });
  // An empty or absent service query matches no service and gets the same 400.
  if (svc == services.end()) {
    http::Error(w, fmt::format("{} has no service {}", name, Quote(wanted)), 400);
    return;
  }
  registry::Client& reg = versions().registry;
  EngineImages local(*backend);
  updates::Status check = updates::Check(
      ctx, local, {*svc}, [this](std::string_view repo) { return schemeFor(repo); },
      updates::Lookups::From(reg));
  // With an upgrade and a new tag, the target is the image's repository joined to the new tag by
  // ":". Otherwise the target is the image as written. For example, if Repo gives "nginx" and
  // NewTag is "1.27", the target is "nginx:1.27".
  bool upgrade = check.State == "upgrade" && !check.NewTag.empty();
  std::string repo = registry::Repo(svc->Image);
  std::string target = upgrade ? repo + ":" + check.NewTag : svc->Image;

  // A failed registry lookup is answered with 502.
  auto digest = reg.Digest(ctx, target);
  if (!digest) {
    http::Error(w, fmt::format("{}", digest.error()), 502);
    return;
  }
  auto to = versions().sbom.For(ctx, target, *digest, platformOf(reg, ctx, target, *digest));
  if (!to) {
    http::Error(w, fmt::format("{}", to.error()), 502);
    return;
  }
  // With no running digest, or a failed lookup for it, the comparison runs against nothing and
  // every package counts as new in the target.
  std::optional<sbom::Doc> from;
  if (!svc->Running.empty()) {
    auto got = versions().sbom.For(ctx, svc->Image, svc->Running,
                                   platformOf(reg, ctx, svc->Image, svc->Running));
    if (got) from = std::move(*got);
  }
  sbom::Diff diff = sbom::Compare(from ? &*from : nullptr, &*to);
  std::string a = sbom::AppVersion(from ? &*from : nullptr, repo);
  std::string b = sbom::AppVersion(&*to, repo);
  // Version numbers from the check fill in only when neither document names an app version and the
  // check found an upgrade.
  if (a.empty() && b.empty() && check.State == "upgrade") {
    a = check.FromVersion;
    b = check.ToVersion;
  }
  // Versions that the comparison found itself take precedence over a and b.
  if (diff.VersionFrom.empty()) diff.VersionFrom = a;
  if (diff.VersionTo.empty()) diff.VersionTo = b;
  // Without an update policy nothing is applied by itself, whatever the class.
  updates::Verdict verdict = updates::VerdictWithoutPolicy();
  nlohmann::ordered_json out = diff;
  out["class"] = updates::Classify(a, b);
  out["auto"] = verdict;
  writeJSON(w, out);
}

void Server::stackSetTag(http::ResponseWriter& w, http::Request& r) {
  const std::string name = r.PathValue("name");
  auto body = objectBody(r);
  // Without a body the tag fails, so the reply is "tag required". The same text answers a bad pin,
  // service, update or update_services value.
  auto tag = body ? textOf(*body, "tag") : Result<std::string>(Fail("no body"));
  auto pin = body ? flagOf(*body, "pin") : Result<bool>(false);
  auto service = body ? textOf(*body, "service") : Result<std::string>(std::string());
  auto update = body ? flagOf(*body, "update") : Result<bool>(false);
  auto updateServices =
      body ? namesOf(*body, "update_services") : Result<std::vector<std::string>>();
  if (!tag || tag->empty() || !pin || !service || !update || !updateServices) {
    http::Error(w, "tag required", 400);
    return;
  }
  // The tag lands in a compose or environment text: a line break would add
  // variables, and ":", "@" or "/" would make another reference.
  if (!compose::ValidTag(*tag)) {
    http::Error(w,
                fmt::format("invalid tag {}: use letters, digits, '.', '_' or '-' (at most 128, "
                            "not starting with '.' or '-')",
                            Quote(*tag)),
                400);
    return;
  }
  // This loaded copy is both the base for the retag and the expected texts that the optimistic
  // writes compare against.
  auto loaded = manager().Get(name);
  if (!loaded) {
    http::Error(w, "Stack not found", 404);
    return;
  }
  const stack::Stack& st = *loaded;
  ContextPtr ctx = r.ctx() ? r.ctx() : Context::Background();

  // The hold stays empty unless an update was asked for. The service list is checked against the
  // stack's services, each under its own 20-second limit, before the lock is tried, so a bad list
  // never takes the lock.
  ops::StackHold hold;
  if (*update) {
    ContextPtr known = Context::WithTimeout(ctx, kCheckLimit);
    CancelAtEnd cancel{known};
    auto ok =
        updates::KnownServices(st, *updateServices, [&] { return engineServices(known, st); });
    if (!ok) {
      http::Error(w, fmt::format("{}", ok.error()), 400);
      return;
    }
    // Another operation holding the stack gives 409, and nothing has been written at this point.
    hold = ops::stackOps().lockStackAs(name, "update");
    if (!hold) {
      http::Error(w, ops::stackOps().anotherOperation(name), 409);
      return;
    }
  }
  // From here every return releases the hold (its destructor) until it is
  // handed to the detached update. The hold started the stack's "update"
  // output: a refusal is written there too, so the page that follows it
  // reads why rather than an empty output.
  auto refuse = [&](const Error& e) {
    auto [code, text] = replyOf(e);
    if (hold) ops::WriteRefusal(name, "update", text);
    http::Error(w, text, code);
  };
  updates::Director& director = *versions().director;
  // The director path is taken only when a service is named, the stack has director text, and the
  // compose text gives that service no image.
  if (!service->empty() && !TrimSpace(st.director).empty() &&
      compose::ComposeImage(st.compose, *service).empty()) {
    if (auto s = directorSetTag(ctx, st, *service, *tag, *pin); !s) {
      refuse(s.error());
      return;
    }
  } else {
    // With no service named and more than one service image, the tag would be ambiguous, so the
    // request is refused. For example, two services with images get a 400. A parse failure of the
    // image list passes on to the checks below.
    if (service->empty()) {
      auto images = compose::ServiceImages(st.compose);
      if (images && images->size() > 1) {
        refuse(httpError(400, "multi-service stack: name the service to retag"));
        return;
      }
    }
    // A non-empty refusal text from the build check becomes a 409.
    if (auto refusal = noBuildForRetag(ctx, st.compose, *service, *tag); !refusal.empty()) {
      refuse(httpError(409, refusal));
      return;
    }
    auto texts = compose::Retag(st.compose, st.env, *service, *tag);
    if (!texts) {
      refuse(httpError(400, fmt::format("{}", texts.error())));
      return;
    }
    // With a named service, only that service is pinned, with the environment given to PinService.
    // Otherwise every image reference has its variables expanded from the new env text before its
    // digest is asked for.
    if (*pin) {
      auto env = stack::ParseEnv(texts->env);
      Result<std::string> pinned =
          !service->empty()
              ? compose::PinService(texts->compose, *service, env, pinLookup(versions().registry))
              : compose::PinImageDigests(
                    texts->compose, [&](std::string_view ref) -> Result<std::string> {
                      return pinLookup(versions().registry)(compose::ExpandEnv(ref, env));
                    });
      if (!pinned) {
        refuse(httpError(502, fmt::format("{}", pinned.error())));
        return;
      }
      texts->compose = std::move(*pinned);
    }
    std::vector<std::string> follow;
    if (!service->empty()) follow.push_back(*service);
    // The registry work is done before this point. The callback runs inside the store's update and
    // writes only if compose, env and director are still the texts loaded above; if not, the
    // result is a 409.
    auto stored = manager().Update(name, [&](stack::Stack& cur) -> Status {
      if (!sameTexts(cur, st)) return Fail(httpError(409, changedWhileLooking(name)));
      cur.compose = texts->compose;
      cur.env = texts->env;
      // The named service, or an empty list when none was named, is handed to the director to
      // follow the new compose text. A failure there stops the write with a 400.
      if (auto s = director.FollowCompose(cur, follow); !s) {
        return Fail(httpErrorf(400, "director: {}", s.error()));
      }
      return Ok();
    });
    if (!stored) {
      refuse(stored.error());
      return;
    }
  }
  w.headers().Set("Content-Type", "application/json");
  // Without an update, the plain acknowledgement is written and the hold, which is empty here, is
  // dropped.
  if (!*update) {
    (void)w.Write(R"({"status":"ok"})");
    return;
  }
  // The hold moves into the detached update, so the stack stays locked after this handler returns.
  updateDetached(name, std::move(hold), *updateServices);
  (void)w.Write(R"({"status":"ok","updating":true})");
}

// All services share one 20-second limit. Services without an image, or other than the named one,
// are skipped, and the first refusal is returned; "" means no service was refused.
std::string Server::noBuildForRetag(const ContextPtr& ctx, std::string_view composeText,
                                    std::string_view service, std::string_view tag) {
  ContextPtr limited = Context::WithTimeout(ctx, kCheckLimit);
  CancelAtEnd cancel{limited};
  for (const auto& s : compose::ParseServices(composeText)) {
    if (s.Image.empty() || (!service.empty() && s.Name != service)) continue;
    if (auto refusal = noBuildHere(limited, registry::Repo(s.Image), tag); !refusal.empty()) {
      return refusal;
    }
  }
  return "";
}

// The director's image for the service gives the repository. Its refusal check uses the caller's
// context without a limit of its own. With pin, the reference becomes repo:tag@digest, for example
// "app:2@<digest>".
Status Server::directorSetTag(const ContextPtr& ctx, const stack::Stack& st,
                              const std::string& service, const std::string& tag, bool pin) {
  updates::Director& director = *versions().director;
  std::string image = director.Image(st, service);
  if (image.empty()) return Fail(httpError(400, "no service " + service + " in the director"));
  std::string repo = compose::imageRepo(image);
  if (auto refusal = noBuildHere(ctx, repo, tag); !refusal.empty()) {
    return Fail(httpError(409, refusal));
  }
  std::string ref = repo + ":" + tag;
  if (pin) {
    ContextPtr limited = Context::WithTimeout(ctx, kPinLimit);
    CancelAtEnd cancel{limited};
    auto digest = versions().registry.Digest(limited, ref);
    if (!digest) return Fail(httpErrorf(502, "{}", digest.error()));
    ref += "@" + *digest;
  }
  // The same optimistic compare as the compose path: a change to the texts since st was loaded
  // gives 409.
  auto stored = manager().Update(st.name, [&](stack::Stack& cur) -> Status {
    if (!sameTexts(cur, st)) return Fail(httpError(409, changedWhileLooking(st.name)));
    if (auto s = updates::SetServiceImage(director, cur, service, ref); !s) {
      return Fail(httpErrorf(400, "{}", s.error()));
    }
    return Ok();
  });
  if (!stored) return Fail(stored.error());
  return Ok();
}

// The service list is required and must not be empty. The body is then rewritten to just that
// list, because it was consumed here and the update inside lifecycle reads it again.
void Server::stackRollback(http::ResponseWriter& w, http::Request& r) {
  const std::string name = r.PathValue("name");
  auto body = objectBody(r);
  auto services = body ? namesOf(*body, "services") : Result<std::vector<std::string>>();
  if (!body || !services || services->empty()) {
    http::Error(w, R"(send {"services": [...]})", 400);
    return;
  }
  // The update reads its services from the body; the mark keeps it from
  // recording new targets, so these stay for a second rollback.
  std::string again = nlohmann::json{{"services", *services}}.dump();
  r.SetBody(std::make_unique<StringReader>(again), static_cast<std::int64_t>(again.size()));
  markRollback(r);
  // Loads the stack, fails with 409 and the indented list of problems when the pre-flight finds
  // any, then points each named service at its recorded rollback image. The first service without
  // an entry fails the callback with 400.
  auto pre = [&]() -> Status {
    auto st = manager().Get(name);
    if (!st) return Fail(httpError(404, "Stack not found"));
    ContextPtr ctx = r.ctx() ? r.ctx() : Context::Background();
    auto problems = addresses().Preflight(ctx, *st);
    if (!problems.empty()) {
      return Fail(httpError(409, "pre-flight failed:\n  " + Join(problems, "\n  ")));
    }
    auto stored = manager().Update(name, [&](stack::Stack& cur) -> Status {
      auto state = manager().LoadState(name);
      if (!state || !*state) return Fail(httpError(500, "no state for " + name));
      for (const auto& svc : *services) {
        auto it = (*state)->rollback.find(svc);
        if (it == (*state)->rollback.end()) {
          return Fail(httpErrorf(400, "{} has no earlier image recorded for {}", name, svc));
        }
        auto s = updates::SetServiceImage(*versions().director, cur, svc,
                                          updates::RollbackTarget(it->second));
        if (!s) return Fail(httpErrorf(400, "{}", s.error()));
      }
      return Ok();
    });
    if (!stored) return Fail(stored.error());
    return Ok();
  };
  // The whole rollback runs as the "update" action, with pre as its preparation step.
  lifecycle(w, r, name, "update", pre);
}

// Takes the stack's hold through lockStackTakingOver; without it, the reply is 409 and nothing is
// written.
void Server::stackUnpin(http::ResponseWriter& w, http::Request& r) {
  const std::string name = r.PathValue("name");
  auto body = objectBody(r);
  auto service = body ? textOf(*body, "service") : Result<std::string>(std::string());
  if (!body || !service || service->empty()) {
    http::Error(w, R"(send {"service": "..."})", 400);
    return;
  }
  ops::StackHold hold = ops::stackOps().lockStackTakingOver(name);
  if (!hold) {
    http::Error(w, ops::stackOps().anotherOperation(name), 409);
    return;
  }
  updates::Director& director = *versions().director;
  auto stored = manager().Update(name, [&](stack::Stack& cur) -> Status {
    std::string image = updates::ServiceImage(director, cur, *service);
    // The image is split at its last "@", so "app:2@<digest>" leaves the base "app:2". An image
    // without "@" is not pinned and gets 400.
    auto at = image.rfind('@');
    if (at == std::string::npos) return Fail(httpError(400, *service + " is not pinned"));
    std::string base = image.substr(0, at);
    std::optional<stack::RollbackImage> entry;
    if (auto state = manager().LoadState(name); state && *state) {
      if (auto it = (*state)->rollback.find(*service); it != (*state)->rollback.end()) {
        entry = it->second;
      }
    }
    // The replacement is built from the base, the rollback entry when one is recorded, and the
    // stack's current environment.
    auto replacement = updates::UnpinReplacement(base, entry ? &*entry : nullptr, cur.EnvMap());
    if (auto s = updates::SetServiceImage(director, cur, *service, replacement); !s) {
      return Fail(httpErrorf(400, "{}", s.error()));
    }
    return Ok();
  });
  if (!stored) {
    replyErr(w, stored.error());
    return;
  }
  // The stored check result is dropped, so the next check reads the unpinned image afresh.
  versions().results.Forget(name);
  w.WriteHeader(204);
}

void Server::updateDetached(const std::string& name, ops::StackHold hold,
                            const std::vector<std::string>& services) {
  // The hold is kept in a shared pointer that the job captures and that op.held also points to, so
  // the stack stays locked as long as the job and the run keep it.
  auto held = std::make_shared<ops::StackHold>(std::move(hold));
  bool started = detached_.start([this, name, held, services](const ContextPtr& root) {
    ops::StackOp op;
    op.stack = name;
    op.action = "update";
    op.label = "update";
    op.ctx = Context::WithTimeout(root, kUpdateLimit);
    op.held = held;
    // The service list fixed by the request is returned no matter what the stack holds when the
    // run starts.
    op.services = [services](const ContextPtr&, const stack::Stack&) { return services; };
    op.recordStartFailure = true;
    // No client reads this output live. Draining the stream lets the run go on, and its text is
    // kept in the action output as with the other runs.
    ops::RunResult res = runner().Run(op, [](const ops::OpStream& s) { ops::drain(s); });
    if (!res) Logf("update {} (detached): {}", name, res.error);
    // The stored check result is dropped after every run, whether it succeeded or failed.
    versions().results.Forget(name);
  });
  // When the job cannot start, the only trace is this log line.
  if (!started) Logf("update {}: the daemon is stopping", name);
}

}  // namespace quorl::daemon
