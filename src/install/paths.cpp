/*
 * Works out the app-data folders of an install. Path lists set each variable to its first folder
 * and remember the rest. expandPathTemplate substitutes {{stack}}, {{appdata}} and {{base}}, and
 * expandPathTemplates applies it in place to path variables and lists, collecting the cleaned
 * folders under the location for creation. anotherStacksFolder refuses a folder whose first
 * element under the location belongs to another stack by name or by display-name slug.
 * subfolderCandidates and uniqueSubfolders give each folder of a set a distinct subfolder name.
 */
#include "install/paths.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <set>

#include "base/text.h"
#include "compose/mounts.h"
#include "stack/names.h"

namespace quorl::install {

std::vector<PathExpansion> applyPathLists(
    std::map<std::string, std::string>& values,
    const std::map<std::string, std::vector<std::string>>& paths) {
  std::vector<PathExpansion> out;
  // std::map iteration yields the variables in name order.
  for (const auto& [var, list] : paths) {
    std::vector<std::string> hosts;
    for (const auto& f : list) {
      std::string t(TrimSpace(f));
      if (!t.empty()) hosts.push_back(std::move(t));
    }
    // A list of only blanks leaves the variable's value as it was.
    if (hosts.empty()) continue;
    values[var] = hosts.front();
    // A single folder sets the value but makes no PathExpansion.
    if (hosts.size() > 1) out.push_back({var, std::move(hosts)});
  }
  return out;
}

std::string expandPathTemplate(std::string_view text, std::string_view stack,
                               std::string_view location) {
  // Matches the three words with optional spaces inside the braces; any other word, such as {{
  // other }}, is left in the text.
  static const RE2 pattern(R"((\{\{\s*(stack|appdata|base)\s*\}\}))");
  std::string out;
  re2::StringPiece in(text.data(), text.size());
  re2::StringPiece m, word;
  // Each pass copies the text before the match, appends the replacement and continues after the
  // match, so "{{stack}}{{stack}}" gives "wikiwiki".
  while (RE2::PartialMatch(in, pattern, &m, &word)) {
    out.append(in.data(), static_cast<std::size_t>(m.data() - in.data()));
    out.append(word == "stack" ? stack : location);
    in.remove_prefix(static_cast<std::size_t>(m.data() - in.data()) + m.size());
  }
  out.append(in.data(), in.size());
  return out;
}

std::vector<manifest::ProvisionDir> expandPathTemplates(
    std::map<std::string, std::string>& values, std::vector<PathExpansion>& lists,
    const std::vector<std::string>& pathVars, std::string_view stack, std::string_view location) {
  std::vector<manifest::ProvisionDir> out;
  std::set<std::string> seen;
  std::string base(location);
  while (!base.empty() && base.back() == '/') base.pop_back();
  base += "/";
  auto add = [&](const std::string& p) {
    // Any ".." element rejects the folder before cleaning, so "/tank/apps/wiki/../etc" is never
    // created even though it cleans to a folder inside.
    if (("/" + p + "/").find("/../") != std::string::npos) return;
    std::string c = CleanPath(p);
    // Cleaning makes "/tank/apps//wiki/data" and "/tank/apps/wiki/data/" one entry; the location
    // itself does not start with base and is not added.
    if (!c.starts_with(base) || seen.contains(c)) return;
    seen.insert(c);
    out.push_back({c, 1000, 1000, 0755});
  };
  for (const auto& var : pathVars) {
    auto it = values.find(var);
    // Missing or empty variables are skipped. The stored value keeps the raw expansion, double
    // slash included, and only the created folder is cleaned.
    if (it == values.end() || it->second.empty()) continue;
    it->second = expandPathTemplate(it->second, stack, location);
    add(it->second);
  }
  for (auto& e : lists) {
    // The first host of a list is expanded here too, along with the rest.
    for (auto& f : e.Hosts) {
      f = expandPathTemplate(f, stack, location);
      add(f);
    }
  }
  return out;
}

std::string storageSlug(std::string_view text, std::string_view fallback) {
  return stack::Slug(text, fallback);
}

std::string anotherStacksFolder(const std::vector<manifest::ProvisionDir>& folders,
                                std::string_view location, std::string_view stackName,
                                const std::vector<stack::Stack>& stacks) {
  // Each other stack owns its own name and the slug of its display name, both pointing to the
  // display name. The new stack's own name is skipped, so no slug can claim it.
  std::map<std::string, std::string> owner;
  for (const auto& s : stacks) {
    std::string display = s.name;
    if (s.state && !s.state->display_name.empty()) display = s.state->display_name;
    for (const std::string& f : {s.name, storageSlug(display, s.name)}) {
      if (f != stackName) owner[f] = display;
    }
  }
  std::string base(location);
  while (!base.empty() && base.back() == '/') base.pop_back();
  base += "/";
  for (const auto& d : folders) {
    std::string c = CleanPath(d.Path);
    if (!c.starts_with(base)) continue;
    std::string rest = c.substr(base.size());
    // Only the first element under the base is compared, so "/loc/ab" does not match the stack
    // "a".
    std::string first = rest.substr(0, rest.find('/'));
    if (auto it = owner.find(first); it != owner.end()) {
      return fmt::format("{} is inside {}'s folder ({}{}) -- give this install a folder of its own",
                         c, it->second, base, first);
    }
  }
  return "";
}

std::vector<std::string> subfolderCandidates(std::string_view folder) {
  // Slashes are trimmed first. A folder that yields no usable name, such as "/", gets "folder".
  std::string_view f = Trim(folder, "/");
  std::vector<std::string> parts = Split(f, "/");
  std::string last = compose::SubfolderName(parts.empty() ? "" : parts.back());
  if (last.empty()) last = "folder";
  if (parts.size() >= 2) {
    std::string parent = compose::SubfolderName(parts[parts.size() - 2]);
    // "/b/media" gives {"media", "b-media"}; without a named parent only the last element is
    // offered.
    if (!parent.empty()) return {last, parent + "-" + last};
  }
  return {last};
}

std::vector<std::string> uniqueSubfolders(const std::vector<std::vector<std::string>>& lists) {
  std::set<std::string> used;
  std::vector<std::string> out;
  for (const auto& l : lists) {
    std::string pick;
    for (const auto& c : l) {
      // The first candidate not yet used is picked.
      if (!used.contains(c)) {
        pick = c;
        break;
      }
    }
    // When every candidate is used, numbers from 2 are added to the first: a third "/x/media"
    // after "media" and "x-media" gets "media-2".
    if (pick.empty() && !l.empty()) {
      for (int n = 2;; ++n) {
        std::string c = fmt::format("{}-{}", l.front(), n);
        if (!used.contains(c)) {
          pick = c;
          break;
        }
      }
    }
    // An empty list picks "", which is recorded like any other name.
    used.insert(pick);
    out.push_back(pick);
  }
  return out;
}

}  // namespace quorl::install
