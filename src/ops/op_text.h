// Small pieces of operation streams that the stack operations frame an
// engine's stream with: a fixed text as a stream, a note served in front of a
// stream, and reading a stream to its end without a client. Streams are read
// by one thread at a time; Close may come from any thread.
#pragma once

#include <string>

#include "ops/op_stream.h"

namespace quorl::ops {

// A stream that serves text and then ends.
OpStream textStream(std::string text);
// Serves note, then inner; closing it closes inner.
OpStream prependText(std::string note, OpStream inner);
// Reads the stream to its end (or its first read error) and closes it.
void drain(const OpStream& stream);

}  // namespace quorl::ops
