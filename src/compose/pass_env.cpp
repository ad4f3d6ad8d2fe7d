// PassEnv: hands variables of the stack's environment file to a service.
#include <algorithm>

#include "compose/env.h"
#include "compose/images.h"
#include "compose/services.h"
#include "compose/tree.h"

namespace quorl::compose {

// Collects the names the environment already sets: in list form the text before the first '=', so
// "A" and "A=1" both count as A, and in mapping form the keys. Each requested name that is new and
// not empty is then appended as a reference to itself. For example, with environment ["A=1"] and
// names {"A","B","B"}, only "B=${B}" is added, once.
Result<std::string> PassEnv(std::string_view compose, std::string_view service,
                            const std::vector<std::string>& names) {
  QUORL_ASSIGN_OR_RETURN(Doc d, parseCompose(compose));
  QUORL_ASSIGN_OR_RETURN(yaml::NodePtr svc, serviceNode(d, service));
  yaml::NodePtr env = yaml::MapGet(svc, "environment");
  // A service without `environment` gets an empty list. If no name is added, the original text is
  // returned, so this new node is never written out.
  if (!env) {
    env = yaml::NewSequence();
    yaml::MapSet(svc, "environment", env);
  }
  bool added = false;
  std::vector<std::string> have;
  if (env->IsSequence()) {
    for (const auto& item : env->content) {
      std::string_view text = yaml::Text(item);
      have.emplace_back(text.substr(0, text.find('=')));
    }
  } else if (env->IsMapping()) {
    for (const auto& [key, value] : yaml::Pairs(env)) have.emplace_back(yaml::Text(key));
  } else {
    return Fail("the service's environment is neither a list nor a mapping", ErrorKind::kInvalid);
  }
  for (const auto& name : names) {
    if (name.empty() || std::find(have.begin(), have.end(), name) != have.end()) continue;
    // Recording the name here makes a name repeated in `names` count as present on its second
    // pass.
    have.push_back(name);
    added = true;
    std::string ref = "${" + name + "}";
    if (env->IsSequence()) {
      env->content.push_back(yaml::Scalar(name + "=" + ref));
    } else {
      env->content.push_back(yaml::Scalar(name));
      env->content.push_back(yaml::Scalar(ref));
    }
  }
  // Nothing to add: the text as it came, not a re-encoding of it.
  if (!added) return std::string(compose);
  return encodeRoot(d);
}

// Services are read once from the original text. Each service whose image passes the image test
// feeds the previous output into PassEnv again. The first failure aborts the whole edit.
Result<std::string> BannerCompose(std::string_view compose, const Env& env) {
  std::string out(compose);
  for (const Service& s : ParseServices(compose, env)) {
    if (!CorvantineImage(s.Image)) continue;
    QUORL_ASSIGN_OR_RETURN(out, PassEnv(out, s.Name, {"CORVANTINE_BANNER"}));
  }
  return out;
}

}  // namespace quorl::compose
