/*
 * Checks and compares catalog URLs and ids using libcurl's URL parser and inet_pton. parseURL
 * supplies ValidSourceURL, SameHost and CleanLink with three things: a lower-cased scheme, the
 * bare host for address checks, and the written host and port for comparisons. localAddress
 * decides whether plain http is allowed for a host. RedirectRule only splits the scheme off by
 * text, and SafeID and ValidSourceID only clean paths. No state is kept between calls.
 */
#include "catalog/urls.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include "base/text.h"

namespace quorl::catalog {
namespace {

struct ParsedURL {
  std::string scheme;    // lower case
  std::string host;      // without brackets, as written
  std::string hostPort;  // host (bracketed for IPv6) and ":port" when given
};

// Copies one part out of the handle and frees curl's buffer; a part that is absent or cannot be
// read gives "".
std::string urlPart(CURLU* u, CURLUPart part) {
  char* v = nullptr;
  std::string out;
  if (curl_url_get(u, part, &v, 0) == CURLUE_OK && v != nullptr) out = v;
  curl_free(v);
  return out;
}

// Parses an absolute URL of any scheme; nullopt when it does not parse.
std::optional<ParsedURL> parseURL(std::string_view text) {
  // An embedded NUL would cut the c_str() handed to curl short, so curl would judge a shorter URL
  // than the text; such text is refused whole.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  if (!u) return std::nullopt;
  std::string s(text);
  // CURLU_NON_SUPPORT_SCHEME lets any scheme parse, so each caller decides which schemes it
  // accepts.
  if (curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  ParsedURL p;
  p.scheme = ToLower(urlPart(u.get(), CURLUPART_SCHEME));
  std::string host = urlPart(u.get(), CURLUPART_HOST);
  p.hostPort = host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  p.host = host;
  // Only a port written in the URL counts, as it does for comparisons.
  char* port = nullptr;
  if (curl_url_get(u.get(), CURLUPART_PORT, &port, 0) == CURLUE_OK && port != nullptr) {
    p.hostPort += ":" + std::string(port);
  }
  curl_free(port);
  return p;
}

bool localAddress(const std::string& host) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    std::uint32_t a = ntohl(v4.s_addr);
    auto in = [a](std::uint32_t net, int bits) {
      std::uint32_t mask = ~std::uint32_t{0} << (32 - bits);
      return (a & mask) == net;
    };
    return in(0x7f000000, 8) || in(0x0a000000, 8) || in(0xac100000, 12) || in(0xc0a80000, 16) ||
           in(0xa9fe0000, 16);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    static const in6_addr loop = IN6ADDR_LOOPBACK_INIT;
    if (std::memcmp(&v6, &loop, sizeof v6) == 0) return true;
    const unsigned char* b = v6.s6_addr;
    if ((b[0] & 0xfe) == 0xfc) return true;                  // fc00::/7
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // fe80::/10
  }
  return false;
}

std::string schemeOf(std::string_view url) {
  auto p = url.find("://");
  return p == std::string_view::npos ? "" : ToLower(url.substr(0, p));
}

}  // namespace

// A parse failure, another scheme and an empty host all get the first message; https then passes
// with no further host check.
Status ValidSourceURL(std::string_view url) {
  auto p = parseURL(url);
  if (!p || (p->scheme != "http" && p->scheme != "https") || p->host.empty()) {
    return Fail("catalog URL must be https://... (or http:// for a local address)",
                ErrorKind::kInvalid);
  }
  if (p->scheme == "https") return Ok();
  // The host is matched lower-cased, so "NAS.LAN" passes like "nas.lan". The suffixes include
  // their dot, so "mylan" fails.
  std::string host = ToLower(p->host);
  if (host == "localhost" || host.ends_with(".localhost") || host.ends_with(".local") ||
      host.ends_with(".lan") || localAddress(host)) {
    return Ok();
  }
  return Fail(
      "catalog URL must use https:// (plain http:// is only allowed for localhost or private "
      "network addresses)",
      ErrorKind::kInvalid);
}

Result<bool> RedirectRule(const http::RedirectStep& step) {
  // step.count counts this redirect too, so it equals the requests made.
  if (step.count >= 10) return Fail("stopped after 10 redirects", ErrorKind::kInvalid);
  // Only a chain that is currently on https is held there; http to https and http to http both
  // pass.
  if (schemeOf(step.from) == "https" && schemeOf(step.to) != "https") {
    return Fail("refusing redirect from https to non-https URL", ErrorKind::kPermission);
  }
  return true;
}

bool SameHost(std::string_view a, std::string_view b) {
  auto pa = parseURL(a);
  auto pb = parseURL(b);
  return pa && pb && !pa->host.empty() && !pb->host.empty() &&
         EqualFold(pa->hostPort, pb->hostPort);
}

// What is returned is the trimmed input text itself, not curl's normalised form of it.
std::string CleanLink(std::string_view link) {
  std::string_view t = TrimSpace(link);
  auto p = parseURL(t);
  if (!p || (p->scheme != "http" && p->scheme != "https") || p->host.empty()) return "";
  return std::string(t);
}

// Cleaning under "/" keeps ".." from climbing out: "a/../b" becomes "/b" and gives "b", while ".."
// becomes "/" and leaves nothing after the last slash.
std::string SafeID(std::string_view id) {
  std::string clean = CleanPath("/" + std::string(id));
  std::string last = clean.substr(clean.rfind('/') + 1);
  return last.empty() ? "/" : last;
}

// The test SafeID(id) == id also refuses "." and "..", which SafeID turns into "/", and any id
// that cleaning would change.
bool ValidSourceID(std::string_view id) {
  // SafeID answers "/" for ids with no element left; "/" itself is no name.
  return !id.empty() && id.find('/') == std::string_view::npos && SafeID(id) == id &&
         id != "local" && id != "icons" && id != "manifests";
}

}  // namespace quorl::catalog
