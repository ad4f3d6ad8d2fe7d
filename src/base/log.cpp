/*
 * Implements logging: each message gets a timestamp prefix and a final newline, then goes, under
 * one process-wide mutex, either to the test sink or straight to standard error. The mutex and the
 * sink are heap objects that are never freed, so they stay usable while static objects are being
 * destroyed.
 */
#include "base/log.h"

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <mutex>

namespace quorl {
namespace {
std::mutex& LogMutex() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}
std::function<void(std::string_view)>& Sink() {
  static auto* sink = new std::function<void(std::string_view)>();
  return *sink;
}
}  // namespace

std::string LogPrefix() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  // buf has room for the 20-character prefix of a four-digit year.
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void LogLine(std::string_view msg) {
  std::string line = LogPrefix();
  line.append(msg);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(LogMutex());
  // The sink runs while the mutex is held, so a sink that logs would lock the same mutex again.
  if (Sink()) {
    Sink()(line);
    return;
  }
  std::string_view rest = line;
  // write may take only part of the line, so the loop resumes after what was written; it gives up
  // on an error or a zero return.
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void SetLogSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(LogMutex());
  Sink() = std::move(sink);
}

}  // namespace quorl
