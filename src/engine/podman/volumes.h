// Named volumes of the podman engine: libpod's volume record and its engine
// form, the option texts of NFS and SMB volumes, and the host account names
// an SMB volume's files get. The Backend's Volumes, CreateVolume and
// RemoveVolume (volumes.cpp) are built on these. Pure functions apart from
// hostNames, which reads the user database; any thread may call them.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>

#include "base/error.h"
#include "engine/records.h"

namespace quorl::podman {

// One volume as libpod reports it.
struct LibpodVolume {
  std::string name;
  std::string driver;
  std::string mountpoint;
  std::map<std::string, std::string> options;
  std::string createdAt;

  engine::Volume toEngine() const;
};

// Decodes a volume of libpod's list or create answer (other keys ignored);
// throws nlohmann::json::exception on a wrong type.
void from_json(const nlohmann::json& j, LibpodVolume& v);

// (user name, group name) of a user id and a group id; "" for a lookup that
// fails.
using HostNames = std::function<std::pair<std::string, std::string>(unsigned uid, unsigned gid)>;
std::pair<std::string, std::string> hostNames(unsigned uid, unsigned gid);

// The host account an SMB volume's files belong to.
inline constexpr unsigned kVolumeUid = 1000;
inline constexpr unsigned kVolumeGid = 1000;

// The libpod options of an SMB volume whose credentials are in place: type,
// device "//user@server/share" and the mount option list.
std::map<std::string, std::string> smbVolumeOptions(const engine::VolumeSpec& spec,
                                                    const HostNames& names);
// The libpod options of an NFS volume: type, device "server:/path", ro or rw.
std::map<std::string, std::string> nfsVolumeOptions(const engine::VolumeSpec& spec);

// The user of an SMB volume ("guest" when none is given).
std::string smbUser(const engine::VolumeSpec& spec);

}  // namespace quorl::podman
