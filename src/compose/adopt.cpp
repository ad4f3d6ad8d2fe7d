// Run line to compose text. The document is built as a YAML tree and written
// by the YAML writer, so no value from the run line can add structure of its
// own (a label key holding ": privileged: true" stays one quoted key).
#include "compose/adopt.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "base/text.h"
#include "yaml/emitter.h"
#include "yaml/node.h"

namespace quorl::compose {
namespace {

// The last element of a slash-separated path, as a path's base name: trailing
// "/" removed, "." for an empty text, "/" for slashes only.
std::string_view baseName(std::string_view p) {
  // Empty text gives ".", and trailing slashes are dropped first: "img/" gives "img", and "///"
  // gives "/".
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return p;
  auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// Rejoins the arguments with single spaces, for the error text below.
std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += args[i];
  }
  return out;
}

// True for any C0 control character or DEL, which includes line breaks and tabs.
bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

// A value from the run line is literal: "$" doubled so that compose's
// variable expansion gives it back unchanged.
std::string literal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // Example: "a$b" becomes "a$$b".
    if (c == '$') out += '$';
    out += c;
  }
  return out;
}

// kIgnored options vanish, kDropped ones vanish with a note, kPrivileged sets the flag, and
// kValue, kList and kMap take a value into single, lists or maps.
enum class Kind { kIgnored, kDropped, kPrivileged, kValue, kList, kMap };

struct Option {
  Kind kind;
  std::string_view slot;  // what a value option fills
};

const std::map<std::string_view, Option>& optionTable() {
  // Built once on first use; the language initialises a static local thread-safely.
  static const std::map<std::string_view, Option> table = [] {
    std::map<std::string_view, Option> t;
    for (auto k : {"-d", "--detach", "-i", "--interactive", "-t", "--tty", "--rm", "--init"}) {
      t[k] = {Kind::kIgnored, ""};
    }
    for (auto k : {"-P",
                   "--publish-all",
                   "-q",
                   "--quiet",
                   "--rmi",
                   "--replace",
                   "--passwd",
                   "--rootfs",
                   "--read-only",
                   "--read-only-tmpfs",
                   "--env-host",
                   "--no-hosts",
                   "--no-hostname",
                   "--sig-proxy",
                   "--http-proxy",
                   "--tls-verify",
                   "--unsetenv-all",
                   "--no-healthcheck",
                   "--oom-kill-disable",
                   "--disable-content-trust"}) {
      t[k] = {Kind::kDropped, ""};
    }
    t["--privileged"] = {Kind::kPrivileged, ""};
    t["--name"] = {Kind::kValue, "name"};
    // Chained assignment gives the short and long spelling the same entry.
    t["-h"] = t["--hostname"] = {Kind::kValue, "hostname"};
    t["--restart"] = {Kind::kValue, "restart"};
    t["-u"] = t["--user"] = {Kind::kValue, "user"};
    t["--mac-address"] = {Kind::kValue, "mac"};
    t["--network"] = t["--net"] = {Kind::kValue, "network"};
    t["--ip"] = {Kind::kValue, "ip"};
    t["-e"] = t["--env"] = {Kind::kList, "env"};
    t["-v"] = t["--volume"] = {Kind::kList, "volume"};
    t["-p"] = t["--publish"] = {Kind::kList, "port"};
    t["--device"] = {Kind::kList, "device"};
    t["--cap-add"] = {Kind::kList, "cap"};
    t["--dns"] = {Kind::kList, "dns"};
    t["--annotation"] = {Kind::kMap, "annotation"};
    t["-l"] = t["--label"] = {Kind::kMap, "label"};
    return t;
  }();
  return table;
}

// What the walk over the arguments gathers.
struct RunLine {
  std::string image;
  // Everything after the image, in order.
  std::vector<std::string> command;
  std::map<std::string, std::string, std::less<>> single;  // slot -> value
  bool privileged = false;
  std::map<std::string, std::vector<std::string>, std::less<>> lists;
  std::map<std::string, std::map<std::string, std::string>, std::less<>> maps;
  std::vector<std::string> notes;

  // An unset slot reads as "", which the callers treat as not given.
  std::string value(std::string_view slot) const {
    auto it = single.find(slot);
    return it == single.end() ? "" : it->second;
  }
  const std::vector<std::string>& list(std::string_view slot) const {
    static const std::vector<std::string> none;
    auto it = lists.find(slot);
    return it == lists.end() ? none : it->second;
  }
  const std::map<std::string, std::string>& map(std::string_view slot) const {
    static const std::map<std::string, std::string> none;
    auto it = maps.find(slot);
    return it == maps.end() ? none : it->second;
  }
};

