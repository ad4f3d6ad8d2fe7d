/*
 * Keeps an install's secret values in one file per data folder under the data root and reads them
 * back for a later install. saveSecrets writes the secret variables of the environment there, then
 * removes the older .quorl-secrets file from the data folder. reuseSecrets reads the kept file, or
 * that older file when the kept one cannot be read, and fills only empty values. secretSum gives
 * the hex sums that installSecretSums records.
 */
#include "install/secrets_file.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "base/file.h"
#include "base/text.h"
#include "stack/manager.h"

namespace quorl::install {

namespace {

bool unreserved(unsigned char c) {
  return std::isalnum(c) != 0 || std::strchr("-_.~$&+:=@", c) != nullptr;
}

std::string escapeSegment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // strchr also finds the terminating NUL, so byte 0 would pass unreserved; it is excluded here
    // and escaped.
    if (c != 0 && unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      // Every other byte, '/' and '%' included, becomes %XX, so the whole path is one file name
      // and distinct paths stay distinct: "a/b" gives "a%2Fb".
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  return CleanPath(std::string(a) + "/" + std::string(b));
}

// The older file, read only when it is a regular file itself.
std::optional<std::string> readOlder(std::string_view dataFolder) {
  std::string p = joinPath(dataFolder, ".quorl-secrets");
  // O_NOFOLLOW makes the open fail when the file is a symbolic link, and O_NONBLOCK keeps a FIFO
  // in its place from blocking the open.
  int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat sb {};
  std::string text;
  // The type is checked on the opened descriptor, so it describes the very file that is then read.
  if (::fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode)) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
  }
  ::close(fd);
  return std::nullopt;
}

}  // namespace

std::string secretSum(std::string_view value) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // For SHA-256, n becomes 32, which gives 64 hex digits.
  EVP_Digest(value.data(), value.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

std::string SecretsPath(std::string_view dataRoot, std::string_view dataFolder) {
  return std::string(dataRoot) + "/secrets/" + escapeSegment(CleanPath(dataFolder)) + ".env";
}

std::vector<std::string> reuseSecrets(std::string_view dataRoot, std::string_view dataFolder,
                                      const manifest::Manifest& m,
                                      std::map<std::string, std::string>& values) {
  std::optional<std::string> text;
  // The kept file wins; the older file in the data folder is read only when ReadFile gives
  // nothing.
  if (auto t = ReadFile(SecretsPath(dataRoot, dataFolder))) {
    text = *t;
  } else {
    text = readOlder(dataFolder);
  }
  if (!text) return {};
  std::set<std::string> names;
  for (const auto& v : m.Variables) {
    if (v.Type == "secret") names.insert(v.Name);
  }
  // Secrets of every option of every choice count, picked or not.
  for (const auto& c : m.Choices) {
    for (const auto& o : c.Options) names.insert(o.Secrets.begin(), o.Secrets.end());
  }
  std::vector<std::string> filled;
  for (const auto& [k, v] : stack::ParseEnv(*text)) {
    if (!names.contains(k) || v.empty()) continue;
    auto it = values.find(k);
    // A value the caller already has is kept; an empty one counts as missing.
    if (it != values.end() && !it->second.empty()) continue;
    values[k] = v;
    filled.push_back(k);
  }
  std::sort(filled.begin(), filled.end());
  return filled;
}

Status saveSecrets(std::string_view dataRoot, std::string_view dataFolder,
                   const manifest::Manifest& m, const std::map<std::string, std::string>& env) {
  std::vector<std::string> lines;
  for (const auto& v : m.Variables) {
    if (v.Type != "secret") continue;
    auto it = env.find(v.Name);
    if (it != env.end() && !it->second.empty()) lines.push_back(v.Name + "=" + it->second);
  }
  if (lines.empty()) return {};
  std::error_code ec;
  // If the data folder is not a directory, or its status cannot be read, nothing is written and
  // the call succeeds.
  if (!std::filesystem::is_directory(std::string(dataFolder), ec)) return {};
  std::sort(lines.begin(), lines.end());
  std::string dir = std::string(dataRoot) + "/secrets";
  std::filesystem::create_directories(dir, ec);
  if (ec) return Failf("create {}: {}", dir, ec.message());
  // chmod runs even when the folder already existed, so its mode ends at 0700 whatever the umask
  // or an earlier mode.
  if (::chmod(dir.c_str(), 0700) != 0) return Failf("chmod {}: {}", dir, std::strerror(errno));
  std::string body = Join(lines, "\n") + "\n";
  // The older file is removed only after this write succeeded, so a failed write leaves it in
  // place; a failed unlink is not reported.
  if (auto s = WriteFileAtomic(SecretsPath(dataRoot, dataFolder), body, 0600); !s) return s;
  ::unlink(joinPath(dataFolder, ".quorl-secrets").c_str());
  return {};
}

std::map<std::string, std::string> installSecretSums(const manifest::Manifest& m,
                                                     const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> out;
  for (const auto& v : m.Variables) {
    if (v.Type != "secret") continue;
    auto it = env.find(v.Name);
    if (it != env.end() && !it->second.empty()) out[v.Name] = secretSum(it->second);
  }
  return out;
}

}  // namespace quorl::install
