// The edit token of a stack: what the stack page was opened with and sends
// back when it saves, so that a save over files someone else changed
// meanwhile is refused. Any thread.
#pragma once

#include <string>

#include "stack/stack.h"

namespace quorl::editor {

// The first 8 bytes of SHA-256 over the compose text, a zero byte, the
// director text, a zero byte and the environment text, as 16 lower-case
// hexadecimal digits. The Makejail, the state and the icon do not count.
std::string ComposeHash(const stack::Stack& st);

}  // namespace quorl::editor
