/*
 * Turns the manifest's variables and an install request's values into final environment values.
 * Each variable takes the request's non-empty value, or else its default with references expanded
 * against no variables, unless the value is the user's alone. The value is then checked and
 * normalised by its type. Empty optional values are recorded, and each zfs_dataset variable adds a
 * folder to provision, whose path is checked against system folders both as written and after
 * resolving links. The manifest's owner and mode apply only under the install's data location, and
 * the first variable that fails ends the loop with its error.
 */
#include "manifest/resolve.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <climits>
#include <cstdlib>

#include "base/system_folders.h"
#include "base/text.h"
#include "compose/env.h"

namespace quorl::manifest {
namespace {

// Owner and mode of a new dataset folder when the manifest gives none, and
// of every one outside the app-data location.
constexpr std::int64_t kAppOwner = 1000;
// Octal: the owner may write; everyone else may read and enter.
constexpr std::uint32_t kFolderMode = 0755;

// A positive whole number with no leading zero, a unit letter in either case and an optional b:
// "50g" and "512MB" match, while "0g", "1.5g" and "50" do not. Static, so the pattern is compiled
// once.
const RE2& sizePattern() {
  static const RE2 re("^[1-9][0-9]*[kmgtKMGT][bB]?$");
  return re;
}

Error invalid(std::string message) { return Error(std::move(message), ErrorKind::kInvalid); }

// The scheme is http or https (any letter case) and the address names a
// host: scheme "://" [user "@"] host [":" port] [path ...].
bool isWebAddress(std::string_view v) {
  for (char c : v) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
  }
  auto [scheme, rest, found] = Cut(v, "://");
  if (!found) return false;
  std::string s = ToLower(scheme);
  if (s != "http" && s != "https") return false;
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (host.starts_with("[")) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    port = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!port.empty() && !port.starts_with(":")) return false;
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
    host = host.substr(0, colon);
  }
  if (host.empty()) return false;
  for (char c : TrimPrefix(port, ":")) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The path with the links of its deepest existing ancestor resolved and the
// rest appended: where a folder made at path would really end up.
std::string realPath(const std::string& clean) {
  // Walks up until realpath succeeds, collecting the missing names. Example: for "/data/apps/new"
  // where only "/data" exists, as a link to "/tank/data", it returns "/tank/data/apps/new".
  std::string head = clean;
  std::string tail;
  while (true) {
    char buf[PATH_MAX];
    if (::realpath(head.c_str(), buf) != nullptr) return CleanPath(std::string(buf) + "/" + tail);
    // Nothing along the path resolves, so the input is returned as it was.
    if (head == "/" || head == ".") return clean;
    std::string base = BaseName(head);
    tail = tail.empty() ? base : base + "/" + tail;
    head = DirName(head);
  }
}

// p lies strictly below dir.
bool below(const std::string& p, const std::string& dir) {
  // The trailing "/" keeps "/data2" from counting as below "/data".
  if (dir == "/") return p != "/";
  return p.starts_with(dir + "/");
}

struct Dataset {
  std::string path;
  ProvisionDir dir;
};

