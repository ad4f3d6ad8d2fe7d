// Fuzz check for the editor's request bodies: the three decoders, and the
// mounts edits over whatever compose text a decoded body carries. The editor
// tests run it over mutated bodies in every build; compiled with
// -DQUORL_LIBFUZZER and -fsanitize=fuzzer,address by a C++23 clang it is a
// libFuzzer target.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "editor/mounts.h"
#include "editor/requests.h"

namespace quorl::editor {

// Aborts when a decoder or an edit breaks its contract on the input.
void CheckEditorBody(std::string_view input) {
  if (auto save = DecodeSaveRequest(input); !save && !save.error().Is(ErrorKind::kInvalid)) {
    std::abort();
  }
  (void)DecodePassEnvRequest(input);
  auto mounts = DecodeMountsRequest(input);
  if (!mounts) return;
  auto answer = ComposeMounts(*mounts);
  // A refusal is the user's text; a list never comes with an edit.
  if (!answer && !answer.error().Is(ErrorKind::kInvalid)) std::abort();
  if (answer && answer->mounts && !answer->text.empty()) std::abort();
}

}  // namespace quorl::editor

#ifdef QUORL_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorl::editor::CheckEditorBody(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
#endif
