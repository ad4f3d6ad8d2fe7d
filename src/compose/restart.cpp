// Restart policies read from and written into the services of a document.
#include "compose/restart.h"

#include <set>

#include "compose/tree.h"
#include "compose/util.h"
#include "yaml/parser.h"

namespace quorl::compose {

std::map<std::string, std::string> ServiceRestarts(std::string_view compose) {
  std::map<std::string, std::string> out;
  auto d = readCompose(compose);
  if (!d) return out;
  for (const auto& e : serviceEntries(servicesOf(*d))) {
    // The entry is made and cleared before the checks, so a non-mapping service or one without
    // `restart` still appears with "".
    std::string& text = out[e.name];
    text.clear();
    if (!e.resolved || !e.resolved->IsMapping()) continue;
    auto restart = yaml::MapGet(e.resolved, "restart");
    if (!restart) continue;
    // Only a boolean-tagged false or no becomes "no"; any other value is its text as written.
    if (restart->IsScalar() && restart->tag == yaml::kBoolTag &&
        (restart->value == "false" || restart->value == "no")) {
      text = "no";
    } else {
      text = std::string(yaml::Text(restart));
    }
  }
  return out;
}

StackRestart RestartOf(std::string_view compose) {
  StackRestart sr;
  sr.Services = ServiceRestarts(compose);
  std::set<std::string> texts;
  bool sawNo = false;
  // "no" is set aside, while "" for a service without a policy counts as a distinct text. For
  // example, {a:"always", b:""} gives two texts, so Mixed, and {a:"unless-stopped", b:"no"} gives
  // unless-stopped.
  for (const auto& [name, text] : sr.Services) {
    if (text == "no") {
      sawNo = true;
    } else {
      texts.insert(text);
    }
  }
  // "no" becomes the policy only when every service says it.
  if (texts.empty() && sawNo) texts.insert("no");
  if (texts.size() == 1) {
    // A single text that ParseRestart refuses, "" included, leaves Policy empty and Mixed false.
    if (auto r = ParseRestart(*texts.begin())) sr.Policy = *r;
  } else if (texts.size() > 1) {
    sr.Mixed = true;
  }
  return sr;
}

Result<std::string> SetRestart(std::string_view compose, const Restart& r) {
  // The check runs on the printed form, so case and retries are judged exactly as they would be
  // written.
  if (!ParseRestart(r.String())) {
    return Fail("unknown restart policy " + q(r.Policy), ErrorKind::kInvalid);
  }
  // Parsing directly hands the parser's error back unprefixed and lets an empty document fail as
  // "empty compose".
  QUORL_ASSIGN_OR_RETURN(yaml::NodePtr root, yaml::Parse(compose));
  if (root->content.empty()) return Fail("empty compose", ErrorKind::kInvalid);
  Doc d{root, root->content.front()};
  auto services = servicesOf(d);
  if (!services) return Fail("compose has no services", ErrorKind::kInvalid);

  // allNo is also true when the map is empty.
  auto current = ServiceRestarts(compose);
  bool allNo = true;
  for (const auto& [name, text] : current) allNo = allNo && text == "no";

  for (const auto& e : serviceEntries(services)) {
    if (!e.resolved || !e.resolved->IsMapping()) continue;
    // A service the user keeps from restarting stays so while others restart.
    if (current[e.name] == "no" && !allNo) continue;
    // prepareService gives the service a node of its own, so a policy merged from an anchor is
    // overridden there and the anchor itself is left as written.
    QUORL_ASSIGN_OR_RETURN(yaml::NodePtr svc, prepareService(d, services, e));
    yaml::MapSet(svc, "restart", yaml::StyledScalar(r.String(), yaml::Style::kDoubleQuoted));
  }
  return encodeRoot(d);
}

}  // namespace quorl::compose
