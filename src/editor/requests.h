// The bodies of the editor's routes: the save of a stack's files, the mounts
// edits and the pass-through of environment variables. Decoding is lenient
// (member names in any letter case, unknown members ignored, null as absent)
// but a member of the wrong type fails the whole body. Any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "compose/networks.h"

namespace quorl::editor {

struct SaveRequest {
  std::string compose;
  std::string env;
  std::string baseHash;  // "" checks no token
  std::string director;
  std::string makejail;
  std::string engine;       // of a new stack; also whose networks are checked
  std::string displayName;  // of a new stack
  std::string network;      // "", "bridge", "none", "host" or a network's name
  std::string ip;
  std::string mac;
  // Present and empty takes every service off its named networks; absent
  // (or null) changes nothing.
  std::optional<std::vector<compose::Attachment>> networks;
  std::map<std::string, std::string> networkModes;
  std::string volume;
  std::string volumePath;
  bool volumeRO = false;
};
Result<SaveRequest> DecodeSaveRequest(std::string_view body);

struct MountsRequest {
  std::string compose;
  std::string env;
  std::string director;  // not blank: the director file is edited
  std::string name;      // the stack, on the director path
  std::string op;        // "", "list", "add", "remove", "options"
  std::string service;
  std::string kind;  // "volume", else a bind mount
  std::string source;
  std::string dest;
  bool readOnly = false;
  std::vector<std::string> options;
};
Result<MountsRequest> DecodeMountsRequest(std::string_view body);

struct PassEnvRequest {
  std::string compose;
  std::string env;
  std::string service;
  std::vector<std::string> names;
};
Result<PassEnvRequest> DecodePassEnvRequest(std::string_view body);

}  // namespace quorl::editor
