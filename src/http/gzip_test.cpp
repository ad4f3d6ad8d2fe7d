/*
 * Tests AcceptsGzip against Accept-Encoding values and CompressJSON against a table of answers.
 * Each answer comes from the answering helper, passes through the middleware into a
 * ResponseRecorder, and its body is checked either by gunzipping it back to the written pieces or
 * byte for byte when it must pass untouched.
 */
#include "http/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "http/request.h"
#include "http/testing.h"

namespace quorl::http {
namespace {

// The q=0 cases show a zero quality refuses an encoding however it is spelled, and "*, gzip;q=0"
// shows that naming gzip with q=0 overrides the wildcard; "gzipped" must not count as gzip.
TEST(AcceptsGzip, ByAcceptEncoding) {
  struct Case {
    std::vector<std::string> lines;
    bool want;
  } cases[] = {
      {{}, false},
      {{"gzip"}, true},
      {{"br, GZIP;q=0.5, deflate"}, true},
      {{"deflate", "x-gzip"}, true},
      {{"gzip;q=0"}, false},
      {{"gzip; q=0.000"}, false},
      {{"*"}, true},
      {{"*;q=0"}, false},
      {{"*, gzip;q=0"}, false},
      {{"gzipped, identity"}, false},
  };
  for (const auto& c : cases) {
    Request r = MakeRequest("GET", "/api/stacks");
    // Each string becomes its own Accept-Encoding line, so {"deflate", "x-gzip"} checks that
    // values spread over two lines are all read.
    for (const auto& l : c.lines) r.headers().Add("Accept-Encoding", l);
    EXPECT_EQ(AcceptsGzip(r), c.want) << ::testing::PrintToString(c.lines);
  }
}

// A handler that answers with the given type, status and body pieces, each
// piece followed by a flush when asked.
Handler answering(std::string type, int status, std::vector<std::string> pieces,
                  bool flush = false) {
  return [=](ResponseWriter& w, Request&) {
    if (!type.empty()) w.headers().Set("Content-Type", type);
    // A deliberately wrong length: the gzip cases check that the middleware drops it, since the
    // compressed size differs.
    w.headers().Set("Content-Length", "999");
    w.WriteHeader(status);
    for (const auto& p : pieces) {
      (void)w.Write(p);
      if (flush) (void)w.Flush();
    }
  };
}

TEST(CompressJSON, WhatIsCompressed) {
  // 2002 bytes, past kGzipMinJSON, and mostly spaces, so the compressed body must come out
  // smaller.
  const std::string big = "[" + std::string(2000, ' ') + "]";
  const std::string small = R"({"status":"ok"})";
  struct Case {
    const char* name;
    std::string method, accept, type;
    int status;
    // In the small pieces case, 50 pieces of 40 bytes: no single write reaches kGzipMinJSON, but
    // their 2000-byte total does.
    std::vector<std::string> pieces;
    bool flush;
    bool gz;
  } cases[] = {
      {"large JSON", "GET", "gzip", "application/json", 200, {big}, false, true},
      {"JSON in small pieces", "GET", "gzip", "application/json; charset=utf-8", 201,
       std::vector<std::string>(50, std::string(40, 'x')), false, true},
      {"flushed JSON", "GET", "gzip", "application/json", 200, {small, small}, true, true},
      {"small JSON", "GET", "gzip", "application/json", 200, {small}, false, false},
      {"no gzip accepted", "GET", "", "application/json", 200, {big}, false, false},
      {"HEAD", "HEAD", "gzip", "application/json", 200, {}, false, false},
      {"plain text", "GET", "gzip", "text/plain", 200, {big}, false, false},
      {"event stream", "GET", "gzip", "text/event-stream", 200, {big}, true, false},
  };
  for (const auto& c : cases) {
    Request r = MakeRequest(c.method, "/api/x");
    if (!c.accept.empty()) r.headers().Set("Accept-Encoding", c.accept);
    ResponseRecorder w;
    CompressJSON(answering(c.type, c.status, c.pieces, c.flush))(w, r);
    std::string want;
    for (const auto& p : c.pieces) want += p;
    // The status must pass through in every case, including the 201 answer that is compressed.
    EXPECT_EQ(w.status(), c.status) << c.name;
    if (c.gz) {
      EXPECT_EQ(w.sentHeaders().Get("Content-Encoding"), "gzip") << c.name;
      EXPECT_EQ(w.sentHeaders().Get("Vary"), "Accept-Encoding") << c.name;
      EXPECT_FALSE(w.sentHeaders().Has("Content-Length")) << c.name;
      EXPECT_EQ(Gunzip(w.body()), want) << c.name;
      // A flushed answer may be larger than its input (the two small pieces are 30 bytes), so only
      // unflushed ones must shrink.
      if (!c.flush) {
        EXPECT_LT(w.body().size(), want.size()) << c.name;
      }
    } else {
      EXPECT_FALSE(w.sentHeaders().Has("Content-Encoding")) << c.name;
      EXPECT_EQ(w.body(), want) << c.name;
    }
  }
}

TEST(CompressJSON, ErrorsAndTakeOversPassThrough) {
  Request r = MakeRequest("GET", "/api/events");
  r.headers().Set("Accept-Encoding", "gzip");
  ResponseRecorder w;
  bool sawFailure = false;
  CompressJSON([&](ResponseWriter& rw, Request&) {
    // The recorder cannot be taken over: what matters is that the call
    // reaches it instead of being refused by the wrapper.
    auto c = rw.Hijack();
    // After the failed take-over the handler still answers normally, and the 3000-byte JSON answer
    // must still be compressed, as the checks below show.
    sawFailure = !c && c.error().message() != "the response has already started";
    rw.headers().Set("Content-Type", "application/json");
    rw.WriteHeader(404);
    (void)rw.Write(std::string(3000, 'n'));
    // The wrapper reports the status it forwarded while the handler is still running.
    EXPECT_EQ(rw.status(), 404);
  })(w, r);
  EXPECT_TRUE(sawFailure);
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.sentHeaders().Get("Content-Encoding"), "gzip");
  EXPECT_EQ(Gunzip(w.body()), std::string(3000, 'n'));
}

}  // namespace
}  // namespace quorl::http
