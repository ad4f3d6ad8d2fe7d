// The logs of a stack's containers as one stream: one `podman logs` per
// container, their lines interleaved whole, each labelled with its service
// when more than one container is shown.
#include <fmt/format.h>

#include <mutex>
#include <thread>

#include "base/text.h"
#include "engine/podman/backend.h"
#include "engine/podman/containers.h"
#include "engine/podman/labels.h"
#include "engine/podman/lifecycle.h"
#include "stack/stack.h"

namespace quorl::podman {
namespace {

constexpr std::size_t kLogPiece = 65536;

// Cuts a command's output into lines and writes each whole, labelled, under
// the lock shared by every reader of the stream. Written by the runner's
// threads of one command.
class LabelledLines : public Writer {
 public:
  LabelledLines(Writer& out, std::mutex& mu, std::string label)
      : out_(out), mu_(mu), label_(std::move(label)) {}

  quorl::Status Write(std::string_view data) override {
    std::lock_guard lock(bufMu_);
    buf_.append(data);
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl == std::string::npos) {
        if (buf_.size() < kLogPiece) break;
        emit(buf_.substr(0, kLogPiece));
        buf_.erase(0, kLogPiece);
        continue;
      }
      std::size_t n = std::min(nl + 1, kLogPiece);
      emit(buf_.substr(0, n));
      buf_.erase(0, n);
    }
    return {};
  }

  // The last piece of the output, which may lack its line feed.
  void finish() {
    std::lock_guard lock(bufMu_);
    if (!buf_.empty()) emit(buf_);
    buf_.clear();
  }

 private:
  void emit(const std::string& piece) {
    std::lock_guard lock(mu_);
    std::string line = label_.empty() ? piece : fmt::format("{} | {}", label_, piece);
    if (!HasSuffix(piece, "\n")) line += "\n";
    // A reader that gave up is not the command's failure.
    (void)out_.Write(line);
  }

  Writer& out_;
  std::mutex& mu_;
  std::string label_;
  std::mutex bufMu_;  // guards buf_
  std::string buf_;
};

}  // namespace

std::string logLabel(const std::string& stackName, const std::string& container) {
  std::string rest = container;
  std::string prefix = projectOf(stackName) + "_";
  if (HasPrefix(rest, prefix)) rest = rest.substr(prefix.size());
  auto us = rest.rfind('_');
  if (us != std::string::npos && us > 0) rest = rest.substr(0, us);
  return rest;
}

Result<engine::Stream> Backend::Logs(const ContextPtr& ctx, const stack::Stack& st,
                                     std::int64_t tail, bool follow,
                                     const std::vector<std::string>& containers) {
  auto listed = listStackContainers(*this, ctx, st.name);
  std::optional<Error> listErr;
  std::vector<std::string> names;
  if (!listed) {
    listErr = listed.error();
  } else {
    for (const auto& n : namesOf(*listed)) {
      if (containers.empty() ||
          std::find(containers.begin(), containers.end(), n) != containers.end()) {
        names.push_back(n);
      }
    }
  }
  return ops_.Start(ctx, [this, st, tail, follow, names, listErr](const ContextPtr& c, Writer& w) {
    if (listErr) {
      (void)w.Write(fmt::format("[quorl] cannot reach podman to list this stack's containers: {}\n",
                                *listErr));
      return;
    }
    if (names.empty()) {
      (void)w.Write("[quorl] no containers for this stack\n");
      return;
    }
    (void)w.Write(
        fmt::format("$ podman logs --tail {}{} {}\n", tail, follow ? " -f" : "", Join(names, " ")));
    std::mutex mu;  // keeps each line whole on the stream
    std::vector<std::thread> readers;
    for (const auto& n : names) {
      readers.emplace_back([&, n] {
        LabelledLines lines(w, mu, names.size() == 1 ? "" : logLabel(st.name, n));
        std::vector<std::string> args = {"logs", "--tail", std::to_string(tail)};
        if (follow) args.push_back("-f");
        args.push_back(n);
        hostexec::Options o;
        o.Dir = st.dir;
        o.Stdout = &lines;
        o.Stderr = &lines;
        o.KillGroup = true;
        (void)runner().RunOpts(c, o, "podman", args);
        lines.finish();
      });
    }
    for (auto& t : readers) t.join();
  });
}

}  // namespace quorl::podman
