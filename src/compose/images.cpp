// Edits of service images.
#include "compose/images.h"

#include <re2/re2.h>

#include <algorithm>

#include "compose/image_ref.h"
#include "compose/tree.h"
#include "compose/util.h"
#include "yaml/parser.h"

namespace quorl::compose {

using yaml::NodePtr;

namespace {

std::string_view withoutDigest(std::string_view image) {
  auto at = image.rfind('@');
  return at == std::string_view::npos ? image : image.substr(0, at);
}

// A tag as registries accept it, or a variable reference standing for one.
// Anything else (":", "/", "@", blanks) would change what the reference names.
Status checkTag(std::string_view tag) {
  static const re2::RE2 kTag(R"(^[A-Za-z0-9_][A-Za-z0-9_.-]{0,127}$)");
  static const re2::RE2 kVarTag(R"(^\$\{[A-Za-z_][A-Za-z0-9_]*(:?[-+?][^}]*)?\}$)");
  if (re2::RE2::FullMatch(tag, kTag) || re2::RE2::FullMatch(tag, kVarTag)) return Ok();
  return Fail("invalid image tag " + q(tag), ErrorKind::kInvalid);
}

// The image with the new tag and without digest. A tag held in a variable
// is changed through the environment file and stays; an image that is a
// variable with a default gets the tag inside the braces; one without a
// default has no tag here to change.
Result<std::string> replaceTag(std::string_view service, std::string_view image,
                               std::string_view tag) {
  if (auto v = WholeVariable(image)) {
    if (!v->hasDefault) {
      return Fail("service " + q(service) + ": the image is the variable " + v->name +
                      "; set its tag in the environment file",
                  ErrorKind::kInvalid);
    }
    QUORL_ASSIGN_OR_RETURN(std::string inner, replaceTag(service, v->fallback, tag));
    return std::string(v->open) + inner + "}";
  }
  auto ref = withoutDigest(image);
  if (ImageTagVar(ref)) return std::string(image);
  return imageRepo(ref) + ":" + std::string(tag);
}

void setImage(const NodePtr& svc, const std::string& image) {
  auto node = yaml::MapGet(svc, "image");
  if (!node) return;
  node->value = image;
  // Quotes the author chose stay; any other style becomes plain, which the
  // writer quotes only where YAML needs it.
  if (node->style != yaml::Style::kSingleQuoted && node->style != yaml::Style::kDoubleQuoted) {
    node->style = yaml::Style::kPlain;
  }
  node->tag = std::string(yaml::kStrTag);
}

using ImageFn =
    std::function<Result<std::string>(const std::string& service, const std::string& image)>;

// Calls fn for every service with a string image and writes back the images
// it changes; services whose image stays are not touched (shared anchors kept).
Result<std::string> eachNamedImage(std::string_view compose, const ImageFn& fn) {
  QUORL_ASSIGN_OR_RETURN(Doc d, parseCompose(compose));
  auto services = servicesOf(d);
  if (!services) return Fail("compose has no services", ErrorKind::kInvalid);
  for (const auto& e : serviceEntries(services)) {
    if (!e.resolved || !e.resolved->IsMapping()) continue;
    auto image = stringText(yaml::MapGet(e.resolved, "image"));
    if (!image) continue;
    QUORL_ASSIGN_OR_RETURN(std::string next, fn(e.name, *image));
    if (next == *image) continue;
    QUORL_ASSIGN_OR_RETURN(NodePtr svc, prepareService(d, services, e));
    setImage(svc, next);
  }
  return encodeRoot(d);
}

Result<std::string> setNamed(std::string_view compose, std::string_view service,
                             const std::function<Result<std::string>(const std::string&)>& change) {
  bool found = false;
  auto out = eachNamedImage(compose, [&](const std::string& name, const std::string& image) {
    if (name != service) return Result<std::string>(image);
    found = true;
    return change(image);
  });
  if (!out) return out;
  if (!found) return Fail("no service " + q(service) + " with an image", ErrorKind::kNotFound);
  return out;
}

}  // namespace

Result<std::vector<ServiceImage>> ServiceImageList(std::string_view compose) {
  std::vector<ServiceImage> out;
  // Only a text that is not YAML is an error; a document of another shape has
  // no images.
  auto parsed = yaml::Parse(compose);
  if (!parsed) return WrapFail("parse compose", std::move(parsed).error());
  Doc d{*parsed, (*parsed)->content.empty() ? nullptr : (*parsed)->content.front()};
  for (const auto& e : serviceEntries(servicesOf(d))) {
    if (!e.raw || !e.raw->IsMapping()) continue;
    auto image = stringText(yaml::MapGet(e.raw, "image"));
    if (image && !image->empty()) out.push_back({e.name, *image});
  }
  return out;
}

Result<std::vector<std::string>> ServiceImages(std::string_view compose) {
  QUORL_ASSIGN_OR_RETURN(auto list, ServiceImageList(compose));
  std::vector<std::string> out;
  for (auto& si : list) out.push_back(std::move(si.Image));
  return out;
}

Result<std::string> SetServiceImage(std::string_view compose, std::string_view service,
                                    std::string_view image) {
  return setNamed(compose, service,
                  [&](const std::string&) { return Result<std::string>(std::string(image)); });
}

Result<std::string> SetServiceTag(std::string_view compose, std::string_view service,
                                  std::string_view tag) {
  QUORL_RETURN_IF_ERROR(checkTag(tag));
  return setNamed(compose, service,
                  [&](const std::string& image) { return replaceTag(service, image, tag); });
}

Result<std::string> SetRepoTag(std::string_view compose, std::string_view repo,
                               std::string_view tag) {
  if (tag.empty()) return std::string(compose);
  QUORL_RETURN_IF_ERROR(checkTag(tag));
  QUORL_ASSIGN_OR_RETURN(Doc d, parseCompose(compose));
  auto services = servicesOf(d);
  if (!services) return Fail("compose has no services", ErrorKind::kInvalid);
  for (const auto& e : serviceEntries(services)) {
    if (!e.resolved || !e.resolved->IsMapping()) continue;
    auto image = stringText(yaml::MapGet(e.resolved, "image"));
    if (!image || (!repo.empty() && imageRepo(*image) != repo)) continue;
    QUORL_ASSIGN_OR_RETURN(std::string next, replaceTag(e.name, *image, tag));
    QUORL_ASSIGN_OR_RETURN(NodePtr svc, prepareService(d, services, e));
    setImage(svc, next);
  }
  return encodeRoot(d);
}

Result<std::string> SetImageTag(std::string_view compose, std::string_view service,
                                std::string_view tag) {
  if (!service.empty()) return SetServiceTag(compose, service, tag);
  return SetRepoTag(compose, "", tag);
}

Result<std::string> PinImageDigests(std::string_view compose, const DigestLookup& lookup) {
  return eachNamedImage(compose,
                        [&](const std::string&, const std::string& image) -> Result<std::string> {
                          std::string ref(withoutDigest(image));
                          QUORL_ASSIGN_OR_RETURN(std::string digest, lookup(ref));
                          return ref + "@" + digest;
                        });
}

}  // namespace quorl::compose
