// The YAML writer. A document from Parse is written as its source text with
// only what edits changed rewritten: a write with no edit gives back the same
// bytes; a changed scalar is written in its place (quotes where its text needs
// them, an aligned comment after it kept in its column); entries removed from
// a block collection lose their lines, with the comment lines right above
// them; new entries are written among their neighbours with the file's
// indentation step, sequence indentation and line endings. Any other tree is
// written anew with an indentation of two, key order, scalar styles, tags,
// anchors and comments kept and non-ASCII text written as it is. Stateless;
// any thread may call it.
#pragma once

#include <string>

#include "base/error.h"
#include "yaml/node.h"

namespace quorl::yaml {

// Writes root as one YAML document. A kDocument node is written with its head
// and foot comments and its content; any other node is written as the whole
// document. Plain strings that would read as another type under YAML 1.1 or
// 1.2 (no, on, y, 0755, 53:53, 2024-01-01, ~, <<, "", blanks at either end,
// ...) are quoted. An alias whose anchor is not written before it (an edit
// moved or dropped it) is written as a copy of its target.
//
// Fails on an alias whose target no longer exists (only possible for trees
// built by hand or outliving their document), on text that is not UTF-8,
// and with "compose is too complex" beyond the limits of node.h.
Result<std::string> Encode(const NodePtr& root);

}  // namespace quorl::yaml
