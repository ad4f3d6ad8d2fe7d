// Mount options: the third field of a short volume entry ("ro,z"). The
// vocabulary podman accepts, the split of an options text, the host check of a
// list, the edit that changes one mount's options, and the read-only rule.
// Plain functions over constant data; any thread may call them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorl::compose {

// Splits at ",", trims, drops empty pieces and repeats; order kept.
std::vector<std::string> MountOptions(std::string_view text);

// Accepts a list when every option's key is one podman knows, O is not used on
// FreeBSD (os "freebsd"), ro is not combined with rw, z not with Z, and no
// option holds ":" or "," (which would corrupt the short entry). The first
// refusal is returned with a message meant for the user.
Status CheckMountOptions(const std::vector<std::string>& options, std::string_view os);

// Replaces the options of the first short entry of the service (empty name:
// the first service) mounted at dest; an empty list removes the options field.
// Fails with "%s has nothing mounted at %s" when there is no such entry. The
// options are not checked against the vocabulary (callers run
// CheckMountOptions first), but options that would corrupt the entry are.
Result<std::string> SetMountOptions(std::string_view compose, std::string_view service,
                                    std::string_view dest, const std::vector<std::string>& options);

// With the flag set: the options made read-only ("rw" becomes "ro", "ro" is
// added when missing). Without it, the options unchanged; the flag never
// removes "ro".
std::vector<std::string> WithReadOnly(const std::vector<std::string>& options, bool readOnly);

}  // namespace quorl::compose
