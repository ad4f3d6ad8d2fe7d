/*
 * Checks VarName against a table: only the whole text "${KEY}" yields a name. Empty braces, a bare
 * name, a missing brace, and a reference with text in front all give "".
 */
#include "names/var_name.h"

#include <gtest/gtest.h>

namespace quorl::names {
namespace {

TEST(VarName, OnlyReferencesNameAVariable) {
  struct Case {
    std::string_view text, want;
  };
  for (const Case& c : std::initializer_list<Case>{{"${KEY}", "KEY"},
                                                   {"${}", ""},
                                                   {"KEY", ""},
                                                   {"$KEY", ""},
                                                   {"${KEY", ""},
                                                   {"x${KEY}", ""},
                                                   {"https://${HOST}", ""}}) {
    // The input is streamed into the failure message, so a failing case names its text.
    EXPECT_EQ(VarName(c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace quorl::names
