// GET /api/stacks/{name}/login: the first-login hint of a catalog app.
#include "daemon/stack_login.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "daemon/server.h"
#include "http/error.h"
#include "http/request.h"
#include "http/response.h"
#include "manifest/manifest.h"

namespace quorl::daemon {

namespace {

// The variable a "${NAME}" text refers to; nullopt for any other text.
std::optional<std::string> reference(const std::string& v) {
  // Needs "${" at the start and "}" at the end: "${ADMIN_PASS}" gives "ADMIN_PASS", and "${}"
  // gives an empty name.
  if (v.size() < 2 || !v.starts_with("${")) return std::nullopt;
  std::string_view rest = std::string_view(v).substr(2);
  if (rest.empty() || !rest.ends_with("}")) return std::nullopt;
  rest.remove_suffix(1);
  return std::string(rest);
}

// A missing key reads as empty, the same as an unset variable.
std::string lookup(const std::map<std::string, std::string>& env, const std::string& key) {
  auto it = env.find(key);
  return it == env.end() ? "" : it->second;
}

}  // namespace

nlohmann::ordered_json toJson(const StackLoginView& v) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!v.user.empty()) j["user"] = v.user;
  if (!v.password.empty()) j["password"] = v.password;
  if (v.isDefault) j["default"] = true;
  if (!v.note.empty()) j["note"] = v.note;
  return j;
}

std::optional<StackLoginView> resolveLogin(const std::string& user, const std::string& password,
                                           const std::string& note,
                                           const std::map<std::string, std::string>& env) {
  StackLoginView v;
  auto userRef = reference(user);
  v.user = userRef ? lookup(env, *userRef) : user;
  auto passwordRef = reference(password);
  v.password = passwordRef ? lookup(env, *passwordRef) : password;
  // A referenced password that resolves to empty gives no hint at all, while a referenced user
  // that resolves to empty is still kept.
  if (passwordRef && v.password.empty()) return std::nullopt;
  v.note = note;
  // Default only for a literal, non-empty password: "admin" gives true, while "${PW}" and "" give
  // false.
  v.isDefault = !passwordRef && !password.empty();
  return v;
}

std::optional<StackLoginView> Server::loginOf(const ContextPtr& ctx, const stack::Stack& st) {
  // Only stacks installed from a catalog that name an app id qualify, and only when a catalog
  // cache exists.
  if (!st.state || st.state->origin.type != "catalog" || st.state->origin.app_id.empty() || !cat_) {
    return std::nullopt;
  }
  auto text = cat_->ManifestAny(ctx, st.state->origin.app_id);
  if (!text) return std::nullopt;
  auto m = manifest::Parse(*text);
  if (!m || !m->Login) return std::nullopt;
  return resolveLogin(m->Login->User, m->Login->Password, m->Login->Note, st.EnvMap());
}

void Server::stackLogin(http::ResponseWriter& w, http::Request& r) {
  auto st = manager().Get(r.PathValue("name"));
  if (!st) {
    http::Error(w, "Stack not found", 404);
    return;
  }
  // The manifest lookup gets at most 10 s under the request's context and is cancelled as soon as
  // it returns, so the timer is released.
  ContextPtr ctx = Context::WithTimeout(r.ctx(), std::chrono::seconds(10));
  auto hint = loginOf(ctx, *st);
  ctx->Cancel();
  // No hint is answered with 204 and no body, rather than an empty object.
  if (!hint) {
    w.WriteHeader(204);
    return;
  }
  writeJSON(w, toJson(*hint));
}

}  // namespace quorl::daemon
