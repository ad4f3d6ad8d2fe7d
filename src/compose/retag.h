// Tag changes of a stack's images: the tag grammar, moving services to a new
// tag (in the compose text, or in the environment file for a tag written as
// a variable) and pinning one service to its registry digest. Plain text
// functions built on the image edits of images.h; any thread may call them.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "compose/env.h"
#include "compose/images.h"

namespace quorl::compose {

// A registry tag: a letter, digit or "_", then up to 127 letters, digits,
// ".", "_" or "-". Nothing else may reach a compose or environment text as
// a tag (a line break would add environment lines; ":", "@" or "/" would
// make another reference).
bool ValidTag(std::string_view tag);

// The environment text with key set to value: the first line whose trimmed
// text starts with key + "=" is replaced (its indentation is not kept); else
// the line is appended, after a line end when the text lacks a final one.
std::string UpsertEnv(std::string_view env, std::string_view key, std::string_view value);

// Texts after a tag change.
struct Retagged {
  std::string compose;
  std::string env;
};
// Moves the service (every service with an image when empty) to tag: a tag
// written as a variable is changed in the environment text (the compose text
// and any digest stay); otherwise the compose image gets the tag and loses a
// digest. "no service %q with an image" when nothing matched.
Result<Retagged> Retag(std::string_view compose, std::string_view env, std::string_view service,
                       std::string_view tag);

// The image text of the service's first entry in ServiceImageList, "" when
// it has none or the text does not parse.
std::string ComposeImage(std::string_view compose, std::string_view service);

// Pins the service to the digest of its image (variables expanded from env
// for the look-up): its image text becomes the text before its last "@",
// "@" and the digest, so a variable tag stays a variable. "no service %q
// with an image" when it has none; a look-up error is returned as it is.
Result<std::string> PinService(std::string_view compose, std::string_view service, const Env& env,
                               const DigestLookup& lookup);

}  // namespace quorl::compose
