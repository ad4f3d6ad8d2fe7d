/*
 * PrefixStream serves a fixed text from its own position and then defers to an inner stream, if
 * there is one. textStream and prependText build it without and with an inner stream. drain reads
 * a stream through a scratch buffer until its end or first error, then closes it.
 */
#include "ops/op_text.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace quorl::ops {
namespace {

class PrefixStream : public ReadCloser {
 public:
  PrefixStream(std::string text, OpStream inner)
      : text_(std::move(text)), inner_(std::move(inner)) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    // A 10-byte note read through a 4-byte buffer gives 4, 4 and 2, and only then reads from
    // inner.
    if (pos_ < text_.size()) {
      std::size_t n = std::min(buf.size(), text_.size() - pos_);
      std::memcpy(buf.data(), text_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    // With no inner stream, 0 ends the stream once the text is served.
    if (!inner_) return std::size_t{0};
    return inner_->Read(buf);
  }
  void Close() override {
    if (inner_) inner_->Close();
  }

 private:
  std::string text_;
  std::size_t pos_ = 0;
  OpStream inner_;
};

}  // namespace

OpStream textStream(std::string text) {
  return std::make_shared<PrefixStream>(std::move(text), nullptr);
}

OpStream prependText(std::string note, OpStream inner) {
  return std::make_shared<PrefixStream>(std::move(note), std::move(inner));
}

void drain(const OpStream& stream) {
  if (!stream) return;
  std::array<char, 4096> buf;
  for (;;) {
    auto n = stream->Read(buf);
    // Both the end and an error stop the loop, and the stream is closed either way.
    if (!n || *n == 0) break;
  }
  stream->Close();
}

}  // namespace quorl::ops
