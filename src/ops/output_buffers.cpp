/*
 * Keeps one output buffer per stack in a map from stack name to a shared buffer. The operation's
 * streaming thread appends through Write, which trims the text to the cap. Request threads start,
 * finish and read buffers through ActionOutput, and outputReply turns a copied view into JSON.
 * Each store method copies the shared pointer under the store's mutex and then releases it before
 * calling into the buffer.
 */
#include "ops/output_buffers.h"

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace quorl::ops {

void OutputBuf::Write(std::string_view data) {
  std::lock_guard<std::mutex> lock(mu_);
  text_.append(data);
  if (text_.size() <= kOutputCap) return;
  // Example: a 262,100-byte text plus a 100-byte write gives 262,200 bytes, so cut is 56; the
  // first newline at or after 56 is the one ending the long line, and only the 100 new bytes
  // remain.
  std::size_t cut = text_.size() - kOutputCap;
  std::size_t nl = text_.find('\n', cut);
  // A fresh copy, so the dropped part's storage is released.
  text_ = nl == std::string::npos ? std::string() : std::string(text_.substr(nl + 1));
}

OutputBuf::View OutputBuf::view() const {
  std::lock_guard<std::mutex> lock(mu_);
  return View{action_, started_, done_.load(), text_};
}

std::shared_ptr<OutputBuf> ActionOutput::start(const std::string& stack,
                                               const std::string& action) {
  // The buffer is built before the store's mutex is taken, so the clock call happens outside the
  // lock.
  auto buf = std::make_shared<OutputBuf>(action, clock_.Now());
  std::lock_guard<std::mutex> lock(mu_);
  bufs_[stack] = buf;
  return buf;
}

std::shared_ptr<OutputBuf> ActionOutput::current(const std::string& stack,
                                                 const std::string& action) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = bufs_.find(stack);
    // A finished buffer is never reused: the next operation gets a new buffer named after its own
    // action.
    if (it != bufs_.end() && !it->second->done()) return it->second;
  }
  return start(stack, action);
}

void ActionOutput::finish(const std::string& stack) {
  std::shared_ptr<OutputBuf> buf;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = bufs_.find(stack);
    if (it == bufs_.end()) return;
    buf = it->second;
  }
  buf->finish();
}

std::optional<OutputBuf::View> ActionOutput::get(const std::string& stack) const {
  std::shared_ptr<OutputBuf> buf;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = bufs_.find(stack);
    if (it == bufs_.end()) return std::nullopt;
    buf = it->second;
  }
  return buf->view();
}

ActionOutput& actionOutput() {
  static ActionOutput store;
  return store;
}

void WriteRefusal(const std::string& stack, const std::string& action, std::string_view text) {
  std::string line = "[error] ";
  line += text;
  line += "\n";
  actionOutput().current(stack, action)->Write(line);
}

std::string outputReply(const std::optional<OutputBuf::View>& view) {
  // With no buffer the reply is this fixed text: it has no "started" field and no trailing
  // newline.
  if (!view) return R"({"action":"","done":true,"text":""})";
  nlohmann::ordered_json j;
  j["action"] = view->action;
  j["started"] = FormatRFC3339Local(view->started);
  j["done"] = view->done;
  j["text"] = view->text;
  // The replace handler turns invalid UTF-8 in the output into replacement characters instead of
  // throwing during the dump.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace quorl::ops
