// Fuzz check for the storage parsers that read outside input: remote-folder
// texts and folder-set JSON. remote_test.cpp runs it over mutated inputs in
// every build; compiling this file with -DQUORL_LIBFUZZER and
// -fsanitize=fuzzer,address makes it a libFuzzer target.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "storage/folder_sets.h"
#include "storage/remote.h"

namespace quorl::storage {

// Aborts when an accepted remote folder breaks the shape its users rely on,
// or when decoding a folder set throws instead of failing.
void CheckStorageInput(std::string_view input) {
  if (auto f = ParseRemote(input)) {
    if (f->kind != "nfs" && f->kind != "smb") std::abort();
    if (f->server.empty() || f->path.empty() || f->path == "/") std::abort();
    if (f->kind == "nfs" && (!f->path.starts_with("/") || f->path.starts_with("//"))) std::abort();
    if (f->kind == "smb" && (f->path.starts_with("/") || f->path.ends_with("/"))) std::abort();
    for (char c : f->port) {
      if (c < '0' || c > '9') std::abort();
    }
  }
  auto j = nlohmann::json::parse(input, nullptr, false);
  if (!j.is_discarded()) (void)FolderSetFromJson(j);
}

}  // namespace quorl::storage

#ifdef QUORL_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorl::storage::CheckStorageInput(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
#endif
