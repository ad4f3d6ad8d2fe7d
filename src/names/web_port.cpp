/*
 * Reads web_port from a compose text's top-level x-quorl block, fills a "${VAR}" value from env,
 * and returns 0 for anything that is not a usable port.
 */
#include "names/web_port.h"

#include "base/text.h"
#include "names/var_name.h"
#include "yaml/node.h"
#include "yaml/parser.h"

namespace quorl::names {

std::string FillVar(std::string_view text, const std::map<std::string, std::string>& env) {
  std::string var = VarName(text);
  // Text that is not a reference is returned unchanged. An unset variable gives "", which the port
  // parse then rejects.
  if (var.empty()) return std::string(text);
  auto it = env.find(var);
  return it == env.end() ? "" : it->second;
}

int WebPortHint(std::string_view compose, const std::map<std::string, std::string>& env) {
  // Most stacks have no block at all: no need to read the whole document.
  if (compose.find("x-quorl:") == std::string_view::npos) return 0;
  auto doc = yaml::Parse(compose);
  // A parse failure or a document without content gives 0. content[0] is the top-level node
  // searched for the block.
  if (!doc || (*doc)->content.empty()) return 0;
  yaml::NodePtr block = yaml::MapGet((*doc)->content[0], "x-quorl");
  if (!block) return 0;
  yaml::NodePtr port = yaml::MapGet(block, "web_port");
  if (!port || !port->IsScalar()) return 0;
  auto n = ParseInt(TrimSpace(FillVar(yaml::Text(port), env)));
  // For example, 70000, 0, or a value such as "http" taken from env all give 0.
  if (!n || *n < 1 || *n > 65535) return 0;
  return static_cast<int>(*n);
}

}  // namespace quorl::names
