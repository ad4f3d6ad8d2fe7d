/*
 * Manages podman volumes through the libpod REST API: it lists, creates and removes them and turns
 * libpod's volume records into engine::Volume. Creation takes the caller's own options or builds
 * them for an SMB or NFS share. An SMB volume first has its credentials stored in the nsmb.conf
 * block. Failures name the libpod call, with the status line and body when the server answered.
 */
#include "engine/podman/volumes.h"

#include <grp.h>
#include <pwd.h>
#include <re2/re2.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "base/text.h"
#include "engine/errors.h"
#include "engine/podman/backend.h"
#include "http/url.h"

namespace quorl::podman {
namespace {

using nlohmann::json;

// Names of exactly 64 lowercase hex digits mark a volume as anonymous; the pattern is compiled
// once.
const RE2& anonymousPattern() {
  static const RE2 re("^[0-9a-f]{64}$");
  return re;
}

std::string mode(const engine::VolumeSpec& spec) { return spec.readOnly ? "ro" : "rw"; }

// libpod sends null for an empty map or a missing text now and then.
template <typename T>
void readMember(const json& j, const char* key, T& out) {
  // A null or absent member leaves the field at its default instead of throwing.
  if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->get<T>();
}

}  // namespace

engine::Volume LibpodVolume::toEngine() const {
  engine::Volume v;
  v.name = name;
  v.driver = driver;
  v.mountpoint = mountpoint;
  v.options = options;
  v.createdAt = createdAt;
  auto type = options.find("type");
  std::string t = type == options.end() ? "" : type->second;
  // A type of nfs gives nfs, cifs or smbfs gives smb, and any other or missing type gives local.
  v.kind = t == "nfs" ? "nfs" : (t == "cifs" || t == "smbfs") ? "smb" : "local";
  v.anonymous = RE2::FullMatch(name, anonymousPattern());
  return v;
}

void from_json(const json& j, LibpodVolume& v) {
  if (!j.is_object()) throw json::type_error::create(302, "volume is not an object", &j);
  readMember(j, "Name", v.name);
  readMember(j, "Driver", v.driver);
  readMember(j, "Mountpoint", v.mountpoint);
  readMember(j, "Options", v.options);
  readMember(j, "CreatedAt", v.createdAt);
}

// Both lookups share one 16 KiB buffer, and the user name is copied out before the group lookup
// reuses it. An unknown id or a failed lookup leaves that name empty.
std::pair<std::string, std::string> hostNames(unsigned uid, unsigned gid) {
  std::vector<char> buf(16384);
  std::string userName, groupName;
  passwd pw{};
  passwd* pwr = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &pwr) == 0 && pwr != nullptr) {
    userName = pwr->pw_name;
  }
  struct group gr {};
  struct group* grr = nullptr;
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &grr) == 0 && grr != nullptr) {
    groupName = grr->gr_name;
  }
  return {userName, groupName};
}

// An SMB volume without a user connects as guest; the same name goes to the credential check and
// into the device.
std::string smbUser(const engine::VolumeSpec& spec) {
  return spec.user.empty() ? "guest" : spec.user;
}

// Example: server nas, path "/media/", no user, read-write, and host names u and g give device
// "//guest@nas/media" and o "-N,-I=nas,-u=u,-f=0664,-d=0775,-g=g,rw". Without a user name, files
// and directories are world-writable (0666, 0777) and no group is set.
std::map<std::string, std::string> smbVolumeOptions(const engine::VolumeSpec& spec,
                                                    const HostNames& names) {
  std::string share(Trim(spec.path, "/"));
  std::vector<std::string> opts = {"-N", "-I=" + spec.server};
  auto [userName, groupName] = names(kVolumeUid, kVolumeGid);
  if (!userName.empty()) {
    opts.insert(opts.end(), {"-u=" + userName, "-f=0664", "-d=0775"});
    if (!groupName.empty()) opts.push_back("-g=" + groupName);
  } else {
    opts.insert(opts.end(), {"-f=0666", "-d=0777"});
  }
  opts.push_back(mode(spec));
  return {{"type", "smbfs"},
          {"device", "//" + smbUser(spec) + "@" + spec.server + "/" + share},
          {"o", Join(opts, ",")}};
}

