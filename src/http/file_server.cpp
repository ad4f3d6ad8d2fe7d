/*
 * Answers a request with a regular file from disk. It checks conditional headers (preconditions)
 * against the file's modification time in whole seconds, picks the content type, and parses at
 * most one byte range (parseRanges). It then copies the chosen span with pread in 32 KiB blocks.
 * The Fd guard closes the file on every return path. FormatHTTPDate and ParseHTTPDate convert
 * between seconds since the epoch and HTTP date text, and both the headers and the conditionals
 * use them.
 */
#include "http/file_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <optional>

#include "base/text.h"
#include "http/content_type.h"
#include "http/error.h"

namespace quorl::http {
namespace {

// A span of the file: the first byte is at start, and it runs for length bytes.
struct Range {
  long long start = 0;
  long long length = 0;
};

// Closes the descriptor on every path.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The ranges of a Range header that lie in a file of size bytes; nullopt when
// the header is malformed. An empty list means none lies in the file.
std::optional<std::vector<Range>> parseRanges(std::string_view header, long long size) {
  // The unit must be exactly "bytes=", so "items=1-2" counts as malformed and is answered 416.
  if (!header.starts_with("bytes=")) return std::nullopt;
  std::vector<Range> out;
  for (const auto& partText : Split(header.substr(6), ",")) {
    std::string_view part = TrimSpace(partText);
    // Empty parts, as in "bytes=0-1,,4-5", are skipped.
    if (part.empty()) continue;
    auto cut = Cut(part, "-");
    if (!cut.found) return std::nullopt;
    std::string_view first = TrimSpace(cut.before), last = TrimSpace(cut.after);
    Range r;
    if (first.empty()) {
      // A suffix: the last n bytes.
      auto n = ParseInt(last);
      if (!n || *n < 0) return std::nullopt;
      if (*n == 0) continue;
      // For a 10-byte file, "-3" gives start 7 and length 3. "-50" clamps to start 0 and covers
      // the whole file.
      r.start = *n > size ? 0 : size - *n;
      r.length = size - r.start;
    } else {
      auto a = ParseInt(first);
      if (!a || *a < 0) return std::nullopt;
      if (*a >= size) continue;  // starts past the end: does not overlap
      r.start = *a;
      if (last.empty()) {
        r.length = size - r.start;
      } else {
        auto b = ParseInt(last);
        // A reversed range such as "5-2" is malformed. With a 10-byte file, "10-" is dropped at
        // the check above, which leaves an empty list.
        if (!b || *b < *a) return std::nullopt;
        // The end is clamped to the last byte. For a 10-byte file, "8-100" gives length 9 - 8 + 1
        // = 2.
        r.length = (*b >= size ? size - 1 : *b) - r.start + 1;
      }
    }
    out.push_back(r);
  }
  return out;
}

bool methodReads(const Request& r) { return r.method() == "GET" || r.method() == "HEAD"; }

void notModified(ResponseWriter& w) {
  // A 304 has no body, so any type or length set for the full reply is removed.
  w.headers().Del("Content-Type");
  w.headers().Del("Content-Length");
  w.WriteHeader(304);
}

// The answer of the conditional headers, or 0 when the request goes on.
int preconditions(const Request& r, long long mtime) {
  std::string ifMatch = r.headers().Get("If-Match");
  if (!ifMatch.empty()) {
    // No entity tag is ever produced, so any If-Match other than "*" fails.
    if (TrimSpace(ifMatch) != "*") return 412;
  } else if (std::string ius = r.headers().Get("If-Unmodified-Since"); !ius.empty() && mtime > 0) {
    long long t = ParseHTTPDate(ius);
    if (t >= 0 && mtime > t) return 412;
  }
  std::string ifNoneMatch = r.headers().Get("If-None-Match");
  // A non-star If-None-Match names a tag this file never has. The request goes on, and
  // If-Modified-Since is not consulted.
  if (!ifNoneMatch.empty()) {
    if (TrimSpace(ifNoneMatch) == "*") return methodReads(r) ? 304 : 412;
  } else if (std::string ims = r.headers().Get("If-Modified-Since");
             !ims.empty() && mtime > 0 && methodReads(r)) {
    long long t = ParseHTTPDate(ims);
    // The file has not changed since the date the client holds, so the client's copy is current.
    if (t >= 0 && mtime <= t) return 304;
  }
  return 0;
}

}  // namespace

std::string FormatHTTPDate(long long unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

long long ParseHTTPDate(std::string_view text) {
  std::string s(TrimSpace(text));
  for (const char* format :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = ::strptime(s.c_str(), format, &tm);
    // The whole text must be consumed for a format to match. timegm reads the parsed fields as
    // UTC.
    if (end != nullptr && *end == '\0') return static_cast<long long>(::timegm(&tm));
  }
  return -1;
}

void ServeFile(ResponseWriter& w, const Request& r, const std::string& path) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  struct stat st {};
  if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    NotFound(w);
    return;
  }
  const long long size = st.st_size;
  const long long mtime = st.st_mtim.tv_sec;
  auto& h = w.headers();
  // This is set before the conditional checks so that a 304 carries it too.
  if (mtime > 0) h.Set("Last-Modified", FormatHTTPDate(mtime));

