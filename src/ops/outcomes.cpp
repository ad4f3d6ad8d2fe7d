// Outcome recording and pending-change marks: wrappers around an operation's
// stream that copy it into the stack's output buffer, find its failure line,
// and record the outcome and the applied changes in the stack's state.
#include "ops/outcomes.h"

#include <algorithm>
#include <memory>

#include "base/log.h"
#include "compose/services.h"
#include "ops/output_buffers.h"
#include "ops/watches.h"
#include "stack/manager.h"

namespace quorl::ops {

// The value read here is compared with later marks through after: a mark made after this read gets
// a strictly higher number.
std::uint64_t PendingMarks::now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return seq_;
}

void PendingMarks::mark(const std::string& stack, const std::vector<std::string>& services) {
  std::lock_guard<std::mutex> lock(mu_);
  // One increment per call, so all services in one call share a number; marking a service again
  // overwrites it with the newer number.
  ++seq_;
  for (const auto& s : services) at_[stack + "/" + s] = seq_;
}

bool PendingMarks::after(const std::string& stack, const std::string& service,
                         std::uint64_t seq) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = at_.find(stack + "/" + service);
  // The comparison is strict. Example: a save marks web with 3, an apply then reads now() = 3, and
  // a later save marks web with 4. after(stack, "web", 3) is false for the 3 and true for the 4.
  return it != at_.end() && it->second > seq;
}

OpStream Outcomes::record(const std::string& stackName, const std::string& action,
                          OpStream stream) {
  // Both callbacks share the watch and the buffer, so both live as long as the returned stream.
  auto watch = std::make_shared<ErrorWatch>();
  // The buffer that lockStackAs started for this operation is still running and is reused; a new
  // one is started only when the stack has none running.
  auto buf = actionOutput().current(stackName, action);
  OpStream copied = teeReader(std::move(stream), [watch, buf](std::string_view data) {
    watch->Write(data);
    buf->Write(data);
  });
  // The end callback captures this, so the Outcomes object must outlive the stream. Its empty
  // return appends no text.
  return thenReader(std::move(copied), [this, watch, buf, stackName, action]() -> std::string {
    // The buffer is finished before the state is saved, so a reader sees the output as done even
    // when the save fails.
    buf->finish();
    bool failed = watch->seen();
    std::string message = watch->Message();
    if (failed) Logf("{} {} failed: {}", action, stackName, message);
    auto now = stack::Moment::Local(clock_.Now());
    auto st = manager_.UpdateState(
        stackName, [&](std::optional<stack::State> cur) -> std::optional<stack::State> {
          // A nullopt from the updater means there is no new state to save, here because the stack
          // has no state.
          if (!cur) return std::nullopt;
          if (failed) {
            cur->last_failure = stack::Failure{action, now, message};
            return cur;
          }
          // A success with no failure on record needs no save.
          if (!cur->last_failure) return std::nullopt;
          cur->last_failure.reset();
          return cur;
        });
    // A failed save is only logged; the stream's end goes on as usual.
    if (!st) Logf("{} {}: record outcome: {}", action, stackName, st.error());
    return "";
  });
}

void Outcomes::markPending(const std::string& stackName, const std::vector<std::string>& services) {
  // With nothing to mark, the call returns before the sequence is raised.
  if (services.empty()) return;
  // The in-memory mark is taken before the save, so it stands even if the save below fails.
  marks_.mark(stackName, services);
  auto st = manager_.UpdateState(
      stackName, [&](std::optional<stack::State> cur) -> std::optional<stack::State> {
        if (!cur) return std::nullopt;
        for (const auto& s : services) {
          if (std::find(cur->pending_services.begin(), cur->pending_services.end(), s) ==
              cur->pending_services.end()) {
            cur->pending_services.push_back(s);
          }
        }
        // The list is kept sorted with no duplicates, so saving the same services twice changes
        // nothing.
        std::sort(cur->pending_services.begin(), cur->pending_services.end());
        return cur;
      });
  if (!st) Logf("save {}: record changed services: {}", stackName, st.error());
}

std::vector<std::string> Outcomes::pendingFor(const stack::Stack& st) const {
  auto state = manager_.LoadState(st.name);
  if (!state || !*state) return {};
  compose::Env env;
  // The document is parsed with the stack's own environment. Pending names that no longer name a
  // service are left out of the result but stay in the saved state.
  for (auto& [k, v] : st.EnvMap()) env.emplace(k, v);
  auto services = compose::ParseServices(st.compose, env);
  std::vector<std::string> out;
  for (const auto& name : (*state)->pending_services) {
    bool present = std::any_of(services.begin(), services.end(),
                               [&](const compose::Service& s) { return s.Name == name; });
    if (present) out.push_back(name);
  }
  return out;
}

OpStream Outcomes::clearPendingAfter(const std::string& stackName,
                                     std::optional<std::vector<std::string>> services,
                                     std::uint64_t seq, OpStream stream) {
  // The once flag is shared, so clear can be reached from both the checking line and the stream's
  // end and still runs only once.
  auto cleared = std::make_shared<std::once_flag>();
  auto clear = [this, cleared, stackName, services, seq] {
    std::call_once(*cleared, [&] {
      auto st = manager_.UpdateState(
          stackName, [&](std::optional<stack::State> cur) -> std::optional<stack::State> {
            // With nothing pending there is no save.
            if (!cur || cur->pending_services.empty()) return std::nullopt;
            std::erase_if(cur->pending_services, [&](const std::string& s) {
              bool covered =
                  !services || std::find(services->begin(), services->end(), s) != services->end();
              // A covered service whose mark is newer than seq was saved during this apply, so it
              // stays pending.
              return covered && !marks_.after(stackName, s, seq);
            });
            return cur;
          });
      if (!st) Logf("{}: clear applied changes: {}", stackName, st.error());
    });
  };
  auto watch = std::make_shared<ErrorWatch>();
  // The checking line clears the applied services as soon as the engine reaches its checks, before
  // the stream ends.
  auto checking = std::make_shared<LineWatch>("[quorl] checking ", clear);
  OpStream watched = teeReader(std::move(stream), [watch, checking](std::string_view data) {
    watch->Write(data);
    checking->Write(data);
  });
  return thenReader(std::move(watched), [watch, clear]() -> std::string {
    // The clear happens at the end only if no failure line was seen. A failure after the checking
    // line does not undo the clear made earlier.
    if (!watch->seen()) clear();
    return "";
  });
}

}  // namespace quorl::ops