// "A=b=c" splits at the first "=" into "A" and "b=c"; text without "=" gives an empty value.
std::pair<std::string, std::string> splitEq(std::string_view s) {
  auto eq = s.find('=');
  if (eq == std::string_view::npos) return {std::string(s), ""};
  return {std::string(s.substr(0, eq)), std::string(s.substr(eq + 1))};
}

RunLine readArgs(const std::vector<std::string>& args, std::size_t from) {
  RunLine rl;
  const auto& table = optionTable();
  for (std::size_t i = from; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Once the image is set, every later argument belongs to the command, even one that looks like
    // an option.
    if (!rl.image.empty()) {
      rl.command.push_back(arg);
      continue;
    }
    std::string key = arg;
    std::optional<std::string> attached;
    // Only long options carry an attached "=value"; "-e=X" stays whole and is then an unknown
    // option.
    if (arg.size() >= 2 && arg.starts_with("--")) {
      auto eq = arg.find('=', 1);
      if (eq != std::string::npos) {
        key = arg.substr(0, eq);
        attached = arg.substr(eq + 1);
      }
    }
    auto it = table.find(key);
    if (it == table.end()) {
      // The first argument that is neither a known option nor starts with "-" is the image.
      if (!arg.starts_with("-")) {
        rl.image = arg;  // an empty argument leaves the image unset
        continue;
      }
      // An unknown option is taken to consume the next argument when that argument is empty or
      // does not start with "-". So "--foo bar img" drops "--foo bar", while "--foo=bar img" and
      // "--foo -d img" drop only the option itself.
      bool next = i + 1 < args.size() && (args[i + 1].empty() || !args[i + 1].starts_with("-"));
      if (!attached && next) {
        rl.notes.push_back(fmt::format("dropped {} {}", arg, args[i + 1]));
        ++i;
      } else {
        rl.notes.push_back("dropped " + arg);
      }
      continue;
    }
    const Option& opt = it->second;
    switch (opt.kind) {
      case Kind::kIgnored:
        continue;
      case Kind::kDropped:
        rl.notes.push_back("dropped " + arg);
        continue;
      case Kind::kPrivileged:
        rl.privileged = true;
        continue;
      default:
        break;
    }
    std::optional<std::string> value = attached;
    // A separate value is taken from the next argument whatever it looks like, so "-e -d" adds
    // "-d" to env.
    if (!value && i + 1 < args.size()) value = args[++i];
    if (!value) {
      rl.notes.push_back(key + " had no value");
      // A value option left without a value at the end of the line clears any value given earlier
      // for its slot.
      if (opt.kind == Kind::kValue) rl.single.erase(std::string(opt.slot));
      continue;
    }
    switch (opt.kind) {
      case Kind::kValue:
        // Repeated value options keep the last value, list options keep every value in order, and
        // map options keep the last value for each key.
        rl.single[std::string(opt.slot)] = *value;
        break;
      case Kind::kList:
        rl.lists[std::string(opt.slot)].push_back(*value);
        break;
      case Kind::kMap: {
        auto [k, v] = splitEq(*value);
        rl.maps[std::string(opt.slot)][k] = v;
        break;
      }
      default:
        break;
    }
  }
  return rl;
}

yaml::NodePtr plain(std::string_view s) { return yaml::Scalar(literal(s)); }
yaml::NodePtr quoted(std::string_view s) {
  return yaml::StyledScalar(literal(s), yaml::Style::kDoubleQuoted);
}
// A node carrying only the null tag, used for a network attached without settings.
yaml::NodePtr nullValue() {
  auto n = std::make_shared<yaml::Node>();
  n->tag = std::string(yaml::kNullTag);
  return n;
}

void setIf(const yaml::NodePtr& m, std::string_view key, const std::string& v,
           yaml::NodePtr (*make)(std::string_view)) {
  // Empty text means not given, so the key is left out.
  if (!v.empty()) yaml::MapSet(m, key, make(v));
}

void listIf(const yaml::NodePtr& m, std::string_view key, const std::vector<std::string>& items,
            yaml::NodePtr (*make)(std::string_view)) {
  if (items.empty()) return;
  auto seq = yaml::NewSequence();
  for (const auto& s : items) seq->content.push_back(make(s));
  yaml::MapSet(m, key, seq);
}

Status mapIf(const yaml::NodePtr& m, std::string_view key, std::string_view what,
             const std::map<std::string, std::string>& items) {
  // With no entries the key is left out; entries are written in std::map order, sorted by key.
  if (items.empty()) return {};
  auto out = yaml::NewMapping();
  for (const auto& [k, v] : items) {
    // A key with a control character fails the whole conversion with kInvalid.
    if (hasControl(k)) {
      return Fail(fmt::format("{} key {} holds a control character", what, Quote(k)),
                  ErrorKind::kInvalid);
    }
    // Keys are not expanded by compose; only the value is literal-escaped.
    out->content.push_back(yaml::Scalar(k));
    out->content.push_back(quoted(v));
  }
  yaml::MapSet(m, key, out);
  return {};
}

