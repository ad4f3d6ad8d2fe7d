// Pieces of the stack routes that are plain functions, so they can be tested
// without a server: the service list of an update request and the rollback
// mark.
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

// Marks a request as a rollback (its update records no rollback images).
void markRollback(http::Request& r);
bool isRollback(const http::Request& r);

}  // namespace quorl::daemon
