// Byte stream interfaces shared by pipes, HTTP bodies and host commands.
// Read returns the number of bytes read; 0 means the end of the stream.
// Write returns only after every byte was taken, or fails.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorl {

class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<std::size_t> Read(std::span<char> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(std::string_view data) = 0;
};

// A Writer that appends to a string; safe from many threads.
class StringWriter : public Writer {
 public:
  Status Write(std::string_view data) override;
  std::string str() const;

 private:
  mutable std::mutex mu_;  // guards buf_
  std::string buf_;
};

// A Reader over a fixed string.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> Read(std::span<char> buf) override;

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// Reads r to its end. Fails with kTooLarge when more than limit bytes arrive.
Result<std::string> ReadAll(Reader& r, std::size_t limit = SIZE_MAX);

// Copies r into w until r ends; returns the number of bytes copied.
Result<std::size_t> Copy(Writer& w, Reader& r);

}  // namespace quorl
