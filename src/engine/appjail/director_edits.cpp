/*
 * Every DirectorEdits edit fails here with the same kUnsupported ErrNoAppjail error, whatever it
 * is passed, so none returns a director text or writes a file. A caller meets the failure at its
 * first director edit; the editor's save then answers 400 with this message and writes nothing, as
 * the save tests show. A subclass overrides these to supply real edits.
 */
#include "engine/appjail/director_edits.h"

namespace quorl::appjail {

// Built anew on each call; the editor's reply text contains this message, so changing its wording
// changes what the page shows.
Error ErrNoAppjail() {
  return Error("AppJail director files cannot be edited by this build: it has no AppJail engine",
               ErrorKind::kUnsupported);
}

Result<std::string> DirectorEdits::DisableDirectorNetworks(std::string_view) {
  return Fail(ErrNoAppjail());
}
Result<std::map<std::string, std::string>> DirectorEdits::AllHost(std::string_view) {
  return Fail(ErrNoAppjail());
}
Result<std::string> DirectorEdits::SetDirectorModes(std::string_view,
                                                    const std::map<std::string, std::string>&) {
  return Fail(ErrNoAppjail());
}
Result<std::string> DirectorEdits::ClearDirectorNetworks(std::string_view) {
  return Fail(ErrNoAppjail());
}
Result<std::string> DirectorEdits::SetDirectorNetworks(const ContextPtr&, std::string_view,
                                                       std::string_view,
                                                       const std::vector<compose::Attachment>&) {
  return Fail(ErrNoAppjail());
}
Result<std::string> DirectorEdits::SetDirectorResolv(const ContextPtr&, std::string_view,
                                                     std::string_view) {
  return Fail(ErrNoAppjail());
}
// Failing rather than returning an empty list keeps a caller from reading this as no service
// building from a Makejail.
Result<std::vector<std::string>> DirectorEdits::ServicesWithoutMakejail(std::string_view) {
  return Fail(ErrNoAppjail());
}
// Returns a Status, having no text to give back, but fails in the same way as the rest.
Status DirectorEdits::EnsureNetTemplates(std::string_view, std::string_view) {
  return Fail(ErrNoAppjail());
}
Result<std::string> DirectorEdits::AttachBindMount(std::string_view, std::string_view,
                                                   std::string_view, std::string_view,
                                                   const std::vector<std::string>&) {
  return Fail(ErrNoAppjail());
}
Result<std::string> DirectorEdits::RemoveMount(std::string_view, std::string_view,
                                               std::string_view) {
  return Fail(ErrNoAppjail());
}
Result<std::string> DirectorEdits::SetMountOptions(std::string_view, std::string_view,
                                                   std::string_view,
                                                   const std::vector<std::string>&) {
  return Fail(ErrNoAppjail());
}

}  // namespace quorl::appjail
