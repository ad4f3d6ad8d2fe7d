/*
 * Owns the descriptor of a taken-over connection and maps status codes to their reason phrases.
 * Conn has a user-declared move constructor, so it cannot be copied. A move takes the descriptor
 * and leaves -1 behind, so only one object ever closes it. Release hands the descriptor out
 * without closing it. StatusText gives "" for any code outside its table.
 */
#include "http/response.h"

#include <unistd.h>

#include <utility>

namespace quorl::http {

// -1 marks no descriptor, so moved-from and released Conns close nothing.
Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

Conn::Conn(Conn&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      buffered_(std::move(o.buffered_)),
      viaUnixSocket_(o.viaUnixSocket_) {}

// The descriptor already held is closed before another is taken, so assignment leaks nothing. The
// self-check keeps it from closing the very descriptor it would then take.
Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    buffered_ = std::move(o.buffered_);
    viaUnixSocket_ = o.viaUnixSocket_;
  }
  return *this;
}

// After Release the caller owns the descriptor, and this object's destructor leaves it open.
int Conn::Release() { return std::exchange(fd_, -1); }

// Only the listed codes have text. For example, 418 gives "".
std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 507:
      return "Insufficient Storage";
    default:
      return "";
  }
}

}  // namespace quorl::http
