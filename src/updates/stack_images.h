// One service's image in a stack's files: read from the compose text, or
// from the AppJail director file for a director service, and changed the
// same way. The director edits belong to the AppJail engine and come in
// through the Director interface; NoDirector stands in until that engine is
// built. Plain functions over a Director; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "stack/manager.h"

namespace quorl::updates {

// The director-file edits the image functions need.
class Director {
 public:
  virtual ~Director() = default;
  // The image the director service runs, "" when unknown.
  virtual std::string Image(const stack::Stack& st, std::string_view service) = 0;
  // The director text in which the service runs image; repo is the
  // repository the stack's Makejail builds from ("" when none).
  virtual Result<std::string> SetImage(std::string_view director, std::string_view service,
                                       std::string_view image, std::string_view repo) = 0;
  // Points the director services that have a compose service of the same
  // name with an image (all when services is empty) at that image's tag. A
  // stack without director text is left alone.
  virtual quorl::Status FollowCompose(stack::Stack& st,
                                      const std::vector<std::string>& services) = 0;
  // The repository the stack's Makejail builds from, "" when none.
  virtual std::string MakejailRepo(const stack::Stack& st) = 0;
};

// Knows no director service; refuses to edit a director text.
class NoDirector : public Director {
 public:
  std::string Image(const stack::Stack&, std::string_view) override { return ""; }
  Result<std::string> SetImage(std::string_view, std::string_view, std::string_view,
                               std::string_view) override;
  quorl::Status FollowCompose(stack::Stack& st, const std::vector<std::string>& services) override;
  std::string MakejailRepo(const stack::Stack&) override { return ""; }
};

// The compose image of the service when it has one, else the director's.
std::string ServiceImage(Director& director, const stack::Stack& st, std::string_view service);

// Points the service at image: in the compose text when it has an image
// there (the director then follows that service), else in a non-blank
// director text; otherwise "no service %q".
quorl::Status SetServiceImage(Director& director, stack::Stack& st, std::string_view service,
                              std::string_view image);

}  // namespace quorl::updates