  if (int answer = preconditions(r, mtime); answer == 304) {
    notModified(w);
    return;
  } else if (answer != 0) {
    // A 412 is answered as a plain-text error whose body is the status text.
    Error(w, StatusText(answer), answer);
    return;
  }

  if (!h.Has("Content-Type")) {
    std::string_view byName = ContentTypeByName(path);
    if (!byName.empty()) {
      h.Set("Content-Type", std::string(byName));
    } else {
      char head[512];
      // The first bytes are read only when the name gives no type. A failed or empty read sniffs
      // an empty body, which yields plain text.
      ssize_t n = ::pread(file.fd, head, sizeof head, 0);
      h.Set("Content-Type", SniffContentType(std::string_view(head, n > 0 ? n : 0)));
    }
  }
  h.Set("Accept-Ranges", "bytes");

  Range send{0, size};
  int status = 200;
  std::string rangeHeader = r.headers().Get("Range");
  if (!rangeHeader.empty() && methodReads(r)) {
    // A range is served only while the file is as the client last saw it.
    std::string ifRange = r.headers().Get("If-Range");
    // If-Range is compared as a date against the modification time to the second. A stale or
    // unparsable date serves the whole file with 200.
    bool current = ifRange.empty() || (mtime > 0 && ParseHTTPDate(ifRange) == mtime);
    if (current) {
      auto ranges = parseRanges(rangeHeader, size);
      if (!ranges || ranges->empty()) {
        h.Set("Content-Range", "bytes */" + std::to_string(size));
        Error(w, "invalid range", 416);
        return;
      }
      // Several ranges fall through to the whole file with 200 and no Content-Range.
      if (ranges->size() == 1) {
        send = ranges->front();
        status = 206;
        h.Set("Content-Range", "bytes " + std::to_string(send.start) + "-" +
                                   std::to_string(send.start + send.length - 1) + "/" +
                                   std::to_string(size));
      }
    }
  }
  // HEAD gets the same length a GET would send, even though no body follows.
  h.Set("Content-Length", std::to_string(send.length));
  w.WriteHeader(status);
  if (r.method() == "HEAD") return;
  char buf[32 * 1024];
  for (long long off = send.start, left = send.length; left > 0;) {
    ssize_t n =
        ::pread(file.fd, buf, static_cast<std::size_t>(std::min<long long>(left, sizeof buf)), off);
    // A read interrupted by a signal is retried at the same offset.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the file shrank or broke: the reply ends short
    // A failed write to the client ends the copy without reading further.
    if (!w.Write(std::string_view(buf, static_cast<std::size_t>(n)))) return;
    off += n;
    left -= n;
  }
}

}  // namespace quorl::http
