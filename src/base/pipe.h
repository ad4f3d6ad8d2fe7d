// Pipe: a synchronous in-memory pipe. A Write blocks until readers have taken
// every byte or the read end closes; a Read blocks until data arrives or the
// write end closes. Either end may close, optionally with an error that the
// other end then sees. Engine operations write their progress into a pipe that
// the request thread relays. Safe for one reader and many writers at once.
//
// Dropping the last reference to the write end closes it (end of stream), so a
// reader never waits forever on a writer that is gone.
#pragma once

#include <memory>
#include <utility>

#include "base/io.h"

namespace quorl {

namespace internal {
struct PipeState;
}

class PipeReader : public Reader {
 public:
  explicit PipeReader(std::shared_ptr<internal::PipeState> s) : s_(std::move(s)) {}
  ~PipeReader() override;
  // 0 at end of stream; the writer's error when it closed with one.
  Result<std::size_t> Read(std::span<char> buf) override;
  // Further writes fail with "io: read/write on closed pipe".
  void Close();
  void CloseWithError(Error e);

 private:
  std::shared_ptr<internal::PipeState> s_;
};

class PipeWriter : public Writer {
 public:
  explicit PipeWriter(std::shared_ptr<internal::PipeState> s) : s_(std::move(s)) {}
  ~PipeWriter() override;
  Status Write(std::string_view data) override;
  // The reader sees the end of the stream after the data already written.
  void Close();
  // The reader sees e instead of the end of the stream.
  void CloseWithError(Error e);

 private:
  std::shared_ptr<internal::PipeState> s_;
};

std::pair<std::shared_ptr<PipeReader>, std::shared_ptr<PipeWriter>> MakePipe();

}  // namespace quorl
