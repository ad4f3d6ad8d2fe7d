/*
 * Exercises ServeFile against a table of requests on one 10-byte file with a fixed modification
 * time. It checks status, body, Content-Range and the headers sent with a body. It also checks the
 * content-type choice, that a missing file and a folder both get 404, and the HTTP date helpers.
 * Files creates each file in a temporary folder and stamps its time, so every expected date can be
 * computed from kMtime.
 */
#include "http/file_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "http/content_type.h"
#include "http/test_support.h"
#include "http/testing.h"

namespace quorl::http {
namespace {

using testutil::TempDir;

// Every file gets this time, so Last-Modified and the conditional dates are known in advance.
constexpr long long kMtime = 1796000000;  // the file's modification time

struct Files {
  TempDir tmp;
  std::string path(const std::string& name) const { return (tmp.path / name).string(); }
  std::string put(const std::string& name, const std::string& body) {
    std::ofstream(path(name), std::ios::binary) << body;
    // Both the access and modification times are set. ServeFile reads only the modification time.
    timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
    ::utimensat(AT_FDCWD, path(name).c_str(), times, 0);
    return path(name);
  }
};

TEST(ServeFile, RequestTable) {
  Files files;
  const std::string icon = files.put("icon.png", "0123456789");
  const std::string lastMod = FormatHTTPDate(kMtime);
  // These dates are one minute either side of the file's time, for conditionals that should and
  // should not hold.
  const std::string before = FormatHTTPDate(kMtime - 60), after = FormatHTTPDate(kMtime + 60);
  struct Case {
    std::string name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
    std::string contentRange;
  };
  // In this table, several ranges give the whole file with 200, and a quoted If-Match tag fails
  // with 412 because no entity tag exists. An unparsable If-Modified-Since is ignored.
  std::vector<Case> cases = {
      {"whole file", "GET", {}, 200, "0123456789", ""},
      {"head", "HEAD", {}, 200, "", ""},
      {"one range", "GET", {{"Range", "bytes=2-4"}}, 206, "234", "bytes 2-4/10"},
      {"open range", "GET", {{"Range", "bytes=7-"}}, 206, "789", "bytes 7-9/10"},
      {"suffix", "GET", {{"Range", "bytes=-3"}}, 206, "789", "bytes 7-9/10"},
      {"end past the file", "GET", {{"Range", "bytes=8-100"}}, 206, "89", "bytes 8-9/10"},
      {"suffix longer than file",
       "GET",
       {{"Range", "bytes=-50"}},
       206,
       "0123456789",
       "bytes 0-9/10"},
      {"start past the file",
       "GET",
       {{"Range", "bytes=10-"}},
       416,
       "invalid range\n",
       "bytes */10"},
      {"not bytes", "GET", {{"Range", "items=1-2"}}, 416, "invalid range\n", "bytes */10"},
      {"reversed", "GET", {{"Range", "bytes=5-2"}}, 416, "invalid range\n", "bytes */10"},
      {"several ranges", "GET", {{"Range", "bytes=0-1,4-5"}}, 200, "0123456789", ""},
      {"if-range holds",
       "GET",
       {{"Range", "bytes=0-0"}, {"If-Range", lastMod}},
       206,
       "0",
       "bytes 0-0/10"},
      {"if-range stale",
       "GET",
       {{"Range", "bytes=0-0"}, {"If-Range", before}},
       200,
       "0123456789",
       ""},
      {"not modified", "GET", {{"If-Modified-Since", lastMod}}, 304, "", ""},
      {"modified since", "GET", {{"If-Modified-Since", before}}, 200, "0123456789", ""},
      {"none-match star", "GET", {{"If-None-Match", "*"}}, 304, "", ""},
      {"unmodified since earlier",
       "GET",
       {{"If-Unmodified-Since", before}},
       412,
       "Precondition Failed\n",
       ""},
      {"unmodified since later", "GET", {{"If-Unmodified-Since", after}}, 200, "0123456789", ""},
      {"if-match tag", "GET", {{"If-Match", "\"abc\""}}, 412, "Precondition Failed\n", ""},
      {"bad date ignored", "GET", {{"If-Modified-Since", "yesterday"}}, 200, "0123456789", ""},
  };
  // Each case gets a fresh request and recorder, so no headers carry over between cases.
  for (const auto& c : cases) {
    auto r = MakeRequest(c.method, "/icon.png");
    for (const auto& [k, v] : c.headers) r.headers().Set(k, v);
    ResponseRecorder w;
    ServeFile(w, r, icon);
    EXPECT_EQ(w.code(), c.status) << c.name;
    EXPECT_EQ(w.body(), c.body) << c.name;
    EXPECT_EQ(w.sentHeaders().Get("Content-Range"), c.contentRange) << c.name;
    // The 304, 412 and 416 replies skip these checks. Only replies that carry the file are
    // expected to have its type, date and length.
    if (c.status == 200 || c.status == 206) {
      // The type comes from the name icon.png, even though the body is only digits.
      EXPECT_EQ(w.sentHeaders().Get("Content-Type"), "image/png") << c.name;
      EXPECT_EQ(w.sentHeaders().Get("Last-Modified"), lastMod) << c.name;
      EXPECT_EQ(w.sentHeaders().Get("Accept-Ranges"), "bytes") << c.name;
      // HEAD receives no body, but its Content-Length is that of the full file, 10.
      EXPECT_EQ(w.sentHeaders().Get("Content-Length"),
                std::to_string(c.method == "HEAD" ? 10 : c.body.size()))
          << c.name;
    }
  }
}

TEST(ServeFile, ContentTypeAndMissingFiles) {
  Files files;
  struct Case {
    std::string name, body, preset, want;
  };
  // The cases cover a table lookup, case folding of the extension, sniffing when the name has no
  // known extension, and a preset type winning over ".yaml".
  std::vector<Case> cases = {
      {"a.svg", "<svg/>", "", "image/svg+xml"},
      {"A.JPG", "x", "", "image/jpeg"},
      {"noext", "\x89PNG\r\n\x1a\nrest", "", "image/png"},
      {"blob.bin", std::string("\0\1\2", 3), "", "application/octet-stream"},
      {"notes", "plain words", "", "text/plain; charset=utf-8"},
      {"m.yaml", "a: 1", "text/yaml", "text/yaml"},
  };
  for (const auto& c : cases) {
    std::string p = files.put(c.name, c.body);
    auto r = MakeRequest("GET", "/" + c.name);
    ResponseRecorder w;
    // The preset is placed on the recorder's headers before ServeFile, which keeps any
    // Content-Type already there.
    if (!c.preset.empty()) w.headers().Set("Content-Type", c.preset);
    ServeFile(w, r, p);
    EXPECT_EQ(w.code(), 200) << c.name;
    EXPECT_EQ(w.sentHeaders().Get("Content-Type"), c.want) << c.name;
  }
  ::mkdir(files.path("folder").c_str(), 0755);
  files.put("folder/inside.txt", "x");
  for (const std::string& p : {files.path("folder"), files.path("missing.png")}) {
    auto r = MakeRequest("GET", "/x");
    ResponseRecorder w;
    ServeFile(w, r, p);
    EXPECT_EQ(w.code(), 404) << p;
    EXPECT_EQ(w.body(), "404 page not found\n") << p;
  }
}

TEST(HTTPDate, RoundTripAndForms) {
  EXPECT_EQ(FormatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  // These are the same instant written in the three accepted forms, with the two-digit year "94"
  // read as 1994.
  EXPECT_EQ(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(ParseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
  EXPECT_EQ(ParseHTTPDate("Sun Nov  6 08:49:37 1994"), 784111777);
  // A date without a time matches none of the three formats, so the result is -1.
  EXPECT_EQ(ParseHTTPDate("06 Nov 1994"), -1);
}

}  // namespace
}  // namespace quorl::http
