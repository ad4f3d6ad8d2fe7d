// The services of a stack as the update check and the tag change see them:
// each image with the environment's values filled in and the digest it runs,
// and the check that every service a request names exists. Any thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/backend.h"
#include "stack/manager.h"
#include "updates/check.h"
#include "updates/stack_images.h"

namespace quorl::updates {

// The compose services with an image, or the director services of an
// AppJail stack without any, each with the digest its container runs (from
// the engine's running images; none when the engine cannot tell).
std::vector<Service> ServicesOf(const ContextPtr& ctx, const stack::Stack& st,
                                engine::Backend& backend, Director& director);

// "%s has no service %q" (stack, name) for the first name that is neither a
// compose service with an image nor one of engineServices() (asked once, only
// when needed).
quorl::Status KnownServices(const stack::Stack& st, const std::vector<std::string>& names,
                            const std::function<std::vector<std::string>()>& engineServices);

}  // namespace quorl::updates
