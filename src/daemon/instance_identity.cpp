/*
 * Creates and keeps this daemon's instance identity. ensureInstance loads the settings under the
 * settings lock and, when no id is stored, makes one from 16 random bytes written as 32 hex
 * digits, adds the host's short name and saves both. A separate copy of the id, guarded by its own
 * mutex, is written by setInstanceID and read by instanceID.
 */
#include "daemon/instance_identity.h"

#include <fmt/format.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

#include "base/log.h"

namespace quorl::daemon {
namespace {

std::string randomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  std::ifstream in("/dev/urandom", std::ios::binary);
  in.read(raw.data(), static_cast<std::streamsize>(raw.size()));
  std::string out;
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

std::mutex idMu;  // guards theID
std::string theID;

}  // namespace

Instance ensureInstance(const std::string& dataRoot) {
  std::lock_guard<std::mutex> lock(settingsLock());
  Settings s = loadSettings(dataRoot);
  // An existing non-empty id is returned as stored, so every later call gives the saved identity
  // instead of a new one.
  if (s.instance && !s.instance->id.empty()) return *s.instance;
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::string name(host);
  // Keeps the part before the first dot, so "box.lan" becomes "box". With no dot, find returns
  // npos and the whole name is kept.
  name = name.substr(0, name.find('.'));
  s.instance = Instance{randomHex(16), name};
  if (auto st = saveSettingsLocked(dataRoot, s); !st) {
    Logf("names: could not save this instance's identity: {}", st.error());
  }
  return *s.instance;
}

std::string instanceID() {
  std::lock_guard<std::mutex> lock(idMu);
  return theID;
}

void setInstanceID(std::string id) {
  std::lock_guard<std::mutex> lock(idMu);
  theID = std::move(id);
}

}  // namespace quorl::daemon
