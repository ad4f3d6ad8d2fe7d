#include "engine/podman/smb.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <mutex>
#include <vector>

#include "base/file.h"
#include "base/io.h"
#include "base/text.h"

namespace quorl::podman {
namespace {

constexpr std::string_view kBlockStart =
    "# >>> quorl-managed SMB credentials (do not edit inside) >>>";
constexpr std::string_view kBlockComment =
    "# Managed by quorld: one [SERVER:USER] section per SMB volume/folder set.";
constexpr std::string_view kBlockEnd = "# <<< quorl-managed SMB credentials <<<";

// smbutil reads at most this many characters of a password from its input
// and silently drops the rest; a longer one would be stored cut short.
constexpr std::size_t kMaxPassword = 128;
constexpr std::chrono::seconds kCryptLimit{5};

const RE2& serverPattern() {
  static const RE2 re(R"(^[A-Za-z0-9._-]{1,255}$)");
  return re;
}

const RE2& userPattern() {
  static const RE2 re(R"(^[A-Za-z0-9._@\\-]{1,128}$)");
  return re;
}

// Every store reads and rewrites the whole file: one at a time in the process.
std::mutex& storeLock() {
  static std::mutex mu;
  return mu;
}

}  // namespace

Scrambler SmbutilScrambler(hostexec::Runner* runner, Clock& clock) {
  return [runner, &clock](const std::string& password) -> Result<std::string> {
    hostexec::Runner& r = runner ? *runner : hostexec::Default();
    auto ctx = Context::WithTimeout(Context::Background(), kCryptLimit, clock);
    StringReader in(password + "\n");
    StringWriter out;
    hostexec::Options o;
    o.Stdin = &in;
    o.Stdout = &out;
    o.KillGroup = true;
    auto st = r.RunOpts(ctx, o, "smbutil", {"crypt"});
    if (!st) return WrapFail("smbutil crypt", st.error());
    std::string text(TrimSpace(out.str()));
    if (!text.starts_with("$$1")) return Fail("smbutil crypt returned unexpected format");
    return text;
  };
}

std::string nsmbSection(std::string_view server, std::string_view user) {
  return ToUpper(server) + ":" + ToUpper(user);
}

Status checkSMBIdentity(std::string_view server, std::string_view user) {
  if (!RE2::FullMatch(server, serverPattern())) {
    return Failf(ErrorKind::kInvalid,
                 "smb: invalid server {}: letters, digits, dot, dash and underscore only",
                 Quote(server));
  }
  if (!RE2::FullMatch(user, userPattern())) {
    return Failf(ErrorKind::kInvalid,
                 "smb: invalid username {}: letters, digits, dot, dash, underscore, @ and "
                 "backslash only",
                 Quote(user));
  }
  return Ok();
}

NsmbConf::NsmbConf(std::string path, Scrambler scramble)
    : path_(std::move(path)), scramble_(std::move(scramble)) {}

Status NsmbConf::ensureSMBCredentials(const std::string& server, const std::string& user,
                                      const std::string& password) const {
  QUORL_RETURN_IF_ERROR(checkSMBIdentity(server, user));
  if (password.find_first_of("\r\n") != std::string::npos) {
    return Fail("smb: password must not contain a newline", ErrorKind::kInvalid);
  }
  if (password.find('\0') != std::string::npos) {
    return Fail("smb: password must not contain a NUL character", ErrorKind::kInvalid);
  }
  if (password.size() > kMaxPassword) {
    return Failf(ErrorKind::kInvalid, "smb: password must not be longer than {} characters",
                 kMaxPassword);
  }
  if (!password.empty()) return writeNsmbSection(server, user, password);
  if (EqualFold(user, "guest")) return Ok();
  if (hasSMBCredentials(server, user)) return Ok();
  return Failf(ErrorKind::kNotFound, "smb: no stored password for {}@{} -- enter one", user,
               server);
}

bool NsmbConf::hasSMBCredentials(const std::string& server, const std::string& user) const {
  if (!checkSMBIdentity(server, user)) return false;
  auto text = ReadFile(path_);
  if (!text) return false;
  return text->find("[" + nsmbSection(server, user) + "]") != std::string::npos;
}

Status NsmbConf::writeNsmbSection(const std::string& server, const std::string& user,
                                  const std::string& password) const {
  std::lock_guard lock(storeLock());
  QUORL_ASSIGN_OR_RETURN(std::string scrambled, scramble_(password));
  auto old = ReadFile(path_);
  std::string text = withNsmbSection(old ? *old : "", server, user, scrambled);
  // The file holds passwords: readable by root only.
  return WriteFileAtomic(path_, text, 0600);
}

std::string withNsmbSection(std::string_view file, std::string_view server, std::string_view user,
                            std::string_view scrambled) {
  std::string_view before = file, inside, after;
  if (auto start = file.find(kBlockStart); start != std::string_view::npos) {
    auto end = file.find(kBlockEnd, start + kBlockStart.size());
    if (end != std::string_view::npos) {
      before = file.substr(0, start);
      inside = file.substr(start + kBlockStart.size(), end - start - kBlockStart.size());
      after = file.substr(end + kBlockEnd.size());
    }
  }
  std::string section = "[" + nsmbSection(server, user) + "]";
  std::string serverHeader = "[" + ToUpper(server) + "]";
  std::vector<std::string> lines;
  bool skip = false;
  for (const auto& line : Split(inside, "\n")) {
    std::string_view t = TrimSpace(line);
    if (t.starts_with("[")) skip = t == section || t == serverHeader;
    if (!skip && !t.empty() && t != kBlockComment) lines.push_back(line);
  }
  lines.push_back(serverHeader);
  lines.push_back(fmt::format("addr={}", server));
  lines.push_back(section);
  lines.push_back(fmt::format("password={}", scrambled));

  std::string out(TrimRight(before, "\n"));
  if (!out.empty()) out += "\n\n";
  out += fmt::format("{}\n{}\n{}\n{}", kBlockStart, kBlockComment, Join(lines, "\n"), kBlockEnd);
  out += "\n";
  out += TrimLeft(after, "\n");
  return out;
}

}  // namespace quorl::podman
