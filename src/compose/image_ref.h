// Internal to the compose module: an image reference written as one variable
// reference as a whole, which the image readers and edits take apart
// differently from a plain reference.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorl::compose {

// "${NAME}", "$NAME", "${NAME:-default}", "${NAME-default}", "${NAME:?error}"
// and the other operators, as the whole image text.
struct VariableImage {
  std::string name;
  // With a default ("-" or ":-"): the text up to the default ("${NAME:-"),
  // the default reference itself, and the closing "}".
  bool hasDefault = false;
  std::string_view open;
  std::string_view fallback;
};
std::optional<VariableImage> WholeVariable(std::string_view image);

}  // namespace quorl::compose
