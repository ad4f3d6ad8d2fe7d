// stack::Stack: one stack as the store loads it (its files' texts and its
// state record), and the .env rule. A plain value; any thread may read a copy.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "stack/state.h"

namespace quorl::stack {

// One stack as loaded from its directory.
struct Stack {
  std::string name;            // the directory name; matches ValidName
  std::string display_name;    // the record's display name, else name
  std::string dir;             // stacks directory joined with name
  std::string compose;         // compose.yaml
  std::string env;             // .env
  std::string director;        // appjail-director.yml (AppJail stacks)
  std::string makejail;        // Makejail (AppJail stacks)
  std::string icon;            // file name of the icon in dir, "" when none
  std::optional<State> state;  // state.json; absent when missing or unreadable

  // The record's engine; "" without a record.
  std::string EngineName() const;
  // True when the record's desired_state is "stopped".
  bool LeftStopped() const;
  // The .env text as a map (ParseEnv).
  std::map<std::string, std::string> EnvMap() const;
};

// The .env rule: split at "\n", trim each line, skip blank lines and lines
// starting with "#", split at the first "=" (a line without one, or starting
// with it, is skipped), trim name and value (EnvValue). No "export"; a later
// line wins. The web page writes the same files, so both read them alike.
std::map<std::string, std::string> ParseEnv(std::string_view text);

// A trimmed value as the .env text holds it: one pair of matching single or
// double quotes around it is removed, and inside double quotes \" stands for
// a double quote. Anything else is kept as written.
std::string EnvValue(std::string_view raw);

}  // namespace quorl::stack
