/*
 * Adds gzip to responses in two layers. GzipWriter streams everything written through deflate into
 * the wrapped writer. CompressJSON wraps a handler whose client accepts gzip in a JSONGzipWriter.
 * That wrapper waits for the status and headers, then holds JSON bodies until they reach
 * kGzipMinJSON bytes or are flushed, and only then switches to a GzipWriter. After the handler
 * returns, Finish must run to send a small held body as it is or to close the gzip stream.
 */
#include "http/gzip.h"

#include <zlib.h>

#include <cstdlib>

#include "base/text.h"
#include "http/request.h"

namespace quorl::http {
namespace {

// The quality of one Accept-Encoding element ("gzip;q=0.5" gives 0.5).
double qualityOf(std::string_view params) {
  for (const std::string& raw : Split(params, ";")) {
    std::string_view p = TrimSpace(raw);
    // Only a q parameter counts, and the first one found decides.
    if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q') || p[1] != '=') continue;
    std::string v(TrimSpace(p.substr(2)));
    char* end = nullptr;
    double q = std::strtod(v.c_str(), &end);
    // An unparsable value gives 0, which counts as refused. An element with no q defaults to 1
    // below.
    if (end == v.c_str()) return 0;
    return q;
  }
  return 1;
}

bool isJSON(std::string_view contentType) {
  auto semi = contentType.find(';');
  // Only the media type before ';' is compared, ignoring case, so "application/json;
  // charset=utf-8" matches.
  std::string_view media = TrimSpace(contentType.substr(0, semi));
  return EqualFold(media, "application/json");
}

// Holds a JSON answer until it is large enough to be worth compressing (or
// the handler flushes), then turns into a gzip stream; everything else goes
// straight through.
class JSONGzipWriter : public ResponseWriter {
 public:
  explicit JSONGzipWriter(ResponseWriter& w) : w_(w) {}

  Headers& headers() override { return w_.headers(); }

  void WriteHeader(int status) override {
    // The mode is decided once, and later calls are ignored.
    if (mode_ != Mode::kUndecided) return;
    const Headers& h = w_.headers();
    const bool bodiless = status < 200 || status == 204 || status == 304;
    // Bodiless statuses, answers that already carry a Content-Encoding, and non-JSON answers are
    // passed straight through.
    if (!bodiless && isJSON(h.Get("Content-Type")) && h.Get("Content-Encoding").empty()) {
      mode_ = Mode::kHeld;
      held_ = status;
      return;
    }
    mode_ = Mode::kPlain;
    w_.WriteHeader(status);
  }

  Status Write(std::string_view data) override {
    if (mode_ == Mode::kUndecided) WriteHeader(200);
    switch (mode_) {
      case Mode::kHeld:
        buf_.append(data);
        if (buf_.size() >= kGzipMinJSON) return startGzip();
        return Ok();
      case Mode::kGzip:
        return gz_->Write(data);
      default:
        return w_.Write(data);
    }
  }

  Status Flush() override {
    // A flush cannot wait for more bytes, so a held answer starts compressing even when it is
    // small.
    if (mode_ == Mode::kHeld) QUORL_RETURN_IF_ERROR(startGzip());
    if (mode_ == Mode::kGzip) return gz_->Flush();
    return w_.Flush();
  }

  bool CanFlush() const override { return w_.CanFlush(); }

  Result<Conn> Hijack() override {
    // Only before the mode is decided; after that the status or body is already committed.
    if (mode_ != Mode::kUndecided) return Fail("the response has already started");
    return w_.Hijack();
  }

  // While the answer is held, w_ has not seen the status yet, so the held one is reported.
  int status() const override { return mode_ == Mode::kHeld ? held_ : w_.status(); }

  // Sends a held answer as it is, or ends the gzip stream.
  void Finish() {
    // A held answer that never reached the threshold is sent uncompressed, with the headers the
    // handler set.
    if (mode_ == Mode::kHeld) {
      mode_ = Mode::kPlain;
      w_.WriteHeader(held_);
      if (!buf_.empty()) (void)w_.Write(buf_);
    } else if (mode_ == Mode::kGzip) {
      (void)gz_->Close();
    }
  }

 private:
  enum class Mode { kUndecided, kHeld, kPlain, kGzip };

