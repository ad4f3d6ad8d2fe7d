// The install secrets file: an app's data folder outlives its stack, so the
// secret values an install used are kept per data folder under the data
// root and filled back into a later install into the same data folder.
// Plain functions; any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "manifest/manifest.h"

namespace quorl::install {

// Lower-case hexadecimal SHA-256 of value (64 digits).
std::string secretSum(std::string_view value);

// <data root>/secrets/<cleaned data folder as one escaped path segment>.env
std::string SecretsPath(std::string_view dataRoot, std::string_view dataFolder);

// Fills the empty secret values from the kept file (or the older
// .quorl-secrets inside the data folder, never through a link); returns the
// names filled, sorted. A value the user gave is never replaced.
std::vector<std::string> reuseSecrets(std::string_view dataRoot, std::string_view dataFolder,
                                      const manifest::Manifest& m,
                                      std::map<std::string, std::string>& values);

// Keeps the secret values of env for the data folder (file 0600 in a 0700
// folder). Nothing to keep, or no data folder: nothing is written.
Status saveSecrets(std::string_view dataRoot, std::string_view dataFolder,
                   const manifest::Manifest& m, const std::map<std::string, std::string>& env);

// Variable name to secretSum of every secret variable with a value in env.
std::map<std::string, std::string> installSecretSums(const manifest::Manifest& m,
                                                     const std::map<std::string, std::string>& env);

}  // namespace quorl::install
