/*
 * Helpers that turn a stack's network attachments into text. bridgeMixUnsupported counts
 * attachments per service and refuses, on appjail only, services that are on "bridge" and
 * somewhere else too. rewriteHostnames asks serviceHostnames which host-name variables apply, then
 * rewrites matching KEY= lines or appends the missing ones. jailName builds a jail-safe name from
 * stack and service.
 */
#include "install/network_env.h"

#include <algorithm>
#include <set>

#include "base/text.h"
#include "install/compose_edits.h"

namespace quorl::install {

std::string bridgeMixUnsupported(std::string_view engine,
                                 const std::vector<compose::Attachment>& attachments) {
  if (engine != "appjail") return "";
  std::map<std::string, int> count;
  std::set<std::string> onBridge;
  for (const auto& a : attachments) {
    // Every attachment counts toward its service, so a service on "bridge" plus "lan" has a count
    // of 2.
    ++count[a.Service];
    if (a.Network == "bridge") onBridge.insert(a.Service);
  }
  std::vector<std::string> mixed;
  // onBridge is a sorted set, so the message lists services alphabetically, as in "app, web".
  for (const auto& svc : onBridge) {
    if (count[svc] > 1) mixed.push_back(svc);
  }
  if (mixed.empty()) return "";
  return "on AppJail, " + Join(mixed, ", ") +
         " can be on the built-in bridge or on networks, not both at once";
}

std::string rewriteHostnames(std::string_view env,
                             const std::map<std::string, std::string>& hostnames,
                             const std::vector<compose::Attachment>& attachments,
                             const std::map<std::string, std::string>& modes,
                             const std::function<std::string(const std::string&)>& hostOf) {
  // wanted maps each variable to its service; values then holds what hostOf gives for that
  // service.
  std::map<std::string, std::string> wanted = serviceHostnames(hostnames, attachments, modes);
  if (wanted.empty()) return std::string(env);
  std::map<std::string, std::string> values;
  for (const auto& [var, svc] : wanted) values[var] = hostOf(svc);

  std::vector<std::string> lines = Split(env, "\n");
  std::set<std::string> done;
  for (auto& line : lines) {
    std::size_t eq = line.find('=');
    // Lines without '=' or starting with '=' are kept. A commented "# DB_HOST=x" has the key "#
    // DB_HOST" and is also kept.
    if (eq == std::string::npos || eq == 0) continue;
    std::string key(TrimSpace(std::string_view(line).substr(0, eq)));
    auto it = values.find(key);
    if (it == values.end()) continue;
    // The line is rebuilt from the trimmed key, so "DB_HOST = old" becomes "DB_HOST=db".
    line = key + "=" + it->second;
    done.insert(key);
  }
  std::vector<std::string> added;
  for (const auto& [var, value] : values) {  // sorted by variable
    if (!done.contains(var)) added.push_back(var + "=" + value);
  }
  // Split keeps the empty piece after a final newline, so rejoining preserves whether the text
  // ended in one.
  if (added.empty()) return Join(lines, "\n");
  while (!lines.empty() && TrimSpace(lines.back()).empty()) lines.pop_back();
  lines.insert(lines.end(), added.begin(), added.end());
  return Join(lines, "\n") + "\n";
}

// For example, ("my-app", "db") gives "my_app_db".
std::string jailName(std::string_view stack, std::string_view service) {
  std::string out = std::string(stack) + "_" + std::string(service);
  for (char& c : out) {
    bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!keep) c = '_';
  }
  return out;
}

}  // namespace quorl::install
