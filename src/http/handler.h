// Handler: what serves one HTTP request. Handlers and middleware are plain
// functions; a middleware takes the next Handler and returns a new one.
// A handler runs on its connection's thread and may block.
#pragma once

#include <functional>

namespace quorl::http {

class Request;
class ResponseWriter;

using Handler = std::function<void(ResponseWriter&, Request&)>;

}  // namespace quorl::http
