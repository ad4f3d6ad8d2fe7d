// Outcomes: what operations write into a stack's state besides the desired
// state: the last failure (recorded or cleared at the end of a stream) and
// the pending services, with the in-memory marks that tell changes saved
// during an apply from those it applied. Streams are copied into the stack's
// output buffer on the way. One per server; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "ops/op_stream.h"
#include "ops/pending_marks.h"

namespace quorl::stack {
class Manager;
struct Stack;
}  // namespace quorl::stack

namespace quorl::ops {

class Outcomes {
 public:
  // manager and clock outlive the object.
  Outcomes(stack::Manager& manager, Clock& clock) : manager_(manager), clock_(clock) {}

  // Wraps an operation's stream: every byte goes to the stack's output
  // buffer (the running one, or a new one for action) and its failure watch;
  // at the stream's end the buffer is finished and the stack's last failure
  // recorded or cleared. Closing it closes stream.
  OpStream record(const std::string& stackName, const std::string& action, OpStream stream);

  PendingMarks& marks() { return marks_; }
  // Marks changed services of a stack and adds them to its state's pending
  // list.
  void markPending(const std::string& stackName, const std::vector<std::string>& services);
  // The stack's pending services that are still services of its document.
  std::vector<std::string> pendingFor(const stack::Stack& st) const;
  // Wraps an apply's stream so the services it applied (all pending ones when
  // services is absent) leave the pending list once a line begins
  // "[quorl] checking ", or at the end of a stream without a failure line.
  // Changes marked after seq stay pending.
  OpStream clearPendingAfter(const std::string& stackName,
                             std::optional<std::vector<std::string>> services, std::uint64_t seq,
                             OpStream stream);

 private:
  stack::Manager& manager_;
  Clock& clock_;
  PendingMarks marks_;
};

}  // namespace quorl::ops
