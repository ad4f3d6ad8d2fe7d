// The stacks' order and groups after a drag and drop in the list, and the
// group of one stack.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "daemon/json_body.h"
#include "daemon/server.h"
#include "http/error.h"
#include "http/request.h"
#include "http/response.h"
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
    const nlohmann::json* list = jsonMember(j, "items");
    if (list == nullptr || list->is_null()) return true;
    if (!list->is_array()) return false;
    for (const auto& e : *list) {
      if (!e.is_object()) return false;
      auto name = jsonText(e, "name");
      auto group = jsonText(e, "group");
      if (!name || !group) return false;
      items.push_back(stack::OrderItem{*name, *group});
    }
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

// The refusal of a group name longer than a heading may be; "" when it fits.
std::string groupRefusal(std::string_view group) {
  std::size_t chars = 0;
  for (unsigned char c : stack::TrimSpaceUnicode(group)) chars += (c & 0xC0) != 0x80;
  if (chars <= kMaxGroupChars) return "";
  return fmt::format("a group name can have at most {} characters", kMaxGroupChars);
}

// The small acknowledgement: the fixed text, without a line end.
void writeOK(http::ResponseWriter& w) {
  w.headers().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(R"({"status":"ok"})");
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
    if (std::string refusal = groupRefusal(item.group); !refusal.empty()) {
      http::Error(w, refusal, 400);
      return;
    }
  }
  // Stacks without a state record are left as they are; the first failure
  // stops the pass (the earlier stacks keep their new places).
  if (auto st = manager().Reorder(items); !st) {
    http::Error(w, fmt::format("{}", st.error()), 500);
    return;
  }
  writeOK(w);
}

void Server::stackGroup(http::ResponseWriter& w, http::Request& r) {
  auto body = readJSONObject(r, kReorderBodyLimit);
  std::optional<std::string> group;
  if (body) group = jsonText(*body, "group");
  if (!group) {
    http::Error(w, "invalid body", 400);
    return;
  }
  if (std::string refusal = groupRefusal(*group); !refusal.empty()) {
    http::Error(w, refusal, 400);
    return;
  }
  // An empty group takes the stack out of every group.
  if (auto st = manager().SetGroup(r.PathValue("name"), stack::TrimSpaceUnicode(*group)); !st) {
    http::Error(w, st.error().message(), 500);
    return;
  }
  writeOK(w);
}

}  // namespace quorl::daemon
