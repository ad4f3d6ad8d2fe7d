// The stacks' order and groups after a drag and drop in the list.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "daemon/server.h"
#include "http/error.h"
#include "http/request.h"
#include "http/response.h"
#include "base/text.h"
#include "stack/names.h"
#include "stack/utf8.h"

namespace quorl::daemon {

namespace {
constexpr std::size_t kReorderBodyLimit = 1 << 20;
// A group name is a heading in the stack list, like a display name.
constexpr std::size_t kMaxGroupChars = 64;

// The reorder body: {"items":[{"name":..,"group":..}, ...]} in display order.
bool decodeOrder(const std::string& body, std::vector<stack::OrderItem>& items) {
  try {
    auto j = nlohmann::json::parse(body);
    if (!j.is_object()) return false;
    auto it = j.find("items");
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_array()) return false;
    for (const auto& e : *it) {
      if (!e.is_object()) return false;
      stack::OrderItem item;
      if (auto n = e.find("name"); n != e.end() && !n->is_null()) item.name = n->get<std::string>();
      if (auto g = e.find("group"); g != e.end() && !g->is_null()) item.group = g->get<std::string>();
      items.push_back(std::move(item));
    }
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}
}  // namespace

void Server::handleReorder(http::ResponseWriter& w, http::Request& r) {
  if (r.method() != "POST") {
    http::Error(w, "method not allowed", 405);
    return;
  }
  std::vector<stack::OrderItem> items;
  auto body = r.ReadBody(kReorderBodyLimit);
  if (!body || !decodeOrder(*body, items)) {
    http::Error(w, "invalid body", 400);
    return;
  }
  for (const stack::OrderItem& item : items) {
    if (!stack::ValidName(item.name)) {
      http::Error(w, fmt::format("invalid stack name: {}", Quote(item.name)), 400);
      return;
    }
    std::size_t chars = 0;
    for (unsigned char c : stack::TrimSpaceUnicode(item.group)) chars += (c & 0xC0) != 0x80;
    if (chars > kMaxGroupChars) {
      http::Error(w, fmt::format("a group name can have at most {} characters", kMaxGroupChars),
                  400);
      return;
    }
  }
  // Stacks without a state record are left as they are; the first failure
  // stops the pass (the earlier stacks keep their new places).
  if (auto st = manager().Reorder(items); !st) {
    http::Error(w, fmt::format("{}", st.error()), 500);
    return;
  }
  writeJSON(w, nlohmann::ordered_json{{"status", "ok"}});
}

}  // namespace quorl::daemon
