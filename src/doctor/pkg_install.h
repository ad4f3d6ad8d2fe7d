// The host's package installer: installs host packages with `pkg install -y`
// for the engine routes. One install runs at a time in the whole process
// (pkg's database takes one writer); others wait for it, cancellably.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "hostexec/runner.h"

namespace quorl::doctor {

// Where the installer runs: the real host unless a test says otherwise.
struct PkgHost {
  std::string pkg = "pkg";             // the program (looked up on PATH)
  hostexec::Runner* runner = nullptr;  // null: hostexec::Default()
};

// Runs `pkg install -y <packages>` (packages: names separated by blanks)
// with LOCK_RETRIES=120 added to the daemon's environment, writing
// "$ pkg install -y ..." and then the command's output to out. Fails with
// the command's error, or the context's when it ended first (also while
// waiting for another install).
Status PkgInstall(const ContextPtr& ctx, Writer& out, const std::string& packages,
                  const PkgHost& host = {});

}  // namespace quorl::doctor
