// Fuzz check for the manifest reader, which takes text from third-party
// catalogs. manifest_test.cpp runs it over mutated manifests in every build;
// with a C++23 clang, compiling this file with -DQUORL_LIBFUZZER and
// -fsanitize=fuzzer,address makes it a libFuzzer target.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "manifest/manifest.h"
#include "manifest/resolve.h"
#include "yaml/parser.h"

namespace quorl::manifest {

// Aborts when a manifest that parses gives a compose text that is no longer
// YAML, before or after its choices are applied. Every operation on the
// record must return instead of crashing.
void CheckManifestInput(std::string_view input) {
  auto m = Parse(input);
  if (!m) return;
  if (!yaml::Parse(m->Compose())) std::abort();
  (void)m->WebContainerPort();
  (void)m->ChosenServices({});
  Values values;
  if (m->ApplyChoices({}, values)) {
    if (!yaml::Parse(m->Compose())) std::abort();
  }
  (void)m->MakeUpSecrets(values);
  (void)m->Resolve(values, "fuzz", "/nonexistent/apps");
}

}  // namespace quorl::manifest

#ifdef QUORL_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorl::manifest::CheckManifestInput(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
#endif
