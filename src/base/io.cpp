/*
 * Implements the string-backed Writer and Reader, and two helpers that drain a Reader: ReadAll
 * into a string with a size cap, and Copy into a Writer. Both helpers loop with a 16 KiB stack
 * buffer until Read returns 0, and stop at the first read or write error.
 */
#include "base/io.h"

#include <algorithm>
#include <cstring>

namespace quorl {

Status StringWriter::Write(std::string_view data) {
  // The lock lets writers on many threads each append a whole chunk.
  std::lock_guard lock(mu_);
  buf_.append(data);
  return Ok();
}

std::string StringWriter::str() const {
  std::lock_guard lock(mu_);
  return buf_;
}

Result<std::size_t> StringReader::Read(std::span<char> buf) {
  // Clamped to what is left, so a reader at the end returns 0, which is the end of the stream.
  std::size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<std::string> ReadAll(Reader& r, std::size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = r.Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    // Checked before appending: with a limit of 10, 8 bytes held and 4 more read, the call fails
    // and keeps none of the 4.
    if (out.size() + *n > limit) return Fail("read: more than the allowed size", ErrorKind::kTooLarge);
    out.append(buf, *n);
  }
}

Result<std::size_t> Copy(Writer& w, Reader& r) {
  std::size_t total = 0;
  char buf[16384];
  for (;;) {
    auto n = r.Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return total;
    QUORL_RETURN_IF_ERROR(w.Write(std::string_view(buf, *n)));
    total += *n;
  }
}

}  // namespace quorl