// An absolute value is used as a path; any other value must be a single folder name under
// base/stack. An empty value takes the variable's name: base "/apps", stack "s" and variable DATA
// give "/apps/s/DATA".
Result<Dataset> dataset(const Var& v, const std::string& value, std::string_view stack,
                        std::string_view base) {
  std::string path;
  if (value.starts_with("/")) {
    // The appended "/" also catches a value that ends in "..".
    if (Contains(value + "/", "/../")) {
      return Fail(
          invalid(fmt::format("{} must not climb out with .., got {}", v.Name, Quote(value))));
    }
    path = CleanPath(value);
  } else {
    std::string folder = value.empty() ? v.Name : value;
    // CleanPath leaving the name unchanged and the absence of both slashes restrict it to one
    // plain segment.
    if (CleanPath(folder) != folder || Contains(folder, "/") || Contains(folder, "\\") ||
        folder == "." || folder == "..") {
      return Fail(
          invalid(fmt::format("dataset {} must be a plain folder name or an absolute "
                              "path, got {}",
                              Quote(v.Name), Quote(folder))));
    }
    path = JoinPath(base, stack, folder);
  }
  // A manifest (or an answer) must not turn a system folder into an app's
  // data folder, neither by its text nor through a link.
  if (IsSystemFolder(path)) {
    return Fail(
        invalid(fmt::format("{} must not be a system folder, got {}", v.Name, Quote(value))));
  }
  std::string real = realPath(path);
  if (IsSystemFolder(real)) {
    return Fail(invalid(fmt::format("{} must not be a system folder, got {} (a link to {})", v.Name,
                                    Quote(value), real)));
  }

  ProvisionDir d{path, kAppOwner, kAppOwner, kFolderMode};
  // The manifest's owner and mode (uid 0 included) apply only inside the
  // app-data location chosen for the install; a folder the manifest places
  // anywhere else gets the plain app owner.
  std::string cleanBase = CleanPath(base);
  // Both the written path and its resolved form must lie below the base, so a link inside the base
  // that leads elsewhere does not count. An empty base never counts as inside.
  bool inside = !base.empty() && below(path, cleanBase) && below(real, realPath(cleanBase));
  if (inside) {
    // Both ids zero means the manifest gave none, so 1000:1000 stays; if either id is set, both
    // are copied, a zero one included.
    if (v.Uid != 0 || v.Gid != 0) {
      d.Uid = v.Uid;
      d.Gid = v.Gid;
    }
    // The mode is read as octal, "0750" giving 0750; an empty or unreadable mode, or one beyond 32
    // bits, keeps 0755.
    if (auto mode = ParseUint(v.Mode, 8); mode && *mode <= 0xffffffffu) {
      d.Mode = static_cast<std::uint32_t>(*mode);
    }
  }
  return Dataset{path, d};
}

}  // namespace

// A name-provider text of the form "${NAME}" names a variable the daemon supplies; texts that do
// not start with "${" are skipped.
bool Manifest::quorlFills(std::string_view name) const {
  if (!Names) return false;
  for (const std::string* text :
       {&Names->ClientURL, &Names->ClientID, &Names->ClientName, &Names->Key, &Names->SetupToken}) {
    std::string_view t = *text;
    if (!t.starts_with("${")) continue;
    t.remove_prefix(2);
    if (t.ends_with("}")) t.remove_suffix(1);
    if (t == name) return true;
  }
  return false;
}

