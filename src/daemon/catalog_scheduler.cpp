// The catalog refresh scheduler: a thread that, once a minute, refreshes
// every catalog when the oldest fetch of an enabled source is older than the
// chosen interval (or, while some enabled source was never fetched, at once
// and then every 15 minutes at most).
#include "daemon/catalog_scheduler.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "daemon/server.h"

namespace quorl::daemon {
namespace {

using namespace std::chrono_literals;

constexpr auto kCheckEvery = 60s;
constexpr auto kRefreshLimit = 180s;
constexpr auto kRetryNeverFetched = 15min;

}  // namespace

std::optional<std::chrono::seconds> catalogRefreshInterval(std::string_view value) {
  if (value == "off") return 0s;
  if (value == "1h") return 1h;
  if (value == "6h") return 6h;
  if (value == "24h") return 24h;
  return std::nullopt;
}

std::string catalogRefreshOf(const Settings& settings) {
  return catalogRefreshInterval(settings.catalogRefresh) ? settings.catalogRefresh : "6h";
}

std::string rfc3339OrEmpty(Clock::SysTime t) {
  if (t == Clock::SysTime{}) return "";
  return FormatRFC3339(std::chrono::floor<std::chrono::seconds>(t));
}

Clock::SysTime Server::oldestFetch() const {
  std::optional<Clock::SysTime> oldest;
  for (const auto& s : cat_->Sources()) {
    if (s.disabled) continue;
    Clock::SysTime at = cat_->FetchedAt(s.id);
    if (at == Clock::SysTime{}) return at;
    if (!oldest || at < *oldest) oldest = at;
  }
  return oldest.value_or(Clock::SysTime{});
}

bool Server::catalogAutoDue(std::chrono::nanoseconds interval, Clock::SysTime now) const {
  if (interval <= 0ns) return false;
  if (cat_->Sources().empty()) return false;
  if (Clock::SysTime oldest = oldestFetch(); oldest != Clock::SysTime{}) {
    return now - oldest >= interval;
  }
  // An enabled source was never fetched (or none is enabled): retry, but not
  // more often than every 15 minutes.
  Clock::SysTime last = catalogAuto().at;
  if (last == Clock::SysTime{}) return true;
  return now - last >= std::min<std::chrono::nanoseconds>(interval, kRetryNeverFetched);
}

Server::CatalogAuto Server::catalogAuto() const {
  std::lock_guard lock(catalogAutoMu_);
  return catalogAuto_;
}

void Server::setCatalogAuto(CatalogAuto state) {
  std::lock_guard lock(catalogAutoMu_);
  catalogAuto_ = std::move(state);
}

void Server::catalogSchedulerCheck(const ContextPtr& rootCtx) {
  std::string key = catalogRefreshOf(loadSettings(quorlRoot()));
  auto interval = catalogRefreshInterval(key).value_or(6h);
  if (!catalogAutoDue(interval, clock_.Now())) return;
  // The limit bounds network work, so it runs on the real clock.
  auto ctx = Context::WithTimeout(rootCtx, kRefreshLimit);
  Status st = cat_->RefreshAll(ctx);
  // The lock is taken before the cache's source lock, never after it.
  std::lock_guard lock(catalogAutoMu_);
  catalogAuto_.at = clock_.Now();
  catalogAuto_.err = st ? "" : st.error().message();
  if (!st) {
    Logf("catalog: automatic refresh: {}", st.error());
  } else {
    Logf("catalog: automatic refresh done ({} sources)", cat_->Sources().size());
  }
}

void Server::runCatalogScheduler(const ContextPtr& rootCtx) {
  while (!rootCtx->Done()) {
    catalogSchedulerCheck(rootCtx);
    if (!SleepFor(clock_, rootCtx.get(), kCheckEvery)) return;
  }
}

}  // namespace quorl::daemon
