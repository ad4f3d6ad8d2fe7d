// dovuva: the daemon, its command-line client and the account tool in one
// executable; the process entry chooses the mode.
#include <unistd.h>

#include <string>
#include <vector>

#include "base/io.h"
#include "daemon/entry.h"

namespace {

// Unbuffered standard streams for the process entry.
class FdWriter : public quorl::Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  quorl::Status Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) return quorl::Fail(quorl::ErrnoError("write"));
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return quorl::Ok();
  }

 private:
  int fd_;
};

class FdReader : public quorl::Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  quorl::Result<std::size_t> Read(std::span<char> buf) override {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) return quorl::Fail(quorl::ErrnoError("read"));
    return static_cast<std::size_t>(n);
  }

 private:
  int fd_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  FdReader in(0);
  FdWriter out(1), err(2);
  return quorl::daemon::Main(args, in, out, err);
}
