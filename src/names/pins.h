// The name provider's pin files: the trust a local provider stack's
// certificate must carry, kept in the data root's "secrets" folder as
// "names-<stack>.json". A deleted stack's pin goes with it. Pure functions
// over the file system; any thread.
#pragma once

#include <string>
#include <string_view>

namespace quorl::names {

// <dataRoot>/secrets/names-<stack>.json
std::string PinPath(std::string_view dataRoot, std::string_view stack);

// After a stack's delete: removes its pin file at once (a missing file or a
// failure is ignored). Telling the provider to forget the stack's names
// comes with the name-provider client.
void ForgetAfterDelete(std::string_view dataRoot, std::string_view stack);

}  // namespace quorl::names
