// OpStream: the readable, closable stream of one long operation as the daemon
// relays it (engine operations, installs, recovery). Wrappers such as the
// outcome recorder pass every byte on as it is read, without reading ahead.
// One reader thread at a time; Close may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/io.h"
#include "engine/backend.h"

namespace quorl::ops {

class ReadCloser : public Reader {
 public:
  // Closes the stream (and what it wraps); reads afterwards fail.
  virtual void Close() = 0;
};

using OpStream = std::shared_ptr<ReadCloser>;

// The read end of an engine operation's pipe as an OpStream.
OpStream fromPipe(engine::Stream pipe);

// A stream made of inner and an after-function: reads serve inner; the first
// time inner reports its end, after() runs once and the text it returns is
// served before the end is reported. Read errors other than the end are
// passed on without calling it. Close closes inner.
OpStream thenReader(OpStream inner, std::function<std::string()> after);

// A stream that passes every byte read from inner to sink first (sink's
// errors are ignored). Close closes inner.
OpStream teeReader(OpStream inner, std::function<void(std::string_view)> sink);

}  // namespace quorl::ops
