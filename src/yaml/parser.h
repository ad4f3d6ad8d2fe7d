// The YAML parser: reads one document with libyaml and builds the node tree
// of node.h, with comments recovered from the source text and attached as
// head, line or foot comments. Stateless; any thread may call it.
#pragma once

#include <string_view>

#include "base/error.h"
#include "yaml/node.h"

namespace quorl::yaml {

// Parses text into a node of kind kDocument. Its content is empty for a text
// without a document (empty or only comments) and otherwise holds the top
// node; comments before the top node's first line that are separated from it
// by a blank line, and comments after the last node, are the document's head
// and foot comments.
//
// Fails with libyaml's own message and position ("line 3, column 5: mapping
// values are not allowed in this context"; bytes that are not UTF-8 are
// placed the same way), with "line 12, column 5: duplicate key \"image\""
// for a key a mapping already has (merge keys excepted), with "line 4,
// column 9: alias *x refers to a node that contains it", with "more than one
// YAML document in the text" for a stream of several documents, with
// "compose is too large" (kind kTooLarge) for a text over kMaxTextBytes
// (checked first) or of more than kMaxNodes nodes, and with "compose is too
// complex" (kind kTooLarge) when nesting exceeds kMaxDepth or resolving every
// alias would create more than kMaxExpandedNodes nodes.
//
// The document remembers its text: Encode gives it back byte for byte while
// nothing changed, and otherwise changes only what edits changed.
Result<NodePtr> Parse(std::string_view text);

}  // namespace quorl::yaml
