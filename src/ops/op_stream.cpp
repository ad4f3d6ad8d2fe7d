/*
 * Provides three ReadCloser wrappers behind factory functions. PipeStream forwards to an engine
 * pipe, ThenStream appends the text returned by an after-function once its inner stream ends, and
 * TeeStream hands each chunk it reads to a sink before returning it. Each wrapper's Close closes
 * the stream it wraps.
 */
#include "ops/op_stream.h"

#include <algorithm>
#include <cstring>

namespace quorl::ops {
namespace {

class PipeStream : public ReadCloser {
 public:
  explicit PipeStream(engine::Stream p) : p_(std::move(p)) {}
  Result<std::size_t> Read(std::span<char> buf) override { return p_->Read(buf); }
  void Close() override { p_->Close(); }

 private:
  engine::Stream p_;
};

class ThenStream : public ReadCloser {
 public:
  ThenStream(OpStream inner, std::function<std::string()> after)
      : inner_(std::move(inner)), after_(std::move(after)) {}

  Result<std::size_t> Read(std::span<char> buf) override {
    if (!ended_) {
      auto n = inner_->Read(buf);
      // A read error is returned without running after_, and ended_ stays false.
      if (!n) return n;
      if (*n > 0) return n;
      ended_ = true;
      // ended_ is set first, so after_ runs at most once. With no function, extra_ stays empty and
      // the end is reported at once.
      if (after_) extra_ = after_();
    }
    // The extra text is served in buffer-sized pieces and then 0 reports the end. For example, 10
    // bytes read through a 4-byte buffer give 4, 4, 2, then 0.
    std::size_t n = std::min(buf.size(), extra_.size() - pos_);
    std::memcpy(buf.data(), extra_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  void Close() override { inner_->Close(); }

 private:
  OpStream inner_;
  std::function<std::string()> after_;
  bool ended_ = false;
  std::string extra_;
  std::size_t pos_ = 0;
};

class TeeStream : public ReadCloser {
 public:
  TeeStream(OpStream inner, std::function<void(std::string_view)> sink)
      : inner_(std::move(inner)), sink_(std::move(sink)) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    auto n = inner_->Read(buf);
    // The sink sees only bytes actually read, and it sees them before the caller. The end and any
    // errors never reach it.
    if (n && *n > 0) sink_(std::string_view(buf.data(), *n));
    return n;
  }
  void Close() override { inner_->Close(); }

 private:
  OpStream inner_;
  std::function<void(std::string_view)> sink_;
};

}  // namespace

OpStream fromPipe(engine::Stream pipe) { return std::make_shared<PipeStream>(std::move(pipe)); }

OpStream thenReader(OpStream inner, std::function<std::string()> after) {
  return std::make_shared<ThenStream>(std::move(inner), std::move(after));
}

OpStream teeReader(OpStream inner, std::function<void(std::string_view)> sink) {
  return std::make_shared<TeeStream>(std::move(inner), std::move(sink));
}

}  // namespace quorl::ops
