#include "stack/names.h"

#include <dirent.h>
#include <re2/re2.h>

#include "base/file.h"
#include "stack/manager.h"
#include "stack/utf8.h"

namespace quorl::stack {
namespace {

const RE2& NamePattern() {
  static const RE2 re("^[a-zA-Z0-9_-]+$");
  return re;
}

// The display name pattern is ^[\p{L}\p{N}][\p{L}\p{N} ._-]{0,63}$. The counted
// repetition of two large Unicode classes makes a program too big for RE2's
// DFA, so the class check runs unbounded and the length is counted apart.
const RE2& DisplayNamePattern() {
  static const RE2 re(R"(^[\p{L}\p{N}][\p{L}\p{N} ._-]*$)");
  return re;
}

constexpr std::size_t kMaxDisplayNameRunes = 64;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

bool ValidName(std::string_view name) {
  return !name.starts_with("-") && RE2::FullMatch(name, NamePattern());
}

std::string NameRuleBroken(std::string_view name) {
  if (name.starts_with("-")) return "a stack name must not begin with \"-\"";
  if (!RE2::FullMatch(name, NamePattern())) {
    return "a stack name has only letters, digits, \"_\" and \"-\"";
  }
  return "";
}

bool ValidDisplayName(std::string_view name) {
  std::size_t runes = 0;
  for (std::size_t i = 0; i < name.size(); i += DecodeRune(name.substr(i)).len) {
    if (++runes > kMaxDisplayNameRunes) return false;
  }
  return RE2::FullMatch(name, DisplayNamePattern());
}

std::string Slug(std::string_view text, std::string_view fallback) {
  std::string out;
  bool pending_sep = false;
  for (std::size_t i = 0; i < text.size();) {
    Rune r = DecodeRune(text.substr(i));
    i += r.len;
    char32_t cp = r.cp;
    // Lower-case first: besides A-Z, the dotted capital I and the Kelvin sign
    // map to ASCII letters.
    if (cp >= 'A' && cp <= 'Z') cp = cp - 'A' + 'a';
    if (cp == 0x130) cp = 'i';
    if (cp == 0x212A) cp = 'k';
    if ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9')) {
      if (pending_sep && !out.empty()) out.push_back('-');
      pending_sep = false;
      out.push_back(static_cast<char>(cp));
    } else {
      pending_sep = true;
    }
  }
  if (out.empty()) return std::string(fallback);
  return out;
}

// ---- reservations ----

struct NameReservation::Table {
  std::mutex mu;
  std::set<std::string> keys;  // lower-case names held, guarded by mu
};

NameReservation::NameReservation(std::shared_ptr<Table> table, std::string name, std::string key)
    : table_(std::move(table)), name_(std::move(name)), key_(std::move(key)) {}

NameReservation::NameReservation(NameReservation&& other) noexcept
    : table_(std::move(other.table_)),
      name_(std::move(other.name_)),
      key_(std::move(other.key_)),
      released_(other.released_.exchange(true)) {}

NameReservation& NameReservation::operator=(NameReservation&& other) noexcept {
  if (this != &other) {
    Release();
    table_ = std::move(other.table_);
    name_ = std::move(other.name_);
    key_ = std::move(other.key_);
    released_.store(other.released_.exchange(true));
  }
  return *this;
}

void NameReservation::Release() {
  // Only the first call removes the key: a later call must not drop a
  // reservation that someone else made for the same name meanwhile.
  if (released_.exchange(true) || !table_) return;
  std::lock_guard lock(table_->mu);
  table_->keys.erase(key_);
}

// Built here, where the reservation table is a complete type.
Manager::Manager(std::string stacks_dir, Clock& clock)
    : stacks_dir_(std::move(stacks_dir)),
      clock_(clock),
      reserved_(std::make_shared<NameReservation::Table>()) {}

std::string Manager::baseName(std::string_view text, std::string_view fallback) const {
  std::string base = Slug(text, fallback);
  if (base.empty() || !ValidName(base)) base = "stack";
  return base;
}

std::set<std::string> Manager::takenOnDisk() const {
  std::set<std::string> taken;
  DIR* d = ::opendir(stacks_dir_.c_str());
  if (d == nullptr) return taken;
  while (dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n == "." || n == "..") continue;
    taken.insert(Lower(n));
  }
  ::closedir(d);
  return taken;
}

namespace {

// The candidates base, base-2, base-3, ... in turn until accept says yes.
template <typename Accept>
std::string FirstCandidate(const std::string& base, Accept accept) {
  for (long n = 1;; ++n) {
    std::string candidate = n == 1 ? base : base + "-" + std::to_string(n);
    if (accept(candidate)) return candidate;
  }
}

}  // namespace

NameReservation Manager::AllocateName(std::string_view text, std::string_view fallback) {
  const std::string base = baseName(text, fallback);
  const std::set<std::string> disk = takenOnDisk();
  std::string key;
  std::string name = FirstCandidate(base, [&](const std::string& candidate) {
    key = Lower(candidate);
    return tryReserve(candidate, key, disk);
  });
  return NameReservation(reserved_, std::move(name), std::move(key));
}

std::optional<NameReservation> Manager::ReserveName(std::string_view name) {
  std::string key = Lower(name);
  if (!tryReserve(std::string(name), key, takenOnDisk())) return std::nullopt;
  return NameReservation(reserved_, std::string(name), std::move(key));
}

bool Manager::tryReserve(const std::string& name, const std::string& key,
                         const std::set<std::string>& disk) {
  // The directory listing sees case twins; the plain test covers an entry
  // made after the listing.
  if (disk.contains(key) || PathExists(StackDir(name))) return false;
  std::lock_guard lock(reserved_->mu);
  return reserved_->keys.insert(key).second;
}

bool Manager::IsReserved(std::string_view name) const {
  std::string key = Lower(name);
  std::lock_guard lock(reserved_->mu);
  return reserved_->keys.contains(key);
}

std::string Manager::NextName(std::string_view text, std::string_view fallback) const {
  const std::string base = baseName(text, fallback);
  const std::set<std::string> disk = takenOnDisk();
  return FirstCandidate(base, [&](const std::string& candidate) {
    std::string key = Lower(candidate);
    if (disk.contains(key) || PathExists(StackDir(candidate))) return false;
    std::lock_guard lock(reserved_->mu);
    return !reserved_->keys.contains(key);
  });
}

Status Manager::Reorder(const std::vector<OrderItem>& items) {
  std::int64_t position = 0;
  for (const OrderItem& item : items) {
    ++position;
    const std::string group(TrimSpaceUnicode(item.group));
    QUORL_RETURN_IF_ERROR(UpdateState(item.name, [&](std::optional<State> cur) {
      if (!cur) return cur;
      cur->order = position;
      cur->group = group;
      cur->updated_at = now();
      return cur;
    }));
  }
  return Ok();
}

}  // namespace quorl::stack
