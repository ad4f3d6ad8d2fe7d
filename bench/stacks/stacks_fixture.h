// A daemon server over a temporary data root holding n stacks (two services
// each, one on a LAN-style network), served by an engine whose status answers
// at once, so the stack list finds every status fresh or cached. For the
// stack list benchmarks; the fixture removes its folder when it dies.
#pragma once

#include <memory>
#include <string>

#include "daemon/server.h"

namespace quorl::bench {

struct StacksFixture {
  explicit StacksFixture(int n);
  ~StacksFixture();
  std::string root;
  std::unique_ptr<daemon::Server> server;
};

}  // namespace quorl::bench