  Status startGzip() {
    Headers& h = w_.headers();
    // The compressed length differs from any length the handler set. Vary tells caches that the
    // answer depends on Accept-Encoding.
    h.Del("Content-Length");
    h.Set("Content-Encoding", "gzip");
    h.Add("Vary", "Accept-Encoding");
    w_.WriteHeader(held_);
    mode_ = Mode::kGzip;
    gz_ = std::make_unique<GzipWriter>(w_);
    std::string held;
    // The swap empties buf_ before the held bytes enter the gzip stream.
    held.swap(buf_);
    return gz_->Write(held);
  }

  ResponseWriter& w_;
  Mode mode_ = Mode::kUndecided;
  int held_ = 0;
  std::string buf_;
  std::unique_ptr<GzipWriter> gz_;
};

}  // namespace

bool AcceptsGzip(const Request& r) {
  std::optional<double> gzip, any;
  // Reads every Accept-Encoding line and every element in it. A later gzip or "*" element replaces
  // an earlier one.
  for (const auto& line : r.headers().Values("Accept-Encoding")) {
    for (const std::string& raw : Split(line, ",")) {
      std::string_view item = TrimSpace(raw);
      auto semi = item.find(';');
      std::string_view coding = TrimSpace(item.substr(0, semi));
      double q = semi == std::string_view::npos ? 1 : qualityOf(item.substr(semi + 1));
      if (EqualFold(coding, "gzip") || EqualFold(coding, "x-gzip")) {
        gzip = q;
      } else if (coding == "*") {
        any = q;
      }
    }
  }
  // An explicit gzip overrides "*": "gzip;q=0, *" refuses, while "br, *;q=0.1" accepts. With no
  // header at all, gzip is refused.
  if (gzip) return *gzip > 0;
  return any && *any > 0;
}

struct GzipWriter::Stream {
  z_stream z{};
  bool ok = false;
  Stream() {
    // Window bits 15 + 16 make zlib write a gzip header and trailer instead of zlib's own.
    ok = deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) ==
         Z_OK;
  }
  ~Stream() {
    // Only a stream that initialized is ended.
    if (ok) deflateEnd(&z);
  }
};

GzipWriter::GzipWriter(ResponseWriter& w, bool bodiless)
    : w_(w), bodiless_(bodiless), z_(std::make_unique<Stream>()) {}

GzipWriter::~GzipWriter() = default;

Status GzipWriter::Write(std::string_view data) {
  // The first write sends a 200 header if none was sent.
  if (status() == 0) WriteHeader(200);
  return pump(data, Z_NO_FLUSH);
}

Status GzipWriter::Flush() {
  // A sync flush emits all pending compressed bytes, so the client can decode everything written
  // so far.
  QUORL_RETURN_IF_ERROR(pump({}, Z_SYNC_FLUSH));
  return w_.Flush();
}

Result<Conn> GzipWriter::Hijack() { return Fail("a compressed answer cannot be taken over"); }

Status GzipWriter::Close() {
  // A second Close does nothing.
  if (closed_) return Ok();
  closed_ = true;
  if (status() == 0) WriteHeader(200);
  return pump({}, Z_FINISH);
}

Status GzipWriter::pump(std::string_view in, int flush) {
  if (!z_->ok) return Fail("gzip stream could not be made");
  if (closed_ && flush != Z_FINISH) return Fail("gzip stream already closed");
  z_stream& z = z_->z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  char buf[16384];
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    int rc = deflate(&z, flush);
    if (rc == Z_STREAM_ERROR) return Fail("gzip stream failed");
    std::size_t n = sizeof buf - z.avail_out;
    // For a bodiless answer the output is discarded, though deflate still advances the stream.
    if (n > 0 && !bodiless_) QUORL_RETURN_IF_ERROR(w_.Write(std::string_view(buf, n)));
    // The loop stops once a call leaves room in buf, meaning nothing more is pending, or, when
    // finishing, once the stream ends.
    if (flush == Z_FINISH ? rc == Z_STREAM_END : z.avail_out != 0) break;
  }
  return Ok();
}

Handler CompressJSON(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    // HEAD requests, and clients that do not accept gzip, reach next unwrapped.
    if (r.method() == "HEAD" || !AcceptsGzip(r)) {
      next(w, r);
      return;
    }
    JSONGzipWriter jw(w);
    next(jw, r);
    // Finish must run after the handler, to send a held answer or write the gzip trailer.
    jw.Finish();
  };
}

}  // namespace quorl::http
