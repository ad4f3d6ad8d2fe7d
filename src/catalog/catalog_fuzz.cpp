// Fuzz check for the readers of catalog.json, which comes from catalog
// servers: the typed reader of the entry lookups and the merged list over the
// same text. lookups_test.cpp runs it over mutated catalogs in every build;
// compiling this file with -DQUORL_LIBFUZZER and -fsanitize=fuzzer,address
// makes it a libFuzzer target.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string_view>

#include "catalog/cache.h"
#include "catalog/catalog_json.h"

namespace quorl::catalog {

// Aborts when the typed reader accepts a catalog whose entries do not read
// back the same from their own JSON form, when it accepts what the untyped
// reader refuses, or when the merged list over the text (as source "a" and as
// the seed of a cache rooted at root) is not an object with a list of
// entries that each carry their catalog records.
void CheckCatalogInput(std::string_view text, const std::string& root) {
  if (auto typed = internal::parseTyped(text)) {
    auto top = internal::parseCatalog(text);
    std::vector<const nlohmann::json*> apps;
    if (!top || !internal::appObjects(*top, apps) || apps.size() != typed->apps.size()) {
      std::abort();
    }
    for (const Entry& e : typed->apps) {
      std::string again = R"({"apps":[)" + EntryToJson(e).dump() + "]}";
      auto back = internal::parseTyped(again);
      if (!back || back->apps.size() != 1 || !(back->apps[0] == e)) std::abort();
    }
  }
  std::filesystem::create_directories(root + "/a");
  std::ofstream(root + "/a/catalog.json.new", std::ios::binary) << text;
  std::filesystem::rename(root + "/a/catalog.json.new", root + "/a/catalog.json");
  std::ofstream(root + "/catalog.json.new", std::ios::binary) << text;
  std::filesystem::rename(root + "/catalog.json.new", root + "/catalog.json");
  Cache cache(root, {Source{"a", "A", "http://127.0.0.1:9", false}}, ClientFor({}));
  cache.SetRunsOn([](const std::vector<std::string>& os) { return os.size() != 2; });
  auto merged = cache.Merged();
  if (!merged) std::abort();
  auto j = nlohmann::json::parse(*merged, nullptr, false);
  if (!j.is_object() || !j["apps"].is_array()) std::abort();
  for (const auto& entry : j["apps"]) {
    if (!entry["id"].is_string() || !entry["sources"].is_array() || entry["sources"].empty()) {
      std::abort();
    }
  }
}

}  // namespace quorl::catalog

#ifdef QUORL_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string root = [] {
    char tmpl[] = "/tmp/quorl-catalog-fuzz-XXXXXX";
    return std::string(::mkdtemp(tmpl));
  }();
  quorl::catalog::CheckCatalogInput(std::string_view(reinterpret_cast<const char*>(data), size),
                                    root);
  return 0;
}
#endif
