/*
 * Wraps the YAML node tree with the steps every compose edit shares. parseCompose turns text into
 * a Doc holding the document node and its top mapping, and readCompose is its failure-free form
 * for readers. servicesOf and serviceEntries then locate the services mapping and pair each name
 * with its value position, its raw value and its alias-followed value. findService picks one
 * entry, and serviceNode or prepareService makes it writable through yaml::PrepareServiceForWrite.
 * The removal helpers unshare subtrees through the document before erasing, and encodeRoot writes
 * the whole document node back.
 */
#include "compose/tree.h"

#include "compose/util.h"
#include "yaml/emitter.h"
#include "yaml/parser.h"

namespace quorl::compose {

using yaml::NodePtr;

Result<Doc> parseCompose(std::string_view text) {
  auto parsed = yaml::Parse(text);
  if (!parsed) return WrapFail("parse compose", std::move(parsed).error());
  Doc d{*parsed, nullptr};
  // Empty text leaves top null, whether the document node is null or has no content, so it is
  // reported as not a mapping.
  if (d.doc && !d.doc->content.empty()) d.top = d.doc->content.front();
  if (!d.top || !d.top->IsMapping())
    return Fail("compose is not a YAML mapping", ErrorKind::kInvalid);
  return d;
}

std::optional<Doc> readCompose(std::string_view text) {
  auto d = parseCompose(text);
  if (!d) return std::nullopt;
  return *d;
}

NodePtr servicesOf(const Doc& d) {
  auto s = yaml::MapGet(d.top, "services");
  return s && s->IsMapping() ? s : nullptr;
}

std::vector<ServiceEntry> serviceEntries(const NodePtr& services) {
  std::vector<ServiceEntry> out;
  if (!services || !services->IsMapping()) return out;
  // content alternates key and value, so i steps by two and a trailing key without a value is left
  // out. valueIndex is the position prepareService later hands to yaml::PrepareServiceForWrite.
  for (size_t i = 0; i + 1 < services->content.size(); i += 2) {
    ServiceEntry e;
    e.name = std::string(yaml::Text(services->content[i]));
    e.valueIndex = i + 1;
    e.raw = services->content[i + 1];
    e.resolved = yaml::Deref(e.raw);
    out.push_back(std::move(e));
  }
  return out;
}

Result<NodePtr> prepareService(const Doc& d, const NodePtr& services, const ServiceEntry& entry) {
  return yaml::PrepareServiceForWrite(d.doc, services, entry.valueIndex);
}

Result<ServiceEntry> findService(const Doc& d, std::string_view name) {
  auto services = servicesOf(d);
  if (!services || services->content.empty()) {
    return Fail("compose has no services", ErrorKind::kInvalid);
  }
  auto entries = serviceEntries(services);
  if (name.empty()) {
    // An empty name picks the first entry. The check is on resolved, so an alias to a mapping is
    // accepted here even though parseServicesIn skips it.
    if (!entries.front().resolved || !entries.front().resolved->IsMapping()) {
      return Fail("first service is not a mapping", ErrorKind::kInvalid);
    }
    return entries.front();
  }
  // When a name repeats, the first entry with that name wins.
  for (const auto& e : entries) {
    if (e.name != name) continue;
    if (!e.resolved || !e.resolved->IsMapping()) {
      return Fail("service " + q(name) + " is not a mapping", ErrorKind::kInvalid);
    }
    return e;
  }
  // kNotFound rather than kInvalid lets callers tell a missing service from a malformed one.
  return Fail("no service named " + q(name), ErrorKind::kNotFound);
}

Result<NodePtr> serviceNode(const Doc& d, std::string_view name) {
  QUORL_ASSIGN_OR_RETURN(ServiceEntry e, findService(d, name));
  return prepareService(d, servicesOf(d), e);
}

Result<std::string> encodeRoot(const Doc& d) {
  // The document node, not only the top mapping, so that a header comment
  // block and trailing comments survive an edit.
  return yaml::Encode(d.doc);
}

Status removePairAt(const Doc& d, const NodePtr& m, size_t keyIndex) {
  if (!m || keyIndex + 1 >= m->content.size()) return Ok();
  // Key and value are both unshared before the erase, so no alias elsewhere is left pointing at an
  // anchor on either node.
  QUORL_RETURN_IF_ERROR(yaml::UnshareSubtree(d.doc, m->content[keyIndex]));
  QUORL_RETURN_IF_ERROR(yaml::UnshareSubtree(d.doc, m->content[keyIndex + 1]));
  m->content.erase(m->content.begin() + static_cast<std::ptrdiff_t>(keyIndex),
                   m->content.begin() + static_cast<std::ptrdiff_t>(keyIndex) + 2);
  return Ok();
}

Status removeKey(const Doc& d, const NodePtr& m, std::string_view key) {
  auto mapping = yaml::Deref(m);
  if (!mapping || !mapping->IsMapping()) return Ok();
  // Only own pairs with this key are unshared, and merge keys are skipped. yaml::MapDelete then
  // does the removal itself.
  for (size_t i = 0; i + 1 < mapping->content.size(); i += 2) {
    if (yaml::Text(mapping->content[i]) == key && !yaml::IsMergeKey(*mapping->content[i])) {
      QUORL_RETURN_IF_ERROR(yaml::UnshareSubtree(d.doc, mapping->content[i]));
      QUORL_RETURN_IF_ERROR(yaml::UnshareSubtree(d.doc, mapping->content[i + 1]));
    }
  }
  return yaml::MapDelete(mapping, key);
}

Status removeItemAt(const Doc& d, const NodePtr& seq, size_t i) {
  if (!seq || i >= seq->content.size()) return Ok();
  QUORL_RETURN_IF_ERROR(yaml::UnshareSubtree(d.doc, seq->content[i]));
  seq->content.erase(seq->content.begin() + static_cast<std::ptrdiff_t>(i));
  return Ok();
}

bool isScalar(const NodePtr& n) {
  auto r = yaml::Deref(n);
  return r && r->IsScalar();
}

std::optional<std::string> stringText(const NodePtr& n) {
  auto r = yaml::Deref(n);
  // An explicit tag other than the string tag gives nullopt, while an untagged scalar counts as a
  // string.
  if (!r || !r->IsScalar() || (r->tag != yaml::kStrTag && !r->tag.empty())) return std::nullopt;
  return r->value;
}

}  // namespace quorl::compose
