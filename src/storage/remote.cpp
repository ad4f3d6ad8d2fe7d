#include "storage/remote.h"

#include <fmt/format.h>

#include <map>

#include "base/text.h"
#include "http/url.h"
#include "stack/names.h"

namespace quorl::storage {
namespace {

constexpr std::string_view kNfsPort = "2049";

bool isDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool hasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Characters a URL's host part may hold (unreserved and sub-delimiters).
bool validHost(std::string_view h) {
  for (char c : h) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              Contains("-._~!$&'()*+,;=", std::string_view(&c, 1));
    if (!ok) return false;
  }
  return true;
}

// The user info may also hold ":" and "%" escapes.
bool validUserinfo(std::string_view u) {
  for (char c : u) {
    if (c != ':' && c != '%' && !validHost(std::string_view(&c, 1))) return false;
  }
  return true;
}

// The NFS port to keep in the options: "" for none or the default.
std::string nfsPort(const RemoteFolder& f) {
  if (f.kind != "nfs" || f.port.empty()) return "";
  auto n = ParseInt(f.port);
  if (n && *n == 2049) return "";
  return f.port;
}

std::string device(const RemoteFolder& f) {
  if (f.kind == "nfs") return f.server + ":" + f.path;
  return "//" + (f.user.empty() ? std::string("guest") : f.user) + "@" + f.server + "/" + f.path;
}

// The "port=" member of a mount option list, or "".
std::string optionPort(const std::string& o) {
  for (const auto& opt : Split(o, ",")) {
    if (opt.starts_with("port=")) return opt.substr(5);
  }
  return "";
}

// Whether an existing volume mounts the folder as its user (and port).
bool mounts(const engine::Volume& v, const RemoteFolder& f) {
  if (v.kind != f.kind) return false;
  auto get = [&](const char* key) {
    auto it = v.options.find(key);
    return it == v.options.end() ? std::string() : it->second;
  };
  if (get("device") != device(f)) return false;
  return f.kind != "nfs" || optionPort(get("o")) == nfsPort(f);
}

}  // namespace

std::optional<RemoteFolder> ParseRemote(std::string_view text) {
  std::string_view t = TrimSpace(text);
  RemoteFolder f;
  if (t.starts_with("nfs://")) {
    f.kind = "nfs";
  } else if (t.starts_with("smb://")) {
    f.kind = "smb";
  } else {
    return std::nullopt;
  }
  if (hasControl(t)) return std::nullopt;
  std::string_view rest = t.substr(6);
  rest = rest.substr(0, rest.find('#'));
  rest = rest.substr(0, rest.find('?'));
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view rawPath = slash == std::string_view::npos ? "" : rest.substr(slash);

  std::string_view host = authority;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    host = authority.substr(at + 1);
    if (!validUserinfo(info)) return std::nullopt;
    auto user = http::Unescape(info.substr(0, info.find(':')), false);
    if (!user) return std::nullopt;
    f.user = *user;
  }
  std::string_view portPart;
  if (host.starts_with("[")) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    portPart = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!portPart.empty() && !portPart.starts_with(":")) return std::nullopt;
    if (host.empty() || !validUserinfo(host)) return std::nullopt;  // IPv6 holds ":"
  } else {
    if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
      portPart = host.substr(colon);
      host = host.substr(0, colon);
    }
    if (!validHost(host)) return std::nullopt;
  }
  if (!portPart.empty()) {
    portPart.remove_prefix(1);
    if (!isDigits(portPart)) return std::nullopt;
    f.port = std::string(portPart);
  }
  if (host.empty()) return std::nullopt;
  f.server = std::string(host);
  auto path = http::Unescape(rawPath, false);
  if (!path) return std::nullopt;
  f.path = std::string(Trim(*path, "/"));
  if (f.kind == "nfs") f.path = "/" + f.path;
  if (f.path.empty() || f.path == "/") return std::nullopt;
  return f;
}

Result<std::string> EnsureRemoteVolume(const ContextPtr& ctx, engine::Backend& backend,
                                       const RemoteFolder& folder) {
  std::string base =
      "quorl-" + folder.kind + "-" + stack::Slug(folder.server + " " + folder.path, "remote");
  auto list = backend.Volumes(ctx);
  if (!list) return WrapFail("list volumes", list.error());
  std::map<std::string, const engine::Volume*> byName;
  for (const auto& v : *list) byName.emplace(v.name, &v);

  // The first name is the one every earlier version gave the folder; a
  // volume there that mounts something else (another user's share, another
  // port) must not be handed out for this folder.
  std::string who;
  if (folder.kind == "smb") who = stack::Slug(folder.user.empty() ? "guest" : folder.user, "user");
  if (!nfsPort(folder).empty()) who = "port-" + nfsPort(folder);
  std::vector<std::string> names = {base};
  std::string own = who.empty() ? base : base + "-" + who;
  if (!who.empty()) names.push_back(own);
  for (int i = 2; i <= 20; ++i) names.push_back(fmt::format("{}-{}", own, i));

  for (const auto& name : names) {
    auto it = byName.find(name);
    if (it != byName.end()) {
      if (mounts(*it->second, folder)) return name;
      continue;
    }
    engine::VolumeSpec spec;
    spec.name = name;
    spec.kind = folder.kind;
    spec.server = folder.server;
    spec.path = folder.path;
    spec.user = folder.user;
    if (auto port = nfsPort(folder); !port.empty()) {
      spec.options = {{"type", "nfs"}, {"device", device(folder)}, {"o", "rw,port=" + port}};
    }
    auto made = backend.CreateVolume(ctx, spec);
    if (!made) {
      std::string sep = folder.kind == "smb" ? "/" : "";
      return WrapFail(fmt::format("create volume for {}://{}{}{}", folder.kind, folder.server, sep,
                                  folder.path),
                      made.error());
    }
    return name;
  }
  return Failf(ErrorKind::kConflict, "no free volume name for {}://{}{}", folder.kind,
               folder.server, folder.path);
}

}  // namespace quorl::storage
