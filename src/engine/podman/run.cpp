// Host commands into an operation stream, with and without progress notices.
#include <fmt/format.h>

#include "base/text.h"
#include "engine/podman/backend.h"
#include "engine/podman/notice.h"

namespace quorl::podman {
namespace {

// Renders the command as an echo: name podman with args pull img gives "$ podman pull img" and a
// newline.
std::string echoLine(const std::string& name, const std::vector<std::string>& args) {
  return fmt::format("$ {} {}\n", name, Join(args, " "));
}

// Sends both stdout and stderr of the command into w, run in dir with KillGroup set.
quorl::Status runInto(hostexec::Runner& runner, const ContextPtr& ctx, Writer& w,
                      const std::string& dir, const std::string& name,
                      const std::vector<std::string>& args) {
  hostexec::Options o;
  o.Dir = dir;
  o.Stdout = &w;
  o.Stderr = &w;
  o.KillGroup = true;
  return runner.RunOpts(ctx, o, name, args);
}

}  // namespace

// The echo precedes the command's own output; a failed write of it does not stop the run.
quorl::Status Backend::runStreaming(const ContextPtr& ctx, Writer& w, const std::string& dir,
                                    const std::string& name,
                                    const std::vector<std::string>& args) const {
  (void)w.Write(echoLine(name, args));
  return runInto(runner(), ctx, w, dir, name, args);
}

void Backend::lastLogs(const ContextPtr& ctx, Writer& w, const std::string& dir,
                       const std::vector<std::string>& names) const {
  // Each container gets a heading and its last 15 log lines; errors are ignored so one missing
  // container does not hide the others' logs.
  for (const auto& n : names) {
    (void)w.Write(fmt::format("\n{}'s last log lines:\n", n));
    (void)runStreaming(ctx, w, dir, "podman", {"logs", "--tail", "15", n});
  }
}

quorl::Status Backend::runNoticed(const ContextPtr& ctx, Writer& w, const std::string& dir,
                                  const std::string& what, const std::string& name,
                                  const std::vector<std::string>& args) const {
  // Output is stamped on the backend's clock; the notice from quietNotice writes into the same
  // writer while the command runs and is stopped before the result is returned, whatever it is.
  StampedWriter sw(w, clock());
  (void)sw.Write(echoLine(name, args));
  auto stop = quietNotice(sw, what);
  auto result = runInto(runner(), ctx, sw, dir, name, args);
  stop();
  return result;
}

quorl::Status Backend::pullNoticed(const ContextPtr& ctx, Writer& w, const std::string& dir,
                                   const std::string& image) const {
  std::string what = "pulling " + image;
  // The size lookup is optional and bounded to 5 seconds; without it, or when it reports no
  // layers, the notice names only the image.
  if (deps_.imageSize) {
    auto size = deps_.imageSize(Context::WithTimeout(ctx, std::chrono::seconds(5), clock()), image);
    if (size && size->layers >= 1) {
      what = fmt::format("pulling {} ({})", image, humanBytes(size->bytes));
      (void)w.Write(fmt::format(
          "[quorl] pulling {}: {} in {} layers. podman prints nothing while it downloads and "
          "writes them; quorl says every {} that it is still going.\n",
          image, humanBytes(size->bytes), size->layers, FormatDuration(kNoticeEvery)));
    }
  }
  return runNoticed(ctx, w, dir, what, "podman", {"pull", image});
}

}  // namespace quorl::podman
