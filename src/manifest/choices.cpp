// Applying the user's picks among a manifest's choices, and naming the
// services an install with those picks gets.
#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <unordered_map>

#include "base/text.h"
#include "compose/service_set.h"
#include "compose/services.h"
#include "manifest/limits.h"
#include "manifest/manifest.h"
#include "manifest/secrets.h"
#include "yaml/parser.h"

namespace quorl::manifest {
namespace {

// The option a pick names (the choice's default when the pick is empty), or
// -1.
int pickedOption(const Choice& c, const std::map<std::string, std::string>& picks,
                 std::string& id) {
  // A pick that is missing or empty falls back to the default, and id holds the id tried so the
  // caller can report it. The result is -1 when that id names no option, as with an empty default
  // and no pick.
  auto it = picks.find(c.ID);
  id = it != picks.end() ? it->second : "";
  if (id.empty()) id = c.Default;
  for (std::size_t i = 0; i < c.Options.size(); ++i) {
    if (c.Options[i].ID == id) return static_cast<int>(i);
  }
  return -1;
}

bool hasValue(const Values& values, const std::string& name) {
  auto it = values.find(name);
  // An empty string counts as no value.
  return it != values.end() && !it->second.empty();
}

// Bounds what an option's services text may expand to once it is part of the
// compose text (later edits copy aliased nodes). A text that does not parse
// is left to the compose edit, which reports it.
Status chargeFragment(std::string_view fragment, std::size_t& total) {
  auto parsed = yaml::Parse(fragment);
  if (!parsed) {
    // Only a too-large parse error stops here; other parse errors are left for AddServices to
    // report.
    if (parsed.error().Is(ErrorKind::kTooLarge)) return Fail(std::move(parsed).error());
    return Ok();
  }
  return internal::ChargeExpansion(*parsed, total);
}

}  // namespace

Result<std::map<std::string, std::string>> Manifest::ApplyChoices(
    const std::map<std::string, std::string>& picks, Values& values) {
  return ApplyChoices(picks, values, SystemRandom());
}

Result<std::map<std::string, std::string>> Manifest::ApplyChoices(
    const std::map<std::string, std::string>& picks, Values& values, RandomSource& rng) {
  std::map<std::string, std::string> chosen;
  // With no choices, the picks are ignored and neither values nor the compose text change.
  if (Choices.empty()) return chosen;

  // Indices are kept, not references, because declare's push_back can move Variables; a reference
  // declare returns holds only until the next declare.
  std::unordered_map<std::string, std::size_t> known;
  for (std::size_t i = 0; i < Variables.size(); ++i) known.emplace(Variables[i].Name, i);
  // Declares an unknown variable; returns it either way.
  auto declare = [&](const std::string& name, std::string_view type, bool optional) -> Var& {
    // An existing variable keeps its type and optional flag.
    auto [it, added] = known.emplace(name, Variables.size());
    if (added) {
      Var v;
      v.Name = name;
      v.Type = type;
      v.Optional = optional;
      Variables.push_back(std::move(v));
    }
    return Variables[it->second];
  };

  // picked_ records (choice, option) indices for the compose pass below.
  picked_.clear();
  std::vector<std::string> drops;
  for (std::size_t ci = 0; ci < Choices.size(); ++ci) {
    const Choice& c = Choices[ci];
    std::string id;
    int oi = pickedOption(c, picks, id);
    if (oi < 0) {
      std::vector<std::string> ids;
      for (const auto& o : c.Options) ids.push_back(o.ID);
      return Failf(ErrorKind::kInvalid, "{}: no option {} (one of {})", c.Label, Quote(id),
                   Join(ids, ", "));
    }
    const Option& o = c.Options[static_cast<std::size_t>(oi)];
    chosen[c.ID] = o.ID;
    picked_.emplace_back(ci, static_cast<std::size_t>(oi));
    drops.insert(drops.end(), o.Drop.begin(), o.Drop.end());
    // emplace keeps a host-name entry that is already there.
    for (const auto& [service, var] : o.Hostnames) Hostnames.emplace(service, var);
    for (const auto& [name, value] : o.Env) {
      // env always overwrites, defaults only fill empty values, and secrets get a 24-character
      // random value only when empty.
      values[name] = value;
      declare(name, "string", true);
    }
    for (const auto& [name, value] : o.Defaults) {
      if (!hasValue(values, name)) values[name] = value;
      declare(name, "string", true);
    }
    for (const auto& name : o.Secrets) {
      if (!hasValue(values, name)) values[name] = randomSecret(rng, 24);
      declare(name, "secret", true);
    }
    // An ask makes a known variable required and can raise its type to secret but never lower it.
    // Its default fills an empty value, and a value that is still empty fails the whole call.
    for (const auto& ask : o.Asks) {
      std::string type = ask.Type.empty() ? "string" : ask.Type;
      auto it = known.find(ask.Name);
      if (it != known.end()) {
        Var& v = Variables[it->second];
        v.Optional = false;
        if (type == "secret") v.Type = "secret";
      } else {
        Var& v = declare(ask.Name, type, false);
        v.Default = ask.Default;
      }
      if (!hasValue(values, ask.Name) && !ask.Default.empty()) values[ask.Name] = ask.Default;
      if (!hasValue(values, ask.Name)) {
        return Failf(ErrorKind::kInvalid, "{}: {} needs {}", c.Label, o.Label,
                     ask.Label.empty() ? ask.Name : ask.Label);
      }
    }
  }

  // The compose is edited only after every pick was checked. All drops go first, so a service one
  // option drops can be added back by another. An error from here on leaves values and Variables
  // changed, but compose_ as it was.
  QUORL_ASSIGN_OR_RETURN(std::string text, compose::DropServices(compose_, drops));
  std::size_t added = 0;
  for (auto [ci, oi] : picked_) {
    const Choice& c = Choices[ci];
    const Option& o = c.Options[oi];
    auto wrap = [&](Error e) {
      return Error::Wrap(fmt::format("{}: {}", c.Label, o.Label), std::move(e));
    };
    if (!TrimSpace(o.Services).empty()) {
      // added is shared across the options, so the charge covers what all picked options add
      // together.
      if (auto st = chargeFragment(o.Services, added); !st) return Fail(wrap(st.error()));
      auto next = compose::AddServices(text, o.Services);
      if (!next) return Fail(wrap(next.error()));
      text = std::move(*next);
    }
    for (const auto& [service, deps] : o.DependsOn) {
      auto next = compose::AddDependsOn(text, service, deps);
      if (!next) return Fail(wrap(next.error()));
      text = std::move(*next);
    }
  }
  compose_ = std::move(text);
  return chosen;
}

std::vector<std::string> Manifest::ChosenServices(
    const std::map<std::string, std::string>& picks) const {
  // Reads the picks the same way as ApplyChoices but changes nothing. An unknown pick, or a
  // fragment that is too large or does not parse, is skipped rather than reported, and each option
  // gets a budget of its own.
  std::set<std::string> dropped;
  std::vector<std::string> added;
  for (const auto& c : Choices) {
    std::string id;
    int oi = pickedOption(c, picks, id);
    if (oi < 0) continue;
    const Option& o = c.Options[static_cast<std::size_t>(oi)];
    dropped.insert(o.Drop.begin(), o.Drop.end());
    if (o.Services.empty()) continue;
    std::size_t budget = 0;
    if (!chargeFragment(o.Services, budget)) continue;
    // Adding the fragment to an empty services map is only a way to list its service names.
    auto text = compose::AddServices("services: {}\n", o.Services);
    if (!text) continue;
    for (auto& s : compose::ParseServices(*text)) added.push_back(std::move(s.Name));
  }
  std::vector<std::string> out;
  // Base services that are not dropped come first, in compose order, then the added names not
  // already listed.
  for (auto& s : compose::ParseServices(compose_)) {
    if (!dropped.contains(s.Name)) out.push_back(std::move(s.Name));
  }
  for (auto& name : added) {
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  }
  return out;
}

}  // namespace quorl::manifest
