/*
 * Implements the synchronous pipe. Both ends share one PipeState, and a Write hands the reader a
 * view of the caller's own bytes, not a copy, then waits until the reader has consumed them.
 * Reader and writer wake each other through a single condition variable, and wr_mu keeps a second
 * writer from replacing pending while the first is still waiting. Closing either end sets its flag
 * and optional error and wakes every waiter.
 */
#include "base/pipe.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>

namespace quorl {
namespace internal {

struct PipeState {
  std::mutex mu;  // guards every field; wr_mu serialises whole writes
  std::mutex wr_mu;
  std::condition_variable cv;
  std::string_view pending;  // bytes of the current write not yet read
  bool reader_closed = false;
  bool writer_closed = false;
  std::optional<Error> reader_err;  // what writers see after the reader closed
  std::optional<Error> writer_err;  // what the reader sees after the writer closed
};

}  // namespace internal

namespace {
Error ClosedPipe() { return Error("io: read/write on closed pipe", ErrorKind::kEof); }
}  // namespace

PipeReader::~PipeReader() { Close(); }

// A loop, because a wakeup can be spurious or can signal a change other than new data.
Result<std::size_t> PipeReader::Read(std::span<char> buf) {
  std::unique_lock lock(s_->mu);
  for (;;) {
    if (s_->reader_closed) return Fail(ClosedPipe());
    if (!s_->pending.empty()) {
      std::size_t n = std::min(buf.size(), s_->pending.size());
      std::memcpy(buf.data(), s_->pending.data(), n);
      s_->pending.remove_prefix(n);
      // Wakes the waiting writer only once its whole buffer is taken, which lets its Write return.
      if (s_->pending.empty()) s_->cv.notify_all();
      return n;
    }
    // Checked after pending, so bytes written before the writer closed are still delivered before
    // the end of the stream or the error.
    if (s_->writer_closed) {
      if (s_->writer_err) return Fail(*s_->writer_err);
      return std::size_t{0};
    }
    s_->cv.wait(lock);
  }
}

void PipeReader::Close() { CloseWithError(ClosedPipe()); }

void PipeReader::CloseWithError(Error e) {
  std::lock_guard lock(s_->mu);
  // Only the first close counts; later closes, including the one from the destructor, keep the
  // first error.
  if (s_->reader_closed) return;
  s_->reader_closed = true;
  s_->reader_err = std::move(e);
  s_->cv.notify_all();
}

PipeWriter::~PipeWriter() { Close(); }

Status PipeWriter::Write(std::string_view data) {
  // wr_mu is held across the whole wait, so whole writes never interleave; mu is released during
  // the wait so the reader can run.
  std::lock_guard wlock(s_->wr_mu);
  std::unique_lock lock(s_->mu);
  if (s_->writer_closed) return Fail(ClosedPipe());
  if (s_->reader_closed) return Fail(*s_->reader_err);
  if (data.empty()) return Ok();
  // The view stays valid only because Write does not return until pending is empty or cleared.
  s_->pending = data;
  s_->cv.notify_all();
  s_->cv.wait(lock, [&] { return s_->pending.empty() || s_->reader_closed; });
  if (!s_->pending.empty()) {
    // Cleared so that the reader never touches the caller's bytes after Write returns.
    s_->pending = {};
    return Fail(*s_->reader_err);
  }
  return Ok();
}

void PipeWriter::Close() {
  std::lock_guard lock(s_->mu);
  if (s_->writer_closed) return;
  s_->writer_closed = true;
  s_->cv.notify_all();
}

void PipeWriter::CloseWithError(Error e) {
  std::lock_guard lock(s_->mu);
  if (s_->writer_closed) return;
  s_->writer_closed = true;
  s_->writer_err = std::move(e);
  s_->cv.notify_all();
}

// Both ends share one state; each end's destructor closes its own side.
std::pair<std::shared_ptr<PipeReader>, std::shared_ptr<PipeWriter>> MakePipe() {
  auto s = std::make_shared<internal::PipeState>();
  return {std::make_shared<PipeReader>(s), std::make_shared<PipeWriter>(s)};
}

}  // namespace quorl
