// Where an install puts the app's data: the app-data location, folder
// templates ({{stack}}, {{appdata}}, {{base}}), the folders of path variables
// and the guard against a folder inside another stack's. Plain functions.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/resolve.h"
#include "stack/manager.h"

namespace quorl::install {

// All local folders chosen for one path variable (the first included).
struct PathExpansion {
  std::string Var;
  std::vector<std::string> Hosts;
  bool operator==(const PathExpansion&) const = default;
};

// Sets each path variable to its first non-blank folder and lists the
// variables that were given more than one, in name order.
std::vector<PathExpansion> applyPathLists(std::map<std::string, std::string>& values,
                                          const std::map<std::string, std::vector<std::string>>& paths);

// Replaces {{stack}} by the stack name and {{appdata}} / {{base}} by the
// location; other text is left as it is.
std::string expandPathTemplate(std::string_view text, std::string_view stack,
                               std::string_view location);

// Expands the templates of path variables and path lists in place and
// returns the folders inside the location to create (owner 1000:1000, 0755),
// each once; folders elsewhere are the user's and are left alone.
std::vector<manifest::ProvisionDir> expandPathTemplates(
    std::map<std::string, std::string>& values, std::vector<PathExpansion>& lists,
    const std::vector<std::string>& pathVars, std::string_view stack, std::string_view location);

// stack::Slug of text, fallback when nothing is left.
std::string storageSlug(std::string_view text, std::string_view fallback);

// The refusal for a folder inside another stack's folder of the location,
// or "".
std::string anotherStacksFolder(const std::vector<manifest::ProvisionDir>& folders,
                                std::string_view location, std::string_view stack,
                                const std::vector<stack::Stack>& stacks);

// The subfolder names a folder may get in a folder set: its last element,
// then parent-last.
std::vector<std::string> subfolderCandidates(std::string_view folder);
// One distinct name per candidate list.
std::vector<std::string> uniqueSubfolders(const std::vector<std::vector<std::string>>& lists);

}  // namespace quorl::install