Result<std::string> encode(const yaml::NodePtr& root) {
  auto text = yaml::Encode(root);
  if (!text) return WrapFail("write compose", text.error());
  return text;
}

const std::set<std::string, std::less<>> kWellKnown = {"TZ", "PUID", "PGID"};

}  // namespace

// "lib/web:latest" gives "web"; a digest after "@" is cut off before any tag; an empty result
// becomes "app".
std::string ServiceName(std::string_view image) {
  std::string_view base = baseName(image);
  base = base.substr(0, base.find('@'));
  base = base.substr(0, base.find(':'));
  return base.empty() ? "app" : std::string(base);
}

// Writes the items as a YAML flow sequence of double-quoted strings, then strips the brackets and
// trailing line breaks, so {"a", "b"} gives "a", "b" joined by ", ". An empty list or an encoding
// failure gives "".
std::string quoteList(const std::vector<std::string>& items) {
  auto seq = yaml::NewSequence(yaml::Style::kFlow);
  for (const auto& s : items)
    seq->content.push_back(yaml::StyledScalar(s, yaml::Style::kDoubleQuoted));
  auto text = yaml::Encode(seq);
  if (!text || items.empty()) return "";
  // "[a, b]\n" -> "a, b"
  std::string_view v = *text;
  while (!v.empty() && v.back() == '\n') v.remove_suffix(1);
  if (v.size() >= 2 && v.front() == '[' && v.back() == ']') v = v.substr(1, v.size() - 2);
  return std::string(v);
}

// Takes the source part of each "-v" value when it names a volume rather than a path:
// "data:/var/lib" gives "data". Sources containing "/", "~", "." or "$", entries with nothing
// before ":", and repeats are left out.
std::vector<std::string> namedVolumes(const std::vector<std::string>& volumes) {
  std::vector<std::string> out;
  for (const auto& v : volumes) {
    auto colon = v.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    std::string name = v.substr(0, colon);
    if (name.find_first_of("/~.$") != std::string::npos) continue;
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  }
  return out;
}

