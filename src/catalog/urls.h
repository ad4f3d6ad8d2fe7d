// URL and id rules of the catalog cache: which source URLs are accepted, the
// redirect rule of its HTTP client, host comparison for icon references, link
// cleaning for the merged list, and the safe file-name form of ids.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "http/client.h"

namespace quorl::catalog {

// Refuses a source URL that is not http(s) with a host, and plain http unless
// the host is local (loopback, private or link-local address, "localhost",
// or a name ending ".localhost", ".local" or ".lan"). The text is for users.
Status ValidSourceURL(std::string_view url);

// The redirect rule of the catalog client: stops once ten requests were made
// in the chain ("stopped after 10 redirects": nine redirects are followed) and
// never lets a chain that reached https leave it ("refusing redirect from https
// to non-https URL").
Result<bool> RedirectRule(const http::RedirectStep& step);

// Whether both texts parse as URLs with a host and name the same host and
// port, ignoring case.
bool SameHost(std::string_view a, std::string_view b);

// The link with surrounding white space removed when it is an http or https
// URL with a host; "" otherwise.
std::string CleanLink(std::string_view link);

// The safe file-name form of an id: its last element after lexical cleaning
// of "/" + id; "/" when nothing is left ("", "..", "../..").
std::string SafeID(std::string_view id);

// Whether id may name a configured source and so a folder of the cache: a
// single path element that is its own safe form, and none of the names the
// cache root uses for itself ("local" for the seed, its "icons" and
// "manifests" folders).
bool ValidSourceID(std::string_view id);

}  // namespace quorl::catalog
