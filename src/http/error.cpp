/*
 * Writes plain-text error replies and redirects on a ResponseWriter. HtmlEscape makes a redirect's
 * location safe to place inside the HTML link body.
 */
#include "http/error.h"

#include <string>

namespace quorl::http {

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void Error(ResponseWriter& w, std::string_view message, int status) {
  Headers& h = w.headers();
  // A length set for the reply the handler meant to send no longer fits.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  // The headers are set before WriteHeader sends them, and the body follows.
  w.WriteHeader(status);
  std::string body(message);
  body += '\n';
  (void)w.Write(body);
}

void NotFound(ResponseWriter& w) { Error(w, "404 page not found", 404); }

void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int status) {
  Headers& h = w.headers();
  h.Set("Location", location);
  // HEAD also gets the Content-Type, so its headers match what GET would get. Only GET gets a
  // body.
  if (r.method() == "GET" || r.method() == "HEAD")
    h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  if (r.method() == "GET") {
    (void)w.Write("<a href=\"" + HtmlEscape(location) + "\">" + std::string(StatusText(status)) +
                  "</a>.\n\n");
  }
}

}  // namespace quorl::http
