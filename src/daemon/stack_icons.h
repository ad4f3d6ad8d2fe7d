// Stack icons: a copy of the app's icon kept in the stack directory ("icon"
// with the source's extension in lower case), made by installs and adoptions
// and filled in at start for stacks that lack one. Plain functions; any
// thread (two copies into one directory at once may leave either).
#pragma once

#include <string>

#include "catalog/cache.h"
#include "stack/manager.h"

namespace quorl::daemon {

// Copies source to <dir>/icon<.ext>; nothing happens when source is empty or
// cannot be opened, and every failure is silent. An icon with another
// extension left from earlier stays.
void copyStackIcon(const std::string& dir, const std::string& source);

// Once at start: every stack without an icon whose record names a catalog app
// gets that app's cached icon. Logs how many were copied, when any.
void backfillStackIcons(const stack::Manager& store, const catalog::Cache& cat);

}  // namespace quorl::daemon
