/*
 * Reads a manifest's x-quorl section, given as a YAML tree, into a Manifest's public fields and an
 * optional appjail bundle. A few small readers do the work: readText, readBool, readInt,
 * mappingAt, eachItem and eachPair. Each one leaves its destination untouched when the node is
 * absent or null. Each rejects a node of the wrong kind with an error that names the dotted path
 * and the line. The structured readers (readVar, readOption, readChoice and the others) call these
 * per key, growing the path through join and "[i]" suffixes. The first failure stops decoding and
 * is returned, and fields filled before it stay set in the output.
 */
#include "manifest/decode.h"

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/text.h"

namespace quorl::manifest::internal {
namespace {

using yaml::NodePtr;

// A missing node and a scalar carrying the null tag both count as "no value". Every reader below
// then leaves its destination alone.
bool isNull(const NodePtr& n) { return !n || (n->IsScalar() && n->tag == yaml::kNullTag); }

// Gives the noun used in errors for a node that is not shown by its value. Any kind other than
// mapping, list or scalar is reported as an alias.
std::string_view kindName(const NodePtr& n) {
  switch (n->kind) {
    case yaml::Kind::kMapping:
      return "a mapping";
    case yaml::Kind::kSequence:
      return "a list";
    case yaml::Kind::kScalar:
      return "a text";
    default:
      return "an alias";
  }
}

Error wrongType(const NodePtr& n, const std::string& path, std::string_view want) {
  std::string where = n->line > 0 ? fmt::format("line {}: ", n->line) : "";
  std::string got = n->IsScalar() ? Quote(n->value) : std::string(kindName(n));
  return Error(fmt::format("{}{}: cannot read {} as {}", where, path, got, want),
               ErrorKind::kInvalid);
}

// An empty path gives the key alone, so top-level names have no leading dot: join("", "info") is
// "info" and join("info", "class") is "info.class".
std::string join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// The value of key in the mapping m, or null.
NodePtr field(const NodePtr& m, std::string_view key) {
  // A null mapping gives null, so keys can be looked up in the empty result mappingAt returns for
  // an absent block, and every reader then sees "no value".
  if (!m) return nullptr;
  return yaml::MapGet(m, key);
}

// Any scalar is copied whatever its tag, so 8080 or true written unquoted still read as text.
Status readText(const NodePtr& v, const std::string& path, std::string& out) {
  if (isNull(v)) return Ok();
  if (!v->IsScalar()) return Fail(wrongType(v, path, "text"));
  out = v->value;
  return Ok();
}

// Only these spellings are true. Any other value that carries the bool tag reads as false.
bool isTrueWord(std::string_view s) {
  for (std::string_view w :
       {"true", "True", "TRUE", "yes", "Yes", "YES", "y", "Y", "on", "On", "ON"}) {
    if (s == w) return true;
  }
  return false;
}

Status readBool(const NodePtr& v, const std::string& path, bool& out) {
  if (isNull(v)) return Ok();
  // Only a scalar carrying the bool tag is accepted. A scalar with any other tag is rejected, not
  // guessed at.
  if (!v->IsScalar() || v->tag != yaml::kBoolTag) return Fail(wrongType(v, path, "true or false"));
  out = isTrueWord(v->value);
  return Ok();
}

// Decimal with an optional sign, or 0x / 0o with their digits.
Result<std::int64_t> parseInteger(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  int base = 10;
  if (body.starts_with("0x")) {
    base = 16;
    body.remove_prefix(2);
  } else if (body.starts_with("0o")) {
    base = 8;
    body.remove_prefix(2);
  }
  // Also catches a bare prefix or sign such as "0x" or "-", which leaves nothing to parse.
  if (body.empty() || body[0] == '+' || body[0] == '-') return Fail("parse error");
  std::string text = (neg ? "-" : "") + std::string(body);
  return ParseInt(text, base);
}

// The tag check comes first. A value the tag accepts but parseInteger cannot take, such as one
// outside the 64-bit range, is reported as "a 64-bit integer". Null leaves out disengaged or at
// its earlier value.
Status readInt(const NodePtr& v, const std::string& path, std::optional<std::int64_t>& out) {
  if (isNull(v)) return Ok();
  if (!v->IsScalar() || v->tag != yaml::kIntTag) return Fail(wrongType(v, path, "an integer"));
  auto n = parseInteger(v->value);
  if (!n) return Fail(wrongType(v, path, "a 64-bit integer"));
  out = *n;
  return Ok();
}

// Keeps out's earlier value when the key is absent or null, so a default set by the caller
// survives.
Status readInt(const NodePtr& v, const std::string& path, std::int64_t& out) {
  std::optional<std::int64_t> n;
  QUORL_RETURN_IF_ERROR(readInt(v, path, n));
  if (n) out = *n;
  return Ok();
}

// The mapping at v, or null when v is absent or null.
Result<NodePtr> mappingAt(const NodePtr& v, const std::string& path) {
  // The empty NodePtr for a null value lets callers skip a block with a single check. Any node
  // that is present but is not a mapping is an error.
  if (isNull(v)) return NodePtr();
  if (!v->IsMapping()) return Fail(wrongType(v, path, "a mapping"));
  return v;
}

// Calls fn for each item of the list at v (nothing when absent or null).
Status eachItem(const NodePtr& v, const std::string& path,
                const std::function<Status(const NodePtr&, const std::string&)>& fn) {
  // Items get paths like "options[2]", and the first item that fails stops the walk.
  if (isNull(v)) return Ok();
  if (!v->IsSequence()) return Fail(wrongType(v, path, "a list"));
  for (std::size_t i = 0; i < v->content.size(); ++i) {
    QUORL_RETURN_IF_ERROR(fn(v->content[i], fmt::format("{}[{}]", path, i)));
  }
  return Ok();
}

// Calls fn for each pair of the mapping at v, the key as text.
Status eachPair(
    const NodePtr& v, const std::string& path,
    const std::function<Status(const std::string&, const NodePtr&, const std::string&)>& fn) {
  // A mapping's content alternates key and value. The i + 1 bound ignores a trailing key with no
  // value. A non-scalar key fails with the path "<path> key". Repeated keys are each passed to fn
  // in order.
  QUORL_ASSIGN_OR_RETURN(NodePtr m, mappingAt(v, path));
  if (!m) return Ok();
  for (std::size_t i = 0; i + 1 < m->content.size(); i += 2) {
    std::string key;
    QUORL_RETURN_IF_ERROR(readText(m->content[i], path + " key", key));
    QUORL_RETURN_IF_ERROR(fn(key, m->content[i + 1], join(path, key)));
  }
  return Ok();
}

Status readTextMap(const NodePtr& v, const std::string& path,
                   std::map<std::string, std::string>& out) {
  return eachPair(v, path,
                  [&](const std::string& key, const NodePtr& val, const std::string& p) -> Status {
                    std::string text;
                    QUORL_RETURN_IF_ERROR(readText(val, p, text));
                    // The first of repeated keys wins, as it does for every other lookup.
                    out.emplace(key, std::move(text));
                    return Ok();
                  });
}

// A null item appends an empty string rather than being skipped, so list positions are kept.
Status readTextList(const NodePtr& v, const std::string& path, std::vector<std::string>& out) {
  return eachItem(v, path, [&](const NodePtr& item, const std::string& p) -> Status {
    std::string text;
    QUORL_RETURN_IF_ERROR(readText(item, p, text));
    out.push_back(std::move(text));
    return Ok();
  });
}

// A bare scalar or null item is its own label. In the mapping form, an empty or absent label falls
// back to the value.
Status readVarOption(const NodePtr& v, const std::string& path, VarOption& out) {
  if (isNull(v) || v->IsScalar()) {
    QUORL_RETURN_IF_ERROR(readText(v, path, out.Value));
    out.Label = out.Value;
    return Ok();
  }
  // Reached by lists and aliases, which mappingAt rejects.
  QUORL_ASSIGN_OR_RETURN(NodePtr m, mappingAt(v, path));
  QUORL_RETURN_IF_ERROR(readText(field(m, "value"), join(path, "value"), out.Value));
  QUORL_RETURN_IF_ERROR(readText(field(m, "label"), join(path, "label"), out.Label));
  if (out.Label.empty()) out.Label = out.Value;
  return Ok();
}

// A null or absent variable decodes nothing and leaves out as the caller built it.
Status readVar(const NodePtr& v, const std::string& path, Var& out) {
  QUORL_ASSIGN_OR_RETURN(NodePtr m, mappingAt(v, path));
  auto text = [&](std::string_view key, std::string& dst) -> Status {
    return readText(field(m, key), join(path, key), dst);
  };
  QUORL_RETURN_IF_ERROR(text("name", out.Name));
  QUORL_RETURN_IF_ERROR(text("type", out.Type));
  QUORL_RETURN_IF_ERROR(text("default", out.Default));
  QUORL_RETURN_IF_ERROR(text("label", out.Label));
  QUORL_RETURN_IF_ERROR(text("image", out.Image));
  QUORL_RETURN_IF_ERROR(text("on", out.On));
  QUORL_RETURN_IF_ERROR(text("off", out.Off));
  QUORL_RETURN_IF_ERROR(readBool(field(m, "optional"), join(path, "optional"), out.Optional));
  NodePtr generate = field(m, "generate");
  // Starts at true so that an absent generate is not mistaken for "false". Given is set only when
  // generate is present and explicitly false.
  bool gen = true;
  QUORL_RETURN_IF_ERROR(readBool(generate, join(path, "generate"), gen));
  out.Given = !isNull(generate) && !gen;
  QUORL_RETURN_IF_ERROR(readInt(field(m, "min"), join(path, "min"), out.Min));
  QUORL_RETURN_IF_ERROR(readInt(field(m, "max"), join(path, "max"), out.Max));
  QUORL_RETURN_IF_ERROR(eachItem(field(m, "options"), join(path, "options"),
                                 [&](const NodePtr& item, const std::string& p) -> Status {
                                   VarOption o;
                                   QUORL_RETURN_IF_ERROR(readVarOption(item, p, o));
                                   out.Options.push_back(std::move(o));
                                   return Ok();
                                 }));
  // The uid, gid and mode keys are read only when host_permissions is a mapping. An absent block
  // leaves Uid, Gid and Mode unchanged.
  std::string permPath = join(path, "host_permissions");
  QUORL_ASSIGN_OR_RETURN(NodePtr perms, mappingAt(field(m, "host_permissions"), permPath));
  if (perms) {
    QUORL_RETURN_IF_ERROR(readInt(field(perms, "uid"), join(permPath, "uid"), out.Uid));
    QUORL_RETURN_IF_ERROR(readInt(field(perms, "gid"), join(permPath, "gid"), out.Gid));
    QUORL_RETURN_IF_ERROR(readText(field(perms, "mode"), join(permPath, "mode"), out.Mode));
  }
  // An untyped or "string" variable whose default is true or false in any case becomes a bool. For
  // example, type "" with default "False" gives Type "bool". Var::IsBool applies the same rule.
  if ((out.Type.empty() || out.Type == "string") && IsTrueFalse(out.Default)) out.Type = "bool";
  return Ok();
}

Status readAsk(const NodePtr& v, const std::string& path, Ask& out) {
  QUORL_ASSIGN_OR_RETURN(NodePtr m, mappingAt(v, path));
  QUORL_RETURN_IF_ERROR(readText(field(m, "name"), join(path, "name"), out.Name));
  QUORL_RETURN_IF_ERROR(readText(field(m, "label"), join(path, "label"), out.Label));
  QUORL_RETURN_IF_ERROR(readText(field(m, "default"), join(path, "default"), out.Default));
  QUORL_RETURN_IF_ERROR(readText(field(m, "type"), join(path, "type"), out.Type));
  // Keys of values must be text. Values that are null decode as empty strings.
  return readTextMap(field(m, "values"), join(path, "values"), out.Values);
}

Status readOption(const NodePtr& v, const std::string& path, Option& out) {
  QUORL_ASSIGN_OR_RETURN(NodePtr m, mappingAt(v, path));
  // These shorthands keep each key's lookup and its error path from drifting apart.
  auto at = [&](std::string_view key) { return field(m, key); };
  auto p = [&](std::string_view key) { return join(path, key); };
  QUORL_RETURN_IF_ERROR(readText(at("id"), p("id"), out.ID));
  QUORL_RETURN_IF_ERROR(readText(at("label"), p("label"), out.Label));
  QUORL_RETURN_IF_ERROR(readText(at("doc"), p("doc"), out.Doc));
  QUORL_RETURN_IF_ERROR(readTextMap(at("env"), p("env"), out.Env));
  QUORL_RETURN_IF_ERROR(readTextMap(at("defaults"), p("defaults"), out.Defaults));
  QUORL_RETURN_IF_ERROR(readTextList(at("secrets"), p("secrets"), out.Secrets));
  // services is read as one text, so a list here is an error.
  QUORL_RETURN_IF_ERROR(readText(at("services"), p("services"), out.Services));
  // Each key maps to its own list of texts, and each list's error path is "depends_on.<key>".
  QUORL_RETURN_IF_ERROR(
      eachPair(at("depends_on"), p("depends_on"),
               [&](const std::string& key, const NodePtr& val, const std::string& vp) -> Status {
                 std::vector<std::string> deps;
                 QUORL_RETURN_IF_ERROR(readTextList(val, vp, deps));
                 out.DependsOn.emplace(key, std::move(deps));
                 return Ok();
               }));
  QUORL_RETURN_IF_ERROR(readTextList(at("drop"), p("drop"), out.Drop));
  QUORL_RETURN_IF_ERROR(readTextMap(at("hostnames"), p("hostnames"), out.Hostnames));
  QUORL_RETURN_IF_ERROR(
      eachItem(at("ask"), p("ask"), [&](const NodePtr& item, const std::string& ip) -> Status {
        Ask a;
        QUORL_RETURN_IF_ERROR(readAsk(item, ip, a));
        out.Asks.push_back(std::move(a));
        return Ok();
      }));
  // The option's appjail block is optional and read into a temporary first.
  QUORL_ASSIGN_OR_RETURN(NodePtr aj, mappingAt(at("appjail"), p("appjail")));
  if (aj) {
    OptionAppjail form;
    std::string ap = p("appjail");
    QUORL_RETURN_IF_ERROR(readText(field(aj, "director"), join(ap, "director"), form.Director));
    QUORL_RETURN_IF_ERROR(readTextMap(field(aj, "files"), join(ap, "files"), form.Files));
    QUORL_RETURN_IF_ERROR(
        readTextMap(field(aj, "hostnames"), join(ap, "hostnames"), form.Hostnames));
    // Files or host names without a director have nothing to go with.
    if (!form.Director.empty()) out.Appjail = std::move(form);
  }
  return Ok();
}

// Options decode in order, and the first bad option fails the whole choice with its "options[i]"
// path.
Status readChoice(const NodePtr& v, const std::string& path, Choice& out) {
  QUORL_ASSIGN_OR_RETURN(NodePtr m, mappingAt(v, path));
  QUORL_RETURN_IF_ERROR(readText(field(m, "id"), join(path, "id"), out.ID));
  QUORL_RETURN_IF_ERROR(readText(field(m, "kind"), join(path, "kind"), out.Kind));
  QUORL_RETURN_IF_ERROR(readText(field(m, "label"), join(path, "label"), out.Label));
  QUORL_RETURN_IF_ERROR(readText(field(m, "doc"), join(path, "doc"), out.Doc));
  QUORL_RETURN_IF_ERROR(readText(field(m, "default"), join(path, "default"), out.Default));
  return eachItem(field(m, "options"), join(path, "options"),
                  [&](const NodePtr& item, const std::string& p) -> Status {
                    Option o;
                    QUORL_RETURN_IF_ERROR(readOption(item, p, o));
                    out.Options.push_back(std::move(o));
                    return Ok();
                  });
}

// The paths are fixed literals because this block only appears at the top of the section. out is
// set only when the block is a mapping and every field read.
Status readAppjail(const NodePtr& v, std::optional<AppjailBundle>& out) {
  QUORL_ASSIGN_OR_RETURN(NodePtr m, mappingAt(v, "appjail"));
  if (!m) return Ok();
  AppjailBundle b;
  QUORL_RETURN_IF_ERROR(readText(field(m, "director"), "appjail.director", b.Director));
  QUORL_RETURN_IF_ERROR(readText(field(m, "makejail"), "appjail.makejail", b.Makejail));
  QUORL_RETURN_IF_ERROR(
      readText(field(m, "template_conf"), "appjail.template_conf", b.TemplateConf));
  QUORL_RETURN_IF_ERROR(readText(field(m, "env_defaults"), "appjail.env_defaults", b.EnvDefaults));
  QUORL_RETURN_IF_ERROR(readTextMap(field(m, "extras"), "appjail.extras", b.Extras));
  out = std::move(b);
  return Ok();
}

// provides must be a mapping when present. Only an absent names key skips the provider. "names:"
// with a null value passes the check, mappingAt then yields null, and out becomes an engaged
// NamesProvider with every field empty.
Status readNames(const NodePtr& provides, std::optional<NamesProvider>& out) {
  QUORL_ASSIGN_OR_RETURN(NodePtr p, mappingAt(provides, "provides"));
  if (!p || !field(p, "names")) return Ok();
  QUORL_ASSIGN_OR_RETURN(NodePtr m, mappingAt(field(p, "names"), "provides.names"));
  NamesProvider n;
  QUORL_RETURN_IF_ERROR(readInt(field(m, "port"), "provides.names.port", n.Port));
  QUORL_RETURN_IF_ERROR(readText(field(m, "key"), "provides.names.key", n.Key));
  QUORL_RETURN_IF_ERROR(
      readText(field(m, "setup_token"), "provides.names.setup_token", n.SetupToken));
  QUORL_RETURN_IF_ERROR(readText(field(m, "client_url"), "provides.names.client_url", n.ClientURL));
  QUORL_RETURN_IF_ERROR(readText(field(m, "client_id"), "provides.names.client_id", n.ClientID));
  QUORL_RETURN_IF_ERROR(
      readText(field(m, "client_name"), "provides.names.client_name", n.ClientName));
  out = std::move(n);
  return Ok();
}

}  // namespace

// Unlike isTrueWord, this accepts only true and false, in any letter case, and needs no YAML tag.
bool IsTrueFalse(std::string_view s) { return EqualFold(s, "true") || EqualFold(s, "false"); }

// A null or absent section returns success with m and appjail untouched. The blocks are then read
// in this order: info, variables, appjail, networking, hostnames, login, provides, choices.
Status DecodeSection(const NodePtr& section, Manifest& m, std::optional<AppjailBundle>& appjail) {
  QUORL_ASSIGN_OR_RETURN(NodePtr s, mappingAt(section, "x-quorl"));
  if (!s) return Ok();

  QUORL_ASSIGN_OR_RETURN(NodePtr info, mappingAt(field(s, "info"), "info"));
  if (info) {
    QUORL_RETURN_IF_ERROR(readText(field(info, "class"), "info.class", m.Class));
    // The web port is kept as text, so 8080 and "${PORT}" are both accepted.
    QUORL_RETURN_IF_ERROR(readText(field(info, "web_port"), "info.web_port", m.WebPort));
    QUORL_RETURN_IF_ERROR(readBool(field(info, "web_https"), "info.web_https", m.WebHTTPS));
    QUORL_RETURN_IF_ERROR(readBool(field(info, "own_origin"), "info.own_origin", m.OwnOrigin));
    QUORL_RETURN_IF_ERROR(readTextMap(field(info, "name_env"), "info.name_env", m.NameEnv));
  }
  QUORL_RETURN_IF_ERROR(eachItem(field(s, "variables"), "variables",
                                 [&](const NodePtr& item, const std::string& p) -> Status {
                                   Var v;
                                   QUORL_RETURN_IF_ERROR(readVar(item, p, v));
                                   m.Variables.push_back(std::move(v));
                                   return Ok();
                                 }));
  QUORL_RETURN_IF_ERROR(readAppjail(field(s, "appjail"), appjail));
  QUORL_RETURN_IF_ERROR(readTextMap(field(s, "networking"), "networking", m.Networking));
  QUORL_RETURN_IF_ERROR(readTextMap(field(s, "hostnames"), "hostnames", m.Hostnames));
  QUORL_ASSIGN_OR_RETURN(NodePtr login, mappingAt(field(s, "login"), "login"));
  // Login is set only when the block is a mapping, so its absence and a present but empty login
  // block stay distinguishable.
  if (login) {
    manifest::Login l;
    QUORL_RETURN_IF_ERROR(readText(field(login, "user"), "login.user", l.User));
    QUORL_RETURN_IF_ERROR(readText(field(login, "password"), "login.password", l.Password));
    QUORL_RETURN_IF_ERROR(readText(field(login, "note"), "login.note", l.Note));
    m.Login = std::move(l);
  }
  QUORL_RETURN_IF_ERROR(readNames(field(s, "provides"), m.Names));
  return eachItem(field(s, "choices"), "choices",
                  [&](const NodePtr& item, const std::string& p) -> Status {
                    Choice c;
                    QUORL_RETURN_IF_ERROR(readChoice(item, p, c));
                    m.Choices.push_back(std::move(c));
                    return Ok();
                  });
}

}  // namespace quorl::manifest::internal