std::map<std::string, std::string> nfsVolumeOptions(const engine::VolumeSpec& spec) {
  // A relative path gets a leading slash: nas with exports/a gives "nas:/exports/a".
  std::string path = spec.path.starts_with("/") ? spec.path : "/" + spec.path;
  return {{"type", "nfs"}, {"device", spec.server + ":" + path}, {"o", mode(spec)}};
}

// A null body counts as no volumes; a body that fails to decode is one error for the whole list.
Result<std::vector<engine::Volume>> Backend::Volumes(const ContextPtr& ctx) {
  auto resp = http().Do(ctx, "GET", "volumes/json");
  if (!resp) return WrapFail("libpod volumes/json", resp.error());
  if (resp->status != 200) {
    return Failf("libpod volumes/json: unexpected status {}", statusLine(resp->status));
  }
  std::vector<LibpodVolume> list;
  try {
    auto doc = json::parse(resp->body);
    // An empty list comes as null from some libpod versions.
    if (!doc.is_null()) list = doc.get<std::vector<LibpodVolume>>();
  } catch (const json::exception& e) {
    return WrapFail("decode libpod volumes", Error(e.what()));
  }
  std::vector<engine::Volume> out;
  out.reserve(list.size());
  for (const auto& v : list) out.push_back(v.toEngine());
  return out;
}

Result<engine::Volume> Backend::CreateVolume(const ContextPtr& ctx,
                                             const engine::VolumeSpec& spec) {
  json body = json::object();
  body["Name"] = spec.name;
  body["Driver"] = spec.driver.empty() ? "local" : spec.driver;
  // Options given in the spec are used as they are and skip the SMB and NFS handling, credentials
  // included.
  if (!spec.options.empty()) {
    body["Options"] = spec.options;
  } else if (spec.kind == "smb") {
    // Credentials are checked and stored before the request, so a refusal sends nothing to libpod;
    // they stay stored if the creation then fails.
    QUORL_RETURN_IF_ERROR(nsmb_.ensureSMBCredentials(spec.server, smbUser(spec), spec.password));
    body["Options"] = smbVolumeOptions(spec, deps_.hostNames ? deps_.hostNames : hostNames);
  } else if (spec.kind == "nfs") {
    body["Options"] = nfsVolumeOptions(spec);
  } else {
    body["Options"] = nullptr;
  }
  auto resp = http().Do(ctx, "POST", "volumes/create", {}, body.dump());
  if (!resp) return WrapFail("libpod volumes/create", resp.error());
  if (resp->status != 200 && resp->status != 201) {
    return Failf("libpod volumes/create: {}: {}", statusLine(resp->status), TrimSpace(resp->body));
  }
  try {
    return json::parse(resp->body).get<LibpodVolume>().toEngine();
  } catch (const json::exception& e) {
    return WrapFail("decode created volume", Error(e.what()));
  }
}

// The name is path-escaped, and force is sent only when asked. 204 is success, and 409 becomes an
// in-use error of the kInUse kind.
quorl::Status Backend::RemoveVolume(const ContextPtr& ctx, const std::string& name, bool force) {
  http::Query q;
  if (force) q.Set("force", "true");
  auto resp = http().Do(ctx, "DELETE", "volumes/" + http::PathEscape(name), q);
  if (!resp) return WrapFail("libpod volumes delete", resp.error());
  if (resp->status == 204) return Ok();
  if (resp->status == 409) {
    return Fail(Error(fmt::format("{}: volume {} is mounted by a running container — stop its "
                                  "stack, or force-remove",
                                  engine::ErrInUse().message(), Quote(name)),
                      engine::kInUse));
  }
  return Failf("libpod volumes delete: {}: {}", statusLine(resp->status), TrimSpace(resp->body));
}

quorl::Status Backend::StoreSMBCredentials(const std::string& server, const std::string& user,
                                           const std::string& password) {
  return nsmb_.ensureSMBCredentials(server, user, password);
}

}  // namespace quorl::podman
