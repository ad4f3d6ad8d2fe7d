// AddressPlan: what stack operations ask of the address area: the checks
// before a start, the chooser's note in front of an up, and the pinning of
// the addresses services got on LAN networks once an operation ends. The
// base class is the least behaviour (no problems, no notes, nothing kept)
// until that area hands the server its own at start-up. Implementations must
// be safe from any number of operation threads.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"

namespace quorl::stack {
struct Stack;
}

namespace quorl::ops {

class AddressPlan {
 public:
  virtual ~AddressPlan() = default;
  // Problems found before a start, one line each; none means go.
  virtual std::vector<std::string> Preflight(const ContextPtr&, const stack::Stack&) { return {}; }
  // The address chooser's note for the front of an up's stream ("" for none).
  virtual std::string Choose(const ContextPtr&, const stack::Stack&) { return ""; }
  // Pins the addresses the stack's services got on LAN networks and returns
  // the note telling so ("" when nothing was kept).
  virtual std::string Keep(const ContextPtr&, const stack::Stack&) { return ""; }
};

}  // namespace quorl::ops