Result<Adopted> FromRunArgs(const std::vector<std::string>& args) {
  std::size_t from = 0;
  // When "podman" (by any path) comes first, "container" may follow, and then "run" or "create"
  // must. Without it, the arguments are read from the start as bare run options.
  if (!args.empty() && baseName(args[0]) == "podman") {
    from = 1;
    if (from < args.size() && args[from] == "container") ++from;
    if (from >= args.size() || (args[from] != "run" && args[from] != "create")) {
      return Fail("not a podman run or create line: " + joined(args), ErrorKind::kInvalid);
    }
    ++from;
  }
  RunLine rl = readArgs(args, from);
  if (rl.image.empty()) return Fail("no image in run arguments", ErrorKind::kInvalid);

  Adopted out;
  out.Service = ServiceName(rl.image);

  auto svc = yaml::NewMapping();
  yaml::MapSet(svc, "image", plain(rl.image));
  setIf(svc, "container_name", rl.value("name"), plain);
  setIf(svc, "hostname", rl.value("hostname"), plain);
  std::string restart = rl.value("restart");
  // A restart policy is always written, "unless-stopped" when none was given.
  yaml::MapSet(svc, "restart", plain(restart.empty() ? "unless-stopped" : restart));
  // The user is double-quoted so that a numeric-looking value stays text.
  setIf(svc, "user", rl.value("user"), quoted);
  if (rl.privileged) yaml::MapSet(svc, "privileged", yaml::Bool(true));
  setIf(svc, "mac_address", rl.value("mac"), plain);
  if (!rl.command.empty()) {
    auto cmd = yaml::NewSequence(yaml::Style::kFlow);
    // Command arguments become a flow sequence of double-quoted, "$"-escaped strings, one for each
    // argument.
    for (const auto& c : rl.command) cmd->content.push_back(quoted(c));
    yaml::MapSet(svc, "command", cmd);
  }

  // Environment: the well-known variables by reference (their values go to
  // the environment text), every other entry as it was given.
  std::map<std::string, std::string> known;
  std::vector<std::string> entries;
  for (const auto& e : rl.list("env")) {
    auto [k, v] = splitEq(e);
    // A value with a line break would add lines of its own to the
    // environment text; such an entry stays in the compose text.
    if (kWellKnown.contains(k) && !hasControl(v)) {
      known[k] = v;
    } else {
      entries.push_back(e);
    }
  }
  if (!known.empty() || !entries.empty()) {
    auto env = yaml::NewSequence();
    // Well-known variables come first, sorted by name, as "K=${K}" references that the environment
    // text written at the end resolves.
    for (const auto& [k, v] : known) env->content.push_back(yaml::Scalar(k + "=${" + k + "}"));
    // Other entries keep their own order and are literal-escaped, so a "$" in them is not
    // expanded.
    for (const auto& e : entries) env->content.push_back(quoted(e));
    yaml::MapSet(svc, "environment", env);
  }
  listIf(svc, "volumes", rl.list("volume"), quoted);
  listIf(svc, "ports", rl.list("port"), quoted);
  listIf(svc, "devices", rl.list("device"), quoted);
  listIf(svc, "cap_add", rl.list("cap"), plain);
  listIf(svc, "dns", rl.list("dns"), plain);
  if (auto st = mapIf(svc, "annotations", "annotation", rl.map("annotation")); !st) {
    return std::unexpected(st.error());
  }
  if (auto st = mapIf(svc, "labels", "label", rl.map("label")); !st) {
    return std::unexpected(st.error());
  }

  std::string network = rl.value("network");
  std::string ip = rl.value("ip");
  bool externalNet = false;
  // On the default network an --ip value is dropped without a note.
  if (network.empty() || network == "bridge" || network == "podman") {
    // the default network; an address cannot be kept there
  } else if (network == "host" || network == "none" || network.starts_with("container:") ||
             network.starts_with("ns:")) {
    // Host, none, container: and ns: modes go to network_mode and are not declared.
    yaml::MapSet(svc, "network_mode", plain(network));
  } else {
    // The network name becomes a plain mapping key, so a name with a control character is refused.
    if (hasControl(network)) {
      return Fail(fmt::format("network {} holds a control character", Quote(network)),
                  ErrorKind::kInvalid);
    }
    auto nets = yaml::NewMapping();
    auto att = nullValue();
    // Without an address the network maps to a null value; with one, it maps to a mapping holding
    // ipv4_address.
    if (!ip.empty()) {
      att = yaml::NewMapping();
      yaml::MapSet(att, "ipv4_address", plain(ip));
    }
    nets->content.push_back(yaml::Scalar(network));
    nets->content.push_back(att);
    yaml::MapSet(svc, "networks", nets);
    externalNet = true;
  }

  auto services = yaml::NewMapping();
  services->content.push_back(yaml::Scalar(out.Service));
  services->content.push_back(svc);
  auto root = yaml::NewMapping();
  yaml::MapSet(root, "services", services);
  auto text = encode(root);
  if (!text) return std::unexpected(text.error());
  // The services document is written first; the declarations are appended to it as separately
  // encoded texts.
  out.Compose = *text;

  auto external = [] {
    auto m = yaml::NewMapping();
    yaml::MapSet(m, "external", yaml::Bool(true));
    return m;
  };
  // Top-level declarations follow the services after a blank line each.
  // A volume is declared with its name as well: podman-compose 1.0.3 puts
  // the project's name in front of an external volume that has none, so the
  // stack would otherwise run on a new, empty volume.
  auto declare = [&](std::string_view key, const std::vector<std::string>& names) -> Status {
    if (names.empty()) return {};
    auto decl = yaml::NewMapping();
    for (const auto& n : names) {
      auto d = external();
      if (key == "volumes") yaml::MapSet(d, "name", yaml::Scalar(n));
      decl->content.push_back(yaml::Scalar(n));
      decl->content.push_back(d);
    }
    auto top = yaml::NewMapping();
    yaml::MapSet(top, key, decl);
    auto t = encode(top);
    if (!t) return std::unexpected(t.error());
    out.Compose += "\n" + *t;
    return {};
  };
  // "-v data:/var/lib/db" thus adds a top-level volumes entry data with external: true and name:
  // data.
  if (auto st = declare("volumes", namedVolumes(rl.list("volume"))); !st) {
    return std::unexpected(st.error());
  }
  if (externalNet) {
    // A named network is declared external too, so the stack joins an existing network.
    if (auto st = declare("networks", {network}); !st) return std::unexpected(st.error());
  }

  // With no well-known variable given, the environment text still gets TZ=UTC; "-e PUID=1000"
  // instead gives "PUID=1000" alone.
  if (known.empty()) known["TZ"] = "UTC";
  for (const auto& [k, v] : known) out.Env += k + "=" + v + "\n";
  // The notes record each dropped option and each option that lacked a value.
  out.Notes = std::move(rl.notes);
  return out;
}

}  // namespace quorl::compose
