// Pieces of the stack routes that are plain functions, so they can be tested
// without a server: the dispatcher's table (method and path pieces to the
// handler that serves them) and the service list of an update request.
// Safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "stack/manager.h"

namespace quorl::http {
class Request;
}

namespace quorl::daemon {

// Which handler serves a request under /api/stacks/.
enum class StackRoute {
  kBadName,   // 400 "invalid stack name: use letters, digits, '_' or '-'"
  kNotFound,  // 404 "404 page not found"
  kDetail,
  kDelete,
  kExec,
  kIcon,
  kLogs,
  kLogin,
  kOutput,
  kChanges,
  kUpdateCheck,
  kDeletePreview,
  kSave,
  kGroup,
  kUnpin,
  kPolicy,
  kRename,
  kSetTag,
  kRollback,
  kRestartPolicy,
  kDismissFailure,
  kRecoveryPolicy,
  kLifecycle,  // any other single POST piece: the action
};

struct StackTarget {
  StackRoute route = StackRoute::kNotFound;
  std::string name;    // the stack name (first piece)
  std::string action;  // the second piece, when there is one
};

// rest: the path after "/api/stacks/".
StackTarget routeStack(std::string_view method, std::string_view rest);

// The services an update request names: the body's {"services": [...]}; an
// empty body or list means all (empty result). A name the stack's compose
// text lacks (as a service with an image) is looked up in known(), asked at
// most once; unknown: "<stack> has no service \"<name>\"". A bad body:
// "invalid JSON payload: <decoder message>".
Result<std::vector<std::string>> requestedServices(
    http::Request& r, const stack::Stack& st,
    const std::function<std::vector<std::string>()>& known);

}  // namespace quorl::daemon

namespace quorl::daemon {

// The edit token of a stack: the first 8 bytes of SHA-256 over the compose
// text, a zero byte, the director text, a zero byte and the environment
// text, as 16 lower-case hexadecimal digits.
std::string composeHash(const stack::Stack& st);

// Marks a request as a rollback (its update records no rollback images).
void markRollback(http::Request& r);
bool isRollback(const http::Request& r);

}  // namespace quorl::daemon
