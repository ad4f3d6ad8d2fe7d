// Rename (display name only), container logs and dismissal of the last
// failure. None of them takes the operation lock: the store's state lock
// serialises the state writes, and logs only read.
#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "daemon/replies.h"
#include "daemon/server.h"
#include "http/error.h"
#include "http/request.h"
#include "http/response.h"
#include "stack/names.h"

namespace quorl::daemon {

namespace {
constexpr std::size_t kRenameBodyLimit = 64 * 1024;
}

// The new name is checked before the stack is looked up, so an invalid name gets 400 even for a
// stack that does not exist.
void Server::stackRename(http::ResponseWriter& w, http::Request& r) {
  const std::string name = r.PathValue("name");
  std::string newName;
  auto body = r.ReadBody(kRenameBodyLimit);
  if (!body) {
    http::Error(w, "invalid JSON payload", 400);
    return;
  }
  try {
    nlohmann::json j = nlohmann::json::parse(*body);
    if (!j.is_object()) throw nlohmann::json::type_error::create(302, "not an object", nullptr);
    // A newName that is present but not a string makes get throw a type_error. That error lands in
    // the same 400 as a parse failure or a non-object body. An absent or null newName leaves the
    // name empty, and ValidDisplayName then decides about it.
    if (j.contains("newName") && !j["newName"].is_null()) newName = j["newName"].get<std::string>();
  } catch (const nlohmann::json::exception&) {
    http::Error(w, "invalid JSON payload", 400);
    return;
  }
  if (!stack::ValidDisplayName(newName)) {
    http::Error(w, "invalid name: letters, digits, spaces, '.', '_' and '-' only (max 64)", 400);
    return;
  }
  if (!manager().Get(name)) {
    http::Error(w, "Stack not found", 404);
    return;
  }
  if (auto s = manager().SetDisplayName(name, newName); !s) {
    http::Error(w, fmt::format("rename: {}", s.error()), 500);
    return;
  }
  // An ordered_json keeps the keys in insertion order, so the reply reads displayName first and
  // then status.
  nlohmann::ordered_json out;
  out["displayName"] = newName;
  out["status"] = "renamed";
  writeJSON(w, out);
}

void Server::stackLogs(http::ResponseWriter& w, http::Request& r) {
  const std::string name = r.PathValue("name");
  auto st = manager().Get(name);
  if (!st) {
    http::Error(w, "Stack not found", 404);
    return;
  }
  // tail stays 200 unless the whole query value parses as an integer. For example "50x" leaves
  // 200. A negative value such as "-1" parses and is passed on as it is.
  std::int64_t tail = 200;
  if (std::string t = r.query().Get("tail"); !t.empty()) {
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec == std::errc() && p == t.data() + t.size()) tail = v;
  }
  bool follow = r.query().Get("follow") == "1";
  std::vector<std::string> names = r.query().Values("container");
  // When the request has a context, the log stream is tied to it, so a client that leaves can end
  // a follow stream.
  ContextPtr ctx = r.ctx() ? r.ctx() : Context::Background();
  auto pipe = backendFor(*st)->Logs(ctx, *st, tail, follow, names);
  if (!pipe) {
    http::Error(w, fmt::format("{}", pipe.error()), 500);
    return;
  }
  streamOutput(w, *pipe, ctx);
}

void Server::stackDismissFailure(http::ResponseWriter& w, http::Request& r) {
  const std::string name = r.PathValue("name");
  if (!manager().Get(name)) {
    http::Error(w, "Stack not found", 404);
    return;
  }
  // The callback gives nullopt both when there is no state record and when no failure is recorded,
  // so those two cases are handled alike. When UpdateState succeeds, either way the reply is the
  // same empty 204.
  auto s = manager().UpdateState(
      name, [](std::optional<stack::State> cur) -> std::optional<stack::State> {
        if (!cur || !cur->last_failure) return std::nullopt;
        cur->last_failure.reset();
        return cur;
      });
  if (!s) {
    http::Error(w, fmt::format("{}", s.error()), 500);
    return;
  }
  w.WriteHeader(204);
}

}  // namespace quorl::daemon
