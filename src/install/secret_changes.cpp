/*
 * Works out which secret values a save of the stack's environment changed, without keeping the
 * values themselves. secretVarsOf gives the secret names, secretBaseline gives a SHA-256 sum per
 * name from the values before the save, and secretChangeWarnings compares those sums with the
 * values after it. The caller runs them in that order.
 */
#include "install/secret_changes.h"

#include "install/secrets_file.h"
#include "manifest/manifest.h"

namespace quorl::install {

std::set<std::string> secretVarsOf(std::string_view manifestText,
                                   const std::map<std::string, std::string>& choices,
                                   const std::map<std::string, std::string>& env) {
  auto m = manifest::Parse(manifestText);
  if (!m) return {};
  // ApplyChoices fills a Values built from env, so any secrets it generates are dropped; only the
  // secret variables it declares for the picked options matter here.
  manifest::Values values(env.begin(), env.end());
  (void)m->ApplyChoices(choices, values);
  std::set<std::string> out;
  for (const auto& v : m->Variables) {
    if (v.Type == "secret") out.insert(v.Name);
  }
  return out;
}

std::map<std::string, std::string> secretBaseline(const std::map<std::string, std::string>& stored,
                                                  const std::map<std::string, std::string>& before,
                                                  const std::set<std::string>& names) {
  std::map<std::string, std::string> out = stored;
  for (const auto& name : names) {
    if (out.contains(name)) continue;
    auto it = before.find(name);
    if (it != before.end() && !it->second.empty()) out[name] = secretSum(it->second);
  }
  return out;
}

std::vector<std::string> secretChangeWarnings(const std::map<std::string, std::string>& sums,
                                              const std::map<std::string, std::string>& env,
                                              const std::set<std::string>& names,
                                              bool hasContainers) {
  std::vector<std::string> out;
  if (!hasContainers) return out;
  for (const auto& name : names) {  // a std::set: already sorted
    auto sum = sums.find(name);
    if (sum == sums.end()) continue;
    auto value = env.find(name);
    // A missing value is hashed as the empty string, so an emptied or removed secret warns too.
    if (secretSum(value == env.end() ? "" : value->second) == sum->second) continue;
    out.push_back(name +
                  " changed: the app and its database were set up with the old value and keep "
                  "it, so it may now be refused (\"access denied\"). Put the old value back, or "
                  "change it inside the database too.");
  }
  return out;
}

}  // namespace quorl::install
