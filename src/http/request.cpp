/*
 * Splits a request target into host, raw and decoded path, and query when the Request is built.
 * Cookies, path values and a capped body stream are then served from that parsed state. The body
 * is always wrapped in a LimitedBody, with an empty reader when there is no body, so LimitBody and
 * ReadBody work the same either way. SetBody replaces that wrapper and so drops any earlier cap.
 * ReadBody merges its own limit with the cap and reports overflow of either as the same kTooLarge
 * error.
 */
#include "http/request.h"

#include <algorithm>

namespace quorl::http {

namespace {

// Only spaces and tabs are trimmed, from both ends.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

class EmptyReader : public Reader {
 public:
  // Yields zero bytes on every read, for requests without a body.
  Result<std::size_t> Read(std::span<char>) override { return 0; }
};

}  // namespace

// The body with an optional cap: reading past the cap fails instead of
// quietly stopping, so a handler never mistakes a cut body for a whole one.
class Request::LimitedBody : public Reader {
 public:
  explicit LimitedBody(std::unique_ptr<Reader> inner) : inner_(std::move(inner)) {}

  // Asks the inner reader for at most remaining_+1 bytes. A body that ends exactly at the cap then
  // reads through, while one byte more shows up as an overflow. With 100 bytes allowed and 101
  // present, want is 101, n is 101, and the read fails.
  Result<std::size_t> Read(std::span<char> buf) override {
    // Once a read overflows, every later read returns the same error.
    if (failed_) return Fail(*failed_);
    if (buf.empty()) return 0;
    std::size_t want = buf.size();
    if (remaining_ != SIZE_MAX) want = std::min(want, remaining_ + 1);
    auto n = inner_->Read(buf.first(want));
    // Errors from the inner reader pass through unchanged and are not latched in failed_.
    if (!n) return n;
    if (remaining_ != SIZE_MAX) {
      // The bytes just read are not returned. The error is latched, so the stream cannot be read
      // on past the cap.
      if (*n > remaining_) {
        failed_ = Error("http: request body too large", ErrorKind::kTooLarge);
        return Fail(*failed_);
      }
      remaining_ -= *n;
    }
    return n;
  }

  // Limit can only lower the cap, and it counts from the current position. After 40 bytes are read
  // uncapped, Limit(100) allows 100 more bytes.
  void Limit(std::size_t limit) { remaining_ = std::min(remaining_, limit); }

 private:
  std::unique_ptr<Reader> inner_;
  // SIZE_MAX means no cap.
  std::size_t remaining_ = SIZE_MAX;
  std::optional<Error> failed_;
};

Request::Request(std::string method, std::string_view target)
    : method_(std::move(method)), target_(target) {
  std::string_view t = target;
  // Absolute form: "http://host/path?q" names the host itself.
  if (auto scheme = t.find("://"); scheme != std::string_view::npos && !t.starts_with("/")) {
    std::string_view rest = t.substr(scheme + 3);
    auto slash = rest.find_first_of("/?");
    host_ = std::string(rest.substr(0, slash));
    t = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  // The fragment is cut first, so a "?" after "#" does not start a query.
  if (auto hash = t.find('#'); hash != std::string_view::npos) t = t.substr(0, hash);
  auto q = t.find('?');
  rawPath_ = std::string(t.substr(0, q));
  if (q != std::string_view::npos) rawQuery_ = std::string(t.substr(q + 1));
  auto decoded = Unescape(rawPath_, false);
  path_ = decoded ? std::move(*decoded) : rawPath_;
  query_ = Query::Parse(rawQuery_);
  body_ = std::make_unique<LimitedBody>(std::make_unique<EmptyReader>());
  ctx_ = Context::Background();
}

Request::~Request() = default;
Request::Request(Request&&) noexcept = default;
Request& Request::operator=(Request&&) noexcept = default;

// Returns a reference to a static empty string when the name is missing, so a caller can hold the
// result as a reference in every case.
const std::string& Request::PathValue(std::string_view name) const {
  static const std::string kNone;
  for (const auto& [k, v] : pathValues_) {
    if (k == name) return v;
  }
  return kNone;
}

// Setting a name that already has a value replaces that value, so each name has at most one entry.
void Request::SetPathValue(std::string name, std::string value) {
  for (auto& [k, v] : pathValues_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  pathValues_.emplace_back(std::move(name), std::move(value));
}

// Each Cookie line is split on ";" and each part is trimmed. Parts with no "=" or an empty name
// are skipped, and one pair of enclosing quotes is removed. For example, `a=1; b; ="x"; c="d"`
// gives (a,1) and (c,d). Duplicate names are all kept, in order.
std::vector<std::pair<std::string, std::string>> Request::Cookies() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& line : headers_.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view part = trimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      auto eq = part.find('=');
      if (part.empty() || eq == std::string_view::npos) continue;
      std::string_view name = trimSpace(part.substr(0, eq));
      std::string_view value = trimSpace(part.substr(eq + 1));
      if (name.empty()) continue;
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      out.emplace_back(std::string(name), std::string(value));
    }
  }
  return out;
}

// Parses every cookie on each call and returns the first with that name.
std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (auto& [n, v] : Cookies()) {
    if (n == name) return v;
  }
  return std::nullopt;
}

Reader& Request::body() { return *body_; }

void Request::LimitBody(std::size_t limit) { body_->Limit(limit); }

// A kTooLarge from ReadAll's own limit or from the LimitedBody cap becomes one message. Other
// errors pass through unchanged.
Result<std::string> Request::ReadBody(std::size_t limit) {
  auto all = ReadAll(*body_, limit);
  if (!all && all.error().Is(ErrorKind::kTooLarge)) {
    return Fail("http: request body too large", ErrorKind::kTooLarge);
  }
  return all;
}

// A null body becomes an empty reader. The new wrapper starts without a cap, so LimitBody must be
// called after SetBody.
void Request::SetBody(std::unique_ptr<Reader> body, std::int64_t contentLength) {
  body_ = std::make_unique<LimitedBody>(body ? std::move(body) : std::make_unique<EmptyReader>());
  contentLength_ = contentLength;
}

void Request::SetRemoteAddr(std::string addr, bool viaUnixSocket) {
  remoteAddr_ = std::move(addr);
  viaUnixSocket_ = viaUnixSocket;
}

}  // namespace quorl::http
