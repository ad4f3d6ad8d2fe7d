// Stack icons: the copy in the stack directory and the route serving it.
#include "daemon/stack_icons.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>

#include "base/log.h"
#include "base/text.h"
#include "daemon/server.h"
#include "http/error.h"
#include "http/file_server.h"
#include "http/request.h"
#include "http/response.h"

namespace quorl::daemon {

namespace {

// Closes a descriptor on every way out.
struct Fd {
  // -1 marks "no descriptor", so the destructor skips close when the open failed.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Loops because write may take fewer bytes than asked. An interrupted call is retried, and any
// other error returns false with only part of the data written.
bool writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

void copyStackIcon(const std::string& dir, const std::string& source) {
  if (source.empty()) return;
  Fd in{::open(source.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return;
  std::string base = BaseName(source);
  std::string ext;
  // The extension is taken from the last dot of the base name, so "Logo.PNG" gives ".png" and a
  // name without a dot gives a bare "icon".
  if (auto dot = base.rfind('.'); dot != std::string::npos) ext = ToLower(base.substr(dot));
  // O_NOFOLLOW refuses a symlink at the destination, and O_TRUNC overwrites an earlier icon that
  // has the same extension.
  Fd out{::open((dir + "/icon" + ext).c_str(),
                O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666)};
  if (out.fd < 0) return;
  std::array<char, 16384> buf{};
  while (true) {
    ssize_t n = ::read(in.fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    // End of file (0), a read error or a failed write all end the copy; a failure midway leaves a
    // partial file behind.
    if (n <= 0 || !writeAll(out.fd, buf.data(), static_cast<std::size_t>(n))) return;
  }
}

void backfillStackIcons(const stack::Manager& store, const catalog::Cache& cat) {
  auto listed = store.List();
  if (!listed) return;
  int copied = 0;
  for (const stack::Stack& st : *listed) {
    // Skips stacks that already have an icon, that have no state record, or whose origin names no
    // app.
    if (!st.icon.empty() || !st.state || st.state->origin.app_id.empty()) continue;
    std::string icon = cat.AppIconPath(st.state->origin.app_id);
    if (icon.empty()) continue;
    copyStackIcon(st.dir, icon);
    // Counts copy attempts rather than successes, since copyStackIcon reports nothing back.
    ++copied;
  }
  if (copied > 0) Logf("stack icons: copied {} from the catalog cache", copied);
}

void Server::stackIcon(http::ResponseWriter& w, http::Request& r) {
  auto st = manager().Get(r.PathValue("name"));
  // An unknown stack and a stack without an icon both get the same 404.
  if (!st || st->icon.empty()) {
    http::NotFound(w);
    return;
  }
  // The sandbox policy keeps an icon that is served as SVG or HTML from running script, nosniff
  // stops browsers from guessing another type, and the icon may be cached for a day (86400 s).
  w.headers().Set("Content-Security-Policy", "sandbox");
  w.headers().Set("X-Content-Type-Options", "nosniff");
  w.headers().Set("Cache-Control", "public, max-age=86400");
  http::ServeFile(w, r, st->dir + "/" + st->icon);
}

}  // namespace quorl::daemon