Result<Resolved> Manifest::Resolve(const Values& values, std::string_view stack,
                                   std::string_view base) const {
  Resolved out;
  for (const Var& v : Variables) {
    std::string value;
    // An empty request value counts as none and falls through to the default.
    if (auto it = values.find(v.Name); it != values.end() && !it->second.empty()) {
      value = it->second;
    } else if (!v.Given) {
      // Defaults never see other variables: a reference gives its fallback.
      value = compose::ExpandEnv(v.Default, {});
    }
    // IsBool overrides the written type, so a string variable with default true is checked as a
    // bool.
    std::string type = v.IsBool() ? "bool" : v.Type;
    // An empty optional value is stored empty and listed; a required one
    // fails with the text given.
    auto emptyValue = [&](std::string_view requiredText) -> Status {
      if (!v.Optional) return Fail(invalid(std::string(requiredText)));
      out.Env[v.Name] = "";
      out.EmptyOptional.push_back(v.Name);
      return Ok();
    };
    std::string requiredValue = fmt::format("required value {} is empty", Quote(v.Name));

    if (type == "int") {
      if (value.empty()) {
        QUORL_RETURN_IF_ERROR(emptyValue(requiredValue));
        continue;
      }
      auto n = ParseInt(value, 10);
      if (!n) {
        return Fail(
            invalid(fmt::format("{} must be a whole number, got {}", v.Name, Quote(value))));
      }
      if (v.Min && *n < *v.Min) {
        return Fail(invalid(fmt::format("{} must be at least {}, got {}", v.Name, *v.Min, *n)));
      }
      if (v.Max && *n > *v.Max) {
        return Fail(invalid(fmt::format("{} must be at most {}, got {}", v.Name, *v.Max, *n)));
      }
      // Stored as the decimal text of the parsed number, not as typed.
      out.Env[v.Name] = std::to_string(*n);
    } else if (type == "bool") {
      auto [on, off] = v.BoolValues();
      // Letter case is ignored, and plain true and false are accepted next to On and Off. With On
      // "yes" and Off "no": "" and "NO" give "no", "true" gives "yes", "maybe" fails.
      if (value.empty() || EqualFold(value, off) || EqualFold(value, "false")) {
        out.Env[v.Name] = off;
      } else if (EqualFold(value, on) || EqualFold(value, "true")) {
        out.Env[v.Name] = on;
      } else {
        return Fail(invalid(fmt::format("{} must be {} or {}, got {}", v.Name, Quote(on),
                                        Quote(off), Quote(value))));
      }
    } else if (type == "path") {
      if (value.empty()) {
        QUORL_RETURN_IF_ERROR(emptyValue(fmt::format("required path {} is empty", Quote(v.Name))));
        continue;
      }
      if (!value.starts_with("/")) {
        return Fail(
            invalid(fmt::format("path {} must be absolute, got {}", Quote(v.Name), Quote(value))));
      }
      out.Env[v.Name] = value;
    } else if (type == "size") {
      if (value.empty()) {
        QUORL_RETURN_IF_ERROR(emptyValue(requiredValue));
        continue;
      }
      if (!RE2::FullMatch(value, sizePattern())) {
        return Fail(invalid(
            fmt::format("{} must be a size like 50g or 512m, got {}", v.Name, Quote(value))));
      }
      out.Env[v.Name] = value;
    } else if (type == "choice") {
      if (value.empty()) {
        QUORL_RETURN_IF_ERROR(emptyValue(requiredValue));
        continue;
      }
      // A choice variable without options accepts any non-empty value.
      if (!v.Options.empty()) {
        std::vector<std::string> allowed;
        bool ok = false;
        for (const auto& o : v.Options) {
          allowed.push_back(o.Value);
          ok = ok || o.Value == value;
        }
        if (!ok) {
          return Fail(invalid(fmt::format("{} must be one of {}, got {}", v.Name,
                                          Join(allowed, ", "), Quote(value))));
        }
      }
      out.Env[v.Name] = value;
    } else if (type == "public_url") {
      // Unlike emptyValue, an empty optional address is stored but not listed in EmptyOptional.
      if (value.empty()) {
        // Left empty, the app simply has no public address.
        if (!v.Optional) return Fail(invalid(requiredValue));
        out.Env[v.Name] = "";
        continue;
      }
      if (!isWebAddress(value)) {
        return Fail(invalid(fmt::format("{} must be an address like http://host:port, got {}",
                                        v.Name, Quote(value))));
      }
      out.Env[v.Name] = value;
    } else if (type == "zfs_dataset") {
      // An empty value still yields a folder named after the variable, so a dataset can only fail
      // through its path checks.
      QUORL_ASSIGN_OR_RETURN(Dataset d, dataset(v, value, stack, base));
      out.Env[v.Name] = d.path;
      out.Dirs.push_back(std::move(d.dir));
    } else {
      // Any other type, such as string, secret or port, takes a non-empty value as given.
      if (!value.empty()) {
        out.Env[v.Name] = value;
        continue;
      }
      // Stored empty even when required: the daemon fills it in later.
      if (quorlFills(v.Name)) {
        out.Env[v.Name] = "";
        continue;
      }
      // A required value that is the user's alone gets its own message; every other empty value
      // goes through emptyValue.
      if (!v.Optional && v.Given) {
        return Fail(invalid(
            fmt::format("{} is empty: it is yours to enter (quorl does not make it up)", v.Name)));
      }
      QUORL_RETURN_IF_ERROR(emptyValue(requiredValue));
    }
  }
  return out;
}

}  // namespace quorl::manifest
