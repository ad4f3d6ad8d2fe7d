// Image references of compose services: taking a reference text apart
// (repository, tag, variable tag) and the edits that change a service's image
// (set, retag, pin digests). Images are handled exactly as written; nothing
// here expands variables. Plain functions; any thread may call them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorl::compose {

// A service name with its image text as written.
struct ServiceImage {
  std::string Service;
  std::string Image;
  bool operator==(const ServiceImage&) const = default;
};

// The tag of an image text ("" when none; a registry port is not a tag). An
// image that is one variable with a default (${IMAGE:-app:1.2}) has the
// default's tag.
std::string ImageTag(std::string_view image);
// The variable name when the tag is written as a variable (app:${TAG},
// app:${TAG:-1.2}); nullopt otherwise.
std::optional<std::string> ImageTagVar(std::string_view image);
// The image without digest and tag (${IMAGE:-app:1.2} gives ${IMAGE:-app}).
std::string imageRepo(std::string_view image);
// True for images of the maker's own registry namespace.
bool CorvantineImage(std::string_view image);

// Services whose value is itself a mapping and whose image is a non-empty
// string, in document order. Only a parse failure is an error.
Result<std::vector<ServiceImage>> ServiceImageList(std::string_view compose);
Result<std::vector<std::string>> ServiceImages(std::string_view compose);

// Sets the named service's image ("no service %q with an image" when none).
Result<std::string> SetServiceImage(std::string_view compose, std::string_view service,
                                    std::string_view image);
// Replaces the named service's tag, dropping a digest; a tag written as a
// variable is left alone (the caller changes the environment instead), and
// one in the default of an image that is a variable is replaced inside the
// braces. An image that is a variable without default is refused
// ("service %q: the image is the variable NAME; set its tag in the
// environment file"). The new tag must be a registry tag or a ${VAR}
// reference ("invalid image tag"). Quotes around the image stay.
Result<std::string> SetServiceTag(std::string_view compose, std::string_view service,
                                  std::string_view tag);
// Retags every service whose repository is repo (empty: every service), as
// SetServiceTag does. An empty tag returns the text unchanged; an invalid
// one, or a matching image that is a variable without default, is refused.
Result<std::string> SetRepoTag(std::string_view compose, std::string_view repo,
                               std::string_view tag);
// SetServiceTag for a named service, SetRepoTag of every service otherwise.
Result<std::string> SetImageTag(std::string_view compose, std::string_view service,
                                std::string_view tag);

// Gives the digest of a reference without digest, or an error.
using DigestLookup = std::function<Result<std::string>(std::string_view ref)>;
// Pins every service image to the digest the look-up returns; the first
// look-up error is returned as it is and nothing changes.
Result<std::string> PinImageDigests(std::string_view compose, const DigestLookup& lookup);

}  // namespace quorl::compose
